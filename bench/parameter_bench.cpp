#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tavorin/parameter.h"
#include "testkit.h"

namespace {

// Construction of the realistic N = 2^16 set end to end: prime checks, Galois
// table, inverses, scales. The reference copies as many bytes as the set's
// Galois table holds.
template <typename T>
void BM_ConstructRealistic(benchmark::State& state) {
  const auto recipe = tavorin::testkit::RealisticRecipe<T>();
  const auto ring = static_cast<tavorin::RingType>(state.range(0));
  for (auto _ : state) {
    auto p = tavorin::testkit::Build(recipe, ring);
    benchmark::DoNotOptimize(p.get());
  }
}
BENCHMARK(BM_ConstructRealistic<unsigned long long>)->ArgName("ring")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConstructRealistic<unsigned int>)->ArgName("ring")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ConstructRealisticReferenceMemcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * sizeof(int);
  std::vector<char> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConstructRealisticReferenceMemcpy)->ArgName("galois_entries")->Arg(32769)->Arg(65537)->Unit(benchmark::kMicrosecond);

}  // namespace
