/*
 * Measures in bits how closely a computed vector matches an expected one. Each
 * ComputePrecisionStats overload turns element pairs into absolute error columns for the real
 * part, the imaginary part and the Euclidean distance. Summarize reduces each column with
 * SummarizeColumn to min, max, mean, median and standard deviation, and Precision maps each to
 * -log2 bits, with cap standing in for an exact match. String prints those bits and cap minus them
 * as a box table.
 */
#include "tavorin/precision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tavorin/fail.h"

namespace tavorin {
namespace {

// Each field is already in bits; min_prec comes from the largest error and max_prec from the
// smallest.
struct ColumnStats {
  double min_prec, max_prec, avg_prec, med_prec, std_prec;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// Precision is -log2 of an error statistic; a zero statistic counts as 2^-cap
// (a perfect match shows cap bits) and an infinite one gives -inf bits.
double Precision(double statistic, double cap) {
  // With cap 50, an exact match counts as 2^-50 and shows 50 bits; an error of 0.25 gives 2 bits,
  // and an error above 1 gives negative bits.
  if (statistic == 0) statistic = std::exp2(-cap);
  return -std::log2(statistic);
}

ColumnStats SummarizeColumn(const std::vector<double>& errors, double cap) {
  // A NaN error (a NaN decoded or expected) counts as an infinite one, the
  // worst case, so it can never pass for a perfect match.
  std::vector<double> e(errors);
  for (double& v : e) v = std::isnan(v) ? kInf : v;
  const size_t n = e.size();
  // Reads e[0], so the column must be non-empty; Summarize checks only the real column, and both
  // callers build all three columns with the same length.
  double largest = e[0], smallest = e[0], sum = 0;
  for (double v : e) {
    if (v > largest) largest = v;
    if (v < smallest) smallest = v;
    sum += v;
  }
  const double mean = sum / static_cast<double>(n);
  std::vector<double> sorted(e);
  std::sort(sorted.begin(), sorted.end());
  double median;
  // An odd count takes the middle entry; for four sorted errors {1, 2, 3, 4} the last branch gives
  // (2 + 3) / 2 = 2.5.
  if (n % 2 == 1) {
    median = sorted[n / 2];
  } else if (n == 2) {
    median = sorted[1];  // the larger of two, not their mean
  } else {
    median = (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double squares = 0;
  // Population deviation: the squared spread is divided by n, not n - 1.
  for (double v : e) squares += (v - mean) * (v - mean);
  // Around an infinite mean (inf - inf is NaN) the spread is infinite too.
  const double deviation = std::isinf(mean) ? kInf : std::sqrt(squares / static_cast<double>(n));
  // The largest error yields the lowest precision, so it fills min_prec, and the smallest fills
  // max_prec.
  return {Precision(largest, cap), Precision(smallest, cap), Precision(mean, cap),
          Precision(median, cap), Precision(deviation, cap)};
}

// Summarize turns three error vectors of equal length into the precision table.
PrecisionStats Summarize(const std::vector<double>& real_errors,
                         const std::vector<double>& imag_errors,
                         const std::vector<double>& l2_errors, double cap) {
  if (real_errors.empty()) Fail("ComputePrecisionStats: nothing to summarize");
  const ColumnStats re = SummarizeColumn(real_errors, cap);
  const ColumnStats im = SummarizeColumn(imag_errors, cap);
  const ColumnStats l2 = SummarizeColumn(l2_errors, cap);
  return {re.min_prec, im.min_prec, l2.min_prec, re.max_prec, im.max_prec,
          l2.max_prec, re.avg_prec, im.avg_prec, l2.avg_prec, re.med_prec,
          im.med_prec, l2.med_prec, re.std_prec, im.std_prec, l2.std_prec};
}

}  // namespace

PrecisionStats ComputePrecisionStats(const std::vector<std::complex<double>>& expected,
                                     const std::vector<std::complex<double>>& actual,
                                     double cap) {
  if (expected.size() != actual.size()) Fail("ComputePrecisionStats: mismatched vector sizes");
  const size_t n = expected.size();
  std::vector<double> re(n), im(n), l2(n);
  for (size_t i = 0; i < n; ++i) {
    const double dr = actual[i].real() - expected[i].real();
    const double di = actual[i].imag() - expected[i].imag();
    re[i] = std::fabs(dr);
    im[i] = std::fabs(di);
    // std::hypot gives the distance without overflowing in the intermediate squares.
    l2[i] = std::hypot(dr, di);
  }
  return Summarize(re, im, l2, cap);
}

PrecisionStats ComputePrecisionStats(const std::vector<double>& expected,
                                     const std::vector<double>& actual, double cap) {
  if (expected.size() != actual.size()) Fail("ComputePrecisionStats: mismatched vector sizes");
  std::vector<double> e(expected.size());
  // A real vector has no imaginary part, so one error vector fills all three columns and every
  // column of the table matches.
  for (size_t i = 0; i < e.size(); ++i) e[i] = std::fabs(actual[i] - expected[i]);
  return Summarize(e, e, e, cap);
}

// The Err rows print cap minus a precision, so min and max swap: MIN Err uses max_prec. With cap
// 50 and max_prec_real 40, MIN Err REAL shows 10.
std::string PrecisionStats::String(double cap) const {
  static constexpr char kFormat[] =
      "\n"
      "┌─────────┬───────┬───────┬───────┐\n"
      "│    Log2 │ REAL  │ IMAG  │ L2    │\n"
      "├─────────┼───────┼───────┼───────┤\n"
      "│MIN Prec │ %5.2f │ %5.2f │ %5.2f │\n"
      "│MAX Prec │ %5.2f │ %5.2f │ %5.2f │\n"
      "│AVG Prec │ %5.2f │ %5.2f │ %5.2f │\n"
      "│MED Prec │ %5.2f │ %5.2f │ %5.2f │\n"
      "│STD Prec │ %5.2f │ %5.2f │ %5.2f │\n"
      "├─────────┼───────┼───────┼───────┤\n"
      "│MIN Err  │ %5.2f │ %5.2f │ %5.2f │\n"
      "│MAX Err  │ %5.2f │ %5.2f │ %5.2f │\n"
      "│AVG Err  │ %5.2f │ %5.2f │ %5.2f │\n"
      "│MED Err  │ %5.2f │ %5.2f │ %5.2f │\n"
      "│STD Err  │ %5.2f │ %5.2f │ %5.2f │\n"
      "└─────────┴───────┴───────┴───────┘\n";
  // Pins the format's byte length (each box-drawing character takes several bytes) against the
  // 1600-byte buffer; snprintf cuts off anything past the buffer's end.
  static_assert(sizeof(kFormat) - 1 == 931);
  char buffer[1600];
  std::snprintf(buffer, sizeof(buffer), kFormat,  //
                min_prec_real, min_prec_imag, min_prec_l2,  //
                max_prec_real, max_prec_imag, max_prec_l2,  //
                avg_prec_real, avg_prec_imag, avg_prec_l2,  //
                med_prec_real, med_prec_imag, med_prec_l2,  //
                std_prec_real, std_prec_imag, std_prec_l2,  //
                cap - max_prec_real, cap - max_prec_imag, cap - max_prec_l2,  //
                cap - min_prec_real, cap - min_prec_imag, cap - min_prec_l2,  //
                cap - avg_prec_real, cap - avg_prec_imag, cap - avg_prec_l2,  //
                cap - med_prec_real, cap - med_prec_imag, cap - med_prec_l2,  //
                cap - std_prec_real, cap - std_prec_imag, cap - std_prec_l2);
  return buffer;
}

double MinPrecisionBound(double x, int k, RingType t) {
  const double c = t == RingType::kConjugateInvariant ? 1 : 0;
  // Subtracts k, one more on a conjugate-invariant ring, and 2: x = 30, k = 10 gives 18 on other
  // rings and 17 on the conjugate-invariant one; a negative or NaN result falls to 0.
  const double d = x - (static_cast<double>(k) + c) - 2;
  return d > 0 ? d : 0.0;  // NaN falls to 0
}

}  // namespace tavorin
