#include <benchmark/benchmark.h>

#include "core/number_theory_internal.h"
#include "tavorin/number_theory.h"

namespace {

void BM_PowMod(benchmark::State& state) {
  const unsigned long long p = 576460752355065857ULL;
  unsigned long long base = 3;
  for (auto _ : state) {
    base = tavorin::primeutil::PowMod(base, (1LL << 62) + 12345, p);
    benchmark::DoNotOptimize(base);
  }
}
BENCHMARK(BM_PowMod);

// The first FindGenerator call on a prime (the cache bypassed): 60-bit NTT
// primes whose p - 1 = 2^k * (large prime cofactor), the slowest case of the
// trial division. Arg: index into the list.
void BM_FindGeneratorFirstCall(benchmark::State& state) {
  static constexpr unsigned long long kPrimes[] = {
      576460752355065857ULL,   // 2^18 * 2199023255749 (41-bit cofactor)
      576460752319414273ULL,   // 2^18 * 3 * 733007751871
      1152921504592822273ULL,  // 2^17 * 3 * 7 * 11 * 38078324771
  };
  const unsigned long long p = kPrimes[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavorin::primeutil::detail::SearchGenerator(p));
  }
  state.SetLabel(std::to_string(p));
}
BENCHMARK(BM_FindGeneratorFirstCall)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
