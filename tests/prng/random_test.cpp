/*
 * Tests the Random sampling routines: sampling without replacement, extending a ternary secret to
 * twice its degree, the clamped discrete normal and fresh seeds. Replay tests fix the outputs for
 * one seed and also read the next 8 stream bytes, which fixes how many bytes each call consumed.
 * Death tests cover the argument checks, one of them over a 1 GiB lazily mapped zero buffer. The
 * second half forces each instruction set in turn through ForEachSamplingIsa and compares the
 * constant-time forms with plain oracles kept here: the swapping shuffle, direct sign writes, and
 * a Box-Muller draw converted with static_cast and rounded with std::lround, checking both the
 * values and the bytes consumed.
 */
#include "tavorin/random.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "death_test.h"
#include "prng/sampling_internal.h"

namespace tavorin {
namespace {

using prng::Backend;
using prng::Prng;

prng::Seed Seed0To31() {
  prng::Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Squeezes n fresh bytes and formats them as lowercase hex, two digits each, to show where the
// stream resumes.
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
  // These 8 bytes sit at offset 13 of the SHAKE256 stream whose first 32 bytes appear in the Prng
  // test, so the ten draws from 100 values used 13 bytes.
  EXPECT_EQ(NextBytesHex(prng, 8), "2c3d5bbc9c98b3e3");
}

TEST(SampleWithoutReplacementTest, FullRangeIsAPermutationAndLastStepDrawsNothing) {
  Prng prng(Backend::kShake256, Seed0To31());
  std::vector<int> out(17);
  Random::SampleWithoutReplacement<int>(out.data(), 17, -8, 8, prng);
  // All 17 values of [-8, 8] are drawn, so out is a permutation; the last step has bound 0 and
  // draws nothing, and the stream resumes at byte 20.
  EXPECT_EQ(out, (std::vector<int>{1, -7, 6, 3, -4, -3, 0, 2, 8, 5, 7, -6, -2, -8, -5, 4, -1}));
  EXPECT_EQ(NextBytesHex(prng, 8), "e31e4513ebd2ca9b");
}

TEST(SampleWithoutReplacementTest, CountZeroDrawsNothing) {
  Prng prng(Backend::kShake256, Seed0To31());
  int out = 42;
  Random::SampleWithoutReplacement<int>(&out, 0, 0, 0, prng);
  EXPECT_EQ(out, 42);
  // The stream still starts at its first byte.
  EXPECT_EQ(NextBytesHex(prng, 8), "69f07c8840ce8002");
}

TEST(SampleWithoutReplacementDeathTest, TooFewValues) {
  Prng prng(Backend::kShake128, Seed0To31());
  std::vector<int> out(5);
  // Five distinct values cannot come from the four in [0, 3]; this failure prints the bare text,
  // with neither the ERROR prefix nor a newline.
  EXPECT_PLAIN_FAIL(Random::SampleWithoutReplacement<int>(out.data(), 5, 0, 3, prng), "Invalid length");
}

TEST(ExtendSecretTest, ReplaysReferencePositionsThenSigns) {
  const std::vector<std::int8_t> s = {1, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  Prng prng(Backend::kShake256, Seed0To31());
  // The output has length 2N: s lands on the even indices (1 at 0, -1 at 6, 1 at 16), and the 5
  // added values of plus or minus 1 on odd ones (3, 9, 19, 23, 29).
  const auto out = Random::ExtendSecret<Prng>(s, 5, prng);
  EXPECT_EQ(out, (std::vector<std::int8_t>{1, 0, 0, 1, 0, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 0,
                                           1, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0}));
  // The stream resumes at byte 10.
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
    // With N = 8 and H = 3, 2H <= H + H' <= N allows H' from 3 to 5, and the output then holds H +
    // H' nonzero values.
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
  // Degrees 1 and 6 are not powers of two >= 2, 2 is not ternary, and with H = 3 and N = 8 an add
  // of 2 gives 5 < 6 while 6 gives 9 > 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prng prng(Backend::kShake128, Seed0To31());
    EXPECT_FAIL(Random::ExtendSecret<Prng>(c.s, c.add, prng), c.message);
  }
}

TEST(ExtendSecretDeathTest, DoubledDegreeMustFitInt) {
  // 2^30 zero coefficients, mapped lazily; the check comes before any is read.
  const std::size_t n = std::size_t{1} << 30;
  // Anonymous private pages read as zeros and MAP_NORESERVE reserves no memory for them, so the
  // 2^30-byte span costs nothing until read; 2N = 2^31 exceeds the largest int.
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
    // params are {mean, standard deviation, tail factor}. In the clamped case x is clamped at plus
    // or minus 38.4 * 0.5 = 19.2 before the mean -1.5 is added, so -20.7 and 17.7 round to the
    // extremes -21 and 18 seen in the list.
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
    // 4000 draws reach both clamped ends, so min and max show how each edge rounds.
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
  // 10.3233 is 3.2^2 + 1/12. The mean's standard error is sqrt(var / n), and for a normal the
  // sample variance's is about sqrt(2) var / sqrt(n); 19 is the clamp 3.2 * 6 = 19.2 rounded.
  EXPECT_LT(std::abs(mean), 5 * std::sqrt(10.3233 / kDraws));
  EXPECT_LT(std::abs(var - 10.3233), 5 * std::sqrt(2.0) * 10.3233 / std::sqrt(kDraws));
  EXPECT_LE(biggest, 19);
}

// A scripted generator: the seed holds its draws little-endian, in order.
struct ScriptedDraws {
  using result_type = std::uint64_t;
  // result_type, min, max and operator() give this the shape of a uniform random bit generator
  // over all 64-bit values; draws.at throws once the script is used up.
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~0ULL; }
  std::vector<std::uint64_t> draws;
  std::size_t at = 0;
  result_type operator()() { return draws.at(at++); }
};

TEST(FreshSeedTest, WordsAreLittleEndianInDrawOrder) {
  ScriptedDraws gen{{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL}};
  // The draw 0x0706050403020100 stored little-endian gives bytes 00 .. 07, and so on, so four
  // draws in order spell 00 .. 1f; gen.at shows that exactly four were made.
  EXPECT_EQ(random_detail::SeedFromDraws(gen), Seed0To31());
  EXPECT_EQ(gen.at, 4u);
}

TEST(FreshSeedThreadedTest, ConcurrentDrawsAreDistinct) {
  constexpr int kThreads = 4, kPerThread = 64;
  // seeds is sized before any thread starts, so each thread's reference to its own vector stays
  // valid and no two threads share a vector.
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
  // The set drops duplicates, so its size reaches 256 only if every seed from every thread
  // differs.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// ---- The constant-time forms against the forms they replace ----
//
// The old forms stay here as oracles: the shuffle swapped at the drawn index,
// signs were written at the drawn positions, and the Gaussian converted with
// static_cast and rounded with std::lround. The new forms must give the same
// values bit for bit (stored seeds re-derive the same secrets) and consume
// the same stream bytes, on every instruction set.

using random_detail::SamplingIsa;

// Runs body once per instruction set this processor has, pinned to it.
template <typename F>
void ForEachSamplingIsa(F body) {
  // Sets the CPU lacks are skipped; each other set is forced in turn, and the trace shows its enum
  // value.
  for (SamplingIsa isa : {SamplingIsa::kPortable, SamplingIsa::kAvx2, SamplingIsa::kAvx512}) {
    if (!random_detail::SamplingIsaSupported(isa)) continue;
    random_detail::SetSamplingIsaForTesting(isa);
    SCOPED_TRACE(static_cast<int>(isa));
    body(isa);
  }
  // Returns to automatic selection after the last set. A failing ASSERT in body only leaves that
  // call, so this reset still runs.
  random_detail::SetSamplingIsaForTesting(SamplingIsa::kAuto);
}

// Partial Fisher-Yates over lo .. hi: step i draws j in [0, hi - lo - i], an inclusive bound, and
// swaps r[i] with r[i + j], so r[0 .. i] hold the picks; for [0, 3] a first j of 2 swaps 0 and 2.
std::vector<int> OldSampleWithoutReplacement(int count, int lo, int hi, Prng& prng) {
  std::vector<int> r(static_cast<std::size_t>(hi - lo + 1));
  std::iota(r.begin(), r.end(), lo);
  for (int i = 0; i < count; ++i) {
    const unsigned int j = prng.SampleUniformWord<unsigned int>(static_cast<unsigned int>(hi - lo - i));
    std::swap(r[i], r[i + j]);
  }
  r.resize(static_cast<std::size_t>(count));
  return r;
}

// Puts n little-endian into the first 4 bytes and leaves the rest zero, giving each index its own
// seed.
prng::Seed SeedOf(unsigned n) {
  prng::Seed s{};
  for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return s;
}

TEST(ConstantTimeSamplingTest, ShuffleMatchesTheSwappingShuffle) {
  // Shapes around the 16-bit lane limit (a range of 65536) and the block
  // sizes, full and partial shuffles, then many seeds on random shapes.
  struct Shape {
    int count, lo, hi;
  };
  std::vector<Shape> shapes = {{1, 0, 0},         {17, -8, 8},         {513, 0, 1000},     {1025, 7, 1031},
                               {32768, 0, 65535}, {3000, 0, 65536},    {65536, 0, 65535},  {700, -5, 99999}};
  std::mt19937 gen(5);
  for (int k = 0; k < 60; ++k) {
    // range runs 1 .. 3000, count 0 .. range and lo -50 .. 49, with hi set so that hi - lo + 1
    // equals range exactly.
    const int range = 1 + static_cast<int>(gen() % 3000);
    shapes.push_back({static_cast<int>(gen() % (range + 1)), static_cast<int>(gen() % 100) - 50, 0});
    shapes.back().hi = shapes.back().lo + range - 1;
  }
  ForEachSamplingIsa([&](SamplingIsa isa) {
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      const Shape& c = shapes[k];
      if (isa == SamplingIsa::kPortable && c.count > 4000) continue;  // quadratic and slow there
      SCOPED_TRACE(::testing::Message() << "count " << c.count << " over [" << c.lo << ", " << c.hi << "]");
      // Both forms get a Prng from the same seed, so equal outputs and equal next 8 bytes mean
      // they consumed the same bytes.
      Prng a(Backend::kShake128, SeedOf(static_cast<unsigned>(k))), b(Backend::kShake128, SeedOf(static_cast<unsigned>(k)));
      std::vector<int> got(static_cast<std::size_t>(c.count));
      Random::SampleWithoutReplacement<int>(got.data(), c.count, c.lo, c.hi, a);
      ASSERT_EQ(got, OldSampleWithoutReplacement(c.count, c.lo, c.hi, b));
      EXPECT_EQ(NextBytesHex(a, 8), NextBytesHex(b, 8));
    }
  });
}

// Ranges too wide for the swapping oracle's array, up to the whole int range,
// against the same swaps replayed on a map of the positions touched.
TEST(ConstantTimeSamplingTest, WideRangesMatchTheSwapsOnAMap) {
  const struct {
    int count, lo, hi;
  } shapes[] = {{5, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
                {300, -7, std::numeric_limits<int>::max()}, {40, 0, 100000000}};
  for (const auto& c : shapes) {
    Prng a(Backend::kShake256, Seed0To31()), b(Backend::kShake256, Seed0To31());
    std::vector<int> got(static_cast<std::size_t>(c.count));
    Random::SampleWithoutReplacement<int>(got.data(), c.count, c.lo, c.hi, a);
    // The swaps are replayed lazily: moved holds only the positions whose value changed, at
    // returns a position's own index otherwise, and values are offsets from lo.
    std::map<long long, long long> moved;  // position -> value, where it differs
    auto at = [&](long long p) { auto it = moved.find(p); return it == moved.end() ? p : it->second; };
    // long long is needed because hi - lo + 1 is 2^32 for the full int range; range - 1 - i still
    // fits unsigned int.
    const long long range = static_cast<long long>(c.hi) - c.lo + 1;
    for (int i = 0; i < c.count; ++i) {
      // t = i + j, the same swap target the array oracle uses.
      const long long t = i + b.SampleUniformWord<unsigned int>(static_cast<unsigned int>(range - 1 - i));
      const long long vi = at(i), vt = at(t);
      moved[i] = vt;
      moved[t] = vi;
      ASSERT_EQ(got[i], c.lo + vt) << i;
    }
    EXPECT_EQ(NextBytesHex(a, 8), NextBytesHex(b, 8));
  }
}

TEST(ConstantTimeSamplingTest, SignsLandWhereDirectWritesPutThem) {
  // Dense, sparse, every position, one position, sizes that are not powers of
  // two or are below one vector.
  const struct {
    int n, count;
  } shapes[] = {{65536, 32768}, {65536, 32}, {4096, 4096}, {4096, 1}, {1000, 999}, {5, 3}, {1, 1}, {300, 0}};
  std::mt19937 gen(9);
  ForEachSamplingIsa([&](SamplingIsa) {
    for (const auto& c : shapes) {
      SCOPED_TRACE(::testing::Message() << c.count << " of " << c.n);
      std::vector<int> positions(static_cast<std::size_t>(c.n));
      std::iota(positions.begin(), positions.end(), 0);
      std::shuffle(positions.begin(), positions.end(), gen);
      std::vector<int> bits(static_cast<std::size_t>(c.count));
      // Bit 0 writes +1 and bit 1 writes -1.
      for (int& b : bits) b = static_cast<int>(gen() & 1);
      // got starts at 7, so ScatterSigns must also write the zeros at every position it does not
      // sign.
      std::vector<std::int8_t> want(static_cast<std::size_t>(c.n), 0), got(static_cast<std::size_t>(c.n), 7);
      for (int i = 0; i < c.count; ++i) want[positions[i]] = static_cast<std::int8_t>(1 - 2 * bits[i]);
      // positions holds all n indices in shuffled order, but only the first count of them receive
      // signs.
      random_detail::ScatterSigns(got.data(), c.n, positions.data(), bits.data(), c.count);
      ASSERT_EQ(got, want);
    }
  });
}

// Uses the stream in this order: positions from the swapping shuffle over [0, N - 1], then one
// bound-1 draw per sign, and each sign goes to odd index 2p + 1 beside s on the even ones.
std::vector<std::int8_t> OldExtendSecret(const std::vector<std::int8_t>& s, int add_weight, Prng& prng) {
  const std::size_t n = s.size();
  std::vector<std::int8_t> out(2 * n, 0);
  for (std::size_t i = 0; i < n; ++i) out[2 * i] = s[i];
  const std::vector<int> positions = OldSampleWithoutReplacement(add_weight, 0, static_cast<int>(n) - 1, prng);
  std::vector<int> signs(static_cast<std::size_t>(add_weight));
  for (int& sign : signs) sign = static_cast<int>(prng.SampleUniformWord<unsigned int>(1));
  for (int k = 0; k < add_weight; ++k) out[2 * positions[k] + 1] = static_cast<std::int8_t>(1 - 2 * signs[k]);
  return out;
}

TEST(ConstantTimeSamplingTest, ExtensionMatchesTheDirectWrites) {
  ForEachSamplingIsa([&](SamplingIsa) {
    for (unsigned seed = 0; seed < 40; ++seed) {
      // n = 8 << (seed % 8) cycles through 8, 16, ..., 1024.
      const int n = 8 << (seed % 8);  // 8 .. 1024
      std::vector<std::int8_t> s(static_cast<std::size_t>(n), 0);
      std::mt19937 gen(seed);
      int h = 0;
      for (auto& c : s) {
        if (gen() % 4 == 0) c = static_cast<std::int8_t>(gen() % 2 ? 1 : -1), ++h;
      }
      // add lies in [h, n - h], inside the weight bounds ExtendSecret checks.
      const int add = h + static_cast<int>(gen() % static_cast<unsigned>(n - 2 * h + 1));
      Prng a(Backend::kShake256, SeedOf(seed)), b(Backend::kShake256, SeedOf(seed));
      ASSERT_EQ(Random::ExtendSecret<Prng>(s, add, a), OldExtendSecret(s, add, b)) << seed;
      EXPECT_EQ(NextBytesHex(a, 8), NextBytesHex(b, 8));
    }
  });
}

// Box-Muller: a and b are at most 2^64 - 2, and the + 1 moves them into [1, 2^64 - 1], so u1 is
// never zero before the log; x is clamped at plus or minus sigma times t before the mean is added
// and the sum is rounded.
std::vector<int> OldSampleDiscreteNormal(int n, const DiscreteNormalParams& p, Prng& prng) {
  std::vector<int> out(static_cast<std::size_t>(n));
  for (int& v : out) {
    const unsigned long long a = prng.SampleUniformWord<unsigned long long>(~0ULL - 1);
    const unsigned long long b = prng.SampleUniformWord<unsigned long long>(~0ULL - 1);
    const double u1 = static_cast<double>(a + 1) * 0x1p-64;
    const double u2 = static_cast<double>(b + 1) * 0x1p-64;
    double x = p.standard_deviation * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
    if (x > p.standard_deviation * p.tail_factor) {
      x = p.standard_deviation * p.tail_factor;
    } else if (x < -(p.tail_factor * p.standard_deviation)) {
      x = -(p.tail_factor * p.standard_deviation);
    }
    v = static_cast<int>(std::lround(x + p.mean));
  }
  return out;
}

TEST(ConstantTimeSamplingTest, GaussianMatchesConversionAndLround) {
  // The client's parameters, a clamp that bites, and means on halves.
  const DiscreteNormalParams params[] = {
      {0.0, 3.2, 6.0}, {-1.5, 38.4, 0.5}, {0.5, 1.0, 2.5}, {1e6 + 0.5, 1e5, 6.0}};
  for (const auto& p : params) {
    for (unsigned seed = 0; seed < 20; ++seed) {
      // AES-256-CTR streams here, a different backend from the replay tests.
      Prng a(Backend::kAes256Ctr, SeedOf(seed)), b(Backend::kAes256Ctr, SeedOf(seed));
      std::vector<int> got(3000);
      Random::SampleDiscreteNormal<int>(got.data(), 3000, p, a);
      ASSERT_EQ(got, OldSampleDiscreteNormal(3000, p, b)) << seed;
      EXPECT_EQ(NextBytesHex(a, 8), NextBytesHex(b, 8));
    }
  }
}

TEST(ConstantTimeSamplingTest, ConversionAndRoundingMatchTheLibraryOnEdges) {
  // Past 2^53 doubles no longer hold every integer, so the conversion must round; at 2^63 the
  // spacing is 2048, so 2^63 + 1024 is a tie that rounds to the even 2^63, and 2^63 + 1025 rounds
  // up.
  std::vector<std::uint64_t> words = {0, 1, (1ULL << 53) - 1, 1ULL << 53, (1ULL << 53) + 1, (1ULL << 54) + 2,
                                      (1ULL << 63) - 1, 1ULL << 63, (1ULL << 63) + 1024, (1ULL << 63) + 1025,
                                      ~0ULL - 1, ~0ULL, 0xFFFFFFFFULL, 0x100000000ULL};
  std::mt19937_64 gen(3);
  // Shifting by a random 0 .. 63 bits spreads the random words over every magnitude.
  for (int k = 0; k < 100000; ++k) words.push_back(gen() >> (gen() % 64));
  for (std::uint64_t w : words) ASSERT_EQ(random_detail::WordToDouble(w), static_cast<double>(w)) << w;

  const double kNan = std::numeric_limits<double>::quiet_NaN();
  // 0.49999999999999994 is the largest double below 0.5, where adding 0.5 and truncating would
  // give 1. The list also holds negative zero, ties, values past 2^52 that are already integers,
  // and NaN, infinity and values too large for long, where RoundHalfAway must still equal whatever
  // std::lround returns.
  std::vector<double> xs = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994,
                            19.2, -19.2, 0x1p52 + 1, -0x1p52 - 1, 0x1p52 - 0.5, 0x1p53, 0x1p62, -0x1p63,
                            0x1p63, 1e300, -1e300, kNan, 5e-324, std::numeric_limits<double>::infinity()};
  // Random values in [-0.5, 0.5) scaled by 2^0 up to 2^69, so the largest go beyond any 64-bit
  // integer.
  for (int k = 0; k < 100000; ++k) xs.push_back(std::ldexp(static_cast<double>(gen()) * 0x1p-64 - 0.5, static_cast<int>(gen() % 70)));
  for (double x : xs) ASSERT_EQ(random_detail::RoundHalfAway(x), std::lround(x)) << x;
}

}  // namespace
}  // namespace tavorin
