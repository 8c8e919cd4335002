#include "tavorin/random.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "death_test.h"

namespace tavorin {
namespace {

using prng::Backend;
using prng::Prng;

prng::Seed Seed0To31() {
  prng::Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

std::string NextBytesHex(Prng& prng, std::size_t n) {
  std::vector<std::uint8_t> b(n);
  prng.Squeeze(b.data(), n);
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

// Expected values below replay an independent Python reading of the
// sampling rules over the SHAKE streams of the seed 00 .. 1f; "next" is the
// stream right after, so the number of bytes drawn is checked too.

TEST(SampleWithoutReplacementTest, ReplaysReference) {
  Prng prng(Backend::kShake256, Seed0To31());
  std::vector<int> out(10);
  Random::SampleWithoutReplacement<int>(out.data(), 10, 5, 104, prng);
  EXPECT_EQ(out, (std::vector<int>{13, 70, 85, 8, 11, 87, 62, 21, 6, 22}));
  EXPECT_EQ(NextBytesHex(prng, 8), "2c3d5bbc9c98b3e3");
}

TEST(SampleWithoutReplacementTest, FullRangeIsAPermutationAndLastStepDrawsNothing) {
  Prng prng(Backend::kShake256, Seed0To31());
  std::vector<int> out(17);
  Random::SampleWithoutReplacement<int>(out.data(), 17, -8, 8, prng);
  EXPECT_EQ(out, (std::vector<int>{1, -7, 6, 3, -4, -3, 0, 2, 8, 5, 7, -6, -2, -8, -5, 4, -1}));
  EXPECT_EQ(NextBytesHex(prng, 8), "e31e4513ebd2ca9b");
}

TEST(SampleWithoutReplacementTest, CountZeroDrawsNothing) {
  Prng prng(Backend::kShake256, Seed0To31());
  int out = 42;
  Random::SampleWithoutReplacement<int>(&out, 0, 0, 0, prng);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(NextBytesHex(prng, 8), "69f07c8840ce8002");
}

TEST(SampleWithoutReplacementDeathTest, TooFewValues) {
  Prng prng(Backend::kShake128, Seed0To31());
  std::vector<int> out(5);
  EXPECT_PLAIN_FAIL(Random::SampleWithoutReplacement<int>(out.data(), 5, 0, 3, prng), "Invalid length");
}

TEST(ExtendSecretTest, ReplaysReferencePositionsThenSigns) {
  const std::vector<std::int8_t> s = {1, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  Prng prng(Backend::kShake256, Seed0To31());
  const auto out = Random::ExtendSecret<Prng>(s, 5, prng);
  EXPECT_EQ(out, (std::vector<std::int8_t>{1, 0, 0, 1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 0,
                                           1, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(NextBytesHex(prng, 8), "0939882c3d5bbc9c");
}

TEST(ExtendSecretTest, NoAddedWeightDrawsNothing) {
  // Weight 0 allows (and needs) add_weight 0: zeros, and the stream is untouched.
  const std::vector<std::int8_t> s(4, 0);
  Prng prng(Backend::kShake256, Seed0To31());
  EXPECT_EQ(Random::ExtendSecret<Prng>(s, 0, prng), std::vector<std::int8_t>(8, 0));
  EXPECT_EQ(NextBytesHex(prng, 8), "69f07c8840ce8002");
}

TEST(ExtendSecretTest, WeightBoundsAreInclusive) {
  // N = 8 with H = 3 accepts 3, 4 and 5 more coefficients.
  const std::vector<std::int8_t> s = {1, 0, -1, 0, 1, 0, 0, 0};
  for (int add : {3, 4, 5}) {
    Prng prng(Backend::kShake128, Seed0To31());
    const auto out = Random::ExtendSecret<Prng>(s, add, prng);
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](std::int8_t v) { return v != 0; }), 3 + add);
  }
}

TEST(ExtendSecretDeathTest, Checks) {
  const struct {
    const char* name;
    std::vector<std::int8_t> s;
    int add;
    const char* message;
  } cases[] = {
      {"degree_1", {0}, 0, "ExtendSecret: degree N must be a power of two >= 2"},
      {"degree_6", {0, 0, 0, 0, 0, 0}, 0, "ExtendSecret: degree N must be a power of two >= 2"},
      {"not_ternary", {0, 2, 0, 0}, 0, "ExtendSecret: input coefficients must be ternary"},
      {"weight_below_h", {1, 0, -1, 0, 1, 0, 0, 0}, 2,
       "ExtendSecret: total Hamming weight must satisfy 2H <= H + H' <= N"},
      {"weight_above_n_minus_h", {1, 0, -1, 0, 1, 0, 0, 0}, 6,
       "ExtendSecret: total Hamming weight must satisfy 2H <= H + H' <= N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prng prng(Backend::kShake128, Seed0To31());
    EXPECT_FAIL(Random::ExtendSecret<Prng>(c.s, c.add, prng), c.message);
  }
}

TEST(ExtendSecretDeathTest, DoubledDegreeMustFitInt) {
  // 2^30 zero coefficients, mapped lazily; the check comes before any is read.
  const std::size_t n = std::size_t{1} << 30;
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::span<const std::int8_t> s(static_cast<const std::int8_t*>(p), n);
  Prng prng(Backend::kShake128, Seed0To31());
  EXPECT_FAIL(Random::ExtendSecret<Prng>(s, 0, prng), "ExtendSecret: doubled degree 2N must be representable as int");
  munmap(p, n);
}

TEST(SampleDiscreteNormalTest, ReplaysReference) {
  const struct {
    const char* name;
    DiscreteNormalParams params;
    std::vector<int> want;
  } cases[] = {
      {"sigma_3_2",
       {0.0, 3.2, 6.0},
       {4, -2, 4, 3, -3, -1, 1, 3, -1, -2, -4, -1, -5, 3, -1, -8, -1, 4, -2, 0, 0, -5, 1, 1,
        2, -1, -3, 1, -4, 0, 1, 0, 0, 2, -1, -3, 0, -1, 0, -5, 2, 1, -1, 2, -1, 2, 0, -1}},
      {"clamped_with_mean",
       {-1.5, 38.4, 0.5},
       {18, -21, 18, 18, -21, -14, 5, 18, -9, -20, -21, -16, -21, 18, -11, -21, -12, 18, -21, -5, -7, -21, 11, 11,
        18, -15, -21, 14, -21, 4, 12, -5, 1, 18, -8, -21, -3, -13, -7, -21, 18, 9, -17, 18, -12, 18, -5, -8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prng prng(Backend::kShake128, Seed0To31());
    std::vector<int> out(c.want.size());
    Random::SampleDiscreteNormal<int>(out.data(), static_cast<int>(out.size()), c.params, prng);
    EXPECT_EQ(out, c.want);
  }
}

TEST(SampleDiscreteNormalTest, ClampRoundsHalvesAwayFromZero) {
  // sigma 38.4, t 0.5 clamps at +-19.2 -> +-19; sigma 1, t 2.5 at +-2.5 -> +-3.
  const struct {
    DiscreteNormalParams params;
    int edge;
  } cases[] = {{{0.0, 38.4, 0.5}, 19}, {{0.0, 1.0, 2.5}, 3}};
  for (const auto& c : cases) {
    Prng prng(Backend::kAes128Ctr, Seed0To31());
    std::vector<int> out(4000);
    Random::SampleDiscreteNormal<int>(out.data(), 4000, c.params, prng);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), -c.edge);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), c.edge);
  }
}

TEST(SampleDiscreteNormalTest, MeanAndVariance) {
  // Variance sigma^2 + 1/12 (rounding); bounds are 5 standard errors at 10^6.
  constexpr int kDraws = 1000000;
  Prng prng(Backend::kShake256, Seed0To31());
  std::vector<int> out(kDraws);
  Random::SampleDiscreteNormal<int>(out.data(), kDraws, {0.0, 3.2, 6.0}, prng);
  double sum = 0, sq = 0;
  int biggest = 0;
  for (int v : out) {
    sum += v;
    sq += static_cast<double>(v) * v;
    biggest = std::max(biggest, std::abs(v));
  }
  const double mean = sum / kDraws;
  const double var = sq / kDraws - mean * mean;
  EXPECT_LT(std::abs(mean), 5 * std::sqrt(10.3233 / kDraws));
  EXPECT_LT(std::abs(var - 10.3233), 5 * std::sqrt(2.0) * 10.3233 / std::sqrt(kDraws));
  EXPECT_LE(biggest, 19);
}

// A scripted generator: the seed holds its draws little-endian, in order.
struct ScriptedDraws {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~0ULL; }
  std::vector<std::uint64_t> draws;
  std::size_t at = 0;
  result_type operator()() { return draws.at(at++); }
};

TEST(FreshSeedTest, WordsAreLittleEndianInDrawOrder) {
  ScriptedDraws gen{{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL}};
  EXPECT_EQ(random_detail::SeedFromDraws(gen), Seed0To31());
  EXPECT_EQ(gen.at, 4u);
}

TEST(FreshSeedThreadedTest, ConcurrentDrawsAreDistinct) {
  constexpr int kThreads = 4, kPerThread = 64;
  std::vector<std::vector<prng::Seed>> seeds(kThreads);
  std::vector<std::thread> threads;
  for (auto& mine : seeds) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < kPerThread; ++i) mine.push_back(Random::FreshSeed());
    });
  }
  for (auto& t : threads) t.join();
  std::set<prng::Seed> all;
  for (const auto& mine : seeds) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace tavorin
