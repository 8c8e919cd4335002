/*
 * Tests ComputePrecisionStats and its table text, along with MinPrecisionBound. Each error maps to
 * -log2(|error|) bits, and an exact zero shows as the cap passed in. Statistics are taken over
 * errors and then converted, so the minimum precision comes from the largest error. Real,
 * imaginary and L2 (hypot) columns each hold a minimum, maximum, mean, median and population
 * deviation. String(c) prints the Err rows as c minus the Prec rows, with MIN and MAX swapped: 40
 * - 6.42 = 33.58. The checks use golden values, small cases, non-finite inputs and death tests.
 */
#include "tavorin/precision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "death_test.h"

namespace tavorin {
namespace {

using C = std::complex<double>;

// Values and their rendering from an independent Python computation
// (statistics.pstdev, the same median rule, "%5.2f" formatting). Every error is
// exact in binary; one real error is zero, so the REAL column's MAX Prec is the cap.
TEST(PrecisionTest, GoldenTable) {
  const std::vector<C> expected = {{1.0, -2.0}, {0.5, 0.25}, {-3.0, 4.0}, {10.0, 0.0},
                                   {-0.125, -7.5}};
  const std::vector<C> actual = {
      {1.0 + std::ldexp(1, -10), -2.0 - 3 * std::ldexp(1, -14)},
      {0.5 - std::ldexp(1, -17), 0.25 + std::ldexp(1, -9)},
      {-3.0, 4.0 - 5 * std::ldexp(1, -12)},
      {10.0 + 3 * std::ldexp(1, -8), 0.0},
      {-0.125 - std::ldexp(1, -20), -7.5 + std::ldexp(1, -11)},
  };
  // A cap of 40 bits is the value shown for the zero errors.
  const PrecisionStats s = ComputePrecisionStats(expected, actual, 40.0);
  EXPECT_EQ(s.String(40.0),
            "\n"
            "┌─────────┬───────┬───────┬───────┐\n"
            "│    Log2 │ REAL  │ IMAG  │ L2    │\n"
            "├─────────┼───────┼───────┼───────┤\n"
            "│MIN Prec │  6.42 │  9.00 │  6.42 │\n"
            "│MAX Prec │ 40.00 │ 40.00 │ 11.00 │\n"
            "│AVG Prec │  8.62 │ 10.34 │  8.25 │\n"
            "│MED Prec │ 17.00 │ 11.00 │  9.68 │\n"
            "│STD Prec │  7.76 │ 10.43 │  7.88 │\n"
            "├─────────┼───────┼───────┼───────┤\n"
            "│MIN Err  │  0.00 │  0.00 │ 29.00 │\n"
            "│MAX Err  │ 33.58 │ 31.00 │ 33.58 │\n"
            "│AVG Err  │ 31.38 │ 29.66 │ 31.75 │\n"
            "│MED Err  │ 23.00 │ 29.00 │ 30.32 │\n"
            "│STD Err  │ 32.24 │ 29.57 │ 32.12 │\n"
            "└─────────┴───────┴───────┴───────┘\n");
  // The fields in full precision, from the same computation.
  EXPECT_NEAR(s.min_prec_real, 6.415037499278844, 1e-12);
  // The smallest L2 error is hypot(2^-11, 2^-20), just above 2^-11, so this falls about 2.75e-6
  // short of 11.
  EXPECT_NEAR(s.max_prec_l2, 10.999997248282835, 1e-12);
  EXPECT_NEAR(s.avg_prec_imag, 10.344648171387446, 1e-12);
  // The median L2 error is 5·2^-12, giving 12 - log2 5 ≈ 9.678.
  EXPECT_NEAR(s.med_prec_l2, 9.678071905112638, 1e-12);
  // The largest real error is 3·2^-8 in the fourth row, so min_prec_real is 8 - log2 3 ≈ 6.415.
  EXPECT_NEAR(s.std_prec_real, 7.762753790790192, 1e-12);
  EXPECT_NEAR(s.std_prec_l2, 7.878940435944783, 1e-12);
}

TEST(PrecisionTest, IdenticalVectorsShowTheCap) {
  const std::vector<C> v = {{1.5, -2.0}, {0.0, 3.0}, {7.0, 7.0}};
  const PrecisionStats s = ComputePrecisionStats(v, v, 30.0);
  const double* fields = &s.min_prec_real;
  // Reads the 15 statistics as consecutive doubles starting at min_prec_real.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(fields[i], 30.0) << i;
  const std::string text = s.String(30.0);
  size_t zeros = 0;
  // With every field at the cap, each Err cell is 30 - 30, giving five rows of three zeros.
  for (size_t at = text.find(" 0.00 "); at != std::string::npos; at = text.find(" 0.00 ", at + 1)) {
    ++zeros;
  }
  EXPECT_EQ(zeros, 15u);
}

TEST(PrecisionTest, LongNumbersAreCutAt1599Bytes) {
  const std::vector<double> v = {1.0};
  // A cap of 1e300 makes each Err cell print with hundreds of digits, which pushes the text past
  // the cut.
  const std::string text = ComputePrecisionStats(v, v, 30.0).String(1e300);  // error rows ~1e300
  EXPECT_EQ(text.size(), 1599u);
  // The offset counts bytes, and each box-drawing character is three bytes in UTF-8.
  EXPECT_EQ(text.find("\n│MIN Prec │ 30.00 │ 30.00 │ 30.00 │\n"), 258u);
}

// Real errors only; the precision of each statistic is checked against the
// error it must come from.
struct StatsCase {
  const char* name;
  std::vector<double> errors;
  double largest, smallest, mean, median, deviation;
};

TEST(PrecisionTest, StatisticsOfRealErrors) {
  // These cases show the median rule: two errors take the larger, and four take the mean of the
  // middle two.
  const StatsCase cases[] = {
      {"one", {0.25}, 0.25, 0.25, 0.25, 0.25, 0.0},
      {"two_takes_the_larger", {0.25, 0.5}, 0.5, 0.25, 0.375, 0.5, 0.125},
      {"two_reversed", {0.5, 0.25}, 0.5, 0.25, 0.375, 0.5, 0.125},
      {"three_middle", {1.0, 0.125, 0.5}, 1.0, 0.125, 0.5416666666666666, 0.5,
       0.35843021946010944},
      {"four_mean_of_middle", {1.0, 0.25, 1.0, 0.5}, 1.0, 0.25, 0.6875, 0.75, 0.3247595264191645},
      {"population_deviation", {1.0, 3.0}, 3.0, 1.0, 2.0, 3.0, 1.0},
  };
  const double cap = 50.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> expected(c.errors.size(), 2.0);
    std::vector<double> actual(expected);
    // Alternating signs check that the sign of an error is dropped.
    for (size_t i = 0; i < actual.size(); ++i) actual[i] += (i % 2 ? -1 : 1) * c.errors[i];
    const PrecisionStats s = ComputePrecisionStats(expected, actual, cap);
    // For example, 0.25 maps to 2 bits, and 0 maps to 2^-cap, which is the cap.
    auto bits = [cap](double e) { return -std::log2(e > 0 ? e : std::exp2(-cap)); };
    EXPECT_DOUBLE_EQ(s.min_prec_real, bits(c.largest));
    EXPECT_DOUBLE_EQ(s.max_prec_real, bits(c.smallest));
    EXPECT_DOUBLE_EQ(s.avg_prec_real, bits(c.mean));
    EXPECT_DOUBLE_EQ(s.med_prec_real, bits(c.median));
    EXPECT_DOUBLE_EQ(s.std_prec_real, bits(c.deviation));
    // The real form fills all three columns with the same values.
    EXPECT_EQ(s.min_prec_imag, s.min_prec_real);
    // Real input copies the real column into the imaginary and L2 columns.
    EXPECT_EQ(s.std_prec_l2, s.std_prec_real);
    EXPECT_EQ(s.med_prec_l2, s.med_prec_imag);
  }
}

TEST(PrecisionTest, ComplexErrorsPerColumn) {
  // Errors (3, 4) and (0, 0): the L2 column sees hypot = 5.
  const std::vector<C> expected = {{0, 0}, {1, 1}};
  const std::vector<C> actual = {{3, -4}, {1, 1}};
  const PrecisionStats s = ComputePrecisionStats(expected, actual, 20.0);
  EXPECT_DOUBLE_EQ(s.min_prec_real, -std::log2(3.0));
  EXPECT_DOUBLE_EQ(s.min_prec_imag, -2.0);
  EXPECT_DOUBLE_EQ(s.min_prec_l2, -std::log2(5.0));
  EXPECT_EQ(s.max_prec_l2, 20.0);
  // The L2 errors are 5 and 0, with mean 2.5, and the two-value median takes 5.
  EXPECT_DOUBLE_EQ(s.avg_prec_l2, -std::log2(2.5));
  EXPECT_DOUBLE_EQ(s.med_prec_l2, -std::log2(5.0));
}

// A NaN or infinite error is the worst case: every statistic it reaches shows
// -inf bits (never the cap of a perfect match), the table says so, and the
// statistics it does not reach keep their values.
TEST(PrecisionTest, NonFiniteErrorsCountAsTheWorst) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
    SCOPED_TRACE(bad);
    const double small = std::ldexp(1.0, -10);
    const std::vector<C> expected = {{1, 1}, {2, 2}, {3, 3}};
    // Row 2 has a bad imaginary part, and row 3 has a real part off by 2^-10.
    const std::vector<C> actual = {{1, 1}, {2, bad}, {3 + small, 3}};
    const PrecisionStats s = ComputePrecisionStats(expected, actual, 40.0);
    // REAL errors 0, 0, 2^-10: untouched.
    EXPECT_EQ(s.min_prec_real, 10.0);
    EXPECT_EQ(s.max_prec_real, 40.0);
    EXPECT_EQ(s.med_prec_real, 40.0);
    // IMAG errors 0, bad, 0 and L2 errors 0, bad, 2^-10.
    for (double field : {s.min_prec_imag, s.avg_prec_imag, s.std_prec_imag, s.min_prec_l2, s.avg_prec_l2,
                         s.std_prec_l2}) {
      EXPECT_EQ(field, -inf);
    }
    EXPECT_EQ(s.max_prec_imag, 40.0);
    EXPECT_EQ(s.med_prec_imag, 40.0);
    EXPECT_EQ(s.max_prec_l2, 40.0);
    // The sorted L2 errors are 0, 2^-10 and bad, so the median is 2^-10, or 10 bits. The imaginary
    // median is 0, so that column shows the cap.
    EXPECT_EQ(s.med_prec_l2, 10.0);
    const std::string text = s.String(40.0);
    EXPECT_NE(text.find("│MIN Prec │ 10.00 │  -inf │  -inf │\n"), std::string::npos) << text;
    EXPECT_NE(text.find("│MAX Err  │ 30.00 │   inf │   inf │\n"), std::string::npos) << text;
  }
  // Nothing but NaN: no statistic is left finite.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All-NaN real input.
  const PrecisionStats s = ComputePrecisionStats(std::vector<double>{1.0, 2.0}, std::vector<double>{nan, nan}, 30.0);
  const double* fields = &s.min_prec_real;
  for (int i = 0; i < 15; ++i) EXPECT_EQ(fields[i], -inf) << i;
}

