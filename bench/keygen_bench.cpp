// Key-switching key generation: time per key and per digit, with the shares
// of its parts (seed expansion, error sampling with its transform, the two
// word passes) measured on their own, on one thread and on all threads. Each
// key benchmark reports a memcpy of the key's bytes timed in the same run.
// The key sets (the example's five keys, the power-of-two rotations) report
// against one worker in the same iteration, and the peak resident memory of
// making the five keys beside the keys' own bytes.
//
// Notes: the errors are made in chunks of 4096 values, which took about a
// quarter of a millisecond each on the development hosts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "prng/prng_internal.h"
#include "scaling.h"
#include "tavorin/random.h"
#include "tavorin/user_interface.h"
#include "tavorin/worker_pool.h"
#include "testkit.h"

namespace {

using T = unsigned long long;
using tavorin::NPInfo;

// One client per ring: log N 14 and 15 on the middle set's pool, 16 on the
// realistic set.
struct Ring {
  std::unique_ptr<tavorin::Parameter<T>> param;
  std::shared_ptr<tavorin::ClientContext<T>> context;
  std::unique_ptr<tavorin::UserInterface<T>> client;
};

Ring& Shared(int log_n) {
  static std::map<int, Ring> rings;
  auto it = rings.find(log_n);
  if (it != rings.end()) return it->second;
  Ring r;
  if (log_n == 16) {
    r.param = tavorin::testkit::Realistic<T>();
  } else {
    auto recipe = tavorin::testkit::MiddleRecipe<T>();
    recipe.log_degree = log_n;
    r.param = tavorin::testkit::Build(recipe, tavorin::RingType::kStandard);
  }
  r.context = tavorin::ClientContext<T>::Create(*r.param);
  r.client = std::make_unique<tavorin::UserInterface<T>>(r.context, true, tavorin::prng::Backend::kShake128,
                                                         false, std::nullopt);
  return rings.emplace(log_n, std::move(r)).first->second;
}

// Layout 0: the default key of the top level; layout 1 (N = 2^16 only): 27 Q
// primes with one aux prime, 27 digits.
NPInfo Layout(Ring& r, int layout) {
  if (layout == 1) return NPInfo(24, 3, 1);
  return r.client->GetNPForEvk(r.param->MaxLevel());
}

void SetThreads(benchmark::State& state, int arg) {
  tavorin::prng::detail::SetWorkerCountForTesting(arg == 1 ? 1 : 0);
  state.counters["threads"] = arg == 1 ? 1 : tavorin::WorkerCount();
}

// args: log N, layout, threads (1: one, 0: all)
void BM_RotationKey(benchmark::State& state) {
  Ring& r = Shared(static_cast<int>(state.range(0)));
  const NPInfo np = Layout(r, static_cast<int>(state.range(1)));
  SetThreads(state, static_cast<int>(state.range(2)));
  const int beta = (np.GetNumQ() + np.num_aux - 1) / np.num_aux;
  const std::size_t bytes = static_cast<std::size_t>(beta) * 2 * np.GetNumTotal() * r.param->Degree() * sizeof(T);
  std::vector<char> src(bytes, 1), dst(bytes);
  double copy_seconds = 0;
  for (auto _ : state) {
    r.client->PrepareRotationKeyForNP(1, 1, np, true);
    state.PauseTiming();
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    copy_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.client->MutableEvkMap().clear();
    state.ResumeTiming();
  }
  state.counters["digits"] = beta;
  // Inverted rate: seconds per (iteration x beta / 1000), the milliseconds of one digit.
  state.counters["per_digit_ms"] =
      benchmark::Counter(beta / 1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["key_MB"] = bytes / 1e6;
  state.counters["key_MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["memcpy_ms"] = 1e3 * copy_seconds / state.iterations();
  tavorin::prng::detail::SetWorkerCountForTesting(0);
}
BENCHMARK(BM_RotationKey)
    ->ArgNames({"logN", "layout", "threads"})
    ->Args({14, 0, 1})
    ->Args({14, 0, 0})
    ->Args({15, 0, 1})
    ->Args({15, 0, 0})
    ->Args({16, 0, 1})
    ->Args({16, 0, 0})
    ->Args({16, 1, 1})
    ->Args({16, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The parts of one digit, on the same layouts: expansion of A, the error
// (sampling and its transform), and a full digit through the key builder.
void BM_DigitExpansion(benchmark::State& state) {
  Ring& r = Shared(static_cast<int>(state.range(0)));
  const NPInfo np = Layout(r, static_cast<int>(state.range(1)));
  SetThreads(state, static_cast<int>(state.range(2)));
  tavorin::DeviceVector<T> a(r.param->Degree() * np.GetNumTotal());
  const tavorin::prng::Seed seed = tavorin::Random::FreshSeed();
  for (auto _ : state) r.client->SampleRandomPolynomial(a, np, seed, tavorin::prng::Backend::kShake128);
  tavorin::prng::detail::SetWorkerCountForTesting(0);
}
BENCHMARK(BM_DigitExpansion)
    ->ArgNames({"logN", "layout", "threads"})
    ->Args({16, 0, 1})
    ->Args({16, 1, 1})
    ->Args({16, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DigitError(benchmark::State& state) {
  Ring& r = Shared(static_cast<int>(state.range(0)));
  const NPInfo np = Layout(r, static_cast<int>(state.range(1)));
  tavorin::DeviceVector<T> e(r.param->Degree() * np.GetNumTotal());
  for (auto _ : state) r.client->SampleError(e, np);
}
BENCHMARK(BM_DigitError)
    ->ArgNames({"logN", "layout"})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DigitTransform(benchmark::State& state) {
  Ring& r = Shared(static_cast<int>(state.range(0)));
  const NPInfo np = Layout(r, static_cast<int>(state.range(1)));
  const int N = r.param->Degree();
  tavorin::DeviceVector<T> e(N * np.GetNumTotal());
  std::memset(e.data(), 0, sizeof(T) * e.size());
  tavorin::DvView<T> v = e.View(N * np.num_aux, 0);
  for (auto _ : state) r.context->ntt_handler_.NTT(v, np, v, true);
}
BENCHMARK(BM_DigitTransform)
    ->ArgNames({"logN", "layout"})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The power-of-two rotation set at N = 2^16 with default layouts, one key at
// a time (each dropped after it is made, so memory stays at one key).
void BM_PowerOfTwoRotationSet(benchmark::State& state) {
  Ring& r = Shared(16);
  const NPInfo np = Layout(r, 0);
  SetThreads(state, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int rot = 1; rot < r.param->GetMaxNumSlots(); rot *= 2) {
      r.client->PrepareRotationKeyForNP(rot, rot, np, true);
      r.client->MutableEvkMap().clear();
    }
  }
  tavorin::prng::detail::SetWorkerCountForTesting(0);
}
BENCHMARK(BM_PowerOfTwoRotationSet)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

namespace scaling {

// The example's five keys (multiplication, rotations 1, 2, 4 and 8, default
// layout of the top level, kept), or the power-of-two rotation set (each key
// dropped once made), on the realistic set, seeded.
void MakeSet(Ring& r, int set) {
  const NPInfo np = Layout(r, 0);
  if (set == 0) {
    r.client->PrepareMultiplicationKey(tavorin::EvkMap<T>::kMultiplicationKeyIndex, np);
    for (int rot : {1, 2, 4, 8}) r.client->PrepareRotationKeyForNP(rot, rot, np, false);
    return;
  }
  for (int rot = 1; rot < r.param->GetMaxNumSlots(); rot *= 2) {
    r.client->PrepareRotationKeyForNP(rot, rot, np, true);
    r.client->MutableEvkMap().clear();
  }
}

// args: set (0 five keys, 1 power-of-two rotations), workers
void BM_KeySetScaling(benchmark::State& state) {
  Ring& r = Shared(16);
  const int set = static_cast<int>(state.range(0));
  tavorin::bench::RunScaling(
      state, static_cast<int>(state.range(1)), [&] { MakeSet(r, set); },
      [&] { r.client->MutableEvkMap().clear(); });
}
BENCHMARK(BM_KeySetScaling)
    ->ArgNames({"set", "workers"})
    ->ArgsProduct({{0, 1}, {2, 8}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double RssBytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Peak resident memory while the five keys are made on all workers, beside
// the keys' own bytes: what is above base + keys is the generation's scratch.
void BM_KeySetPeakRss(benchmark::State& state) {
  Ring& r = Shared(16);
  double base = 0, peak = 0, keys = 0;
  for (auto _ : state) {
    r.client->MutableEvkMap().clear();
    base = RssBytes();
    std::atomic<bool> done{false};
    std::atomic<double> top{base};
    std::thread sampler([&] {
      while (!done.load()) {
        top = std::max(top.load(), RssBytes());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    MakeSet(r, 0);
    done = true;
    sampler.join();
    peak = std::max(top.load(), RssBytes());
    keys = 0;
    for (const auto& entry : r.client->GetEvkMap()) {
      for (int row = 0; row < entry.second.GetBeta(); ++row) {
        keys += static_cast<double>(entry.second.Bx(row).size() + entry.second.Ax(row).size()) * sizeof(T);
      }
    }
    r.client->MutableEvkMap().clear();
  }
  state.counters["workers"] = tavorin::WorkerCount();
  state.counters["base_MB"] = base / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["keys_MB"] = keys / 1e6;
  state.counters["scratch_MB"] = (peak - base - keys) / 1e6;
}
BENCHMARK(BM_KeySetPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace scaling

}  // namespace
