// The per-limb element-wise kernels, compiled for portable x86-64, AVX2 and
// AVX-512 and chosen once per process; all copies give identical words.
#include <immintrin.h>

#include <cstdint>

#include "arith/element_wise_kernels_internal.h"
#include "core/isa_internal.h"
#include "tavorin/ntt.h"

namespace tavorin::elementwise {

namespace portable {
#include "arith/element_wise_kernels.inc"

// An automorphism keeps blocks together: the top bits of a source position
// depend only on the top bits of its destination, so each run of kBlock
// outputs reads one aligned run of kBlock inputs, in scattered order. That run
// is prefetched two blocks ahead, since no hardware prefetcher can guess it (a
// prefetch never faults, so a map without this shape only loses speed). Up to
// four limbs share each read of the map.
template <typename T>
void Gather(T* const* outs, const T* const* ins, int count, const int* map, int N) {
  constexpr int kBlock = 512;
  constexpr int kLine = 64 / static_cast<int>(sizeof(T));
  for (int first = 0; first < count; first += 4) {
    const int limbs = count - first < 4 ? count - first : 4;
    T* const* out = outs + first;
    const T* const* in = ins + first;
    for (int base = 0; base < N; base += kBlock) {
      const int end = base + kBlock < N ? base + kBlock : N;
      if (base + 2 * kBlock < N) {
        const int from = map[base + 2 * kBlock] & ~(kBlock - 1);
        for (int l = 0; l < limbs; ++l)
          for (int w = 0; w < kBlock; w += kLine) __builtin_prefetch(in[l] + from + w);
      }
      if (limbs == 4) {
        for (int k = base; k < end; ++k) {
          const int m = map[k];
          out[0][k] = in[0][m];
          out[1][k] = in[1][m];
          out[2][k] = in[2][m];
          out[3][k] = in[3][m];
        }
      } else {
        for (int k = base; k < end; ++k)
          for (int l = 0; l < limbs; ++l) out[l][k] = in[l][map[k]];
      }
    }
  }
}
}  // namespace portable

TAVORIN_TARGET_BEGIN("avx2")
namespace avx2 {
#include "arith/element_wise_kernels.inc"

using portable::Gather;
}  // namespace avx2
TAVORIN_TARGET_END

TAVORIN_TARGET_BEGIN_512("avx512f,avx512vl,avx512bw,avx512dq")
TAVORIN_INTRINSIC_WARNINGS_OFF
namespace avx512 {
#include "arith/element_wise_kernels.inc"

// The scalar gather serves every form: a vector gather does not pay (see the
// benchmark's notes).
using portable::Gather;
}  // namespace avx512
TAVORIN_INTRINSIC_WARNINGS_ON
TAVORIN_TARGET_END

namespace {

constinit core_detail::KernelChoice<internal::Isa, 3> kernels({
    {},
    {core_detail::kCpuAvx2},
    {core_detail::kCpuAvx512F, core_detail::kCpuAvx512Vl, core_detail::kCpuAvx512Bw, core_detail::kCpuAvx512Dq},
});

// brv_e(x) for 1 <= e <= 32: the low e bits of x reversed.
std::uint32_t ReverseBits(std::uint32_t x, int e) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(x) >> (32 - e);
}

}  // namespace

namespace internal {

bool IsaSupported(Isa isa) { return core_detail::RunsIsa(kernels, isa); }

void SetIsaForTesting(Isa isa) { core_detail::PinIsa(kernels, isa); }

}  // namespace internal

template <typename T>
void MultLimb(T* out, const T* a, const T* b, int N, T q, T q_inv) {
  kernels.Pick(portable::Mult<T>, avx2::Mult<T>, avx512::Mult<T>)(out, a, b, N, q, q_inv);
}

template <typename T>
void SumLimb(T* out, const T* const* ins, int count, int N, T q) {
  kernels.Pick(portable::Sum<T>, avx2::Sum<T>, avx512::Sum<T>)(out, ins, count, N, q);
}

template <typename T>
void MultAddLimb(T* out, const T* a, const T* s, const T* b, int N, T q, T q_inv) {
  kernels.Pick(portable::MultAdd<T>, avx2::MultAdd<T>, avx512::MultAdd<T>)(out, a, s, b, N, q, q_inv);
}

template <typename T>
void GatherLimbs(T* const* outs, const T* const* ins, int count, const int* map, int N) {
  kernels.Pick(portable::Gather<T>, avx2::Gather<T>, avx512::Gather<T>)(outs, ins, count, map, N);
}

template <typename T>
void FoldLimb(T* dst, const T* src, int N, T q) {
  kernels.Pick(portable::Fold<T>, avx2::Fold<T>, avx512::Fold<T>)(dst, src, N, q);
}

std::vector<int> AutomorphismIndexMap(int N, int e, unsigned int g) {
  std::vector<int> map(static_cast<std::size_t>(N));
  const std::uint64_t mask = (std::uint64_t{1} << e) - 1;
  for (int r = 0; r < N; ++r) {
    const std::uint64_t b = ReverseBits(static_cast<std::uint32_t>(r), e);
    const std::uint64_t t = (g * (b + 1) - 1) & mask;
    map[r] = static_cast<int>(ReverseBits(static_cast<std::uint32_t>(t), e));
  }
  return map;
}

#define TAVORIN_INSTANTIATE(T)                                                      \
  template void MultLimb<T>(T*, const T*, const T*, int, T, T);                     \
  template void SumLimb<T>(T*, const T* const*, int, int, T);                       \
  template void MultAddLimb<T>(T*, const T*, const T*, const T*, int, T, T);        \
  template void GatherLimbs<T>(T* const*, const T* const*, int, const int*, int);   \
  template void FoldLimb<T>(T*, const T*, int, T);
TAVORIN_INSTANTIATE(unsigned int)
TAVORIN_INSTANTIATE(unsigned long long)
#undef TAVORIN_INSTANTIATE

}  // namespace tavorin::elementwise
