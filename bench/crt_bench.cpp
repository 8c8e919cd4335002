#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "tavorin/crt.h"

namespace {

constexpr int kCount = 1 << 16;
constexpr unsigned long long kPrime = 576460752355065857ULL;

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

// Reference: memcpy of the same 2^16 words.
void BM_ReducePrimeU64Memcpy(benchmark::State& state) {
  Batch b;
  for (auto _ : state) {
    std::memcpy(b.out.data(), b.magnitudes.data(), kCount * sizeof(unsigned long long));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kCount * sizeof(unsigned long long));
}
BENCHMARK(BM_ReducePrimeU64Memcpy);

}  // namespace
