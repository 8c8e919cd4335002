// Split FFT of 2^15 slots, per instruction set, in seconds per radix-2 butterfly
// ((m/2)·log2 m of them per transform).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "arith/reim_internal.h"
#include "tavorin/reim.h"

namespace {

using tavorin::reim::internal::Isa;

template <bool kForward>
void BM_Reim(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const Isa isa = static_cast<Isa>(state.range(1));
  if (!tavorin::reim::internal::IsaSupported(isa)) {
    state.SkipWithError("instruction set not supported");
    return;
  }
  // Selects the instruction set process-wide, so it must be reset to automatic after the loop, or
  // later benchmarks would inherit it.
  tavorin::reim::internal::SetIsaForTesting(isa);
  std::vector<double> data(2 * static_cast<std::size_t>(m));
  // A fixed seed gives every run and every instruction set the same input.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (double& x : data) x = dist(rng);
  const tavorin::reim::ReimFFTTable fwd(m);
  const tavorin::reim::ReimIFFTTable inv(m);
  for (auto _ : state) {
    // The pair keeps the values bounded; each direction is timed on its own.
    if (kForward) {
      tavorin::reim::ReimFFTExecute(fwd, data.data());
    } else {
      tavorin::reim::ReimIFFTExecute(inv, data.data());
    }
    state.PauseTiming();
    // Scaling by 1/m is left out of the timing, so only the transform is measured.
    for (double& x : data) x *= 1.0 / m;
    state.ResumeTiming();
    benchmark::DoNotOptimize(data.data());
  }
  tavorin::reim::internal::SetIsaForTesting(Isa::kAuto);
  // ctz gives log2 m only for powers of two; for m = 32768 it is 16384 · 15 = 245760 butterflies.
  const double butterflies = m / 2.0 * __builtin_ctz(static_cast<unsigned>(m));
  // The iteration-invariant rate gives butterflies·iterations per second, and the inversion turns
  // that into seconds per butterfly.
  state.counters["s_per_butterfly"] = benchmark::Counter(
      butterflies, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"m", "isa"});
  // Each instruction set gets one run at m = 2^15.
  for (Isa isa : {Isa::kPortable, Isa::kAvx2, Isa::kAvx512})
    b->Args({1 << 15, static_cast<long>(isa)});
}

BENCHMARK(BM_Reim<true>)->Name("BM_ReimFFT")->Apply(Args);
BENCHMARK(BM_Reim<false>)->Name("BM_ReimIFFT")->Apply(Args);

}  // namespace
