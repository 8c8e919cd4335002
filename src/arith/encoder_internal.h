// Encoder internals: quantised coefficient streams, their reduction into
// primes, and the fixed-width CRT composition of decoding.
#pragma once

#include <cstdint>
#include <vector>

#include "tavorin/device_vector.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::encoder_detail {

// QuantizedStream is one half of the scaled coefficients: round(|c*scale|)
// half away from zero, capped at 2^63 (NaN gives 2^63), a sign mask of all
// ones when the sign bit of c*scale is set, and the largest unrounded
// |c*scale| (NaN ignored, 0 for none). has_nan records a NaN value.
struct QuantizedStream {
  std::vector<unsigned long long> magnitudes;
  std::vector<unsigned long long> signs;
  double max_abs = 0.0;
  bool has_nan = false;
};

void Quantize(QuantizedStream& stream, const double* values, int count, double scale);

// FillRnsStream reduces the stream into every prime p of the chain, residue i
// landing at word p*N + offset + i*gap. lo52 selects the kernels for
// magnitudes below 2^52.
template <typename T>
void FillRnsStream(HostVector<T>& words, const QuantizedStream& stream,
                   const std::vector<uint64_t>& primes, const std::vector<uint64_t>& barrett, int N,
                   int offset, int gap, bool lo52);

// FillRnsStreamBigInt is the same placement for values whose scaled magnitude
// may reach 2^63: each rounded value becomes a big integer reduced per prime.
template <typename T>
void FillRnsStreamBigInt(HostVector<T>& words, const std::vector<T>& primes, const double* values,
                         int count, double scale, int N, int offset, int gap);

// HalfModulusLimit is the largest double not above floor(Q / 2), Q the
// product of `primes` (+inf past the double range). Q is odd, so an
// integer-valued magnitude r is below Q / 2, and so decodes back as itself,
// exactly when r <= HalfModulusLimit(primes).
template <typename T>
double HalfModulusLimit(const std::vector<T>& primes);

// CrtComposer turns, for primes q_0 .. q_{k-1} with product Q, residues
// y_j = m_j * (Q/q_j)^-1 mod q_j into the centred integer of m modulo Q
// (in (floor(Q/2) - Q, floor(Q/2)]), converted to double exactly as the big
// integer path converts it. All arithmetic is in fixed-width words sized once
// for Q; Compose allocates nothing and writes only the composer's scratch, so
// one composer serves one thread.
class CrtComposer {
 public:
  explicit CrtComposer(const std::vector<uint64_t>& primes);
  // The scratch that held parts of a composed value is wiped.
  ~CrtComposer();
  CrtComposer(const CrtComposer&) = default;
  CrtComposer& operator=(const CrtComposer&) = default;
  int NumPrimes() const { return k_; }
  // y[j * stride] is the residue of prime j, in [0, q_j).
  template <typename T>
  double Compose(const T* y, long long stride);

 private:
  int k_;
  int w_;  // words of Q; sums use w_ + 1 words
  std::vector<uint64_t> q_;       // Q, w_ + 1 words
  std::vector<uint64_t> half_;    // floor(Q / 2), w_ + 1 words
  std::vector<uint64_t> qhat_;    // Q / q_j, w_ words each
  std::vector<double> inv_q_;     // 1 / q_j
  std::vector<uint64_t> acc_;
  std::vector<uint64_t> y_;
  // The short path: most decoded integers are far below 2^127, so the sum is
  // formed modulo 2^128 and the result accepted only when it is congruent to
  // the residues modulo every prime (then it is the centred integer itself).
  bool short_path_ = false;
  std::vector<unsigned __int128> qhat_low_;  // Q / q_j mod 2^128
  unsigned __int128 q_low_ = 0;              // Q mod 2^128
  struct PrimeConsts {
    uint64_t q, mu;             // mu = floor(2^64 / q)
    uint64_t qhat, qhat_shoup;  // (Q / q) mod q and floor(qhat * 2^64 / q)
    uint64_t r, r_shoup;        // 2^64 mod q and floor(r * 2^64 / q)
  };
  std::vector<PrimeConsts> consts_;
  bool ComposeShort(double f, double& out) const;
  double ComposeFull(double f);
};

// ToDoubleTopDown converts the magnitude `words` (little-endian 64-bit words)
// with the given sign by folding 60-bit digits from the top: d = d*2^60 + digit.
double ToDoubleTopDown(const uint64_t* words, int count, bool negative);

}  // namespace tavorin::encoder_detail

#pragma GCC visibility pop
