// Client encryption and decryption, and their parts (seed expansion of A, the
// Gaussian error with its transform, the bare transform), on the realistic
// sets (N = 2^16, 27 limbs) and the middle sets (64-bit N = 2^14 with 6
// limbs, 32-bit N = 2^13 with 5), with one worker or eight. Each reports
// beside it a memcpy of the ciphertext's bytes timed in the same run
// ("memcpy_ms"); the *Scaling ones report against one worker instead.
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "dead_stack.h"
#include "prng/prng_internal.h"
#include "scaling.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace {

using namespace tavorin;

template <typename T>
struct ClientFixture {
  std::unique_ptr<Parameter<T>> param;
  std::shared_ptr<ClientContext<T>> context;
  std::unique_ptr<UserInterface<T>> client;
  int level;
  std::vector<double> re, im;
  Plaintext<T> pt{NPInfo(0, 0, 0), 0, RingType::kStandard};
  Ciphertext<T> ct{NPInfo(0, 0, 0), false, 0, RingType::kStandard};

  ClientFixture(std::unique_ptr<Parameter<T>> p, int lvl) : param(std::move(p)), level(lvl) {
    context = ClientContext<T>::Create(*param);
    client = std::make_unique<UserInterface<T>>(context, true, prng::Backend::kShake128, false, std::nullopt);
    const int slots = param->GetMaxNumSlots();
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    re.resize(slots);
    im.resize(slots);
    for (int i = 0; i < slots; ++i) re[i] = u(gen), im[i] = u(gen);
    pt = context->NewPlaintext(NPInfo(0, 0, 0));
    pt.SetSecretId(param->NativeSecretId());
    context->encoder_.EncodeSlots(pt, level, param->GetScale(level), re, im, 0, 0);
    ct = context->NewCiphertext(NPInfo(0, 0, 0), false);
    client->Encrypt(ct, pt);
  }
};

// set 0: realistic at 27 limbs; set 1: middle at its top level; set 2: the
// middle set at N = 2^12 (near where splitting per limb stops paying).
template <typename T>
ClientFixture<T>& Fixture(int set) {
  static std::map<int, std::unique_ptr<ClientFixture<T>>> fixtures;
  auto& f = fixtures[set];
  if (!f) {
    if (set == 0) {
      f = std::make_unique<ClientFixture<T>>(testkit::Realistic<T>(), 24);
    } else if (set == 2) {
      auto recipe = testkit::MiddleRecipe<T>();
      recipe.log_degree = 12;
      recipe.max_log_pq = 1000.0;  // the middle pool exceeds the default budget of N = 2^12
      auto p = testkit::Build(recipe, RingType::kStandard);
      const int top = p->MaxLevel();
      f = std::make_unique<ClientFixture<T>>(std::move(p), top);
    } else {
      auto p = testkit::Middle<T>();
      const int top = p->MaxLevel();
      f = std::make_unique<ClientFixture<T>>(std::move(p), top);
    }
  }
  return *f;
}

// Times fn per iteration on the wall clock, and a memcpy of the ciphertext's
// bytes after each call.
template <typename T, typename Fn>
void Run(benchmark::State& state, ClientFixture<T>& f, Fn&& fn) {
  prng::detail::SetWorkerCountForTesting(static_cast<int>(state.range(1)));
  const std::size_t bytes = 2 * f.ct.Bx().size() * sizeof(T);
  std::vector<unsigned char> src(bytes, 1), dst(bytes);
  double copy_seconds = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    const auto b = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    const auto c = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    copy_seconds += std::chrono::duration<double>(c - b).count();
  }
  prng::detail::SetWorkerCountForTesting(0);
  state.counters["memcpy_ms"] = 1e3 * copy_seconds / static_cast<double>(state.iterations());
  state.counters["limbs"] = f.ct.GetNP().GetNumTotal();
  state.counters["N"] = f.param->Degree();
}

template <typename T>
void BM_Encrypt(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  Ciphertext<T> ct = f.context->NewCiphertext(NPInfo(0, 0, 0), false);
  Run(state, f, [&] { f.client->Encrypt(ct, f.pt); });
}

template <typename T>
void BM_EncryptMessage(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  Ciphertext<T> ct = f.context->NewCiphertext(NPInfo(0, 0, 0), false);
  Run(state, f, [&] { f.client->EncryptMessage(ct, f.re, f.im, f.level); });
}

template <typename T>
void BM_Decrypt(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  Plaintext<T> pt = f.context->NewPlaintext(NPInfo(0, 0, 0));
  Run(state, f, [&] { f.client->Decrypt(pt, f.ct); });
}

template <typename T>
void BM_DecryptMessage(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  std::vector<double> re, im;
  Run(state, f, [&] { f.client->DecryptMessage(re, im, f.ct); });
}

