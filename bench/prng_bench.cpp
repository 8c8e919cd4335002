// Stream throughput of the PRNG backends beside OpenSSL's libcrypto, the
// reference measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "prng/aes_internal.h"
#include "prng/prng_internal.h"
#include "tavorin/keccak.h"
#include "tavorin/prng.h"

namespace {

using tavorin::prng::Backend;
using tavorin::prng::Prng;

constexpr std::size_t kRequest = 16 * 1024;

tavorin::prng::Seed BenchSeed() {
  tavorin::prng::Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(3 * i + 1);
  return s;
}

void BM_KeccakF1600(benchmark::State& state) {
  std::uint64_t lanes[25] = {1};
  for (auto _ : state) {
    tavorin::prng::KeccakF1600(lanes);
    benchmark::DoNotOptimize(lanes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_KeccakF1600);

// PrngSqueeze/backend: Prng::Squeeze in 16 KiB requests. For AES backends the
// second argument forces the block-cipher kernel (0 software, 1 AES-NI, 2 VAES).
void BM_PrngSqueeze(benchmark::State& state) {
  const auto backend = static_cast<Backend>(state.range(0));
  const auto impl = static_cast<tavorin::prng::detail::AesImpl>(state.range(1));
  if (static_cast<int>(impl) > static_cast<int>(tavorin::prng::detail::BestAesImpl())) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  tavorin::prng::detail::SetAesImpl(impl);
  Prng prng(backend, BenchSeed());
  std::vector<std::uint8_t> out(kRequest);
  for (auto _ : state) {
    prng.Squeeze(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  tavorin::prng::detail::SetAesImpl(tavorin::prng::detail::BestAesImpl());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest));
}
BENCHMARK(BM_PrngSqueeze)
    ->ArgNames({"backend", "aes_impl"})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({2, 2})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({3, 2});

// OpenSSL's SHAKE: one 16 KiB extendable output per iteration (the absorb of
// 32 bytes is a single permutation beside about a hundred squeezed blocks).
void BM_OpenSslShake(benchmark::State& state) {
  const EVP_MD* md = state.range(0) == 128 ? EVP_shake128() : EVP_shake256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const auto seed = BenchSeed();
  std::vector<std::uint8_t> out(kRequest);
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, seed.data(), seed.size());
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest));
}
BENCHMARK(BM_OpenSslShake)->ArgName("bits")->Arg(128)->Arg(256);

// OpenSSL's AES-CTR keystream: encryption of 16 KiB of zeros per iteration.
void BM_OpenSslAesCtr(benchmark::State& state) {
  const EVP_CIPHER* cipher = state.range(0) == 128 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto seed = BenchSeed();
  const std::uint8_t iv[16] = {};
  EVP_EncryptInit_ex(ctx, cipher, nullptr, seed.data(), iv);
  std::vector<std::uint8_t> zeros(kRequest), out(kRequest + 16);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(zeros.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest));
}
BENCHMARK(BM_OpenSslAesCtr)->ArgName("bits")->Arg(128)->Arg(256);

}  // namespace

namespace {

// ExpandSeededPolynomial of N = 2^16 words on 40 limbs of 50- to 60-bit
// moduli, per backend, on one worker or on all cores; bytes are output words.
void BM_ExpandSeededPolynomial(benchmark::State& state) {
  const auto backend = static_cast<Backend>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  constexpr int kN = 1 << 16;
  constexpr int kLimbs = 40;
  std::vector<unsigned long long> primes(kLimbs);
  for (int i = 0; i < kLimbs; ++i) primes[i] = (1ULL << (50 + i % 11)) - 2 * static_cast<unsigned long long>(i) - 1;
  std::vector<unsigned long long> out(static_cast<std::size_t>(kN) * kLimbs);
  tavorin::prng::detail::SetWorkerCountForTesting(workers);
  Prng prng(backend, BenchSeed());
  for (auto _ : state) {
    prng.ExpandSeededPolynomial<unsigned long long>(out.data(), primes.data(), kLimbs, kN);
    benchmark::DoNotOptimize(out.data());
  }
  tavorin::prng::detail::SetWorkerCountForTesting(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size() * 8));
}
BENCHMARK(BM_ExpandSeededPolynomial)
    ->ArgNames({"backend", "workers"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

#include "tavorin/random.h"

namespace {

// SampleDiscreteNormal of one error polynomial of 2^16 coefficients.
void BM_SampleDiscreteNormal(benchmark::State& state) {
  Prng prng(static_cast<Backend>(state.range(0)), BenchSeed());
  std::vector<int> out(1 << 16);
  for (auto _ : state) {
    tavorin::Random::SampleDiscreteNormal<int>(out.data(), static_cast<int>(out.size()), {0.0, 3.2, 6.0}, prng);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SampleDiscreteNormal)->ArgName("backend")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
