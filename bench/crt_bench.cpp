/*
 * Times the signed reduction of 2^16 words modulo one fixed prime in three ways: through the
 * dispatched entry point, through each kernel called directly, and as a memcpy of the same output
 * bytes. Each builds Batch from the same seed, so every run reduces identical inputs.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/crt_internal.h"
#include "tavorin/crt.h"

namespace {

constexpr int kCount = 1 << 16;
constexpr unsigned long long kPrime = 576460752355065857ULL;

// Inputs come as sign and magnitude. Each magnitude is below 2^63 after the shift, and each sign
// word is all ones or zero, chosen by the low bit of a draw.
struct Batch {
  std::vector<unsigned long long> magnitudes, signs, out;
  Batch() : magnitudes(kCount), signs(kCount), out(kCount) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < kCount; ++i) {
      magnitudes[i] = rng() >> 1;
      signs[i] = rng() & 1 ? ~0ULL : 0;
    }
  }
};

// 2^16 signed 63-bit values reduced modulo a 60-bit prime; bytes are those of
// the output words, as in the memcpy reference below.
void BM_ReducePrimeU64(benchmark::State& state) {
  Batch b;
  // mu is floor(2^64 / kPrime), computed in 128 bits because 2^64 does not fit in 64.
  const unsigned long long mu =
      static_cast<unsigned long long>((static_cast<unsigned __int128>(1) << 64) / kPrime);
  for (auto _ : state) {
    tavorin::crt::ReducePrimeU64(b.out.data(), b.magnitudes.data(), b.signs.data(), kCount,
                                 kPrime, mu);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kCount * sizeof(unsigned long long));
  state.SetLabel(tavorin::crt::ActiveBackendName());
}
BENCHMARK(BM_ReducePrimeU64);

// Each kernel on its own (0 scalar, 1 AVX2, 2 AVX-512), where the CPU has it.
void BM_ReduceKernelU64(benchmark::State& state) {
  namespace d = tavorin::crt::detail;
  const d::ReduceKernel<unsigned long long> kernels[] = {
      d::ReduceScalar<unsigned long long>, d::ReduceAvx2<unsigned long long>,
      d::ReduceAvx512<unsigned long long>};
  const char* names[] = {"scalar", "avx2", "avx512"};
  const bool available[] = {true, d::HasAvx2(), d::HasAvx512()};
  const int k = static_cast<int>(state.range(0));
  // A kernel whose instructions this CPU lacks is skipped before timing, so it is never called.
  if (!available[k]) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  Batch b;
  const unsigned long long mu =
      static_cast<unsigned long long>((static_cast<unsigned __int128>(1) << 64) / kPrime);
  for (auto _ : state) {
    kernels[k](b.out.data(), b.magnitudes.data(), b.signs.data(), kCount, kPrime, mu);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kCount * sizeof(unsigned long long));
  state.SetLabel(names[k]);
}
BENCHMARK(BM_ReduceKernelU64)->DenseRange(0, 2);

// Reference: memcpy of the same 2^16 words.
void BM_ReducePrimeU64Memcpy(benchmark::State& state) {
  Batch b;
  for (auto _ : state) {
    // This copies magnitudes into out, moving the same 512 KiB as one reduction pass.
    std::memcpy(b.out.data(), b.magnitudes.data(), kCount * sizeof(unsigned long long));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kCount * sizeof(unsigned long long));
}
BENCHMARK(BM_ReducePrimeU64Memcpy);

}  // namespace
