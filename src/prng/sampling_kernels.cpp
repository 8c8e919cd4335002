// The constant-time sampling kernels and the choice of instruction set.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/isa_internal.h"
#include "core/worker_pool_internal.h"
#include "prng/sampling_internal.h"
#include "tavorin/device_vector.h"
#include "tavorin/secure_wipe.h"

namespace tavorin::random_detail {

namespace portable {
constexpr int kVectorBytes = 16;
constexpr int kBlockVectors = 4;
#include "prng/sampling_kernels.inc"
}  // namespace portable

TAVORIN_TARGET_BEGIN("avx2")
namespace avx2 {
constexpr int kVectorBytes = 32;
constexpr int kBlockVectors = 6;
#include "prng/sampling_kernels.inc"
}  // namespace avx2
TAVORIN_TARGET_END

TAVORIN_TARGET_BEGIN_512("avx512f,avx512bw,avx512vl")
namespace avx512 {
constexpr int kVectorBytes = 64;
constexpr int kBlockVectors = 16;
#include "prng/sampling_kernels.inc"
}  // namespace avx512
TAVORIN_TARGET_END

namespace {

constinit core_detail::KernelChoice<SamplingIsa, 3> kernels({
    {},
    {core_detail::kCpuAvx2},
    {core_detail::kCpuAvx512F, core_detail::kCpuAvx512Bw, core_detail::kCpuAvx512Vl},
});

SamplingIsa ActiveIsa() { return kernels.Active(); }

// PicksOn runs the blocks of queries as pool tasks, the costliest (latest,
// which walk back over the most steps) first. Each block writes only its own
// picks, so the result does not depend on the threads.
template <typename W>
void PicksOn(SamplingIsa isa, const W* t, int count, W* out) {
  using Kernel = void (*)(const W*, int, int, W*);
  const Kernel kernel = isa == SamplingIsa::kAvx512 ? avx512::PicksBlock<W>
                        : isa == SamplingIsa::kAvx2 ? avx2::PicksBlock<W>
                                                    : portable::PicksBlock<W>;
  const int block = isa == SamplingIsa::kAvx512 ? avx512::kPickBlock<W>
                    : isa == SamplingIsa::kAvx2 ? avx2::kPickBlock<W>
                                                : portable::kPickBlock<W>;
  const int blocks = (count + block - 1) / block;
  core_detail::ParallelFor(blocks, blocks, [&](int task, int) {
    const int b = (blocks - 1 - task) * block;
    kernel(t, b, std::min(count, b + block), out);
  });
}

}  // namespace

bool SamplingIsaSupported(SamplingIsa isa) { return core_detail::RunsIsa(kernels, isa); }

void SetSamplingIsaForTesting(SamplingIsa isa) { core_detail::PinIsa(kernels, isa); }

void FisherYatesPicks(const std::uint32_t* targets, int count, long long range, std::uint32_t* picks) {
  if (count <= 0) return;
  const SamplingIsa isa = ActiveIsa();
  if (range <= 65536) {
    // Positions fit 16-bit lanes: twice the lanes per vector.
    SensitiveBuffer<std::vector<std::uint16_t>> t(static_cast<std::size_t>(count));
    SensitiveBuffer<std::vector<std::uint16_t>> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) t[i] = static_cast<std::uint16_t>(targets[i]);
    PicksOn<std::uint16_t>(isa, t.data(), count, out.data());
    for (int i = 0; i < count; ++i) picks[i] = out[i];
    return;
  }
  PicksOn<std::uint32_t>(isa, targets, count, picks);
}

void ScatterSigns(std::int8_t* dense, int n, const int* positions, const int* bits, int count) {
  if (n <= 0) return;
  constexpr int kMinSort = 64;  // at least one vector of every instruction set
  int m = kMinSort;
  while (m < count) m *= 2;
  // First sorted by position, each entry as (position << 1 | bit), the padding
  // last; then entry k with its distance to its position, p_k - k, which never
  // decreases with k (the positions are distinct), in slot k.
  SensitiveBuffer<std::vector<std::uint32_t>> a(static_cast<std::size_t>(std::max(n, m)));
  for (int i = 0; i < m; ++i) {
    a[i] = i < count ? static_cast<std::uint32_t>(positions[i]) << 1 | static_cast<std::uint32_t>(bits[i] & 1)
                     : ~std::uint32_t{0};
  }
  const SamplingIsa isa = ActiveIsa();
  const auto sort = isa == SamplingIsa::kAvx512 ? avx512::SortAscending
                    : isa == SamplingIsa::kAvx2 ? avx2::SortAscending
                                                : portable::SortAscending;
  const auto spread = isa == SamplingIsa::kAvx512 ? avx512::Spread
                      : isa == SamplingIsa::kAvx2 ? avx2::Spread
                                                  : portable::Spread;
  sort(a.data(), m);
  for (int k = 0; k < count; ++k) {
    const std::uint32_t shift = (a[k] >> 1) - static_cast<std::uint32_t>(k);
    a[k] = shift << 2 | (a[k] & 1u) << 1 | 1u;
  }
  for (int k = count; k < m; ++k) a[k] = 0;
  spread(a.data(), n);
  for (int p = 0; p < n; ++p) {
    const int marked = static_cast<int>(a[p] & 1u);
    const int negative = static_cast<int>((a[p] >> 1) & 1u);
    dense[p] = static_cast<std::int8_t>(marked - 2 * (marked & negative));
  }
}

}  // namespace tavorin::random_detail
