// One-limb transform speed in ns per butterfly ((N/2)·log2 N of them), each
// instruction-set path side by side, beside a memcpy of the same limb timed
// in the same run (memcpy_ns, and the transform's cost in memcpys).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "arith/ntt_internal.h"
#include "tavorin/ntt.h"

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
