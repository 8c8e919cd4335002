// AVX2 transform kernels for 32-bit words, 8 lanes.
#include <immintrin.h>

#include "arith/ntt_kernel_internal.h"
#include "core/isa_internal.h"

TAVORIN_TARGET_BEGIN("avx2")

namespace tavorin::cpu_ntt::detail {
namespace {

// Eight 32-bit lanes of a 256-bit register. q and q2 hold q and 2q broadcast to every lane.
struct V32 {
  using T = unsigned int;
  using R = __m256i;
  static constexpr int kLanes = 8;
  struct Tw {
    R w, wq, wq_odd;
  };
  R q, q2;
  explicit V32(T qv) : q(Set1(qv)), q2(Set1(2 * qv)) {}

  // _mm256_mul_epu32 multiplies only even 32-bit lanes. wq_odd shifts the odd-lane quotients down
  // into even positions so they can be reached.
  Tw Prep(R w, R wq) const { return {w, wq, _mm256_srli_epi64(wq, 32)}; }
  Tw PrepAny(R w, R wq) const { return Prep(w, wq); }
  R MulShoup(R a, const Tw& t) const {
    const R pe = _mm256_mul_epu32(a, t.wq);
    const R po = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), t.wq_odd);
    // Mask 0xAA takes odd lanes from po, whose high words already sit there, and even lanes from
    // pe shifted down, giving the high word of a·wq in every lane.
    const R hi = _mm256_blend_epi32(_mm256_srli_epi64(pe, 32), po, 0xAA);
    return _mm256_sub_epi32(_mm256_mullo_epi32(a, t.w), _mm256_mullo_epi32(hi, q));
  }
  R MulShoupAny(R a, const Tw& t) const { return MulShoup(a, t); }
  // Words below q < 2^31 compare correctly as signed integers.
  R Centre(R x, R half) const { return Sub(x, And(_mm256_cmpgt_epi32(x, half), q)); }

  static R Load(const T* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(T* p, R x) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x); }
  static R Set1(T x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static R Add(R x, R y) { return _mm256_add_epi32(x, y); }
  static R Sub(R x, R y) { return _mm256_sub_epi32(x, y); }
  static R Min(R x, R y) { return _mm256_min_epu32(x, y); }
  static R And(R x, R y) { return _mm256_and_si256(x, y); }
  static R SignMask(R x) { return _mm256_srai_epi32(x, 31); }
  // Unsigned min picks x - b when x ≥ b; otherwise the subtraction wraps above x and x wins.
  static R Reduce(R x, R b) { return Min(x, Sub(x, b)); }
  static R Permute2(R x0, R idx, R x1) {
    // Indices 8–15 select x1. The permute reads only the low three index bits, and the compare
    // picks the source register.
    const R from1 = _mm256_cmpgt_epi32(idx, _mm256_set1_epi32(7));
    return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(x0, idx), _mm256_permutevar8x32_epi32(x1, idx),
                              from1);
  }
  static R Permute1(R idx, R x) { return _mm256_permutevar8x32_epi32(x, idx); }
  static R LoadPartial(const T* p, int n) {
    // Lanes below n load and the rest are zero; masked-off memory is not read.
    const R mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
  }
};

#include "arith/ntt_vector_internal.h"

}  // namespace

void NttAvx2(const KernelArgs<unsigned int>& k) {
  // Below 2^30, 4q fits in 32 bits and the standard lazy bounds hold; larger primes use the kBig
  // bounds.
  if (k.q < (1u << 30)) {
    Drivers<V32, false>::Ntt(k);
  } else {
    Drivers<V32, true>::Ntt(k);
  }
}
void InttAvx2(const KernelArgs<unsigned int>& k) {
  if (k.q < (1u << 30)) {
    Drivers<V32, false>::Intt(k);
  } else {
    Drivers<V32, true>::Intt(k);
  }
}

}  // namespace tavorin::cpu_ntt::detail

TAVORIN_TARGET_END