TEST(PrecisionTest, MinPrecisionBound) {
  // The conjugate-invariant ring gives one bit less than the standard ring here. The bound is 0
  // for the small inputs (3, 2) and for NaN.
  EXPECT_EQ(MinPrecisionBound(20, 10, RingType::kConjugateInvariant), 7.0);
  EXPECT_EQ(MinPrecisionBound(20, 10, RingType::kStandard), 8.0);
  EXPECT_EQ(MinPrecisionBound(3, 2, RingType::kStandard), 0.0);
  EXPECT_EQ(MinPrecisionBound(12.5, 3, static_cast<RingType>(2)), 7.5);
  EXPECT_EQ(MinPrecisionBound(std::numeric_limits<double>::quiet_NaN(), 3, RingType::kStandard),
            0.0);
}

TEST(PrecisionDeathTest, BadInputs) {
  const std::vector<C> two_c(2), three_c(3), none_c;
  const std::vector<double> two_r(2), three_r(3), none_r;
  // Mismatched sizes are tried in both orders across the two element types. Equal-size empty
  // inputs fail with a separate message.
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"complex_sizes", [&] { ComputePrecisionStats(two_c, three_c, 10); },
       "ComputePrecisionStats: mismatched vector sizes"},
      {"real_sizes", [&] { ComputePrecisionStats(three_r, two_r, 10); },
       "ComputePrecisionStats: mismatched vector sizes"},
      {"complex_empty", [&] { ComputePrecisionStats(none_c, none_c, 10); },
       "ComputePrecisionStats: nothing to summarize"},
      {"real_empty", [&] { ComputePrecisionStats(none_r, none_r, 10); },
       "ComputePrecisionStats: nothing to summarize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace tavorin
