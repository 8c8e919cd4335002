// The fingerprint of a parameter set and the a-part of an RLWE pair.
#include "tavorin/payload.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>

#include "death_test.h"
#include "tavorin/client_ops.h"
#include "tavorin/prng.h"

namespace tavorin {
namespace {

// Typed fixtures with no state, so each test below runs once with 32-bit words and once with
// 64-bit words.
template <typename T>
class PayloadTest : public ::testing::Test {};
template <typename T>
class PayloadDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(PayloadTest, WordTypes);
TYPED_TEST_SUITE(PayloadDeathTest, WordTypes);

// The N = 16 set of the fingerprint's worked example: main [97, 193, 257],
// terminal [353], aux [449, 577], all aux primes by default, scale 2^10, max
// residual level 2, levels (1,0) (2,0) (3,0) (3,1), default weights 8 and 32.
struct SetRecipe {
  std::vector<std::pair<int, int>> levels{{1, 0}, {2, 0}, {3, 0}, {3, 1}};
  std::vector<unsigned long long> main{97, 193, 257}, ter{353}, aux{449, 577};
};

// Builds a fresh heap Parameter from the recipe, so tests can mutate one set without touching
// another; the prime lists are narrowed from 64-bit literals to T, and every listed prime fits in
// 32 bits.
template <typename T>
std::unique_ptr<Parameter<T>> Build(const SetRecipe& s = SetRecipe()) {
  auto words = [](const std::vector<unsigned long long>& v) { return std::vector<T>(v.begin(), v.end()); };
  return std::make_unique<Parameter<T>>(4, 1024.0, 2, s.levels, words(s.main), words(s.aux), words(s.ter),
                                        std::pair<int, int>{0, 0}, -1, RingType::kStandard);
}

// An FNV-1a of its own over the fields written out by hand, little-endian.
template <typename T>
std::uint32_t IndependentId(const SetRecipe& s, int dense_weight, int sparse_weight, std::size_t* length) {
  // Serializes the fingerprint's fields into a byte string by hand, then hashes it with FNV-1a,
  // without calling ParameterSetId.
  std::string bytes;
  auto le = [&bytes](std::uint64_t v, int n) {
    // Shifting by 8 * i and truncating to char emits byte i, so the lowest byte comes first; n
    // picks the field width.
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  for (int v : {4, 0, 2, 2}) le(v, 4);  // log N, ring, digits ceil(4 / 2), default aux
  // The scale enters as the raw IEEE-754 bit pattern of the double, not as an integer.
  le(std::bit_cast<std::uint64_t>(1024.0), 8);
  for (int v : {2, 3, 30}) le(v, 4);  // max residual level, max level, key-switch aux cap
  le(1, 1);                           // level-specific flag
  le(dense_weight, 4);
  le(sparse_weight, 4);
  for (const auto* pool : {&s.main, &s.ter, &s.aux}) {
    // Each prime takes sizeof(T) bytes, so the record length depends on the word type.
    for (auto q : *pool) le(q, sizeof(T));
  }
  for (auto [m, t] : s.levels) {
    le(m, 4);
    le(t, 4);
  }
  // Two more zero 4-byte fields close the record.
  le(0, 4);
  le(0, 4);
  *length = bytes.size();
  // 2166136261 and 16777619 are the standard 32-bit FNV-1a offset basis and prime; each byte is
  // XORed in before the multiply.
  std::uint32_t h = 2166136261u;
  for (unsigned char b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

TYPED_TEST(PayloadTest, FingerprintMatchesAnIndependentHash) {
  using T = TypeParam;
  std::size_t length = 0;
  // The recipe's default weights 8 (dense) and 32 (sparse) are the values an unmodified Build is
  // expected to carry.
  const std::uint32_t expected = IndependentId<T>(SetRecipe(), 8, 32, &length);
  EXPECT_EQ(ParameterSetId(*Build<T>()), expected);
  // Byte count: 16 for the first four ints, plus 8 for the scale, 12 for the next three ints, 1
  // for the flag and 8 for the two weights, makes 45; six primes add 24 or 48, four level pairs
  // add 32 and the trailing zeros add 8, giving 109 or 133.
  EXPECT_EQ(length, sizeof(T) == 4 ? 109u : 133u);
  // Pinned values, so any change to the shared layout fails even if both hashes change together.
  EXPECT_EQ(expected, sizeof(T) == 4 ? 0x4a48c0eeu : 0x17e853eeu);
}

TYPED_TEST(PayloadTest, FingerprintFollowsWhatMakesSetsInterchangeable) {
  using T = TypeParam;
  const std::uint32_t base = ParameterSetId(*Build<T>());
  EXPECT_EQ(ParameterSetId(*Build<T>()), base);  // no address or run enters
  auto budget = Build<T>();
  // The log PQ budget is outside the fingerprint, so changing it must leave the id as it was.
  budget->SetMaxLogPQ(77.0);
  EXPECT_EQ(ParameterSetId(*budget), base);

  SetRecipe other_prime;
  other_prime.aux = {449, 641};
  SetRecipe other_level;
  other_level.levels = {{1, 0}, {2, 0}, {2, 1}, {3, 1}};
  auto sparse = Build<T>();
  sparse->SetSparseHammingWeight(4);
  auto dense = Build<T>();
  // The sparse weight is also set to 4, so dense differs from sparse only in its dense weight.
  dense->SetSparseHammingWeight(4);
  dense->SetDenseHammingWeight(6);
  auto flag = Build<T>();
  flag->SetLevelSpecificKS(false);
  EXPECT_NE(ParameterSetId(*Build<T>(other_prime)), base);
  EXPECT_NE(ParameterSetId(*Build<T>(other_level)), base);
  EXPECT_NE(ParameterSetId(*sparse), base);
  EXPECT_NE(ParameterSetId(*dense), ParameterSetId(*sparse));
  EXPECT_NE(ParameterSetId(*flag), base);
}

// Expands seeds the way the client's kernels do: a fresh stream per expansion.
template <typename T>
struct PrngOps {
  void SampleSeededPolynomial(T* out, const T* primes, int num_primes, int degree, const prng::Seed& seed,
                              prng::Backend backend) const {
    // A new Prng is built from the seed on every call, so equal seeds always give equal words.
    prng::Prng(backend, seed).ExpandSeededPolynomial(out, primes, num_primes, degree);
  }
};

template <typename T>
void Load(HostVector<T>& a, std::optional<prng::SeedInfo>& seed, const AxWire<T>& wire,
          const std::vector<T>& primes, int limbs, int degree) {
  // The callback resizes the target to n words and returns where LoadAxInto should write, so one
  // routine can fill either vector type.
  wire_detail::LoadAxInto<T>(
      [&a](std::size_t n) {
        a.resize(n);
        return a.data();
      },
      seed, wire, PrngOps<T>(), primes, limbs, degree);
}

prng::SeedInfo Seed(prng::Backend backend) {
  prng::SeedInfo s;
  // Fixed bytes 1, 4, 7 and so on, so every test sees the same seed for a given backend.
  for (int i = 0; i < 32; ++i) s.seed[i] = static_cast<std::uint8_t>(3 * i + 1);
  s.backend = backend;
  return s;
}

TYPED_TEST(PayloadTest, SaveAxOrSeedKeepsTheSeedOrTheWords) {
  using T = TypeParam;
  DeviceVector<T> a(6, nullptr);
  for (int i = 0; i < 6; ++i) a.data()[i] = static_cast<T>(10 + i);
  const AxWire<T> seeded = SaveAxOrSeed(a, std::optional(Seed(prng::Backend::kShake256)));
  EXPECT_EQ(seeded.seed, Seed(prng::Backend::kShake256));
  // With a seed present only the seed is kept; A is not copied into the wire.
  EXPECT_TRUE(seeded.ax.empty());  // A is not read
  // A zero-length A is accepted when a seed is supplied.
  const AxWire<T> seeded_empty = SaveAxOrSeed(DeviceVector<T>(0, nullptr), std::optional(Seed(prng::Backend::kShake128)));
  EXPECT_TRUE(seeded_empty.seed.has_value());
  const AxWire<T> words = SaveAxOrSeed(a, std::nullopt);
  EXPECT_FALSE(words.seed.has_value());
  EXPECT_EQ(words.ax, (HostVector<T>{10, 11, 12, 13, 14, 15}));
}

TYPED_TEST(PayloadTest, LoadAxOrSeedRestoresAAndDropsTheSeed) {
  using T = TypeParam;
  const std::vector<T> primes{97, 193, 257};
  constexpr int kN = 16;
  for (auto backend : {prng::Backend::kShake128, prng::Backend::kShake256, prng::Backend::kAes128Ctr,
                       prng::Backend::kAes256Ctr}) {
    AxWire<T> wire;
    wire.seed = Seed(backend);
    // Prefilled with three stale words to show the load resizes A to 3 * kN and overwrites it.
    HostVector<T> a{1, 2, 3};
    std::optional<prng::SeedInfo> kept = Seed(backend);
    Load(a, kept, wire, primes, 3, kN);
    // Loading consumes the caller's seed, leaving the optional empty.
    EXPECT_FALSE(kept.has_value());
    HostVector<T> expected(3 * kN);
    PrngOps<T>().SampleSeededPolynomial(expected.data(), primes.data(), 3, kN, wire.seed->seed, backend);
    EXPECT_EQ(a, expected);
    // Word i belongs to limb i / kN; for example, i = 20 falls in limb 1 and must be below 193.
    for (int i = 0; i < 3 * kN; ++i) EXPECT_LT(a[i], primes[i / kN]);
  }
  AxWire<T> words;
  // 96 is below the smallest prime, 97, so every word passes the range check.
  words.ax.assign(3 * kN, 96);
  HostVector<T> a;
  std::optional<prng::SeedInfo> kept = Seed(prng::Backend::kShake128);
  Load(a, kept, words, primes, 3, kN);
  EXPECT_FALSE(kept.has_value());
  EXPECT_EQ(a, words.ax);

  // The DeviceVector form writes the same words.
  DeviceVector<T> d(2, nullptr);
  wire_detail::LoadAxInto<T>(
      [&d](std::size_t n) {
        d.resize(static_cast<int>(n));
        return d.data();
      },
      kept, words, PrngOps<T>(), primes, 3, kN);
  EXPECT_EQ(HostVector<T>(d.data(), d.data() + d.size()), words.ax);
}

// The exported forms expand through the client's kernels over the chain of np.
TYPED_TEST(PayloadTest, LoadAxOrSeedThroughTheClientKernels) {
  using T = TypeParam;
  const auto parameter = Build<T>();
  const ClientOps<T> ops(*parameter);
  // The load below expands five limbs, so this chain must hold at least five primes; a shorter one
  // would hit the shape check.
  const std::vector<T> primes = parameter->GetPrimeVector(NPInfo(3, 1, 1));
  constexpr int kLimbs = 5, kN = 16;
  AxWire<T> wire;
  wire.seed = Seed(prng::Backend::kAes128Ctr);
  HostVector<T> expected(kLimbs * kN);
  PrngOps<T>().SampleSeededPolynomial(expected.data(), primes.data(), kLimbs, kN, wire.seed->seed,
                                      wire.seed->backend);

  // Deliberately undersized; LoadAxOrSeed resizes it to kLimbs * kN.
  DeviceVector<T> a(3, nullptr);
  std::optional<prng::SeedInfo> seed = wire.seed;
  LoadAxOrSeed(a, seed, wire, ops, primes, kLimbs, kN);
  EXPECT_FALSE(seed.has_value());
  EXPECT_EQ(HostVector<T>(a.data(), a.data() + a.size()), expected);
  HostVector<T> h;
  seed = wire.seed;
  LoadAxOrSeed(h, seed, wire, ops, primes, kLimbs, kN);
  EXPECT_FALSE(seed.has_value());
  EXPECT_EQ(h, expected);

  // Words travel unchanged, and the result no longer carries a seed.
  AxWire<T> words;
  words.ax = expected;
  seed = Seed(prng::Backend::kShake128);
  // Even when the wire carries words, the stale seed passed in is cleared.
  LoadAxOrSeed(a, seed, words, ops, primes, kLimbs, kN);
  EXPECT_FALSE(seed.has_value());
  EXPECT_EQ(HostVector<T>(a.data(), a.data() + a.size()), expected);
}

TYPED_TEST(PayloadDeathTest, AxFailures) {
  using T = TypeParam;
  const std::vector<T> primes{97, 193, 257};
  // Without a seed, an empty A cannot stand in for the words, so saving fails.
  EXPECT_FAIL(SaveAxOrSeed(DeviceVector<T>(0, nullptr), std::nullopt),
              "SaveAxOrSeed: exactly one of seed or full ax must be set");
  AxWire<T> seeded;
  seeded.seed = Seed(prng::Backend::kShake128);
  HostVector<T> a;
  std::optional<prng::SeedInfo> kept;
  const char* kShape = "LoadAxOrSeed: invalid shape for seed expansion";
  EXPECT_FAIL(Load(a, kept, seeded, primes, 0, 16), kShape);
  // Zero limbs, zero degree, an empty prime list and more limbs than primes are all rejected
  // before any expansion.
  EXPECT_FAIL(Load(a, kept, seeded, primes, 3, 0), kShape);
  EXPECT_FAIL(Load(a, kept, seeded, std::vector<T>{}, 3, 16), kShape);
  EXPECT_FAIL(Load(a, kept, seeded, primes, 4, 16), kShape);  // fewer primes than limbs
  AxWire<T> words;
  // One word short of 3 * 16.
  words.ax.assign(3 * 16 - 1, 1);
  EXPECT_FAIL(Load(a, kept, words, primes, 3, 16), "LoadAxOrSeed: ax: size doesn't match np");
  words.ax.assign(3 * 16, 1);
  // Index 37 is in limb 2, whose prime is 257; a word equal to its prime is out of range.
  words.ax[2 * 16 + 5] = 257;  // last limb, equal to its prime
  EXPECT_FAIL(Load(a, kept, words, primes, 3, 16), "LoadAxOrSeed: ax: word not below its prime");
  words.ax[2 * 16 + 5] = 256;
  // Limb 0 now gets the all-ones word, which is far above 97 in either width; index 37 is reset to
  // 256 so only limb 0 fails.
  words.ax[5] = static_cast<T>(~T{0});
  EXPECT_FAIL(Load(a, kept, words, primes, 3, 16), "LoadAxOrSeed: ax: word not below its prime");
  // The expected size is the product 2 * 3 = 6, so five words fail and six pass silently.
  EXPECT_FAIL(AssertExpectedSize(HostVector<T>(5), 2, 3, "FromPayload: bx"), "FromPayload: bx: size doesn't match np");
  AssertExpectedSize(HostVector<T>(6), 2, 3, "FromPayload: bx");
}

}  // namespace
}  // namespace tavorin
