// One-limb transform speed in ns per butterfly ((N/2)·log2 N of them), each
// instruction-set path side by side, beside a memcpy of the same limb timed
// in the same run (memcpy_ns, and the transform's cost in memcpys).
//
// Notes: waking a pool thread and waiting for the last one to finish cost
// about as much as transforming a few thousand words on the development hosts,
// more on a loaded one; the handlers give each thread at least 2^15 words of
// transforms (2^17 of single word passes) for that reason.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "arith/ntt_internal.h"
#include "tavorin/ntt.h"
#include "tavorin/ntt_handler.h"
#include "testkit.h"

namespace {

using tavorin::cpu_ntt::detail::NttPath;

bool IsPrime(unsigned long long n) {
  if (n < 2) return false;
  for (unsigned long long d = 2; d < 64; ++d) {
    if (n % d == 0) return n == d;
  }
  auto mul = [n](unsigned long long a, unsigned long long b) {
    return static_cast<unsigned long long>(static_cast<unsigned __int128>(a) * b % n);
  };
  unsigned long long d = n - 1;
  int s = 0;
  while (d % 2 == 0) d /= 2, ++s;
  for (unsigned long long a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    unsigned long long x = 1, b = a, e = d;
    for (; e; e >>= 1, b = mul(b, b)) {
      if (e & 1) x = mul(x, b);
    }
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) composite = (x = mul(x, x)) != n - 1;
    if (composite) return false;
  }
  return true;
}

// The largest prime below 2^bits that suits degree 2^16.
unsigned long long NttPrime(int bits) {
  const unsigned long long step = 1ULL << 17;
  for (unsigned long long q = ((1ULL << bits) - 1) / step * step + 1;; q -= step) {
    if (IsPrime(q)) return q;
  }
}