// The parts of Encrypt: expansion of A, the error (samples and transform),
// and the transform alone.
template <typename T>
void BM_ExpandA(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  const NPInfo np = f.ct.GetNP();
  DeviceVector<T> a(f.param->Degree() * np.GetNumTotal());
  Run(state, f, [&] { f.client->SampleRandomPolynomial(a, np); });
}

template <typename T>
void BM_SampleError(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  const NPInfo np = f.ct.GetNP();
  DeviceVector<T> e(f.param->Degree() * np.GetNumTotal());
  Run(state, f, [&] { f.client->SampleError(e, np); });
}

template <typename T>
void BM_ErrorTransform(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  const NPInfo np = f.ct.GetNP();
  DeviceVector<T> e(f.param->Degree() * np.GetNumTotal());
  std::memset(e.data(), 0, static_cast<std::size_t>(e.size()) * sizeof(T));
  DvView<T> view = e.View(0, 0);
  Run(state, f, [&] { f.context->ntt_handler_.NTT(view, np, view, true); });
}

// Client construction on the realistic sets (N = 2^16; context and caches
// ready), and beside it, in the same run, the draw of its dense secret's
// coefficients (h = 2^15) in the constant-time form ("sampling_ms") and in
// the swapping form it replaced ("swapping_ms"): construction before the
// change took about Time - sampling_ms + swapping_ms.
template <typename T>
void BM_ClientConstruct(benchmark::State& state) {
  auto& f = Fixture<T>(0);
  const SecretDescriptor& d = f.param->BootSecret();
  prng::Seed seed{};
  double sampling = 0, swapping = 0;
  for (auto _ : state) {
    std::optional<UserInterface<T>> client;
    const auto a = std::chrono::steady_clock::now();
    client.emplace(f.context, false, prng::Backend::kShake128, false, std::nullopt);
    const auto b = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    client.reset();
    prng::Prng p1(prng::Backend::kShake256, seed), p2(prng::Backend::kShake256, seed);
    const auto c = std::chrono::steady_clock::now();
    const auto ct = UserInterface<T>::SampleIndependentSecretCoefficients(d.ring.degree, d.hamming_weight, p1);
    const auto e = std::chrono::steady_clock::now();
    const auto old = testkit::SwappingSecretCoefficients(d.ring.degree, d.hamming_weight, p2);
    const auto g = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ct.data());
    benchmark::DoNotOptimize(old.data());
    sampling += std::chrono::duration<double>(e - c).count();
    swapping += std::chrono::duration<double>(g - e).count();
  }
  state.counters["sampling_ms"] = 1e3 * sampling / static_cast<double>(state.iterations());
  state.counters["swapping_ms"] = 1e3 * swapping / static_cast<double>(state.iterations());
}
BENCHMARK_TEMPLATE(BM_ClientConstruct, unsigned long long)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ClientConstruct, unsigned int)->UseManualTime()->Unit(benchmark::kMillisecond);

