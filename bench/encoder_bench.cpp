// Encode and decode of full complex slot vectors on the realistic sets, at
// the top level and at a low level, beside the forward NTT of the same limbs
// timed in the same run (ntt_us, and the call's cost in such NTTs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "tavorin/encoder.h"
#include "tavorin/ntt_handler.h"
#include "scaling.h"
#include "testkit.h"

namespace {

using tavorin::Encoder;
using tavorin::NPInfo;
using tavorin::NTTHandler;
using tavorin::Parameter;
using tavorin::Plaintext;

// Holds one parameter set, NTT handler and encoder per word type, shared by every benchmark of
// that type. The fields must stay in this order: ntt and enc are built from *param, so param has
// to be initialized first.
template <typename T>
struct Env {
  std::unique_ptr<Parameter<T>> param = tavorin::testkit::Realistic<T>();
  NTTHandler<T> ntt{*param};
  Encoder<T> enc{*param, ntt};
  // The function-local static builds the set once, on the first call, and every later call returns
  // that same object.
  static Env& Get() {
    static Env env;
    return env;
  }
};

// Fills n doubles uniform in [-1, 1) from a fixed seed, so each run sees the same inputs. The
// benchmarks use seed 1 for the real parts and seed 2 for the imaginary parts.
std::vector<double> Values(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// Times f reps times and keeps the fastest run in microseconds, so one noisy run does not skew the
// result. The start value of 1e300 makes the first rep always replace it.
template <typename F>
double BestUs(F&& f, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The forward NTT (into Montgomery form) of the limbs of the level.
template <typename T>
double NttUs(Env<T>& env, const NPInfo& np) {
  const int N = env.param->Degree();
  tavorin::DeviceVector<T> poly(N * np.GetNumTotal());
  // Filling with i % 1000 keeps every word small, so it is below any of the limbs' primes.
  for (int i = 0; i < poly.size(); ++i) poly.data()[i] = static_cast<T>(i % 1000);
  return BestUs(
      [&] {
        // Output and input both view poly from its start, so each rep transforms the words the
        // previous rep left behind.
        tavorin::DvView<T> v = poly.View(0, 0);
        env.ntt.NTT(v, np, poly.ConstView(0, 0), true);
        benchmark::ClobberMemory();
      },
      5);
}

template <typename T>
void Report(benchmark::State& state, double us, double ntt_us, int values, const NPInfo& np) {
  // us_per_call is the mean wall time of one call. x_ntt gives that cost in forward NTTs of the
  // same limbs: for example, 300 us against an ntt_us of 100 gives 3.
  state.counters["us_per_call"] = us;
  state.counters["values_per_us"] = values / us;
  state.counters["ntt_us"] = ntt_us;
  state.counters["x_ntt"] = us / ntt_us;
  state.counters["limbs"] = np.GetNumTotal();
}

// Arg: level (-1 for the top level).
template <typename T>
void BM_Encode(benchmark::State& state) {
  Env<T>& env = Env<T>::Get();
  // A negative arg selects MaxLevel(); any other value is taken as the level itself.
  const int level = state.range(0) < 0 ? env.param->MaxLevel() : static_cast<int>(state.range(0));
  const int n = env.param->GetMaxNumSlots();
  // Both vectors fill every slot, so values_per_us counts the full slot vector.
  const std::vector<double> re = Values(n, 1), im = Values(n, 2);
  const NPInfo np = env.param->LevelToNP(level, 0);
  const double scale = env.enc.GetScale(level);
  Plaintext<T> pt(NPInfo(0, 0, 0), env.param->Degree(), env.param->GetRingType());
  env.enc.EncodeSlots(pt, level, scale, re, im, 0, 0);  // builds the tables
  // The NTT is timed after the warm-up encode and before the loop, so both figures come from the
  // same run.
  const double ntt_us = NttUs(env, np);
  // The clock wraps the whole state loop and is divided by the iteration count below, so loop
  // overhead is spread into us_per_call.
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    env.enc.EncodeSlots(pt, level, scale, re, im, 0, 0);
    benchmark::ClobberMemory();
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  Report<T>(state, us, ntt_us, n, np);
}

template <typename T>
void BM_Decode(benchmark::State& state) {
  Env<T>& env = Env<T>::Get();
  const int level = state.range(0) < 0 ? env.param->MaxLevel() : static_cast<int>(state.range(0));
  const int n = env.param->GetMaxNumSlots();
  const NPInfo np = env.param->LevelToNP(level, 0);
  Plaintext<T> pt(NPInfo(0, 0, 0), env.param->Degree(), env.param->GetRingType());
  // Decoding needs a plaintext that already holds encoded slots. This encode and the decode below
  // run outside the timed loop.
  env.enc.EncodeSlots(pt, level, env.enc.GetScale(level), Values(n, 1), Values(n, 2), 0, 0);
  std::vector<double> re, im;
  env.enc.DecodeSlots(re, im, pt);
  const double ntt_us = NttUs(env, np);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    env.enc.DecodeSlots(re, im, pt);
    // Marking re.data() as used keeps the compiler from dropping the decode.
    benchmark::DoNotOptimize(re.data());
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  Report<T>(state, us, ntt_us, n, np);
}

// Each benchmark runs at the top level (-1) and at level 2.
BENCHMARK(BM_Encode<unsigned long long>)->Name("EncodeSlots/u64")->ArgName("level")->Arg(-1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<unsigned long long>)->Name("DecodeSlots/u64")->ArgName("level")->Arg(-1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode<unsigned int>)->Name("EncodeSlots/u32")->ArgName("level")->Arg(-1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode<unsigned int>)->Name("DecodeSlots/u32")->ArgName("level")->Arg(-1)->Arg(2)->Unit(benchmark::kMillisecond);

// Encode and decode at the top level against one worker in the same
// iteration (scaling.h); arg: workers.
template <typename T>
void BM_EncodeScaling(benchmark::State& state) {
  Env<T>& env = Env<T>::Get();
  const int level = env.param->MaxLevel();
  const int n = env.param->GetMaxNumSlots();
  const std::vector<double> re = Values(n, 1), im = Values(n, 2);
  Plaintext<T> pt(NPInfo(0, 0, 0), env.param->Degree(), env.param->GetRingType());
  env.enc.EncodeSlots(pt, level, env.enc.GetScale(level), re, im, 0, 0);
  // RunScaling from scaling.h receives the worker count from the arg and runs the closure; this
  // closure computes GetScale(level) again on every call.
  tavorin::bench::RunScaling(state, static_cast<int>(state.range(0)),
                             [&] { env.enc.EncodeSlots(pt, level, env.enc.GetScale(level), re, im, 0, 0); });
}

template <typename T>
void BM_DecodeScaling(benchmark::State& state) {
  Env<T>& env = Env<T>::Get();
  const int level = env.param->MaxLevel();
  const int n = env.param->GetMaxNumSlots();
  Plaintext<T> pt(NPInfo(0, 0, 0), env.param->Degree(), env.param->GetRingType());
  env.enc.EncodeSlots(pt, level, env.enc.GetScale(level), Values(n, 1), Values(n, 2), 0, 0);
  std::vector<double> re, im;
  env.enc.DecodeSlots(re, im, pt);
  // The decode closure reuses the same re and im vectors on every call.
  tavorin::bench::RunScaling(state, static_cast<int>(state.range(0)), [&] { env.enc.DecodeSlots(re, im, pt); });
}

// UseRealTime makes the benchmark report wall-clock time rather than the main thread's CPU time,
// because the work is spread over several workers.
BENCHMARK(BM_EncodeScaling<unsigned long long>)->Name("EncodeSlotsScaling/u64")->ArgName("workers")->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeScaling<unsigned long long>)->Name("DecodeSlotsScaling/u64")->ArgName("workers")->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeScaling<unsigned int>)->Name("EncodeSlotsScaling/u32")->ArgName("workers")->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeScaling<unsigned int>)->Name("DecodeSlotsScaling/u32")->ArgName("workers")->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
