// AVX-512 reduction kernel: eight elements per step, the same words as the
// scalar kernel.
#include <immintrin.h>

#include "core/crt_internal.h"
#include "core/isa_internal.h"

// GCC 12's intrinsic headers initialise "undefined" vectors from themselves.
TAVORIN_INTRINSIC_WARNINGS_OFF
TAVORIN_TARGET_BEGIN("avx512f,avx512dq")
namespace tavorin::crt::detail {

// Turns each magnitude and sign-mask pair into a residue mod p, eight lanes at a time. The Barrett
// quotient q comes from mu, r = x - q*p is brought below p by subtracting p, and a lane with a
// nonzero sign mask is negated mod p.
template <typename W>
void ReduceAvx512(W* out, const unsigned long long* magnitudes,
                  const unsigned long long* sign_masks, int count, unsigned long long p,
                  unsigned long long mu) {
  const __m512i pv = _mm512_set1_epi64(static_cast<long long>(p));
  // mu_lo keeps the whole of mu, because _mm512_mul_epu32 reads only the low 32 bits of each lane.
  const __m512i mu_lo = _mm512_set1_epi64(static_cast<long long>(mu));
  const __m512i mu_hi = _mm512_set1_epi64(static_cast<long long>(mu >> 32));
  const __m512i low32 = _mm512_set1_epi64(0xffffffffLL);
  int i = 0;
  // The test i + 8 <= count keeps every 512-bit load inside the arrays.
  for (; i + 8 <= count; i += 8) {
    const __m512i x = _mm512_loadu_si512(magnitudes + i);
    const __m512i s = _mm512_loadu_si512(sign_masks + i);
    // q = high 64 bits of x * mu, from four 32 x 32 -> 64-bit products.
    const __m512i x_hi = _mm512_srli_epi64(x, 32);
    const __m512i ll = _mm512_mul_epu32(x, mu_lo);
    const __m512i lh = _mm512_mul_epu32(x, mu_hi);
    const __m512i hl = _mm512_mul_epu32(x_hi, mu_lo);
    const __m512i hh = _mm512_mul_epu32(x_hi, mu_hi);
    // mid adds the low halves of the cross products to the carry out of ll. Each of its three
    // terms is below 2^32, so the sum cannot overflow, and its top bits carry into q.
    const __m512i mid = _mm512_add_epi64(
        _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, low32)),
        _mm512_and_si512(hl, low32));
    const __m512i q = _mm512_add_epi64(
        _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
        _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(mid, 32)));
    // Only the low 64 bits of q * p are needed: the remainder fits in 64 bits, so wrapping
    // arithmetic still gives it exactly.
    __m512i r = _mm512_sub_epi64(x, _mm512_mullo_epi64(q, pv));
    r = _mm512_mask_sub_epi64(r, _mm512_cmpge_epu64_mask(r, pv), r, pv);
    // Only a mu well below floor(2^64 / p) leaves lanes to correct.
    for (__mmask8 big; (big = _mm512_cmpge_epu64_mask(r, pv)) != 0;) {
      r = _mm512_mask_sub_epi64(r, big, r, pv);
    }
    // A lane is negated only when its sign mask and its residue are both nonzero. A zero residue
    // stays 0 rather than becoming p, so outputs stay in [0, p).
    const __mmask8 negate = _mm512_test_epi64_mask(s, s) & _mm512_test_epi64_mask(r, r);
    r = _mm512_mask_sub_epi64(r, negate, pv, r);
    if constexpr (sizeof(W) == 8) {
      _mm512_storeu_si512(out + i, r);
    } else {
      // For 32-bit words the eight residues are narrowed by truncation into one 256-bit store,
      // which is exact when p fits in 32 bits.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi64_epi32(r));
    }
  }
  // The scalar kernel finishes the 0 to 7 leftover elements; when count is below 8, it does all of
  // them.
  ReduceScalar<W>(out + i, magnitudes + i, sign_masks + i, count - i, p, mu);
}

// Instantiates the 32-bit and 64-bit output words, matching the two ReduceKernel types that
// Backend holds.
template void ReduceAvx512<unsigned int>(unsigned int*, const unsigned long long*,
                                         const unsigned long long*, int, unsigned long long,
                                         unsigned long long);
template void ReduceAvx512<unsigned long long>(unsigned long long*, const unsigned long long*,
                                               const unsigned long long*, int,
                                               unsigned long long, unsigned long long);

}  // namespace tavorin::crt::detail
TAVORIN_TARGET_END
TAVORIN_INTRINSIC_WARNINGS_ON
