/*
 * Computes the per-prime forward and inverse number-theoretic transforms over 32- or 64-bit words
 * with lazy Shoup butterflies, choosing a scalar or vector kernel at run time, and builds and
 * caches the constant tables these transforms read. BuildTwiddles stores bit-reversed powers of
 * psi = g^((q-1)/2N), in Montgomery and plain form with Shoup quotients. ForwardArgs and
 * InverseArgs pack a table into KernelArgs for NttOneLimb and InttOneLimb. BuildConjFold's tables
 * serve the forward fold, run before the forward transform, and the inverse fold, run after the
 * inverse one. CachedTwiddles and CachedConjFold build each (q, N) table once and return
 * references that stay valid for the rest of the process.
 */
#include "tavorin/ntt.h"

#include <bit>
#include <map>
#include <mutex>
#include <utility>

#include "arith/ntt_internal.h"
#include "arith/ntt_kernel_internal.h"
#include "core/isa_internal.h"
#include "tavorin/fail.h"
#include "tavorin/number_theory.h"

namespace tavorin::cpu_ntt {
namespace {

// Wide is the double-width type: 64 bits for 32-bit words and 128 bits otherwise, so the product
// of two words and a word shifted left by kBits both fit exactly.
template <typename T>
using Wide = std::conditional_t<sizeof(T) == 4, unsigned long long, unsigned __int128>;
template <typename T>
constexpr int kBits = static_cast<int>(sizeof(T) * 8);

// Exact reduction through the wide type; it is used only for building constants, not inside the
// butterfly loops.
template <typename T>
T MulMod(T a, T b, T q) {
  return static_cast<T>(static_cast<Wide<T>>(a) * b % q);
}

// ShoupQuotient is floor(w·2^w / q) for w in [0, q).
template <typename T>
T ShoupQuotient(T w, T q) {
  // The shift cannot overflow because Wide is twice the word width. For example, with 32-bit
  // words, q = 17 and w = 3, this is floor(3·2^32 / 17) = 757935405.
  return static_cast<T>((static_cast<Wide<T>>(w) << kBits<T>) / q);
}

// ShoupMul returns a·w mod q in [0, 2q) for any word a, given w in [0, q)
// and wq = ShoupQuotient(w, q).
template <typename T>
inline T ShoupMul(T a, T w, T wq, T q) {
  // hi estimates floor(a·w / q) from below. Both products below wrap modulo 2^w, but their true
  // difference is under 2q, so the wrapped result is exact.
  const T hi = static_cast<T>((static_cast<Wide<T>>(a) * wq) >> kBits<T>);
  return a * w - hi * q;
}

template <typename T>
inline T Reduce(T x, T b) {
  // A single conditional subtraction, which maps [0, 2b) onto [0, b).
  return x >= b ? x - b : x;
}

template <typename T>
inline T Centre(T x, T q) {
  // Maps [0, q) to the signed representative. With q = 17, the value 9 becomes 9 - 17 (read as
  // -8), while 8 stays as it is.
  return x > q / 2 ? x - q : x;
}

// FromMontgomery returns x·2^-w mod q, the plain residue of a Montgomery-form
// word x in [0, q).
template <typename T>
T FromMontgomery(T x, T q, T q_inv) {
  // Montgomery multiplication by 1 strips one factor of 2^w.
  return MontMul<T>(x, 1, q, q_inv);
}

// ToMontgomery is the signed MontMul(a, 2^2w mod q) of any word a: a·2^w mod
// q, less 2^2w when a reads as a negative integer. The word may be a secret
// coefficient, so its sign acts through a mask, as on the vector paths, and so
// do the reductions: with q < 2^(w-1), a difference in [-q, q) is negative
// exactly when its top bit is set.
template <typename T>
inline T ToMontgomery(T a, const detail::KernelArgs<T>& k) {
  constexpr int kTop = kBits<T> - 1;
  // r_mod is the plain value 2^w mod q, so this is a·2^w mod q in [0, 2q). Subtracting q moves it
  // to [-q, q).
  T t = ShoupMul(a, k.r_mod, k.r_mod_quot, k.q) - k.q;
  // Adds q back when the difference came out negative, giving [0, q).
  t += k.q & (T(0) - (t >> kTop));
  // A word read as unsigned is its signed value plus 2^w, so its product with 2^w carries an extra
  // 2^2w. That extra term is removed here only when the top bit of a is set.
  t -= k.r_squared & (T(0) - (a >> kTop));
  return t + (k.q & (T(0) - (t >> kTop)));
}

// Lazy Shoup butterflies. Standard primes (4q below 2^w) keep words in
// [0, 4q) between forward stages and [0, 2q) between inverse ones; larger
// primes use half those bounds (kBig).
template <typename T, bool kBig>
void NttScalar(const detail::KernelArgs<T>& k) {
  T* a = k.a;
  const int N = k.N;
  const T q = k.q;
  // b is the bound each butterfly reduces its upper input below. With standard primes, words in
  // [0, 4q) drop to [0, 2q) and the outputs land back in [0, 4q). With kBig, words stay in [0, q)
  // and the outputs in [0, 2q).
  const T b = kBig ? q : 2 * q;
  // The conversion runs before the first stage, so the input may be any word, including a negative
  // one.
  if (k.to_montgomery) {
    for (int i = 0; i < N; ++i) a[i] = ToMontgomery(a[i], k);
  }
  // Stage m has m blocks of half-length h and reads twiddles w[m .. 2m). For N = 8 the stages are
  // (m, h) = (1, 4), (2, 2), (4, 1), and w[0] is never read by a butterfly.
  for (int m = 1, h = N / 2; m < N; m <<= 1, h >>= 1) {
    for (int i = 0; i < m; ++i) {
      const T w = k.w[m + i], wq = k.wq[m + i];
      T* x = a + 2 * h * i;
      T* y = x + h;
      for (int j = 0; j < h; ++j) {
        const T u = Reduce(x[j], b);
        T v = ShoupMul(y[j], w, wq, q);
        if constexpr (kBig) v = Reduce(v, q);
        x[j] = u + v;
        // Adding b keeps the difference non-negative, because v is below b. With standard primes
        // this lies in (0, 4q).
        y[j] = u - v + b;
      }
    }
  }
  // Brings every word to [0, q): two subtractions from [0, 4q) for standard primes, one from [0,
  // 2q) for kBig.
  for (int i = 0; i < N; ++i) {
    T x = a[i];
    if constexpr (!kBig) x = Reduce(x, 2 * q);
    a[i] = Reduce(x, q);
  }
}

template <typename T, bool kBig>
void InttScalar(const detail::KernelArgs<T>& k) {
  T* a = k.a;
  const int N = k.N;
  const T q = k.q;
  const T b = kBig ? q : 2 * q;
  // These are Gentleman–Sande stages on doubling spans t, with h blocks reading w[h .. 2h). The
  // loop stops before t = N/2. For N = 8 it runs (t, h) = (1, 4), (2, 2), and the last stage,
  // which uses w[1], is merged with the scaling below.
  for (int t = 1, h = N / 2; t < N / 2; t <<= 1, h >>= 1) {
    for (int blk = 0; blk < h; ++blk) {
      const T w = k.w[h + blk], wq = k.wq[h + blk];
      T* x = a + 2 * t * blk;
      T* y = x + t;
      for (int j = 0; j < t; ++j) {
        const T u = x[j], v = y[j];
        // The sum is reduced back below b on every stage, so words stay in [0, b) from one stage
        // to the next.
        x[j] = Reduce(u + v, b);
        // u - v + b lies in (0, 2b), and ShoupMul accepts any word, so no reduction is needed
        // before the product.
        T d = ShoupMul(u - v + b, w, wq, q);
        if constexpr (kBig) d = Reduce(d, q);
        y[j] = d;
      }
    }
  }
  auto finish = [&](T v) {
    v = Reduce(v, q);
    return k.centred ? Centre(v, q) : v;
  };
  // With one word there are no stages, so only the scale is applied.
  if (N == 1) {
    a[0] = finish(ShoupMul(a[0], k.s, k.s_quot, q));
    return;
  }
  // The last stage carries the final factor: (u + v)·s and (u - v)·w·s.
  const int t = N / 2;
  for (int j = 0; j < t; ++j) {
    const T u = a[j], v = a[j + t];
    a[j] = finish(ShoupMul(Reduce(u + v, b), k.s, k.s_quot, q));
    a[j + t] = finish(ShoupMul(u - v + b, k.ws, k.ws_quot, q));
  }
}

// ---- Path selection -------------------------------------------------------

constinit core_detail::KernelChoice<detail::NttPath, 4> paths({
    {},
    {core_detail::kCpuAvx2},
    {core_detail::kCpuAvx512F, core_detail::kCpuAvx512Dq, core_detail::kCpuAvx512Bw, core_detail::kCpuAvx512Vl},
    {core_detail::kCpuAvx512F, core_detail::kCpuAvx512Dq, core_detail::kCpuAvx512Bw, core_detail::kCpuAvx512Vl,
     core_detail::kCpuAvx512Ifma},
});

template <typename T>
detail::KernelArgs<T> ForwardArgs(T* a, const PrimeTwiddles<T>& tw, int N, bool to_montgomery) {
  detail::KernelArgs<T> k{};
  k.a = a;
  k.N = N;
  k.q = tw.q;
  k.w = tw.fwd_plain.data();
  k.wq = tw.fwd_quot.data();
  k.to_montgomery = to_montgomery;
  // fwd[0] is psi^0 in Montgomery form, which is 2^w mod q. Bit reversal leaves index 0 in place.
  k.r_mod = tw.fwd[0];
  k.r_mod_quot = ShoupQuotient(k.r_mod, tw.q);
  k.r_squared = tw.r_squared;
  return k;
}

template <typename T>
detail::KernelArgs<T> InverseArgs(T* a, const PrimeTwiddles<T>& tw, int N, T scale, FinalReduce mode) {
  detail::KernelArgs<T> k{};
  k.a = a;
  k.N = N;
  k.q = tw.q;
  k.w = tw.inv_plain.data();
  k.wq = tw.inv_quot.data();
  // MontMul by scale is a product with the plain residue scale·2^-w, which
  // the signed product gives for any scale word.
  k.s = MontMul<T>(scale, 1, tw.q, tw.q_inv);
  k.s_quot = ShoupQuotient(k.s, tw.q);
  // Folding the last-stage twiddle inv_plain[1] into s lets the merged final stage use one Shoup
  // product per output. With N = 1 there is no such stage.
  k.ws = N > 1 ? MulMod(tw.inv_plain[1], k.s, tw.q) : k.s;
  k.ws_quot = ShoupQuotient(k.ws, tw.q);
  k.centred = mode == FinalReduce::kCentred;
  return k;
}

template <typename T>
detail::FoldArgs<T> FoldArguments(T* a, const ConjFoldConstants<T>& c, int N, bool centred) {
  detail::FoldArgs<T> f{};
  f.a = a;
  f.N = N;
  f.q = c.q;
  f.zpow = c.zpow.data();
  f.zpow_quot = c.zpow_quot.data();
  f.zinv = c.zinv.data();
  f.zinv_quot = c.zinv_quot.data();
  f.nzc = c.nzc.data();
  f.nzc_quot = c.nzc_quot.data();
  f.c2 = c.c2;
  f.c2_quot = c.c2_quot;
  f.c3 = c.c3;
  f.c3_quot = c.c3_quot;
  f.centred = centred;
  return f;
}

template <typename T>
bool FoldVectorised(T q) {
  if (detail::ActiveNttPath() < detail::NttPath::kAvx512) return false;
  // 32-bit words accept any prime. 64-bit words need q below 2^62 so that 4q fits in the V64
  // products.
  return sizeof(T) == 4 || q < (T{1} << (sizeof(T) * 8 - 2));
}

}  // namespace

namespace detail {

// The path functions forward to the KernelChoice table; ForceNttPath pins the path that
// ActiveNttPath reports until ResetNttPath is called.
bool NttPathSupported(NttPath path) { return paths.Runs(path); }

bool ForceNttPath(NttPath path) { return paths.Pin(path); }

void ResetNttPath() { paths.Unpin(); }

NttPath ActiveNttPath() { return paths.Active(); }

const char* NttPathName(NttPath path) {
  switch (path) {
    case NttPath::kScalar:
      return "scalar";
    case NttPath::kAvx2:
      return "avx2";
    case NttPath::kAvx512:
      return "avx512";
    case NttPath::kAvx512Ifma:
      return "avx512ifma";
  }
  // Reached only for values outside the four named paths.
  return "?";
}

template <typename T>
void ConjugateFoldForward(T* y, const T* x, const ConjFoldConstants<T>& c, int N) {
  // Computes y[j] = x[j]·zeta^-j + x[N-j]·(-c1·zeta^-j) for j ≥ 1, with y[0] = x[0]·zinv[0]. y
  // must not alias x, since x[N-j] is read after y[N-j] could have been written.
  if (N <= 0) return;
  const T q = c.q;
  FoldArgs<T> f = FoldArguments(y, c, N, false);
  f.x = x;
  int j = 1;
  // The vector kernel covers whole lane blocks starting at j = 1 and returns the first index it
  // did not handle; the scalar loop finishes the rest.
  if (FoldVectorised(q)) j = ConjFoldForwardAvx512(f);
  y[0] = Reduce(ShoupMul<T>(x[0], c.zinv[0], c.zinv_quot[0], q), q);
  for (; j < N; ++j) {
    // Each product lies in [0, 2q) for any input word and is reduced to [0, q) before the sum.
    const T s = Reduce(ShoupMul(x[j], c.zinv[j], c.zinv_quot[j], q), q);
    const T t = Reduce(ShoupMul(x[N - j], c.nzc[j], c.nzc_quot[j], q), q);
    y[j] = Reduce(s + t, q);
  }
}

template void ConjugateFoldForward<unsigned int>(unsigned int*, const unsigned int*,
                                                 const ConjFoldConstants<unsigned int>&, int);
template void ConjugateFoldForward<unsigned long long>(unsigned long long*, const unsigned long long*,
                                                       const ConjFoldConstants<unsigned long long>&,
                                                       int);

}  // namespace detail

template <typename T>
T MontgomeryInverse(T q) {
  // Newton's iteration doubles the correct low bits each step (q·q ≡ 1 mod 8).
  T inv = q;
  // Starting from inv = q, 3 low bits are correct. Five steps give 3→6→12→24→48→96 bits, which
  // covers 64-bit words.
  for (int i = 0; i < 5; ++i) inv *= 2 - q * inv;
  return inv;
}

template <typename T>
PrimeTwiddles<T> BuildTwiddles(T q, int N) {
  PrimeTwiddles<T> tw;
  tw.q = q;
  tw.q_inv = MontgomeryInverse(q);
  const T g = primeutil::FindGenerator<T>(q);
  const T two_n = static_cast<T>(2) * static_cast<T>(N);
  // This passes only when 2N divides q - 1. For example, q = 17 and N = 4 give (16/8)·8 + 1 = 17.
  if (q != (q - 1) / two_n * two_n + 1) FailPlain("Prime number is not NTT-friendly");
  const T psi = primeutil::PowMod<T>(g, static_cast<long long>((q - 1) / two_n), q);
  const T psi_inv = InvMod<T>(psi, q);
  tw.n_inv = InvMod<T>(static_cast<T>(N), q);
  // r_mod is 2^w mod q, which is 1 in Montgomery form.
  const T r_mod = static_cast<T>((static_cast<Wide<T>>(1) << kBits<T>) % q);
  // n_inv_mont is N^-1·2^w mod q.
  tw.n_inv_mont = MulMod(tw.n_inv, r_mod, q);
  tw.r_squared = MulMod(r_mod, r_mod, q);
  tw.fwd.assign(N, r_mod);
  tw.inv.assign(N, r_mod);
  const T psi_m = MulMod(psi, r_mod, q), psi_inv_m = MulMod(psi_inv, r_mod, q);
  for (int i = 1; i < N; ++i) {
    // Each MontMul by psi·2^w multiplies the Montgomery-form entry by psi, so fwd[i] is psi^i·2^w
    // and inv[i] is psi^-i·2^w.
    tw.fwd[i] = MontMul(tw.fwd[i - 1], psi_m, q, tw.q_inv);
    tw.inv[i] = MontMul(tw.inv[i - 1], psi_inv_m, q, tw.q_inv);
  }
  // b is log2 N, assuming N is a power of two.
  const int b = std::countr_zero(static_cast<unsigned int>(N));
  for (int i = 0; i < N; ++i) {
    const int r = static_cast<int>(BitReverseInt<int>(static_cast<unsigned int>(i), b));
    // Swapping only when i < r exchanges each pair exactly once. For N = 8, 1↔4 and 3↔6 swap,
    // while 0, 2, 5 and 7 stay.
    if (i < r) {
      std::swap(tw.fwd[i], tw.fwd[r]);
      std::swap(tw.inv[i], tw.inv[r]);
    }
  }
  tw.fwd_plain.resize(N);
  tw.fwd_quot.resize(N);
  tw.inv_plain.resize(N);
  tw.inv_quot.resize(N);
  for (int i = 0; i < N; ++i) {
    tw.fwd_plain[i] = FromMontgomery(tw.fwd[i], q, tw.q_inv);
    tw.fwd_quot[i] = ShoupQuotient(tw.fwd_plain[i], q);
    tw.inv_plain[i] = FromMontgomery(tw.inv[i], q, tw.q_inv);
    tw.inv_quot[i] = ShoupQuotient(tw.inv_plain[i], q);
  }
  return tw;
}

template <typename T>
ConjFoldConstants<T> BuildConjFold(T q, int N) {
  ConjFoldConstants<T> c;
  c.q = q;
  const T g = primeutil::FindGenerator<T>(q);
  const T four_n = static_cast<T>(4) * static_cast<T>(N);
  // The fold needs a 4N-th root, so 4N must divide q - 1.
  if (q != (q - 1) / four_n * four_n + 1) FailPlain("Prime number is not NTT-friendly");
  const T zeta = primeutil::PowMod<T>(g, static_cast<long long>((q - 1) / four_n), q);
  const T zeta_inv = InvMod<T>(zeta, q);
  // c1 = zeta^N, c2 = 1/2, c3 = c1/2 and c4 = zeta^(N/2)/(1 - c1), all mod q.
  c.c1 = primeutil::PowMod<T>(zeta, N, q);
  c.c2 = InvMod<T>(2, q);
  c.c3 = MulMod(c.c2, c.c1, q);
  const T s = primeutil::PowMod<T>(zeta, N / 2, q);
  // d is 1 - c1 mod q. The % q matters only when c1 ≤ 1.
  const T d = (q - c.c1 + 1) % q;
  c.c4 = MulMod(InvMod<T>(d, q), s, q);
  c.zpow.assign(N, 1);
  c.zinv.assign(N, 1);
  for (int i = 1; i < N; ++i) {
    c.zpow[i] = MulMod(c.zpow[i - 1], zeta, q);
    c.zinv[i] = MulMod(c.zinv[i - 1], zeta_inv, q);
  }
  c.c1_quot = ShoupQuotient(c.c1, q);
  c.c2_quot = ShoupQuotient(c.c2, q);
  c.c3_quot = ShoupQuotient(c.c3, q);
  c.c4_quot = ShoupQuotient(c.c4, q);
  c.zpow_quot.resize(N);
  c.zinv_quot.resize(N);
  c.nzc.resize(N);
  c.nzc_quot.resize(N);
  for (int i = 0; i < N; ++i) {
    c.zpow_quot[i] = ShoupQuotient(c.zpow[i], q);
    c.zinv_quot[i] = ShoupQuotient(c.zinv[i], q);
    // nzc[i] = -c1·zeta^-i mod q. The % q turns q - 0 into 0.
    c.nzc[i] = (q - MulMod(c.c1, c.zinv[i], q)) % q;
    c.nzc_quot[i] = ShoupQuotient(c.nzc[i], q);
  }
  return c;
}

template <typename T>
void NttOneLimb(T* a, const PrimeTwiddles<T>& tw, int N, bool to_montgomery) {
  const T q = tw.q;
  if (N <= 1) {
    // With a single word, MontMul by 2^2w mod q yields a·2^w, which is the Montgomery form.
    if (to_montgomery && N == 1) a[0] = MontMul(a[0], tw.r_squared, q, tw.q_inv);
    return;
  }
  const detail::KernelArgs<T> k = ForwardArgs(a, tw, N, to_montgomery);
  const detail::NttPath path = detail::ActiveNttPath();
  // 32-bit words use AVX-512 from N ≥ 32 and AVX2 from N ≥ 16. Otherwise the scalar path runs with
  // standard bounds when q < 2^30 (4q < 2^32), or with kBig bounds when it is larger.
  if constexpr (sizeof(T) == 4) {
    if (path >= detail::NttPath::kAvx512 && N >= 32) return detail::NttAvx512(k);
    if (path >= detail::NttPath::kAvx2 && N >= 16) return detail::NttAvx2(k);
    if (q < (1u << 30)) return NttScalar<T, false>(k);
  } else {
    // 64-bit vector kernels need q < 2^62, and IFMA also needs q < 2^50. A 63-bit prime always
    // ends in NttScalar<T, true>.
    if (path >= detail::NttPath::kAvx512 && N >= 16 && q < (1ULL << 62)) {
      if (path == detail::NttPath::kAvx512Ifma && q < (1ULL << 50)) return detail::NttAvx512Ifma(k);
      return detail::NttAvx512(k);
    }
    if (q < (1ULL << 62)) return NttScalar<T, false>(k);
  }
  NttScalar<T, true>(k);
}

template <typename T>
void InttOneLimb(T* a, const PrimeTwiddles<T>& tw, int N, T scale, FinalReduce mode) {
  // Unlike the forward transform, N = 1 goes through the kernels, which apply the scale.
  if (N <= 0) return;
  const T q = tw.q;
  const detail::KernelArgs<T> k = InverseArgs(a, tw, N, scale, mode);
  const detail::NttPath path = detail::ActiveNttPath();
  if constexpr (sizeof(T) == 4) {
    if (path >= detail::NttPath::kAvx512 && N >= 32) return detail::InttAvx512(k);
    if (path >= detail::NttPath::kAvx2 && N >= 16) return detail::InttAvx2(k);
    if (q < (1u << 30)) return InttScalar<T, false>(k);
  } else {
    if (path >= detail::NttPath::kAvx512 && N >= 16 && q < (1ULL << 62)) {
      if (path == detail::NttPath::kAvx512Ifma && q < (1ULL << 50)) return detail::InttAvx512Ifma(k);
      return detail::InttAvx512(k);
    }
    if (q < (1ULL << 62)) return InttScalar<T, false>(k);
  }
  InttScalar<T, true>(k);
}

template <typename T>
void ConjugateFoldInverse(T* a, const ConjFoldConstants<T>& c, int N, FinalReduce mode) {
  if (N <= 0) return;
  const T q = c.q;
  const bool centred = mode == FinalReduce::kCentred;
  auto out = [&](T v) {
    v = Reduce(v, q);
    return centred ? Centre(v, q) : v;
  };
  // With one word the forward fold is the identity, so the inverse is too.
  if (N == 1) {
    a[0] = out(a[0]);
    return;
  }
  // a[0] passes through unchanged apart from centring, since the inverse transform left it in [0,
  // q).
  if (centred) a[0] = Centre(a[0], q);
  // The middle word has no partner and takes the single factor c4.
  a[N / 2] = out(ShoupMul(a[N / 2], c.c4, c.c4_quot, q));
  int j = 1;
  // The vector blocks stay inside [1, N/2) and their mirrors, so a[0] and a[N/2], already written,
  // are untouched.
  if (FoldVectorised(q)) j = detail::ConjFoldInverseAvx512(FoldArguments(a, c, N, centred));
  for (; j < N / 2; ++j) {
    // Each pair (j, N-j) is read before either is written, so the fold works in place.
    const T l = Reduce(ShoupMul(a[j], c.zpow[j], c.zpow_quot[j], q), q);
    const T m = Reduce(ShoupMul(a[N - j], c.zinv[j], c.zinv_quot[j], q), q);
    const T diff = Reduce(l + q - m, q);
    const T sum = Reduce(l + m, q);
    a[j] = out(ShoupMul(diff, c.c2, c.c2_quot, q));
    a[N - j] = out(ShoupMul(sum, c.c3, c.c3_quot, q));
  }
}

// Instantiates every public template for 32- and 64-bit words.
#define TAVORIN_NTT_INSTANTIATE(T)                                                \
  template T MontgomeryInverse<T>(T);                                            \
  template PrimeTwiddles<T> BuildTwiddles<T>(T, int);                            \
  template ConjFoldConstants<T> BuildConjFold<T>(T, int);                        \
  template void NttOneLimb<T>(T*, const PrimeTwiddles<T>&, int, bool);           \
  template void InttOneLimb<T>(T*, const PrimeTwiddles<T>&, int, T, FinalReduce); \
  template void ConjugateFoldInverse<T>(T*, const ConjFoldConstants<T>&, int, FinalReduce);
TAVORIN_NTT_INSTANTIATE(unsigned int)
TAVORIN_NTT_INSTANTIATE(unsigned long long)
#undef TAVORIN_NTT_INSTANTIATE

}  // namespace tavorin::cpu_ntt