// The in-use guard every entry point takes, timed on the cheapest ones: the
// encoding mode (the guard and one load: it handles nothing secret, so its
// stack is not wiped) and a view of the secret (the guard and the wipe of the
// stack below it when it ends), beside an unguarded accessor of the same
// client and, as the reference, an explicit_bzero of the 32 KiB the wipe
// covers ("bzero_ns"); set the wipe beside Encrypt's time above.
template <typename T>
void BM_EntryGuard(benchmark::State& state) {
  auto& f = Fixture<T>(1);
  constexpr int kCalls = 1 << 14;
  const SecretId id = f.param->NativeSecretId();
  std::vector<unsigned char> region(std::size_t{32} << 10);
  double guarded = 0, wiping = 0, plain = 0, bzero = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(f.client->GetEncodingMode());
    const auto b = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(f.client->MainSecretConstView(id, 0).data());
    const auto c = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(f.client->IsSeeded());
    const auto d = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      explicit_bzero(region.data(), region.size());
      benchmark::ClobberMemory();
    }
    const auto e = std::chrono::steady_clock::now();
    guarded += std::chrono::duration<double>(b - a).count();
    wiping += std::chrono::duration<double>(c - b).count();
    plain += std::chrono::duration<double>(d - c).count();
    bzero += std::chrono::duration<double>(e - d).count();
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
  }
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["guarded_ns"] = 1e9 * guarded / calls;
  state.counters["wiping_ns"] = 1e9 * wiping / calls;
  state.counters["unguarded_ns"] = 1e9 * plain / calls;
  state.counters["bzero_ns"] = 1e9 * bzero / calls;
  state.counters["guarded_vs_bzero"] = bzero > 0 ? guarded / bzero : 0.0;
  state.counters["wiping_vs_bzero"] = bzero > 0 ? wiping / bzero : 0.0;
}
BENCHMARK_TEMPLATE(BM_EntryGuard, unsigned long long)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The wipe on the main thread near the lowest address its stack has reached,
// where every call asks the kernel whether the stack has grown: a view of
// the secret made 16 KiB above that address ("near_ns"), beside the same call
// 1 MiB above it ("far_ns"), in a process with `mappings` extra mappings (one
// page each; about 60 are there without them). Run on the main thread.
template <typename T>
void BM_EntryNearStackBottom(benchmark::State& state) {
  auto& f = Fixture<T>(1);
  constexpr int kCalls = 1 << 12;
  const SecretId id = f.param->NativeSecretId();
  const auto pages = static_cast<std::size_t>(state.range(0));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Every other page of one region made readable: one mapping each.
  void* region = pages == 0 ? nullptr : ::mmap(nullptr, 2 * pages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  for (std::size_t i = 0; i < pages; ++i) ::mprotect(static_cast<char*>(region) + 2 * i * page, page, PROT_READ);
  constexpr std::size_t kDepth = std::size_t{4} << 20, kNear = std::size_t{16} << 10, kFar = std::size_t{1} << 20;
  testkit::AtDepth(kDepth, [] {});
  double near = 0, far = 0;
  const auto calls = [&](double& seconds) {
    const auto a = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(f.client->MainSecretConstView(id, 0).data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
  };
  for (auto _ : state) {
    const double before = near;
    testkit::AtDepth(kDepth - kNear, [&] { calls(near); });
    testkit::AtDepth(kDepth - kFar, [&] { calls(far); });
    state.SetIterationTime(near - before);
  }
  if (region != nullptr) ::munmap(region, 2 * pages * page);
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["near_ns"] = 1e9 * near / n;
  state.counters["far_ns"] = 1e9 * far / n;
  state.counters["near_vs_far"] = far > 0 ? near / far : 0.0;
}
BENCHMARK_TEMPLATE(BM_EntryNearStackBottom, unsigned long long)
    ->ArgNames({"mappings"})
    ->Arg(0)
    ->Arg(30000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

#define TAVORIN_CLIENT_BENCH(fn)                                                                    \
  BENCHMARK_TEMPLATE(fn, unsigned long long)                                                        \
      ->ArgNames({"set", "workers"})                                                                \
      ->ArgsProduct({{0, 1}, {1, 8}})                                                               \
      ->UseManualTime()                                                                             \
      ->Unit(benchmark::kMillisecond);                                                              \
  BENCHMARK_TEMPLATE(fn, unsigned int)                                                              \
      ->ArgNames({"set", "workers"})                                                                \
      ->ArgsProduct({{0, 1}, {1, 8}})                                                               \
      ->UseManualTime()                                                                             \
      ->Unit(benchmark::kMillisecond);
TAVORIN_CLIENT_BENCH(BM_Encrypt)
TAVORIN_CLIENT_BENCH(BM_EncryptMessage)
TAVORIN_CLIENT_BENCH(BM_Decrypt)
TAVORIN_CLIENT_BENCH(BM_DecryptMessage)
TAVORIN_CLIENT_BENCH(BM_ExpandA)
TAVORIN_CLIENT_BENCH(BM_SampleError)
TAVORIN_CLIENT_BENCH(BM_ErrorTransform)

// The same calls against one worker in the same iteration (scaling.h).
template <typename T>
void BM_EncryptScaling(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  Ciphertext<T> ct = f.context->NewCiphertext(NPInfo(0, 0, 0), false);
  bench::RunScaling(state, static_cast<int>(state.range(1)), [&] { f.client->Encrypt(ct, f.pt); });
}

template <typename T>
void BM_EncryptMessageScaling(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  Ciphertext<T> ct = f.context->NewCiphertext(NPInfo(0, 0, 0), false);
  bench::RunScaling(state, static_cast<int>(state.range(1)),
                    [&] { f.client->EncryptMessage(ct, f.re, f.im, f.level); });
}

template <typename T>
void BM_DecryptScaling(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  Plaintext<T> pt = f.context->NewPlaintext(NPInfo(0, 0, 0));
  bench::RunScaling(state, static_cast<int>(state.range(1)), [&] { f.client->Decrypt(pt, f.ct); });
}

template <typename T>
void BM_DecryptMessageScaling(benchmark::State& state) {
  auto& f = Fixture<T>(static_cast<int>(state.range(0)));
  std::vector<double> re, im;
  bench::RunScaling(state, static_cast<int>(state.range(1)), [&] { f.client->DecryptMessage(re, im, f.ct); });
}

#define TAVORIN_CLIENT_SCALING(fn)                                                                  \
  BENCHMARK_TEMPLATE(fn, unsigned long long)                                                        \
      ->ArgNames({"set", "workers"})                                                                \
      ->ArgsProduct({{0, 1, 2}, {2, 8}})                                                            \
      ->UseRealTime()                                                                               \
      ->Unit(benchmark::kMillisecond);
TAVORIN_CLIENT_SCALING(BM_EncryptScaling)
TAVORIN_CLIENT_SCALING(BM_EncryptMessageScaling)
TAVORIN_CLIENT_SCALING(BM_DecryptScaling)
TAVORIN_CLIENT_SCALING(BM_DecryptMessageScaling)

}  // namespace
