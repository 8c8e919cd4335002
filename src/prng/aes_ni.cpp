// AES-NI and VAES kernels; each function carries its own target so the rest of
// the library is built for the baseline CPU. Callers check support first.
#include <immintrin.h>

#include <cstring>

#include "core/isa_internal.h"
#include "prng/aes_internal.h"
#include "tavorin/secure_wipe.h"

// GCC 12 flags its own _mm512_broadcast_i32x4 (an undefined start value).
TAVORIN_INTRINSIC_WARNINGS_OFF

namespace tavorin::prng::detail {
namespace {

// Reads 8 bytes as a big-endian value; the byte swap turns the x86 little-endian load into that
// value.
inline std::uint64_t LoadBe64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void StoreBe64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Block j of a run: the counter (hi, lo) plus j, as big-endian bytes.
__attribute__((target("aes,sse4.1"))) inline __m128i CounterBlock(std::uint64_t hi, std::uint64_t lo,
                                                                 std::uint64_t j) {
  // 128-bit addition of j, with the carry into hi detected by l wrapping below lo; e.g. lo all
  // ones and j = 1 give l = 0, h = hi + 1. The swapped halves are set so memory holds hi then lo,
  // each big-endian.
  const std::uint64_t l = lo + j;
  const std::uint64_t h = hi + (l < lo ? 1 : 0);
  return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(l)),
                        static_cast<long long>(__builtin_bswap64(h)));
}

template <int kRounds>
__attribute__((target("aes,sse4.1"))) void CtrAesNi(const std::uint8_t* rk, std::uint8_t* counter,
                                                    std::uint8_t* out, std::size_t nblocks) {
  __m128i k[kRounds + 1];
  for (int r = 0; r <= kRounds; ++r) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r));
  std::uint64_t hi = LoadBe64(counter);
  std::uint64_t lo = LoadBe64(counter + 8);
  // Reverses all 16 bytes, turning native (hi, lo) lanes into the big-endian block.
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t b = 0;
  for (; b + 8 <= nblocks; b += 8) {
    __m128i x[8];
    // lo + 8 cannot wrap here, so j is added to the native low lane and the reverse shuffle yields
    // the big-endian block directly, skipping per-block carry handling.
    if (lo <= ~0ULL - 8) {
      // No carry into the high half inside this run: add in the byte-swapped form.
      const __m128i base = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
      for (int j = 0; j < 8; ++j) {
        x[j] = _mm_shuffle_epi8(_mm_add_epi64(base, _mm_set_epi64x(0, j)), reverse);
      }
    } else {
      for (int j = 0; j < 8; ++j) x[j] = CounterBlock(hi, lo, static_cast<std::uint64_t>(j));
    }
    for (int j = 0; j < 8; ++j) x[j] = _mm_xor_si128(x[j], k[0]);
    for (int r = 1; r < kRounds; ++r) {
      for (int j = 0; j < 8; ++j) x[j] = _mm_aesenc_si128(x[j], k[r]);
    }
    for (int j = 0; j < 8; ++j) {
      x[j] = _mm_aesenclast_si128(x[j], k[kRounds]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (b + j)), x[j]);
    }
    // Advances the counter by the eight blocks just written, carrying into hi on wrap.
    const std::uint64_t l = lo + 8;
    hi += l < lo ? 1 : 0;
    lo = l;
  }
  // Remaining blocks, fewer than eight, one at a time; e.g. nblocks = 19 runs two groups of eight,
  // then three here.
  for (; b < nblocks; ++b) {
    __m128i x = _mm_xor_si128(CounterBlock(hi, lo, 0), k[0]);
    for (int r = 1; r < kRounds; ++r) x = _mm_aesenc_si128(x, k[r]);
    x = _mm_aesenclast_si128(x, k[kRounds]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), x);
    const std::uint64_t l = lo + 1;
    hi += l < lo ? 1 : 0;
    lo = l;
  }
  // The advanced counter is written back so the next call continues the sequence.
  StoreBe64(counter, hi);
  StoreBe64(counter + 8, lo);
  SecureWipe(k, sizeof(k));  // the round keys' copy on the stack
}

