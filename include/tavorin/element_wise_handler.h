// Word-by-word operations on transform-domain polynomials (Montgomery form,
// every word in [0, q) of its limb's prime): products, sums, the automorphisms
// X -> X^g as index gathers, the decryption sum b + a*s and the fold of
// conjugate pairs onto the conjugate-invariant ring of half the degree.
//
// Layout: an operation writes, per output view, N*n words limb-major in chain
// order (n = np.GetNumTotal(), N the degree). An input may hold more Q primes
// than np: limb i < numQ of it is read at i*N, and aux limb i >= numQ at
// i*N + (QSize - N*numQ), right after the input's own Q part. Every size is
// checked through Fail before any word is written.
#pragma once

#include <type_traits>
#include <vector>

#include "tavorin/device_vector.h"
#include "tavorin/np_info.h"
#include "tavorin/parameter.h"

namespace tavorin {

namespace cpu_ntt::detail {

// InvPrimes returns, for each prime q in order, q^-1 mod 2^w read as a signed
// word of the same width (the Montgomery constant).
template <typename T>
std::vector<std::conditional_t<sizeof(T) == 4, int, long long>> InvPrimes(
    const std::vector<T>& primes);

extern template std::vector<int> InvPrimes<unsigned int>(const std::vector<unsigned int>&);
extern template std::vector<long long> InvPrimes<unsigned long long>(
    const std::vector<unsigned long long>&);

}  // namespace cpu_ntt::detail

template <typename T>
class ElementWiseHandler {
  static_assert(ResidueWord<T>, "ElementWiseHandler takes unsigned int or unsigned long long words");

 public:
  // Keeps the address of `parameter`; the caller keeps it alive.
  explicit ElementWiseHandler(const Parameter<T>& parameter) : parameter_(&parameter) {}
  explicit ElementWiseHandler(const Parameter<T>&& parameter) = delete;  // a temporary would dangle

  // PermuteAmountToGaloisFactor returns the Galois element of a rotation:
  // 2N - 1 (conjugation) for amount -1, else 5^amount mod M (1 at the slot
  // count). Conjugation fails on the conjugate-invariant ring.
  unsigned int PermuteAmountToGaloisFactor(int amount) const;

  // Mult: outs[j] := lhs[j] * rhs[j], the Montgomery product word by word.
  void Mult(std::vector<DvView<T>>& outs, const NPInfo& np, const std::vector<DvConstView<T>>& lhs,
            const std::vector<DvConstView<T>>& rhs) const;

  // Accum: outs[j] := sum over s of ins[s][j] mod q; zero when ins is empty.
  void Accum(std::vector<DvView<T>>& outs, const NPInfo& np,
             const std::vector<std::vector<DvConstView<T>>>& ins) const;

  // Permute: outs[j] := ins[j](X^g), g = PermuteAmountToGaloisFactor(amount).
  // An output must not overlap its input.
  void Permute(std::vector<DvView<T>>& outs, const NPInfo& np, int amount,
               const std::vector<DvConstView<T>>& ins) const;

  // PAccum: the decryption shape only, outs[0] := ins[1][0] + ins[0][0] *
  // secrets[0] (b + a*s) over a layout without aux primes; inputs are read at
  // the output's positions.
  void PAccum(std::vector<DvView<T>>& outs, const NPInfo& np,
              const std::vector<std::vector<DvConstView<T>>>& ins,
              const std::vector<DvConstView<T>>& secrets) const;

  // FoldConjugatePairs: per limb, dst[j] := src[j] + src[N-1-j] mod q for
  // j < N/2, mapping a standard-ring limb of degree N onto the
  // conjugate-invariant ring of degree N/2. np has no aux primes.
  void FoldConjugatePairs(DvView<T>& dst, const DvConstView<T>& src, const NPInfo& np) const;

 private:
  const Parameter<T>* parameter_;
};

extern template class ElementWiseHandler<unsigned int>;
extern template class ElementWiseHandler<unsigned long long>;

}  // namespace tavorin