namespace tavorin {

// The caches are never destroyed: pool threads may still be reading a table
// while another thread ends the process. Each is made under its lock, which
// valgrind's thread checkers follow (a static's guard they do not).
template <typename T>
const cpu_ntt::PrimeTwiddles<T>& CachedTwiddles(T q, int N) {
  static std::mutex cache_mutex;
  std::lock_guard<std::mutex> lock(cache_mutex);
  // Created on first use under the lock and never deleted, as the comment above explains.
  static auto& cache = *new std::map<std::pair<T, int>, cpu_ntt::PrimeTwiddles<T>>;
  auto it = cache.find({q, N});
  // The table is built while the lock is held, so callers wanting other keys wait. std::map keeps
  // node references valid across later inserts, so returned references stay good.
  if (it == cache.end()) it = cache.emplace(std::pair<T, int>(q, N), cpu_ntt::BuildTwiddles<T>(q, N)).first;
  return it->second;
}

template <typename T>
const cpu_ntt::ConjFoldConstants<T>& CachedConjFold(T q, int N) {
  static std::mutex cache_mutex;
  std::lock_guard<std::mutex> lock(cache_mutex);
  // Same scheme as CachedTwiddles, with a separate lock and map.
  static auto& cache = *new std::map<std::pair<T, int>, cpu_ntt::ConjFoldConstants<T>>;
  auto it = cache.find({q, N});
  if (it == cache.end()) it = cache.emplace(std::pair<T, int>(q, N), cpu_ntt::BuildConjFold<T>(q, N)).first;
  return it->second;
}

template const cpu_ntt::PrimeTwiddles<unsigned int>& CachedTwiddles(unsigned int, int);
template const cpu_ntt::PrimeTwiddles<unsigned long long>& CachedTwiddles(unsigned long long, int);
template const cpu_ntt::ConjFoldConstants<unsigned int>& CachedConjFold(unsigned int, int);
template const cpu_ntt::ConjFoldConstants<unsigned long long>& CachedConjFold(unsigned long long, int);

}  // namespace tavorin
