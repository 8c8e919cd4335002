// AVX2 reduction kernel: four elements per step, the same words as the
// scalar kernel. AVX2 lacks unsigned 64-bit compares and 64-bit low
// multiplies, so both are built from signed compares and 32-bit products.
#include <immintrin.h>

#include "core/crt_internal.h"
#include "core/isa_internal.h"

TAVORIN_TARGET_BEGIN("avx2")
namespace tavorin::crt::detail {
namespace {

// a >= b on unsigned 64-bit lanes, as all-ones lanes.
inline __m256i GreaterEqual(__m256i a, __m256i b, __m256i bias) {
  // Xor with the sign bit maps unsigned order onto signed order, so the signed cmpgt gives b > a
  // and inverting it gives a >= b. For a = 2^63 and b = 1 the biased values are 0 and -2^63 + 1,
  // cmpgt is false, and the lane reads as a >= b.
  const __m256i lt = _mm256_cmpgt_epi64(_mm256_xor_si256(b, bias), _mm256_xor_si256(a, bias));
  return _mm256_xor_si256(lt, _mm256_set1_epi64x(-1));
}

}  // namespace

template <typename W>
void ReduceAvx2(W* out, const unsigned long long* magnitudes,
                const unsigned long long* sign_masks, int count, unsigned long long p,
                unsigned long long mu) {
  // mul_epu32 reads only the low 32 bits of each lane, so pv and mu_lo double as the low halves of
  // p and mu, while p_hi and mu_hi hold the high halves.
  const __m256i pv = _mm256_set1_epi64x(static_cast<long long>(p));
  const __m256i p_hi = _mm256_set1_epi64x(static_cast<long long>(p >> 32));
  const __m256i mu_lo = _mm256_set1_epi64x(static_cast<long long>(mu));
  const __m256i mu_hi = _mm256_set1_epi64x(static_cast<long long>(mu >> 32));
  const __m256i low32 = _mm256_set1_epi64x(0xffffffffLL);
  const __m256i bias = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ULL));
  const __m256i zero = _mm256_setzero_si256();
  // Picks the low 32-bit word of each 64-bit lane into the first 128 bits for the unsigned int
  // store.
  const __m256i even_words = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitudes + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sign_masks + i));
    // q = high 64 bits of x * mu.
    const __m256i x_hi = _mm256_srli_epi64(x, 32);
    const __m256i ll = _mm256_mul_epu32(x, mu_lo);
    const __m256i lh = _mm256_mul_epu32(x, mu_hi);
    const __m256i hl = _mm256_mul_epu32(x_hi, mu_lo);
    const __m256i hh = _mm256_mul_epu32(x_hi, mu_hi);
    // Writing x = xh*2^32 + xl and mu likewise, x*mu = hh*2^64 + (lh + hl)*2^32 + ll. mid gathers
    // the pieces that land on bits 32 to 63; it is a sum of three 32-bit values and cannot
    // overflow, and its carry joins q.
    const __m256i mid = _mm256_add_epi64(
        _mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, low32)),
        _mm256_and_si256(hl, low32));
    const __m256i q = _mm256_add_epi64(
        _mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32)),
        _mm256_add_epi64(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
    // Low 64 bits of q * p.
    const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(q, 32), pv),
                                           _mm256_mul_epu32(q, p_hi));
    // Modulo 2^64 only three partial products survive: qlo*plo plus (qhi*plo + qlo*phi) shifted up
    // 32 bits. The qhi*phi term lies wholly above bit 63.
    const __m256i qp = _mm256_add_epi64(_mm256_mul_epu32(q, pv), _mm256_slli_epi64(cross, 32));
    // Wrapping subtraction is exact because the true remainder fits in 64 bits.
    __m256i r = _mm256_sub_epi64(x, qp);
    r = _mm256_sub_epi64(r, _mm256_and_si256(GreaterEqual(r, pv, bias), pv));
    // Only a mu well below floor(2^64 / p) leaves lanes to correct.
    for (;;) {
      const __m256i big = GreaterEqual(r, pv, bias);
      // The loop exits once no lane is still at or above p.
      if (_mm256_testz_si256(big, big)) break;
      r = _mm256_sub_epi64(r, _mm256_and_si256(big, pv));
    }
    // Lanes with a zero sign mask or a zero remainder keep r. blendv takes its second operand
    // where keep is set, so the other lanes get p - r, as in the scalar kernel.
    const __m256i keep = _mm256_or_si256(_mm256_cmpeq_epi64(s, zero), _mm256_cmpeq_epi64(r, zero));
    r = _mm256_blendv_epi8(_mm256_sub_epi64(pv, r), r, keep);
    if constexpr (sizeof(W) == 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(r, even_words)));
    }
  }
  // The last count mod 4 elements, or all of them when count is below 4, go through ReduceScalar
  // with the same p and mu.
  ReduceScalar<W>(out + i, magnitudes + i, sign_masks + i, count - i, p, mu);
}

template void ReduceAvx2<unsigned int>(unsigned int*, const unsigned long long*,
                                       const unsigned long long*, int, unsigned long long,
                                       unsigned long long);
template void ReduceAvx2<unsigned long long>(unsigned long long*, const unsigned long long*,
                                             const unsigned long long*, int, unsigned long long,
                                             unsigned long long);

}  // namespace tavorin::crt::detail
TAVORIN_TARGET_END
