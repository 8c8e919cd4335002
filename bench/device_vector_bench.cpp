// Buffer copies against a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>

#include "tavorin/device_vector.h"

namespace {

template <typename T>
void BM_CopyDeviceToDevice(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tavorin::DeviceVector<T> src(n, nullptr), dst(n, nullptr);
  // src holds 1, 2, …, n before the loop, so the timed copy reads initialised words.
  std::iota(src.data(), src.data() + n, T{1});
  for (auto _ : state) {
    tavorin::CopyDeviceToDevice(dst, src);
    // DoNotOptimize and ClobberMemory keep the copy's writes observable, so the compiler cannot
    // elide the copy or hoist it out of the loop.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // This counts the bytes copied once per iteration: 2^16 words of 8 bytes give 512 KiB, and 2^20
  // give 8 MiB. The cast keeps the product in signed 64-bit arithmetic.
  state.SetBytesProcessed(state.iterations() * n * static_cast<long long>(sizeof(T)));
}

template <typename T>
void BM_CopyHostToDevice(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tavorin::HostVector<T> src(static_cast<std::size_t>(n));
  std::iota(src.begin(), src.end(), T{1});
  tavorin::DeviceVector<T> dst(n, nullptr);
  for (auto _ : state) {
    tavorin::CopyHostToDevice(dst, src);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * static_cast<long long>(sizeof(T)));
}

// The reference: memcpy of the same number of bytes between two buffers.
template <typename T>
void BM_CopyMemcpyReference(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tavorin::DeviceVector<T> src(n, nullptr), dst(n, nullptr);
  std::iota(src.data(), src.data() + n, T{1});
  for (auto _ : state) {
    // The byte count is n × sizeof(T), as the copy benchmarks report, so their rates compare
    // directly.
    std::memcpy(dst.data(), src.data(), static_cast<std::size_t>(n) * sizeof(T));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n * static_cast<long long>(sizeof(T)));
}

// Words: one limb of degree 2^16, and 16 such limbs.
#define TAVORIN_COPY_BENCH(fn, T) BENCHMARK_TEMPLATE(fn, T)->ArgName("words")->Arg(1 << 16)->Arg(1 << 20)
// The 64-bit type runs all three benchmarks at both sizes, while the 32-bit type has no
// host-to-device run.
TAVORIN_COPY_BENCH(BM_CopyDeviceToDevice, unsigned long long);
TAVORIN_COPY_BENCH(BM_CopyHostToDevice, unsigned long long);
TAVORIN_COPY_BENCH(BM_CopyMemcpyReference, unsigned long long);
TAVORIN_COPY_BENCH(BM_CopyDeviceToDevice, unsigned int);
TAVORIN_COPY_BENCH(BM_CopyMemcpyReference, unsigned int);
#undef TAVORIN_COPY_BENCH

}  // namespace
