// Element-wise kernels over a realistic 64-bit polynomial (N = 2^16, 20 limbs).
// Each benchmark reports the bytes it reads and writes per nanosecond beside a
// memcpy of as many bytes (half read, half written) timed in the same run.
//
// Notes: an AVX-512 vector gather for BM_Permute measured slower than the
// scalar loads on the development hosts, so every form keeps the scalar one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tavorin/element_wise_handler.h"
#include "testkit.h"

namespace {

using T = unsigned long long;

struct Fixture {
  std::unique_ptr<tavorin::Parameter<T>> param = tavorin::testkit::Realistic<T>();
  tavorin::ElementWiseHandler<T> handler{*param};
  tavorin::NPInfo np{17, 3, 0};
  int words = param->Degree() * np.GetNumTotal();
  std::vector<std::vector<T>> polys;

  Fixture() {
    const std::vector<T> primes = param->GetPrimeVector(np);
    std::mt19937_64 rng(1);
    polys.assign(4, std::vector<T>(static_cast<std::size_t>(words)));
    for (auto& p : polys)
      for (int k = 0; k < words; ++k) p[k] = rng() % primes[k / param->Degree()];
  }
  tavorin::DvConstView<T> In(int i) const { return {polys[i].data(), words, 0}; }
  tavorin::DvView<T> Out(int i) { return {polys[i].data(), words, 0}; }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// Runs `op` as the timed body and, outside the timing, a memcpy moving as
// many bytes (half read, half written) after each call, so both rates see the
// same machine state.
template <typename Op>
void Measure(benchmark::State& state, std::size_t bytes, Op op) {
  static std::vector<char> src(4 * sizeof(T) << 20, 1), dst(src.size());
  const std::size_t half = bytes / 2;
  if (half > src.size()) {
    src.assign(half, 1);
    dst.assign(half, 0);
  }
  double copy_ns = 0;
  for (auto _ : state) {
    op();
    state.PauseTiming();
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), half);
    benchmark::DoNotOptimize(dst.data());
    copy_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations() * bytes));
  state.counters["B_per_ns"] = benchmark::Counter(static_cast<double>(bytes) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["copy_B_per_ns"] = static_cast<double>(bytes) * state.iterations() / copy_ns;
}

void BM_Mult(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<tavorin::DvView<T>> outs = {f.Out(2)};
  Measure(state, 3 * sizeof(T) * f.words, [&] { f.handler.Mult(outs, f.np, {f.In(0)}, {f.In(1)}); });
}
BENCHMARK(BM_Mult)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PAccum(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<tavorin::DvView<T>> outs = {f.Out(3)};
  Measure(state, 4 * sizeof(T) * f.words,
          [&] { f.handler.PAccum(outs, f.np, {{f.In(0)}, {f.In(1)}}, {f.In(2)}); });
}
BENCHMARK(BM_PAccum)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Accum(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<tavorin::DvView<T>> outs = {f.Out(2)};
  Measure(state, 3 * sizeof(T) * f.words,
          [&] { f.handler.Accum(outs, f.np, {{f.In(0)}, {f.In(1)}}); });
}
BENCHMARK(BM_Accum)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Permute(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<tavorin::DvView<T>> outs = {f.Out(2)};
  const int amount = static_cast<int>(state.range(0));
  Measure(state, 2 * sizeof(T) * f.words,
          [&] { f.handler.Permute(outs, f.np, amount, {f.In(0)}); });
}
BENCHMARK(BM_Permute)->ArgName("amount")->Arg(1)->Arg(-1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