double MemcpyNs(size_t bytes) {
  std::vector<char> src(bytes, 1), dst(bytes);
  double best = 1e30;
  for (int r = 0; r < 200; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Args: log2 N, prime bits, path (0 scalar, 1 avx2, 2 avx512, 3 avx512ifma).
template <typename T, bool kForward>
void BM_Limb(benchmark::State& state) {
  const int N = 1 << state.range(0);
  const T q = static_cast<T>(NttPrime(static_cast<int>(state.range(1))));
  const auto path = static_cast<NttPath>(state.range(2));
  if (!tavorin::cpu_ntt::detail::ForceNttPath(path)) {
    state.SkipWithError("path not on this CPU");
    return;
  }
  const auto& tw = tavorin::CachedTwiddles<T>(q, N);
  std::mt19937_64 rng(1);
  std::vector<T> a(N);
  for (auto& x : a) x = static_cast<T>(rng() % q);
  const double memcpy_ns = MemcpyNs(N * sizeof(T));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if constexpr (kForward) {
      tavorin::cpu_ntt::NttOneLimb(a.data(), tw, N, false);
    } else {
      tavorin::cpu_ntt::InttOneLimb(a.data(), tw, N, tw.n_inv_mont, tavorin::cpu_ntt::FinalReduce::kNone);
    }
    benchmark::ClobberMemory();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  tavorin::cpu_ntt::detail::ResetNttPath();
  const double butterflies = N / 2.0 * state.range(0);
  state.counters["ns_per_bfly"] = ns / butterflies;
  state.counters["memcpy_ns"] = memcpy_ns;
  state.counters["x_memcpy"] = ns / memcpy_ns;
  state.SetLabel(tavorin::cpu_ntt::detail::NttPathName(path));
}

void LimbArgs64(benchmark::internal::Benchmark* b) {
  b->ArgNames({"logN", "qbits", "path"})->ArgsProduct({{12, 13, 14, 15, 16}, {50, 60}, {0, 2, 3}});
}
void LimbArgs32(benchmark::internal::Benchmark* b) {
  b->ArgNames({"logN", "qbits", "path"})->ArgsProduct({{12, 13, 14, 15, 16}, {30}, {0, 1, 2}});
}

BENCHMARK(BM_Limb<unsigned long long, true>)->Name("NttOneLimb/u64")->Apply(LimbArgs64);
BENCHMARK(BM_Limb<unsigned long long, false>)->Name("InttOneLimb/u64")->Apply(LimbArgs64);
BENCHMARK(BM_Limb<unsigned int, true>)->Name("NttOneLimb/u32")->Apply(LimbArgs32);
BENCHMARK(BM_Limb<unsigned int, false>)->Name("InttOneLimb/u32")->Apply(LimbArgs32);

// Table building of one (prime, degree), on a fresh table each time.
void BM_BuildTwiddles(benchmark::State& state) {
  const int N = 1 << state.range(0);
  const unsigned long long q = NttPrime(60);
  for (auto _ : state) benchmark::DoNotOptimize(tavorin::cpu_ntt::BuildTwiddles<unsigned long long>(q, N));
}
BENCHMARK(BM_BuildTwiddles)->ArgName("logN")->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The conjugate folds around the transform of a conjugate-invariant limb, in
// ns per word.
template <typename T, bool kForward>
void BM_ConjFold(benchmark::State& state) {
  const int N = 1 << state.range(0);
  const T q = static_cast<T>(NttPrime(sizeof(T) == 4 ? 30 : 60));
  const auto& c = tavorin::CachedConjFold<T>(q, N);
  std::mt19937_64 rng(1);
  std::vector<T> a(N), b(N);
  for (auto& x : a) x = static_cast<T>(rng() % q);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if constexpr (kForward) {
      tavorin::cpu_ntt::detail::ConjugateFoldForward(b.data(), a.data(), c, N);
    } else {
      tavorin::cpu_ntt::ConjugateFoldInverse(a.data(), c, N, tavorin::cpu_ntt::FinalReduce::kNone);
    }
    benchmark::ClobberMemory();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  state.counters["ns_per_word"] = ns / N;
}
BENCHMARK(BM_ConjFold<unsigned long long, true>)->Name("ConjugateFoldForward/u64")->ArgName("logN")->Arg(16);
BENCHMARK(BM_ConjFold<unsigned long long, false>)->Name("ConjugateFoldInverse/u64")->ArgName("logN")->Arg(16);
BENCHMARK(BM_ConjFold<unsigned int, true>)->Name("ConjugateFoldForward/u32")->ArgName("logN")->Arg(16);
BENCHMARK(BM_ConjFold<unsigned int, false>)->Name("ConjugateFoldInverse/u32")->ArgName("logN")->Arg(16);

}  // namespace

namespace {

// NTT and INTT of every limb of the realistic 64-bit set (all primes of the
// top level with its aux primes), beside a memcpy of the whole polynomial.
template <typename T, bool kForward>
void BM_HandlerRealistic(benchmark::State& state) {
  const auto ring = static_cast<tavorin::RingType>(state.range(0));
  const auto param = tavorin::testkit::Realistic<T>(ring);
  const tavorin::NTTHandler<T> handler(*param);
  const int N = param->Degree();
  const tavorin::NPInfo np(param->GetMaxNumMain(), param->GetMaxNumTer(), param->GetMaxNumAux());
  const std::vector<T> primes = param->GetPrimeVector(np);
  const int words = N * np.GetNumTotal();
  tavorin::DeviceVector<T> poly(words);
  std::mt19937_64 rng(1);
  for (int i = 0; i < words; ++i) poly.data()[i] = static_cast<T>(rng() % primes[i / N]);
  auto view = poly.View(0, 0);
  handler.NTT(view, np, poly.ConstView(0, 0), true);  // warms the table caches
  const double memcpy_ns = MemcpyNs(static_cast<size_t>(words) * sizeof(T));
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if constexpr (kForward) {
      handler.NTT(view, np, poly.ConstView(0, 0), true);
    } else {
      handler.INTT(view, np, poly.ConstView(0, 0), false);
    }
    benchmark::ClobberMemory();
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  state.counters["limbs"] = np.GetNumTotal();
  state.counters["ns_per_bfly"] = ns / (np.GetNumTotal() * (N / 2.0) * param->LogDegree());
  state.counters["x_memcpy"] = ns / memcpy_ns;
}
BENCHMARK(BM_HandlerRealistic<unsigned long long, true>)
    ->Name("NTTHandler::NTT/realistic/u64")->ArgName("ring")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlerRealistic<unsigned long long, false>)
    ->Name("NTTHandler::INTT/realistic/u64")->ArgName("ring")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Building the twiddle tables of every prime of the realistic 64-bit set
// (fresh tables each time; the generator search is remembered per prime).
void BM_BuildRealisticTables(benchmark::State& state) {
  const auto param = tavorin::testkit::Realistic<unsigned long long>();
  const tavorin::NPInfo np(param->GetMaxNumMain(), param->GetMaxNumTer(), param->GetMaxNumAux());
  const auto primes = param->GetPrimeVector(np);
  for (auto _ : state) {
    for (auto q : primes) benchmark::DoNotOptimize(tavorin::cpu_ntt::BuildTwiddles(q, param->Degree()));
  }
}
BENCHMARK(BM_BuildRealisticTables)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
