// AVX-512 transform kernels: 16 lanes of 32-bit words, 8 lanes of 64-bit
// words (64-bit products assembled from 32-bit ones), and 52-bit IFMA
// products for 64-bit words of primes below 2^50.
#include <immintrin.h>

#include "arith/ntt_kernel_internal.h"
#include "core/isa_internal.h"

// GCC 12 flags the deliberately undefined registers inside its own AVX-512
// headers (set1, masked permutes); nothing here reads an uninitialised value.
TAVORIN_INTRINSIC_WARNINGS_OFF
TAVORIN_TARGET_BEGIN("avx512f,avx512dq,avx512bw,avx512vl,avx512ifma")

namespace tavorin::cpu_ntt::detail {
namespace {

// Sixteen 32-bit lanes, with the same arithmetic as the AVX2 type.
struct V32 {
  using T = unsigned int;
  using R = __m512i;
  static constexpr int kLanes = 16;
  struct Tw {
    R w, wq, wq_odd;
  };
  R q, q2;
  explicit V32(T qv) : q(Set1(qv)), q2(Set1(2 * qv)) {}

  Tw Prep(R w, R wq) const { return {w, wq, _mm512_srli_epi64(wq, 32)}; }
  Tw PrepAny(R w, R wq) const { return Prep(w, wq); }
  R MulShoup(R a, const Tw& t) const {
    const R pe = _mm512_mul_epu32(a, t.wq);
    const R po = _mm512_mul_epu32(_mm512_srli_epi64(a, 32), t.wq_odd);
    // Mask 0xAAAA takes the odd lanes from po.
    const R hi = _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(pe, 32), po);
    return _mm512_sub_epi32(_mm512_mullo_epi32(a, t.w), _mm512_mullo_epi32(hi, q));
  }
  R MulShoupAny(R a, const Tw& t) const { return MulShoup(a, t); }
  R Centre(R x, R half) const {
    // q is subtracted only in lanes above half; the unsigned compare is correct for any word.
    return _mm512_mask_sub_epi32(x, _mm512_cmpgt_epu32_mask(x, half), x, q);
  }

  static R Load(const T* p) { return _mm512_loadu_si512(p); }
  static void Store(T* p, R x) { _mm512_storeu_si512(p, x); }
  static R Set1(T x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static R Add(R x, R y) { return _mm512_add_epi32(x, y); }
  static R Sub(R x, R y) { return _mm512_sub_epi32(x, y); }
  static R Min(R x, R y) { return _mm512_min_epu32(x, y); }
  static R And(R x, R y) { return _mm512_and_si512(x, y); }
  static R SignMask(R x) { return _mm512_srai_epi32(x, 31); }
  static R Reduce(R x, R b) { return Min(x, Sub(x, b)); }
  static R Permute2(R x0, R idx, R x1) { return _mm512_permutex2var_epi32(x0, idx, x1); }
  static R Permute1(R idx, R x) { return _mm512_permutexvar_epi32(idx, x); }
  static R LoadPartial(const T* p, int n) {
    return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << n) - 1), p);
  }
  // Reverses the lane order so that the folds can pair index j with N - j.
  static R Reverse(R x) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), x);
  }
};

struct V64 {
  using T = unsigned long long;
  using R = __m512i;
  static constexpr int kLanes = 8;
  struct Tw {
    R w, wq, wq_hi;
  };
  R q, q2;
  explicit V64(T qv) : q(Set1(qv)), q2(Set1(2 * qv)) {}

