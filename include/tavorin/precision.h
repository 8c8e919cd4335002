// Precision of decoded values against expected ones, in bits.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "tavorin/ring_id.h"

namespace tavorin {

// PrecisionStats holds -log2 of error statistics per column: real parts,
// imaginary parts and complex (L2) error. Statistics that are zero count as
// 2^-cap, so a perfect match shows exactly cap bits. A NaN error counts as an
// infinite one: every statistic it reaches shows -inf bits ("-inf" in the
// table, and "inf" in its error rows).
struct PrecisionStats {
  double min_prec_real, min_prec_imag, min_prec_l2;  // from the largest error
  double max_prec_real, max_prec_imag, max_prec_l2;  // from the smallest error
  double avg_prec_real, avg_prec_imag, avg_prec_l2;  // from the mean error
  double med_prec_real, med_prec_imag, med_prec_l2;  // from the median error
  double std_prec_real, std_prec_imag, std_prec_l2;  // from the population deviation

  // String renders the precisions and the errors in bits below cap (cap minus
  // a precision) as a box-drawn table; cap is the one the stats were made with.
  std::string String(double cap) const;
};

// ComputePrecisionStats compares actual with expected element by element.
// The vectors must have equal, non-zero lengths.
PrecisionStats ComputePrecisionStats(const std::vector<std::complex<double>>& expected,
                                     const std::vector<std::complex<double>>& actual,
                                     double cap);
// Real values: one error vector fills all three columns.
PrecisionStats ComputePrecisionStats(const std::vector<double>& expected,
                                     const std::vector<double>& actual, double cap);

// MinPrecisionBound is max(x - (k + c) - 2, 0), c = 1 on the conjugate-invariant
// ring and 0 otherwise; a NaN difference gives 0.
double MinPrecisionBound(double x, int k, RingType t);

}  // namespace tavorin
