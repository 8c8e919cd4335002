// Internals of the transform module: the table caches and the switch that
// pins the kernels to one instruction-set path (tests and benchmarks).
#pragma once

#include <vector>

#include "tavorin/ntt.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin {

// CachedTwiddles and CachedConjFold return the process-wide table of (q, N),
// building it under the cache's lock on first use. References stay valid
// until exit.
template <typename T>
const cpu_ntt::PrimeTwiddles<T>& CachedTwiddles(T q, int N);
template <typename T>
const cpu_ntt::ConjFoldConstants<T>& CachedConjFold(T q, int N);

extern template const cpu_ntt::PrimeTwiddles<unsigned int>& CachedTwiddles(unsigned int, int);
extern template const cpu_ntt::PrimeTwiddles<unsigned long long>& CachedTwiddles(unsigned long long, int);
extern template const cpu_ntt::ConjFoldConstants<unsigned int>& CachedConjFold(unsigned int, int);
extern template const cpu_ntt::ConjFoldConstants<unsigned long long>& CachedConjFold(unsigned long long,
                                                                                     int);

// SlotScratch is thread `slot`'s N words of a scratch block of N words per
// thread, or null when there is no block (null plus an offset is undefined).
template <typename T>
T* SlotScratch(T* scratch, int slot, int N) {
  return scratch == nullptr ? nullptr : scratch + static_cast<std::size_t>(slot) * N;
}

// ForwardLimbs holds the forward-transform tables of a chain of primes,
// fetched on the calling thread (a prime without tables fails there), so that
// pool threads transform its limbs without taking the caches' locks.
template <typename T>
class ForwardLimbs {
 public:
  ForwardLimbs(const std::vector<T>& primes, int N, bool conjugate_invariant);
  // Run transforms limb i of the chain, in place, as NTTHandler::NTT does;
  // `scratch` holds N words on the conjugate-invariant ring (else unused).
  void Run(T* limb, int i, T* scratch, bool to_montgomery) const;
  int Degree() const { return N_; }
  bool ConjugateInvariant() const { return !fold_.empty(); }

 private:
  int N_;
  std::vector<const cpu_ntt::PrimeTwiddles<T>*> twiddles_;
  std::vector<const cpu_ntt::ConjFoldConstants<T>*> fold_;
};

extern template class ForwardLimbs<unsigned int>;
extern template class ForwardLimbs<unsigned long long>;

// LimbParallelism is how many threads (at most `limbs`, 1 inside a task) a
// transform-sized piece of work on each of `limbs` limbs of degree N is worth:
// 1 for small polynomials, where handing work to a thread costs more than it
// saves.
int LimbParallelism(int N, int limbs);
// PassParallelism is the same for one word-by-word pass over each limb, which
// needs more words to pay for the hand-over.
int PassParallelism(int N, int limbs);

namespace cpu_ntt::detail {

enum class NttPath : int { kScalar = 0, kAvx2 = 1, kAvx512 = 2, kAvx512Ifma = 3 };

// NttPathSupported tells whether this CPU runs `path`.
bool NttPathSupported(NttPath path);
// ForceNttPath pins every later kernel call to `path` (returns false, changing
// nothing, when the CPU lacks it); ResetNttPath returns to the best path.
// Not meant to be flipped while transforms run on other threads.
bool ForceNttPath(NttPath path);
void ResetNttPath();
// ActiveNttPath is the path kernels take now.
NttPath ActiveNttPath();
const char* NttPathName(NttPath path);

// ConjugateFoldForward writes the fold of the N words at x into y (distinct
// buffers): y[0] = x[0], y[j] = zeta^-j·(x[j] - zeta^N·x[N-j]) mod q, plain
// residues in [0, q).
template <typename T>
void ConjugateFoldForward(T* y, const T* x, const ConjFoldConstants<T>& c, int N);

extern template void ConjugateFoldForward<unsigned int>(unsigned int*, const unsigned int*,
                                                        const ConjFoldConstants<unsigned int>&, int);
extern template void ConjugateFoldForward<unsigned long long>(
    unsigned long long*, const unsigned long long*, const ConjFoldConstants<unsigned long long>&, int);

}  // namespace cpu_ntt::detail
}  // namespace tavorin

#pragma GCC visibility pop