  // wq_hi holds the upper 32 bits of each 64-bit quotient.
  Tw Prep(R w, R wq) const { return {w, wq, _mm512_srli_epi64(wq, 32)}; }
  Tw PrepAny(R w, R wq) const { return Prep(w, wq); }
  // The high half of a·wq without the low partial product: it falls short of
  // the true quotient by at most 2, so the remainder lies in [0, 4q) and one
  // subtraction of 2q brings it to [0, 2q). Needs 4q below 2^64.
  R MulShoup(R a, const Tw& t) const {
    const R a1 = _mm512_srli_epi64(a, 32);
    const R hh = _mm512_mul_epu32(a1, t.wq_hi);
    const R hl = _mm512_mul_epu32(a1, t.wq);
    const R lh = _mm512_mul_epu32(a, t.wq_hi);
    // quot = a_hi·wq_hi + (a_hi·wq_lo)>>32 + (a_lo·wq_hi)>>32. The a_lo·wq_lo term and the carries
    // are dropped, which accounts for the shortfall.
    const R quot = _mm512_add_epi64(hh, _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(lh, 32)));
    // _mm512_mullo_epi64 gives the exact low 64 bits, so the wrapped difference matches the true
    // one.
    const R r = _mm512_sub_epi64(_mm512_mullo_epi64(a, t.w), _mm512_mullo_epi64(quot, q));
    return Reduce(r, q2);
  }
  R MulShoupAny(R a, const Tw& t) const { return MulShoup(a, t); }
  R Centre(R x, R half) const {
    return _mm512_mask_sub_epi64(x, _mm512_cmpgt_epu64_mask(x, half), x, q);
  }

  static R Load(const T* p) { return _mm512_loadu_si512(p); }
  static void Store(T* p, R x) { _mm512_storeu_si512(p, x); }
  static R Set1(T x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static R Add(R x, R y) { return _mm512_add_epi64(x, y); }
  static R Sub(R x, R y) { return _mm512_sub_epi64(x, y); }
  static R Min(R x, R y) { return _mm512_min_epu64(x, y); }
  static R And(R x, R y) { return _mm512_and_si512(x, y); }
  static R SignMask(R x) { return _mm512_srai_epi64(x, 63); }
  static R Reduce(R x, R b) { return Min(x, Sub(x, b)); }
  static R Permute2(R x0, R idx, R x1) { return _mm512_permutex2var_epi64(x0, idx, x1); }
  static R Permute1(R idx, R x) { return _mm512_permutexvar_epi64(idx, x); }
  static R LoadPartial(const T* p, int n) {
    return _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << n) - 1), p);
  }
  static R Reverse(R x) { return _mm512_permutexvar_epi64(_mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0), x); }
};

// V64Ifma multiplies through the 52-bit IFMA units: with q below 2^50 the
// lazy words stay below 4q < 2^52, the operand width of those units, and the
// quotients floor(w·2^52 / q) are the 64-bit ones shifted down by 12.
struct V64Ifma : V64 {
  // neg_q52 is 2^52 - q, so adding quot·neg_q52 subtracts quot·q modulo 2^52. mask52 keeps the low
  // 52 bits.
  R neg_q52, mask52;
  explicit V64Ifma(T qv)
      : V64(qv), neg_q52(Set1((1ULL << 52) - qv)), mask52(Set1((1ULL << 52) - 1)) {}

  // The IFMA quotient is the 64-bit one shifted down by 12. The unshifted one stays in the third
  // slot, which is what the 64-bit V64::MulShoup behind MulShoupAny reads as wq_hi.
  Tw Prep(R w, R wq) const { return {w, _mm512_srli_epi64(wq, 12), wq}; }
  Tw PrepAny(R w, R wq) const { return V64::Prep(w, wq); }
  R MulShoup(R a, const Tw& t) const {
    const R zero = _mm512_setzero_si512();
    // The high 52 bits of the 104-bit product a·wq give the quotient estimate.
    const R quot = _mm512_madd52hi_epu64(zero, a, t.wq);
    // Accumulates the low 52 bits of a·w and then of quot·(2^52 - q). The 64-bit accumulator may
    // carry past bit 52, which the mask then clears.
    const R r = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(zero, a, t.w), quot, neg_q52);
    return _mm512_and_si512(r, mask52);
  }
  R MulShoupAny(R a, const Tw& t) const { return V64::MulShoup(a, t); }
};

#include "arith/ntt_vector_internal.h"

// Both folds take their products fully reduced, so the 32-bit words of primes
// up to 2^31 never overflow; any input word is accepted.
template <class V>
int FoldForward(const FoldArgs<typename V::T>& f) {
  using R = typename V::R;
  constexpr int L = V::kLanes;
  const V vq(f.q);
  int j = 1;
  // Whole blocks only. For example, N = 20 and L = 8 cover j = 1..16 and return 17 to the scalar
  // loop.
  for (; j + L <= f.N; j += L) {
    const R x = V::Load(f.x + j);
    // Loads x[N-j-L+1 .. N-j] reversed, so lane k holds x[N-j-k], the partner of x[j+k].
    const R xr = V::Reverse(V::Load(f.x + f.N - j - L + 1));
    const R s = V::Reduce(vq.MulShoup(x, vq.Prep(V::Load(f.zinv + j), V::Load(f.zinv_quot + j))), vq.q);
    const R t = V::Reduce(vq.MulShoup(xr, vq.Prep(V::Load(f.nzc + j), V::Load(f.nzc_quot + j))), vq.q);
    V::Store(f.a + j, V::Reduce(V::Add(s, t), vq.q));
  }
  return j;
}

