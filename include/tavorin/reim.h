// The complex FFT under the CKKS encoder, on m values in split layout: one
// buffer of 2m doubles, the m real parts first and the m imaginary parts after
// them (value k is re[k] + i*im[k]).
//
// With L = log2 m, zeta = exp(2*pi*i / 4m) and bitrev_L the reversal of the low
// L bits, the forward transform leaves at position p the polynomial
// u(X) = sum_k u_k X^k evaluated at zeta^(1 + 4*bitrev_L(p)), unscaled. The
// inverse undoes it up to a factor m (inverse(forward(u)) = m*u); the caller
// scales. perm[j] is the position holding u(zeta^(5^j)), that is CKKS slot j.
//
// Angles below are in turns: the twiddle of angle t is exp(2*pi*i*t). Forward
// tables hold (cos, sin) pairs, inverse tables the conjugates (cos, -sin).
#pragma once

#include <string>
#include <vector>

namespace tavorin::reim {

// ReimIFFTTable holds the conjugate twiddles and the slot permutation of the
// inverse transform of size m. Immutable once built; any number of threads may
// run transforms with one table.
struct ReimIFFTTable {
  // Fails unless m is a positive power of two. A negative m is refused by the
  // twiddle allocation first (std::length_error).
  explicit ReimIFFTTable(int m);

  const int m;
  // 2m doubles; a prefix is filled (m entries up to m = 16, about 2.17m above)
  // and the rest is zero.
  const std::vector<double> twiddles;
  const std::vector<int> perm;
};

// ReimFFTTable is the forward counterpart of ReimIFFTTable; perm is the same.
struct ReimFFTTable {
  explicit ReimFFTTable(int m);

  const int m;
  const std::vector<double> twiddles;
  const std::vector<int> perm;
};

// ReimIFFTExecute transforms the 2m doubles at data in place, inverse direction.
void ReimIFFTExecute(const ReimIFFTTable& table, double* data);
// ReimFFTExecute transforms the 2m doubles at data in place, forward direction.
void ReimFFTExecute(const ReimFFTTable& table, double* data);

// ReimBackendName names the transform implementation.
std::string ReimBackendName();

// Building blocks. Each takes the real parts, the imaginary parts and the
// twiddles, laid out as the tables of the matching size and direction hold them.

// Whole transforms of 2, 4, 8 and 16 values with the table of that size.
void Fft2(double* re, double* im, const double* twiddles);
void Fft4(double* re, double* im, const double* twiddles);
void Fft8(double* re, double* im, const double* twiddles);
void Fft16(double* re, double* im, const double* twiddles);
void Ifft2(double* re, double* im, const double* twiddles);
void Ifft4(double* re, double* im, const double* twiddles);
void Ifft8(double* re, double* im, const double* twiddles);
void Ifft16(double* re, double* im, const double* twiddles);

// One radix-2 pass over the pairs (k, k + h), k < h, with the twiddle in
// entries 0 and 1: forward (a, b) -> (a + w*b, a - w*b), inverse
// (a, b) -> (a + b, (a - b)*conj(w)).
void FwdTwiddlePassScalar(int h, double* re, double* im, const double* twiddles);
void InvTwiddlePassScalar(int h, double* re, double* im, const double* twiddles);

// One radix-4 block of 4q values with entries 0 to 3: forward, (cos, sin) of
// the outer angle 2d then of the inner angle d; inverse, (cos, -sin) of the
// inner angle h then of the outer angle 2h.
void FwdBitwiddleScalar(int q, double* re, double* im, const double* twiddles);
void InvBitwiddleScalar(int q, double* re, double* im, const double* twiddles);

// The 16-point kernel on every block of 16 of the M values, 16 entries per
// block from twiddles[position] on. Returns the position after the last entry.
int BaseLoopFwdScalar(int M, double* re, double* im, const double* twiddles, int position);
int BaseLoopScalar(int M, double* re, double* im, const double* twiddles, int position);

}  // namespace tavorin::reim
