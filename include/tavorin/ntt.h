// Negacyclic number-theoretic transform of one limb: per-prime tables, the
// Montgomery product every transform-domain word obeys, and the kernels.
//
// Transform-domain words are in Montgomery form x·2^w mod q, fully reduced into
// [0, q) (w = 32 or 64, the width of T). Word j of a transformed limb is the
// input polynomial at psi^(2·brv(j)+1), psi the primitive 2N-th root taken from
// the smallest generator of q and brv reversing the log2 N low bits of j.
#pragma once

#include <type_traits>
#include <vector>

namespace tavorin::cpu_ntt {

template <typename T>
concept ResidueWord = std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long>;

// MontMul returns a·b·2^-w mod q in [0, q) for a, b in [0, q), with q odd
// below 2^(w-1) and q_inv = q^-1 mod 2^w (the positive inverse). It is the
// signed Montgomery product: words that read as negative integers are
// multiplied as such.
template <typename T>
inline T MontMul(T a, T b, T q, T q_inv) {
  static_assert(ResidueWord<T>);
  if constexpr (sizeof(T) == 4) {
    const long long p = static_cast<long long>(static_cast<int>(a)) * static_cast<int>(b);
    const int t = static_cast<int>(static_cast<unsigned int>(p) * q_inv);
    const long long tq = static_cast<long long>(t) * static_cast<int>(q);
    int r = static_cast<int>(p >> 32) - static_cast<int>(tq >> 32);
    if (r < 0) r += static_cast<int>(q);
    return static_cast<T>(r);
  } else {
    const __int128 p = static_cast<__int128>(static_cast<long long>(a)) * static_cast<long long>(b);
    const long long t = static_cast<long long>(static_cast<unsigned long long>(p) * q_inv);
    const __int128 tq = static_cast<__int128>(t) * static_cast<long long>(q);
    long long r = static_cast<long long>(p >> 64) - static_cast<long long>(tq >> 64);
    if (r < 0) r += static_cast<long long>(q);
    return static_cast<T>(r);
  }
}

// MontgomeryInverse returns q^-1 mod 2^w for an odd q.
template <typename T>
T MontgomeryInverse(T q);

// PrimeTwiddles is the table of one prime q and one degree N.
template <typename T>
struct PrimeTwiddles {
  T q = 0;
  T q_inv = 0;       // q^-1 mod 2^w
  T n_inv = 0;       // N^-1 mod q, plain
  T n_inv_mont = 0;  // N^-1·2^w mod q
  T r_squared = 0;   // 2^2w mod q
  std::vector<T> fwd;  // fwd[k] = psi^brv(k)·2^w mod q
  std::vector<T> inv;  // inv[k] = psi^-brv(k)·2^w mod q
  // The same twiddles as plain residues, each beside its Shoup quotient
  // floor(w·2^w / q), in the order the butterflies read them (entry m + i of
  // forward stage m, h + k of inverse stage h). The kernels run on these.
  std::vector<T> fwd_plain, fwd_quot;
  std::vector<T> inv_plain, inv_quot;
};

// ConjFoldConstants holds the constants of the conjugate fold of one prime and
// one degree, all plain residues in [0, q); zeta is the primitive 4N-th root
// with zeta^2 = psi.
template <typename T>
struct ConjFoldConstants {
  T q = 0;
  T c1 = 0;  // zeta^N, a square root of -1
  T c2 = 0;  // 2^-1
  T c3 = 0;  // 2^-1·zeta^N
  T c4 = 0;  // zeta^(N/2)·(1 - zeta^N)^-1
  std::vector<T> zpow;  // zeta^j, natural order
  std::vector<T> zinv;  // zeta^-j, natural order
  // Shoup quotients floor(c·2^w / q) of the constants above, and
  // nzc[j] = -zeta^N·zeta^-j mod q with its quotients, for the folds.
  T c1_quot = 0, c2_quot = 0, c3_quot = 0, c4_quot = 0;
  std::vector<T> zpow_quot, zinv_quot;
  std::vector<T> nzc, nzc_quot;
};

// FinalReduce selects the last step of the inverse kernels: kCentred stores
// each result above floor(q/2) as result - q (a negative two's-complement
// word); any other value leaves results in [0, q).
enum class FinalReduce : int { kNone = 0, kCentred = 1 };

// BuildTwiddles and BuildConjFold build the tables of (q, N). A prime that
// does not suit N ends the process on the plain failure path.
template <typename T>
PrimeTwiddles<T> BuildTwiddles(T q, int N);
template <typename T>
ConjFoldConstants<T> BuildConjFold(T q, int N);

// NttOneLimb transforms the N words at `a` in place: natural coefficient order
// in, bit-reversed order out, every word in [0, q). With to_montgomery each
// input word (any word; one that reads as negative counts as negative) enters
// Montgomery form first; without it the input words must lie in [0, q).
template <typename T>
void NttOneLimb(T* a, const PrimeTwiddles<T>& tw, int N, bool to_montgomery);

// InttOneLimb inverts NttOneLimb in place (bit-reversed order in, words in
// [0, q); natural order out) without the 1/N factor, then Montgomery-multiplies
// every word by `scale` and reduces it as `mode` says. scale = n_inv gives
// plain coefficients, n_inv_mont Montgomery-form ones.
template <typename T>
void InttOneLimb(T* a, const PrimeTwiddles<T>& tw, int N, T scale, FinalReduce mode);

// ConjugateFoldInverse undoes, in place, the fold that precedes the forward
// transform of a conjugate-invariant limb. Words in [0, q) in.
template <typename T>
void ConjugateFoldInverse(T* a, const ConjFoldConstants<T>& c, int N, FinalReduce mode);

#define TAVORIN_NTT_EXTERN(T)                                                          \
  extern template T MontgomeryInverse<T>(T);                                          \
  extern template PrimeTwiddles<T> BuildTwiddles<T>(T, int);                          \
  extern template ConjFoldConstants<T> BuildConjFold<T>(T, int);                      \
  extern template void NttOneLimb<T>(T*, const PrimeTwiddles<T>&, int, bool);         \
  extern template void InttOneLimb<T>(T*, const PrimeTwiddles<T>&, int, T, FinalReduce); \
  extern template void ConjugateFoldInverse<T>(T*, const ConjFoldConstants<T>&, int, FinalReduce);
TAVORIN_NTT_EXTERN(unsigned int)
TAVORIN_NTT_EXTERN(unsigned long long)
#undef TAVORIN_NTT_EXTERN

}  // namespace tavorin::cpu_ntt
