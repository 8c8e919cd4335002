// The CKKS encoder of one parameter set: slot values or raw coefficient values
// to plaintexts in the transform domain (Montgomery form), plaintexts back to
// values, and complex constants.
//
// Slot encoding runs in two halves: the host half (EncodeSlots into an
// EncodedCoeffs) pads the slots to a power of two, runs the inverse special FFT
// and reduces the scaled, rounded coefficients into every prime of the layout;
// FinishEncodeOnDevice moves the residues into the plaintext and transforms
// them. Scaled values round half away from zero; magnitudes reaching 2^63 are
// reduced through big integers.
//
// Coefficient placement: with S = Parameter::GetMaxNumSlots() and d slots
// (gap = S / d), the real-half value i sits at word p*N + i*gap of prime p and,
// on the standard ring only, the imaginary-half value i at p*N + S + i*gap.
// A coefficient vector of d slots is 2d doubles: the real halves, then the
// imaginary halves.
#pragma once

#include <complex>
#include <map>
#include <mutex>
#include <vector>

#include "tavorin/constant.h"
#include "tavorin/device_vector.h"
#include "tavorin/np_info.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/parameter.h"
#include "tavorin/plaintext.h"
#include "tavorin/reim.h"

namespace tavorin {

// EncodedCoeffs is the host half of an encoding: N * np.GetNumTotal() residues
// in [0, q), prime-major in chain order, still in the coefficient domain.
template <typename T>
struct EncodedCoeffs {
  HostVector<T> words;
  NPInfo np{0, 0, 0};
  int num_slots = 0;
  double scale = 1.0;
};

// Encoder keeps the addresses of `parameter` and `ntt_handler`, which must
// outlive it. All encoding and decoding functions are const and may run
// concurrently; the FFT tables are built once per size and kept for the
// encoder's lifetime.
template <typename T>
class Encoder {
  static_assert(ResidueWord<T>, "Encoder takes unsigned int or unsigned long long words");

 public:
  Encoder(const Parameter<T>& parameter, const NTTHandler<T>& ntt_handler);
  // Temporaries would dangle.
  Encoder(const Parameter<T>&& parameter, const NTTHandler<T>& ntt_handler) = delete;
  Encoder(const Parameter<T>& parameter, const NTTHandler<T>&& ntt_handler) = delete;
  Encoder(const Parameter<T>&& parameter, const NTTHandler<T>&& ntt_handler) = delete;
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  double GetScale(int level) const;

  // The cached tables of size m, built on first use.
  const reim::ReimIFFTTable& GetIFFTTable(int m) const;
  const reim::ReimFFTTable& GetFFTTable(int m) const;

  // Slot encoding. slot_period p with 0 < p < |re| (after padding) encodes the
  // vector that repeats the first p values; other periods are ignored.
  void EncodeSlots(Plaintext<T>& pt, int level, double scale, const std::vector<double>& re,
                   int num_aux, int slot_period) const;
  void EncodeSlots(Plaintext<T>& pt, int level, double scale, const std::vector<double>& re,
                   const std::vector<double>& im, int num_aux, int slot_period) const;
  // The host half; im may be empty (all imaginary parts zero).
  void EncodeSlots(EncodedCoeffs<T>& result, int level, double scale, const std::vector<double>& re,
                   const std::vector<double>& im, int num_aux, int slot_period) const;

  // SpecialIFFT turns n slot values (n a power of two) into 2n coefficient
  // values; im may be null.
  void SpecialIFFT(const double* re, const double* im, int n, std::vector<double>& out,
                   int slot_period) const;
  // CoeffsToRns scales, rounds and reduces 2d coefficient values into the
  // primes of LevelToNP(level, num_aux).
  void CoeffsToRns(EncodedCoeffs<T>& result, int level, double scale,
                   const std::vector<double>& coeffs, int num_aux) const;
  // FinishEncodeOnDevice gives pt the native ring, the layout, slot count and
  // scale of `encoded`, and the forward transform of its residues.
  void FinishEncodeOnDevice(Plaintext<T>& pt, const EncodedCoeffs<T>& encoded) const;

  // EncodeCoeffs encodes a power-of-two count (at least 2) of coefficient
  // values without the FFT.
  void EncodeCoeffs(Plaintext<T>& pt, int level, double scale, const std::vector<double>& coeffs,
                    int num_aux) const;
  void EncodeForBoostedDeflation(Plaintext<T>& pt, int level, double scale,
                                 const std::vector<double>& re, const std::vector<double>& im,
                                 int num_aux) const;

  // Decoding of a plaintext on the native ring without aux primes.
  void DecodeSlots(std::vector<double>& re, std::vector<double>& im, const Plaintext<T>& pt) const;
  void DecodeSlots(std::vector<double>& re, const Plaintext<T>& pt) const;
  // DecodeCoeffs returns the 2n coefficient values of n slots, divided by the scale.
  void DecodeCoeffs(std::vector<double>& out, const Plaintext<T>& pt) const;
  // PlaintextToCoeffs composes a plaintext whose limb i holds, in the
  // coefficient domain, m_i * (Q / q_i)^-1 mod q_i into centred integers
  // modulo Q and divides them by the scale.
  void PlaintextToCoeffs(std::vector<double>& out, const Plaintext<T>& pt) const;
  // SpecialFFT turns 2n coefficient values into n slot values; im may be null.
  void SpecialFFT(const std::vector<double>& coeffs, std::vector<double>& re,
                  std::vector<double>* im) const;
  void DecodeForBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                                 const Plaintext<T>& pt) const;

  // EncodeConstant writes, per prime q, the Montgomery forms of the values of
  // u*scale + v*scale*X^(N/2) (value = u + i*v, rounded) at the roots where
  // X^(N/2) is i_q and -i_q.
  void EncodeConstant(Constant<T>& constant, const NPInfo& np, double scale,
                      const std::complex<double>& value) const;
  void EncodeConstant(Constant<T>& constant, int level, double scale,
                      const std::complex<double>& value, int num_aux) const;

 private:
  const Parameter<T>* parameter_;
  const NTTHandler<T>* ntt_handler_;
  mutable std::map<int, reim::ReimIFFTTable> ifft_tables_;
  mutable std::map<int, reim::ReimFFTTable> fft_tables_;
  mutable std::mutex table_mutex_;
};

// PreProcessForBoostedDeflation lays n = 2^ceil(log2 |re|) values out as 2n
// coefficients: value i, times 1/sqrt(n), at the bit reversal of i (real) and
// n plus it (imaginary). im may be empty.
void PreProcessForBoostedDeflation(const std::vector<double>& re, const std::vector<double>& im,
                                   std::vector<double>& out);
// PostProcessForBoostedDeflation undoes it for 2h coefficients, h a power of two.
void PostProcessForBoostedDeflation(const std::vector<double>& coeffs, std::vector<double>& re,
                                    std::vector<double>& im);

// SqrtMinusOne returns i_q = psi^(N/2) mod q, psi the 2N-th root of unity from
// the smallest generator of q, so i_q^2 = -1 mod q. Remembered per (q, N) for
// the life of the process.
template <typename T>
T SqrtMinusOne(T q, int degree);

extern template class Encoder<unsigned int>;
extern template class Encoder<unsigned long long>;
extern template unsigned int SqrtMinusOne<unsigned int>(unsigned int, int);
extern template unsigned long long SqrtMinusOne<unsigned long long>(unsigned long long, int);

}  // namespace tavorin
