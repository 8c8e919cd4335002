// Word-level kernels of the client: encryption bodies, the key-switching term
// of an evaluation-key digit, and the expansion of a seed into a uniform
// residue polynomial.
//
// Every kernel runs over n flat words laid out limb-major (N words per prime,
// primes in chain order); limb(i) = i >> log2 N picks the prime and its
// Montgomery inverse. All words are transform-domain values in Montgomery
// form, fully reduced into [0, q). The kernels check nothing: their callers
// size and lay out every array first.
#pragma once

#include <type_traits>
#include <vector>

#include "tavorin/device_vector.h"
#include "tavorin/parameter.h"
#include "tavorin/seed.h"

namespace tavorin {

template <typename T, int K>
struct InputPtrList;

// InputPtrList<T, 1> is one input operand: limb(i) < num_q is read at
// data[i], an aux limb at data[i + aux_offset]. A buffer laid out over a
// larger pool thus feeds a layout with fewer Q primes: data points at the
// layout's first Q prime and aux_offset is the distance, in words, from the
// layout's first aux limb to the buffer's first aux limb.
template <typename T>
struct InputPtrList<T, 1> {
  const T* data = nullptr;
  int aux_offset = 0;
};

template <typename T, int K>
struct OutputPtrList;

// OutputPtrList<T, 2> is the output pair: slot 0 receives B, slot 1 holds A.
template <typename T>
struct OutputPtrList<T, 2> {
  T* ptrs[2] = {nullptr, nullptr};

  OutputPtrList() = default;
  // From exactly two views ({B, A}); any other count fails.
  explicit OutputPtrList(std::vector<DvView<T>>& views);
};

// ClientOps keeps the address of `parameter` (only its log degree is read);
// the caller keeps it alive. Stateless: its kernels may run on several
// threads over disjoint outputs.
template <typename T>
class ClientOps {
  static_assert(ResidueWord<T>, "ClientOps takes unsigned int or unsigned long long words");

 public:
  using SignedWord = std::conditional_t<sizeof(T) == 4, int, long long>;

  static constexpr int kBlockDim = 256;

  explicit ClientOps(const Parameter<T>& parameter) : parameter_(&parameter) {}
  explicit ClientOps(const Parameter<T>&& parameter) = delete;  // a temporary would dangle

  // Encrypt: out[0][i] = m(i) + e(i) - out[1][i] * s(i) mod q. out[1] (A) is
  // read, never written; it must not alias out[0]. m and e may be out[0]
  // itself (each word is read before it is written).
  void Encrypt(OutputPtrList<T, 2> out, const T* primes, const SignedWord* inverses, int num_q,
               InputPtrList<T, 1> s, InputPtrList<T, 1> m, InputPtrList<T, 1> e, int n) const;
  // EncryptZero: out[0][i] = e(i) - out[1][i] * s(i) mod q.
  void EncryptZero(OutputPtrList<T, 2> out, const T* primes, const SignedWord* inverses, int num_q,
                   InputPtrList<T, 1> s, InputPtrList<T, 1> e, int n) const;
  // AddEvkPart: acc[i] += x[i] * f[limb(i)] mod q (no aux offsets).
  void AddEvkPart(T* acc, const T* primes, const SignedWord* inverses, const T* x, const T* f,
                  int n) const;
  // SampleSeededPolynomial expands seed with backend into num_primes limbs of
  // `degree` words, limb p uniform in [0, primes[p]); the words depend only on
  // seed, backend and the primes, never on the thread count.
  void SampleSeededPolynomial(T* out, const T* primes, int num_primes, int degree,
                              const prng::Seed& seed, prng::Backend backend) const;

 private:
  const Parameter<T>* parameter_;
};

extern template struct OutputPtrList<unsigned int, 2>;
extern template struct OutputPtrList<unsigned long long, 2>;
extern template class ClientOps<unsigned int>;
extern template class ClientOps<unsigned long long>;

}  // namespace tavorin
