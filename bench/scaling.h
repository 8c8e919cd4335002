// Worker scaling measured against its own one-worker figure: each iteration
// runs the call once with one worker and once with `workers`, back to back,
// so that the load of a shared machine drifts alike on both. Counters: the
// medians "one_worker_ms" and "workers_ms" and their ratio "speedup", and
// "cores_used", the process's CPU time over the wall time of the runs with
// `workers` (below `workers` when the machine's load left fewer cores). Run
// under taskset to pin the process (and with it the pool) to a set of cores.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/worker_pool_internal.h"

namespace tavorin::bench {

inline double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return 1e3 * (u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-3 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

// RunScaling times fn() under both worker counts; reset() runs untimed after
// each call (to drop what the call made).
template <typename Fn, typename Reset>
void RunScaling(benchmark::State& state, int workers, Fn&& fn, Reset&& reset) {
  std::vector<double> one, many, cores;
  for (auto _ : state) {
    for (int w : {1, workers}) {
      core_detail::SetWorkerCountForTesting(w);
      const double cpu0 = CpuMs();
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      (w == 1 ? one : many).push_back(ms);
      if (w != 1 && ms > 0) cores.push_back((CpuMs() - cpu0) / ms);
      state.PauseTiming();
      reset();
      state.ResumeTiming();
    }
  }
  core_detail::SetWorkerCountForTesting(0);
  const double one_ms = Median(one), many_ms = Median(many);
  state.counters["workers"] = workers;
  state.counters["one_worker_ms"] = one_ms;
  state.counters["workers_ms"] = many_ms;
  state.counters["speedup"] = many_ms > 0 ? one_ms / many_ms : 0.0;
  state.counters["cores_used"] = Median(cores);
}

template <typename Fn>
void RunScaling(benchmark::State& state, int workers, Fn&& fn) {
  RunScaling(state, workers, fn, [] {});
}

}  // namespace tavorin::bench
