#include <benchmark/benchmark.h>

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

}  // namespace