template <int kRounds>
__attribute__((target("vaes,avx512f,avx512bw,aes,sse4.1"))) void CtrVaes(const std::uint8_t* rk,
                                                                          std::uint8_t* counter,
                                                                          std::uint8_t* out,
                                                                          std::size_t nblocks) {
  __m512i k[kRounds + 1];
  for (int r = 0; r <= kRounds; ++r) {
    k[r] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)));
  }
  std::uint64_t hi = LoadBe64(counter);
  std::uint64_t lo = LoadBe64(counter + 8);
  const __m512i reverse = _mm512_broadcast_i32x4(
      _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  // Lanes are listed from high to low, so the four blocks' low halves get +0, +1, +2, +3 and their
  // high halves +0; four then moves every block on by 4.
  const __m512i lane_offsets = _mm512_set_epi64(0, 3, 0, 2, 0, 1, 0, 0);
  const __m512i four = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
  std::size_t b = 0;
  // Sixteen blocks per run, when the low half cannot carry inside it.
  for (; b + 16 <= nblocks && lo <= ~0ULL - 16; b += 16) {
    __m512i c = _mm512_add_epi64(_mm512_broadcast_i32x4(_mm_set_epi64x(static_cast<long long>(hi),
                                                                       static_cast<long long>(lo))),
                                 lane_offsets);
    __m512i x[4];
    for (int j = 0; j < 4; ++j) {
      x[j] = _mm512_xor_si512(_mm512_shuffle_epi8(c, reverse), k[0]);
      c = _mm512_add_epi64(c, four);
    }
    for (int r = 1; r < kRounds; ++r) {
      for (int j = 0; j < 4; ++j) x[j] = _mm512_aesenc_epi128(x[j], k[r]);
    }
    for (int j = 0; j < 4; ++j) {
      x[j] = _mm512_aesenclast_epi128(x[j], k[kRounds]);
      _mm512_storeu_si512(out + 16 * (b + 4 * j), x[j]);
    }
    lo += 16;
  }
  // The counter is stored before the tail call because CtrAesNi reads it from memory.
  StoreBe64(counter, hi);
  StoreBe64(counter + 8, lo);
  SecureWipe(k, sizeof(k));
  if (b < nblocks) CtrAesNi<kRounds>(rk, counter, out + 16 * b, nblocks - b);
}

}  // namespace

__attribute__((target("aes,sse4.1"))) void AesEncryptBlockAesNi(const std::uint8_t* round_keys, int rounds,
                                                                const std::uint8_t* in, std::uint8_t* out) {
  // Single block: round keys are loaded from memory each round rather than copied, so there is no
  // stack copy to wipe.
  __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys)));
  for (int r = 1; r < rounds; ++r) {
    x = _mm_aesenc_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * r)));
  }
  x = _mm_aesenclast_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * rounds)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

void AesCtrBlocksAesNi(const std::uint8_t* round_keys, int rounds, std::uint8_t* counter,
                       std::uint8_t* out, std::size_t nblocks) {
  // 10 rounds select the AES-128 kernel; any other value is run with 14 rounds.
  if (rounds == 10) {
    CtrAesNi<10>(round_keys, counter, out, nblocks);
  } else {
    CtrAesNi<14>(round_keys, counter, out, nblocks);
  }
}

void AesCtrBlocksVaes(const std::uint8_t* round_keys, int rounds, std::uint8_t* counter,
                      std::uint8_t* out, std::size_t nblocks) {
  if (rounds == 10) {
    CtrVaes<10>(round_keys, counter, out, nblocks);
  } else {
    CtrVaes<14>(round_keys, counter, out, nblocks);
  }
}

}  // namespace tavorin::prng::detail