template <class V>
int FoldInverse(const FoldArgs<typename V::T>& f) {
  using R = typename V::R;
  constexpr int L = V::kLanes;
  const V vq(f.q);
  const auto c2 = vq.Prep(V::Set1(f.c2), V::Set1(f.c2_quot));
  const auto c3 = vq.Prep(V::Set1(f.c3), V::Set1(f.c3_quot));
  const R half = V::Set1(f.q / 2);
  int j = 1;
  // Blocks end before N/2, which the caller handles on its own.
  for (; j + L <= f.N / 2; j += L) {
    typename V::T* hi = f.a + f.N - j - L + 1;
    const R x = V::Load(f.a + j);
    const R xr = V::Reverse(V::Load(hi));
    const R l = V::Reduce(vq.MulShoup(x, vq.Prep(V::Load(f.zpow + j), V::Load(f.zpow_quot + j))), vq.q);
    const R m = V::Reduce(vq.MulShoup(xr, vq.Prep(V::Load(f.zinv + j), V::Load(f.zinv_quot + j))), vq.q);
    // l + q - m lies in (0, 2q), so one Reduce gives [0, q).
    const R diff = V::Reduce(V::Sub(V::Add(l, vq.q), m), vq.q);
    const R sum = V::Reduce(V::Add(l, m), vq.q);
    R lo_out = V::Reduce(vq.MulShoup(diff, c2), vq.q);
    R hi_out = V::Reduce(vq.MulShoup(sum, c3), vq.q);
    if (f.centred) {
      lo_out = vq.Centre(lo_out, half);
      hi_out = vq.Centre(hi_out, half);
    }
    V::Store(f.a + j, lo_out);
    // Reversed back so that a[N-j-k] receives lane k. Both halves were loaded before either store,
    // so the fold works in place.
    V::Store(hi, V::Reverse(hi_out));
  }
  return j;
}

}  // namespace

// The 64-bit folds always use V64, never the IFMA type.
int ConjFoldForwardAvx512(const FoldArgs<unsigned int>& f) { return FoldForward<V32>(f); }
int ConjFoldForwardAvx512(const FoldArgs<unsigned long long>& f) { return FoldForward<V64>(f); }
int ConjFoldInverseAvx512(const FoldArgs<unsigned int>& f) { return FoldInverse<V32>(f); }
int ConjFoldInverseAvx512(const FoldArgs<unsigned long long>& f) { return FoldInverse<V64>(f); }

void NttAvx512(const KernelArgs<unsigned int>& k) {
  // The same split as in the AVX2 file: standard lazy bounds below 2^30, kBig bounds above.
  if (k.q < (1u << 30)) {
    Drivers<V32, false>::Ntt(k);
  } else {
    Drivers<V32, true>::Ntt(k);
  }
}
void InttAvx512(const KernelArgs<unsigned int>& k) {
  if (k.q < (1u << 30)) {
    Drivers<V32, false>::Intt(k);
  } else {
    Drivers<V32, true>::Intt(k);
  }
}
// 64-bit words use only the standard bounds; NttOneLimb sends words here only when q < 2^62.
void NttAvx512(const KernelArgs<unsigned long long>& k) { Drivers<V64, false>::Ntt(k); }
void InttAvx512(const KernelArgs<unsigned long long>& k) { Drivers<V64, false>::Intt(k); }
void NttAvx512Ifma(const KernelArgs<unsigned long long>& k) { Drivers<V64Ifma, false>::Ntt(k); }
void InttAvx512Ifma(const KernelArgs<unsigned long long>& k) { Drivers<V64Ifma, false>::Intt(k); }

}  // namespace tavorin::cpu_ntt::detail

TAVORIN_TARGET_END
TAVORIN_INTRINSIC_WARNINGS_ON
