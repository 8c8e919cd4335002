// Keccak-f[1600] on several independent states at once, one state per vector
// lane: four with AVX2, eight with AVX-512. The lanes are stored lane-major:
// lanes[i * ways + j] is lane i of state j.
#include <immintrin.h>

#include "core/isa_internal.h"
#include "prng/keccak_internal.h"

// GCC 12 flags its own _mm512_rol_epi64 (an undefined pass-through value).
TAVORIN_INTRINSIC_WARNINGS_OFF

namespace tavorin::prng::detail {
namespace {

// Lists the CPU needs of each form in KeccakImpl order: none for scalar, AVX2, then AVX-512F.
constinit core_detail::KernelChoice<KeccakImpl, 3> impls({{}, {core_detail::kCpuAvx2}, {core_detail::kCpuAvx512F}});

}  // namespace

KeccakImpl BestKeccakImpl() { return impls.Best(); }

KeccakImpl ActiveKeccakImpl() { return impls.Active(); }

void SetKeccakImpl(KeccakImpl impl) { impls.Pin(impl); }

// Any value outside the three named cases also falls through to 1.
int KeccakWays(KeccakImpl impl) {
  switch (impl) {
    case KeccakImpl::kAvx512:
      return 8;
    case KeccakImpl::kAvx2:
      return 4;
    case KeccakImpl::kScalar:
      break;
  }
  return 1;
}

// Declares a0..a24, one vector per lane index, each holding that lane of every state;
// keccak_round.inc works on these names.
#define K_LOAD_ALL(LOAD)                                                                          \
  K_VEC a0 = LOAD(0), a1 = LOAD(1), a2 = LOAD(2), a3 = LOAD(3), a4 = LOAD(4), a5 = LOAD(5);        \
  K_VEC a6 = LOAD(6), a7 = LOAD(7), a8 = LOAD(8), a9 = LOAD(9), a10 = LOAD(10), a11 = LOAD(11);    \
  K_VEC a12 = LOAD(12), a13 = LOAD(13), a14 = LOAD(14), a15 = LOAD(15), a16 = LOAD(16);            \
  K_VEC a17 = LOAD(17), a18 = LOAD(18), a19 = LOAD(19), a20 = LOAD(20), a21 = LOAD(21);            \
  K_VEC a22 = LOAD(22), a23 = LOAD(23), a24 = LOAD(24)
// The comma operator sequences the stores within each statement, so the order is the same as
// separate statements.
#define K_STORE_ALL(STORE)                                                                        \
  STORE(0, a0), STORE(1, a1), STORE(2, a2), STORE(3, a3), STORE(4, a4), STORE(5, a5), STORE(6, a6); \
  STORE(7, a7), STORE(8, a8), STORE(9, a9), STORE(10, a10), STORE(11, a11), STORE(12, a12);         \
  STORE(13, a13), STORE(14, a14), STORE(15, a15), STORE(16, a16), STORE(17, a17), STORE(18, a18);   \
  STORE(19, a19), STORE(20, a20), STORE(21, a21), STORE(22, a22), STORE(23, a23), STORE(24, a24)

__attribute__((target("avx512f"))) void KeccakF1600x8(std::uint64_t* lanes) {
#define K_VEC __m512i
#define K_XOR(a, b) _mm512_xor_si512((a), (b))
// With immediate 0x96, ternarylogic computes a ^ b ^ c, so two calls give a five-way XOR.
#define K_XOR5(a, b, c, d, e) _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64((a), (b), (c), 0x96), (d), (e), 0x96)
#define K_ROL(a, n) _mm512_rol_epi64((a), (n))
// Immediate 0xD2 is the truth table of a ^ (~b & c), which is the same chi term the AVX2 form
// builds from andnot.
#define K_CHI(a, b, c) _mm512_ternarylogic_epi64((a), (b), (c), 0xD2)
#define K_IOTA(a, round) _mm512_xor_si512((a), _mm512_set1_epi64(static_cast<long long>(kKeccakRoundConstants[round])))
// Because lane i of all eight states is contiguous at lanes[8 * i], one unaligned 512-bit load
// fetches it.
#define K_LOAD(i) _mm512_loadu_si512(lanes + 8 * (i))
#define K_STORE(i, v) _mm512_storeu_si512(lanes + 8 * (i), (v))
  K_LOAD_ALL(K_LOAD);
  for (int rc = 0; rc < 24; ++rc) {
#include "prng/keccak_round.inc"
  }
  K_STORE_ALL(K_STORE);
#undef K_VEC
#undef K_XOR
#undef K_XOR5
#undef K_ROL
#undef K_CHI
#undef K_IOTA
#undef K_LOAD
#undef K_STORE
}

__attribute__((target("avx2"))) void KeccakF1600x4(std::uint64_t* lanes) {
#define K_VEC __m256i
#define K_XOR(a, b) _mm256_xor_si256((a), (b))
#define K_XOR5(a, b, c, d, e) \
  _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256((a), (b)), _mm256_xor_si256((c), (d))), (e))
// AVX2 has no 64-bit rotate, so each rotation is a left shift ORed with a right shift.
#define K_ROL(a, n) _mm256_or_si256(_mm256_slli_epi64((a), (n)), _mm256_srli_epi64((a), 64 - (n)))
#define K_CHI(a, b, c) _mm256_xor_si256((a), _mm256_andnot_si256((b), (c)))
#define K_IOTA(a, round) _mm256_xor_si256((a), _mm256_set1_epi64x(static_cast<long long>(kKeccakRoundConstants[round])))
#define K_LOAD(i) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4 * (i)))
#define K_STORE(i, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4 * (i)), (v))
  K_LOAD_ALL(K_LOAD);
  for (int rc = 0; rc < 24; ++rc) {
#include "prng/keccak_round.inc"
  }
  K_STORE_ALL(K_STORE);
#undef K_VEC
#undef K_XOR
#undef K_XOR5
#undef K_ROL
#undef K_CHI
#undef K_IOTA
#undef K_LOAD
#undef K_STORE
}

// With one way, the lane-major layout is the plain 25-lane state, so the scalar permutation can
// take it unchanged.
void KeccakF1600Multi(KeccakImpl impl, std::uint64_t* lanes) {
  switch (impl) {
    case KeccakImpl::kAvx512:
      KeccakF1600x8(lanes);
      return;
    case KeccakImpl::kAvx2:
      KeccakF1600x4(lanes);
      return;
    case KeccakImpl::kScalar:
      KeccakF1600(lanes);
      return;
  }
}

}  // namespace tavorin::prng::detail
