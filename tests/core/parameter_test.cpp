/*
 * Builds Parameter sets for both word sizes and both ring types and checks the construction
 * errors, the derived values, the secret descriptors and the policy that picks aux counts for key
 * switching. Sets come from testkit recipes, which a test may change before Construct passes the
 * fields to the constructor. MixedRecipe and PolicySet are local recipes with expected values
 * written out below. Several tests change per-object settings (budget, cap, level-specific flag)
 * between cases on one object. The ambient key mode is per thread, and each test that changes it
 * sets it back to kAmbient.
 */
#include "tavorin/parameter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "death_test.h"
#include "tavorin/big_int.h"
#include "tavorin/number_theory.h"
#include "testkit.h"

namespace tavorin {
namespace {

using testkit::ParameterSetRecipe;
using testkit::Take;

template <typename T>
std::unique_ptr<Parameter<T>> Construct(const ParameterSetRecipe<T>& s,
                                        RingType ring = RingType::kStandard) {
  // The recipe's fields go to the constructor in order, with the aux pool ahead of the terminal
  // pool; the ring is the only value that does not come from the recipe.
  return std::make_unique<Parameter<T>>(s.log_degree, s.base_scale, s.max_residual_level,
                                        s.level_config, s.main, s.aux, s.ter, s.additional_base,
                                        s.default_num_aux, ring);
}

// Levels that mix terminal and main primes: (1,0) -> (2,2) adds two terminal
// primes and a main prime at once, (2,2) -> (3,1) trades a terminal prime for
// a main prime, (3,1) -> (3,2) adds a terminal prime back.
template <typename T>
ParameterSetRecipe<T> MixedRecipe() {
  ParameterSetRecipe<T> s;
  s.log_degree = 4;
  // Each pair is (main count, terminal count) for levels 0 to 3, so the top level uses all three
  // main and both terminal primes.
  s.level_config = {{1, 0}, {2, 2}, {3, 1}, {3, 2}};
  s.max_residual_level = 3;
  // The 64-bit word takes its pools from lists with different bit lengths; the 32-bit word takes
  // all three from the 30-bit list at offsets 0, 2 and 5 so that no prime is shared between pools.
  if constexpr (sizeof(T) == 8) {
    s.base_scale = std::ldexp(1.0, 40);
    s.main = Take<T>(testkit::kNttPrimes40, 0, 3);
    s.ter = Take<T>(testkit::kNttPrimes50, 0, 2);
    s.aux = Take<T>(testkit::kNttPrimes60, 0, 2);
  } else {
    s.base_scale = std::ldexp(1.0, 30);
    s.main = Take<T>(testkit::kNttPrimes30, 2, 3);
    s.ter = Take<T>(testkit::kNttPrimes30, 0, 2);
    s.aux = Take<T>(testkit::kNttPrimes30, 5, 2);
  }
  return s;
}

// Values computed with Python integers and doubles in the same operation
// order: scales, rescale products and p^-1 mod 2^w of the chain
// (terminal 1, terminal 0, main 0, 1, 2).
struct Expected {
  // rescale holds one entry per level; entry 0 is only a placeholder, since the check starts at
  // level 1.
  std::vector<double> scales, rescale;
  // Word inverses of the five chain primes, written as 64-bit values and narrowed to T when
  // compared.
  std::vector<unsigned long long> chain_inverses;
};

template <typename T>
Expected MixedExpected() {
  if constexpr (sizeof(T) == 8) {
    return {{0x1.0000000000000p+40, 0x1.ffffc39ffd87cp+89, 0x1.ffff761df9c4fp+39,
             0x1.ffffbac0f848fp+44},
            {0.0, 0x1.ffff8740022e1p+139, 0x1.ffff289c01bdep-11, 0x1.ffffff6400008p+49},
            {0x6dfd7c4001380001ULL, 0xb1fc144000480001ULL, 0x0600014000180001ULL,
             0xd3c00d10003c0001ULL, 0x60c02c90006c0001ULL}};
  } else {
    return {{0x1.0000000000000p+30, 0x1.fa7e2bac78313p+59, 0x1.fa5b49a85c23bp+29,
             0x1.fbdd11e28a0c8p+29},
            {0.0, 0x1.f50b816a682e1p+89, 0x1.fa386a0b45ea2p-1, 0x1.fd60000800000p+29},
            {0xc0540001ULL, 0xc0040001ULL, 0xc0ac0001ULL, 0xc1080001ULL, 0xc10c0001ULL}};
  }
}

template <typename T>
class ParameterTest : public ::testing::Test {};
template <typename T>
class ParameterDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(ParameterTest, WordTypes);
// Death tests have their own suite so that the suite name ends in DeathTest, as googletest expects
// for suites that fork.
TYPED_TEST_SUITE(ParameterDeathTest, WordTypes);

// Every ring-parametrised test below loops over both ring types.
constexpr RingType kRings[] = {RingType::kStandard, RingType::kConjugateInvariant};

// Every testkit list must be non-empty and strictly decreasing, so it has no repeats, and each
// entry must be prime, 1 mod 2^kNttPrimeLogModulus and of the same bit length as the list's first
// prime.
TEST(TestkitTest, PrimesAreNttFriendlyPrimes) {
  for (const auto* list : {&testkit::kNttPrimes30, &testkit::kNttPrimes31, &testkit::kNttPrimes40,
                           &testkit::kNttPrimes45, &testkit::kNttPrimes50, &testkit::kNttPrimes58,
                           &testkit::kNttPrimes60, &testkit::kNttPrimes63}) {
    ASSERT_FALSE(list->empty());
    // Bit length of the largest prime, read from the count of leading zeros in a 64-bit word.
    const int bits = 64 - std::countl_zero(list->front());
    for (size_t i = 0; i < list->size(); ++i) {
      const unsigned long long q = (*list)[i];
      EXPECT_TRUE(BigInt::IsPrime(q)) << q;
      EXPECT_EQ(q % (1ULL << testkit::kNttPrimeLogModulus), 1u) << q;
      EXPECT_EQ(64 - std::countl_zero(q), bits) << q;
      if (i > 0) {
        EXPECT_LT(q, (*list)[i - 1]);
      }
    }
  }
}

TYPED_TEST(ParameterTest, NamedSetsBuildOnBothRings) {
  using T = TypeParam;
  for (const RingType ring : kRings) {
    for (const int log_n : {3, 4, 5, 7}) {
      const auto p = testkit::Tiny<T>(log_n, ring);
      EXPECT_EQ(p->Degree(), 1 << log_n);
      EXPECT_EQ(p->GetRingType(), ring);
      EXPECT_LE(p->GetSparseHammingWeight(), p->GetDenseHammingWeight());
      // The budget spans the whole pool, as the sparse-to-dense key needs.
      EXPECT_LE(p->LogTerProduct() + p->LogMainPrefix().back() + p->LogAuxPrefix().back(),
                p->GetMaxLogPQ(p->NativeSecretId()));
    }
    for (const auto& p : {testkit::Middle<T>(ring), testkit::Realistic<T>(ring)}) {
      // Exact equality holds only while the budget is computed as degree / 65536 * 1730 in this
      // same order: degree 65536 gives 1730 bits, and degree 32768 gives 865.
      EXPECT_EQ(p->GetMaxLogPQ(p->NativeSecretId()), p->Degree() / 65536.0 * 1730.0);
      EXPECT_LE(p->LogTerProduct() + p->LogMainPrefix().back() + p->LogAuxPrefix().back(),
                p->GetMaxLogPQ(p->NativeSecretId()));
    }
  }
  const auto r = testkit::Realistic<T>();
  EXPECT_EQ(r->LogDegree(), 16);
  // The realistic set splits its Q budget into 28 primes on the 64-bit word and 43 on the 32-bit
  // word.
  EXPECT_EQ(r->GetMaxNumQ(), sizeof(T) == 8 ? 28 : 43);
}

// ---- Construction errors ----

// Each row is the smallest change to a valid tiny set that triggers one
// message; rows with two faults show which check comes first.
template <typename T>
struct BadCase {
  const char* name;
  std::function<void(ParameterSetRecipe<T>&, RingType&)> change;
  std::string message;
};

template <typename T>
std::vector<BadCase<T>> BadCases() {
  using S = ParameterSetRecipe<T>;
  // Only the word's highest bit; top_bit + 1 is odd but too wide for the word-size check.
  const T top_bit = static_cast<T>(T{1} << (8 * sizeof(T) - 1));
  const T composite = 262145;  // 5 * 52429 = 2^18 + 1
  const char* kLevelMsg = "Invalid level configuration at level ";
  const char* kScaleMsg = "Parameter: base_scale must be a finite positive number";
  // Each row is applied to a fresh TinyRecipe(4) on the standard ring, so rows do not build on
  // each other.
  return {
      {"log_degree_0", [](S& s, RingType&) { s.log_degree = 0; },
       "Parameter: log_degree must be between 1 and 26"},
      {"log_degree_27", [](S& s, RingType&) { s.log_degree = 27; },
       "Parameter: log_degree must be between 1 and 26"},
      // 26 passes the degree check and stops at the primes (not 1 mod 2^27).
      {"log_degree_26", [](S& s, RingType&) { s.log_degree = 26; }, "Prime is not NTT-friendly"},
      // A base scale that is not finite positive is refused before anything is built.
      {"scale_zero", [](S& s, RingType&) { s.base_scale = 0.0; }, kScaleMsg},
      {"scale_negative", [](S& s, RingType&) { s.base_scale = -std::ldexp(1.0, 30); }, kScaleMsg},
      {"scale_nan", [](S& s, RingType&) { s.base_scale = std::nan(""); }, kScaleMsg},
      {"scale_infinite", [](S& s, RingType&) { s.base_scale = std::numeric_limits<double>::infinity(); },
       kScaleMsg},
      {"scale_before_aux",
       [](S& s, RingType&) {
         // -0.0 compares equal to 0, so it is refused as not positive; the aux count of 0 set next
         // to it shows that the scale check runs first.
         s.base_scale = -0.0;
         s.default_num_aux = 0;
       },
       kScaleMsg},
      {"default_aux_0", [](S& s, RingType&) { s.default_num_aux = 0; },
       "Parameter: at least one auxiliary prime is required"},
      {"empty_aux_pool", [](S& s, RingType&) { s.aux.clear(); },
       "Parameter: at least one auxiliary prime is required"},
      {"degree_64", [](S& s, RingType&) { s.log_degree = 6; },
       "RegisterSecret: an identical secret (same ring and Hamming weight) is already registered "
       "with a different max_log_pq"},
      {"top_bit", [=](S& s, RingType&) { s.main[0] = top_bit + 1; },
       "Max prime is too large for the word size"},
      {"prime_below_3", [](S& s, RingType&) { s.main[1] = 1; }, "Prime is not NTT-friendly"},
      {"not_1_mod_2n", [](S& s, RingType&) { s.ter[1] = 101; }, "Prime is not NTT-friendly"},
      // 97 = 1 mod 32 = 2N but not mod 64 = 4N.
      {"conjugate_needs_1_mod_4n",
       [](S& s, RingType& r) {
         s.main[0] = 97;
         // 97 mod 32 = 1 but 97 mod 64 = 33, so only the switch to the conjugate-invariant ring
         // makes 97 fail; the same prime passes on the standard ring in
         // EdgeConstructionsThatAreValid.
         r = RingType::kConjugateInvariant;
       },
       "Prime is not NTT-friendly"},
      {"duplicate_main_in_ter", [](S& s, RingType&) { s.ter[0] = s.main[2]; },
       "Parameter: duplicate prime across modulus pools"},
      {"duplicate_in_aux", [](S& s, RingType&) { s.aux[1] = s.aux[0]; },
       "Parameter: duplicate prime across modulus pools"},
      {"composite", [=](S& s, RingType&) { s.main[2] = composite; },
       "Parameter: modulus is not prime"},
      // Pools are checked main, aux, ter: the composite aux prime is met first.
      {"aux_before_ter",
       [=](S& s, RingType&) {
         s.aux[0] = composite;
         s.ter[0] = 101;
       },
       "Parameter: modulus is not prime"},
      {"top_bit_before_level_check",
       [=](S& s, RingType&) {
         // A prime too wide for the word together with an empty level list: the word-size message
         // wins, so primes are checked before the levels.
         s.ter[1] = top_bit + 1;
         s.level_config.clear();
       },
       "Max prime is too large for the word size"},
      {"no_levels", [](S& s, RingType&) { s.level_config.clear(); },
       "Parameter: level configuration must not be empty"},
      {"level_main_above_pool", [](S& s, RingType&) { s.level_config[3] = {4, 2}; },
       "Invalid number of main primes (4) at level 3"},
      {"level_main_negative", [](S& s, RingType&) { s.level_config[0] = {-1, 2}; },
       "Invalid number of main primes (-1) at level 0"},
      {"level_ter_above_pool", [](S& s, RingType&) { s.level_config[1] = {1, 3}; },
       "Invalid number of terminal primes (3) at level 1"},
      {"level_0_empty", [](S& s, RingType&) { s.level_config = {{0, 0}}; },
       std::string(kLevelMsg) + "0"},
      {"same_total_fewer_main", [](S& s, RingType&) { s.level_config = {{2, 0}, {1, 1}}; },
       std::string(kLevelMsg) + "1"},
      {"repeated_level", [](S& s, RingType&) { s.level_config = {{1, 1}, {1, 1}}; },
       std::string(kLevelMsg) + "1"},
      {"additional_negative", [](S& s, RingType&) { s.additional_base = {0, -1}; },
       "Invalid additional base configuration"},
      {"additional_above_level_0", [](S& s, RingType&) { s.additional_base = {0, 3}; },
       "Invalid additional base configuration"},
      {"short_base_above_default_aux",
       [](S& s, RingType&) {
         // A short base of (0, 0) is refused once one default aux prime is asked for.
         s.additional_base = {0, 0};
         s.default_num_aux = 1;
       },
       "Invalid additional base configuration"},
      {"default_aux_above_pool", [](S& s, RingType&) { s.default_num_aux = 3; },
       "Invalid default number of aux primes"},
      {"default_aux_checked_last",
       [](S& s, RingType&) {
         // The default aux count of 3 exceeds the pool, but the negative short base is reported,
         // so the default aux count is checked after it.
         s.default_num_aux = 3;
         s.additional_base = {-1, 0};
       },
       "Invalid additional base configuration"},
  };
}

TYPED_TEST(ParameterDeathTest, BadConstructionsFailWithFirstMessage) {
  using T = TypeParam;
  for (const auto& c : BadCases<T>()) {
    SCOPED_TRACE(c.name);
    auto recipe = testkit::TinyRecipe<T>(4);
    RingType ring = RingType::kStandard;
    c.change(recipe, ring);
    // EXPECT_FAIL checks that construction stops with the row's message, which is the first check
    // the change breaks.
    EXPECT_FAIL(Construct(recipe, ring), c.message);
  }
}

TYPED_TEST(ParameterTest, EdgeConstructionsThatAreValid) {
  using T = TypeParam;
  const auto base = testkit::TinyRecipe<T>(4);
  // (1, 0) then (1, 1) adds only a terminal prime, and (1, 1) then (2, 0) keeps the total while
  // raising the main count. Both are accepted, unlike same_total_fewer_main, which lowers the main
  // count.
  for (const std::vector<std::pair<int, int>>& levels :
       {std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}, {{1, 1}, {2, 0}}}) {
    auto s = base;
    s.level_config = levels;
    s.additional_base = {0, 0};
    EXPECT_EQ(Construct(s)->MaxLevel(), 1);
  }
  auto s = base;
  s.main[0] = 97;  // 1 mod 2N: enough on the standard ring
  EXPECT_EQ(Construct(s)->MainPrimes()[0], 97u);
  s = base;
  // log_degree 1 gives degree 2, and the standard ring has half the degree as slots, so 1.
  s.log_degree = 1;
  EXPECT_EQ(Construct(s)->GetMaxNumSlots(), 1);
}

// ---- Derived values ----

TYPED_TEST(ParameterTest, ScalesRescaleProductsAndInversesMatchIndependentValues) {
  using T = TypeParam;
  const auto recipe = MixedRecipe<T>();
  const Expected want = MixedExpected<T>();
  for (const RingType ring : kRings) {
    // The same expected tables serve both rings, so the scales, rescale products and inverses do
    // not depend on the ring type.
    const auto p = Construct(recipe, ring);
    ASSERT_EQ(p->MaxLevel(), 3);
    for (int level = 0; level <= 3; ++level) {
      EXPECT_EQ(p->GetScale(level), want.scales[level]) << level;
      // Rescale products exist only from level 1 upwards; level 0 is refused in
      // QueriesOutsideTheirRange.
      if (level > 0) {
        EXPECT_EQ(p->GetRescalePrimeProd(level), want.rescale[level]) << level;
      }
    }
    // Level -1 is the short base, whose scale is the base scale unchanged.
    EXPECT_EQ(p->GetScale(-1), recipe.base_scale);
    // The top level (3, 2) uses both terminal primes, listed in reverse, then all three main
    // primes in pool order.
    EXPECT_EQ(p->Chain(), (std::vector<T>{recipe.ter[1], recipe.ter[0], recipe.main[0], recipe.main[1],
                                          recipe.main[2]}));
    ASSERT_EQ(p->ChainInverses().size(), want.chain_inverses.size());
    for (size_t i = 0; i < want.chain_inverses.size(); ++i) {
      EXPECT_EQ(p->ChainInverses()[i], static_cast<T>(want.chain_inverses[i])) << i;
    }
    ASSERT_EQ(p->AuxInverses().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // The cast keeps the product in T, so it wraps modulo 2^w, and each aux inverse must make it
      // exactly 1.
      EXPECT_EQ(static_cast<T>(p->AuxInverses()[i] * recipe.aux[i]), T{1}) << i;
    }
  }
  // The realistic 64-bit set's last scale, for the same order over 25 levels.
  if constexpr (sizeof(T) == 8) {
    // No 32-bit counterpart of this value exists; the 32-bit set is checked at levels 20 and 40
    // instead.
    EXPECT_EQ(testkit::Realistic<T>()->GetScale(25), 0x1.ffff93dc6a8c8p+44);
  } else {
    const auto r = testkit::Realistic<T>();
    EXPECT_EQ(r->GetScale(20), 0x1.ddbfeed1b8925p+29);
    EXPECT_EQ(r->GetScale(40), 0x1.c54b678793396p+29);
    EXPECT_EQ(r->GetRescalePrimeProd(40), 0x1.c460000800000p+29);
  }
}

TYPED_TEST(ParameterTest, GaloisTableAndRingShape) {
  using T = TypeParam;
  // 5^k mod 16 and mod 32.
  const auto std8 = testkit::Tiny<T>(3, RingType::kStandard);
  const auto conj8 = testkit::Tiny<T>(3, RingType::kConjugateInvariant);
  // Degree 8: the standard ring uses 5^k mod 16 for k = 0..4, giving 1, 5, 9, 13 and then 1 again
  // at k = 4, since 5^4 = 625 = 1 mod 16.
  EXPECT_EQ(std8->GaloisTable(), (std::vector<int>{1, 5, 9, 13, 1}));
  // The conjugate-invariant ring uses mod 32 with twice the slots: 5^3 = 125 = 29 mod 32, and the
  // table returns to 1 at k = 8.
  EXPECT_EQ(conj8->GaloisTable(), (std::vector<int>{1, 5, 25, 29, 17, 21, 9, 13, 1}));
  for (const RingType ring : kRings) {
    const bool conj = ring == RingType::kConjugateInvariant;
    const auto p = testkit::Tiny<T>(7, ring);
    // Degree 128: 64 slots with m = 256 on the standard ring, 128 slots with m = 512 on the
    // conjugate-invariant ring; LogNthRoot is log2 of m.
    const int slots = conj ? 128 : 64;
    const unsigned long long m = conj ? 512 : 256;
    EXPECT_EQ(p->IsConjugateInvariant(), conj);
    EXPECT_EQ(p->GetMaxNumSlots(), slots);
    EXPECT_EQ(p->LogNthRoot(), conj ? 9 : 8);
    for (int k = 0; k < slots; ++k) {
      EXPECT_EQ(static_cast<unsigned long long>(p->GetGaloisFactor(k)),
                primeutil::PowMod<unsigned long long>(5, k, m))
          << k;
    }
    // The table has one entry past the last slot, and it is 1, because 5 has order equal to the
    // slot count modulo m.
    EXPECT_EQ(p->GetGaloisFactor(slots), 1);
  }
}

TYPED_TEST(ParameterDeathTest, QueriesOutsideTheirRange) {
  using T = TypeParam;
  // MixedRecipe on the standard ring: degree 16, 8 slots, so Galois indices 0 to 8 are valid;
  // levels are -1 to 3 and the aux pool holds two primes.
  const auto p = Construct(MixedRecipe<T>());
  EXPECT_FAIL(p->GetGaloisFactor(9), "GetGaloisFactor: Invalid Galois factor index");
  EXPECT_FAIL(p->GetGaloisFactor(-1), "GetGaloisFactor: Invalid Galois factor index");
  EXPECT_FAIL(p->GetScale(-2), "GetScale: Invalid level");
  EXPECT_FAIL(p->GetScale(4), "GetScale: Invalid level");
  EXPECT_FAIL(p->GetRescalePrimeProd(0), "GetRescalePrimeProd: Invalid level");
  EXPECT_FAIL(p->GetRescalePrimeProd(4), "GetRescalePrimeProd: Invalid level");
  // Three aux primes against a pool of two, and a negative count, are both refused.
  EXPECT_FAIL(p->LevelToNP(0, 3), "Invalid number of aux primes (level)");
  EXPECT_FAIL(p->LevelToNP(0, -1), "Invalid number of aux primes (level)");
  // The short base (1, 0) allows at most its own Q count of aux primes.
  EXPECT_FAIL(p->LevelToNP(-1, 2), "Invalid number of aux primes for short base");
  // (1, 1) is not one of the configured levels, so the reverse lookup fails.
  EXPECT_FAIL(p->NPToLevel(NPInfo(1, 1, 0)), "NPInfo not found");
  // Three terminal primes against a pool of two.
  EXPECT_FAIL(p->AssertValidNP(NPInfo(0, 3, 0)), "Invalid number of terminal primes");
}

TYPED_TEST(ParameterTest, LevelsAndPrimeCountsRoundTrip) {
  using T = TypeParam;
  for (const RingType ring : kRings) {
    const auto p = testkit::Realistic<T>(ring);
    const int max_aux = p->GetMaxNumAux();
    for (int level = 0; level <= p->MaxLevel(); ++level) {
      // The round trip is checked with no aux primes and with the most the set allows.
      for (const int aux : {0, max_aux}) {
        const NPInfo np = p->LevelToNP(level, aux);
        EXPECT_EQ(np.num_main, p->LevelConfig()[level].first);
        EXPECT_EQ(np.num_ter, p->LevelConfig()[level].second);
        EXPECT_EQ(np.num_aux, aux);
        EXPECT_EQ(p->NPToLevel(np), level);
        EXPECT_EQ(p->NPToLevelNoFail(np), level);
      }
    }
    // The short base is level 0 without one terminal prime.
    const NPInfo sb = p->LevelToNP(-1, 2);
    EXPECT_EQ(sb.num_main, 0);
    EXPECT_EQ(sb.num_ter, 2);
    EXPECT_EQ(p->NPToLevel(sb), -1);
    // Three aux primes exceed the short base's own count of 2 Q primes, and (1, 2) is not a
    // configured level; the NoFail lookup returns kLevelUnknown for both instead of failing.
    EXPECT_EQ(p->NPToLevelNoFail(NPInfo(0, 2, 3)), Parameter<T>::kLevelUnknown);
    EXPECT_EQ(p->NPToLevelNoFail(NPInfo(1, 2, 0)), Parameter<T>::kLevelUnknown);
    // Levels out of range make LevelToNP throw std::out_of_range rather than fail through the
    // message path.
    EXPECT_THROW(p->LevelToNP(p->MaxLevel() + 1, 0), std::out_of_range);
    EXPECT_THROW(p->LevelToNP(-2, 0), std::out_of_range);
    // Level 1 of the realistic set takes three terminal primes in reverse, then one main prime and
    // one aux prime.
    EXPECT_EQ(p->GetPrimeVector(p->LevelToNP(1, 1)),
              (std::vector<T>{p->TerPrimes()[2], p->TerPrimes()[1], p->TerPrimes()[0],
                              p->MainPrimes()[0], p->AuxPrimes()[0]}));
  }
}

TYPED_TEST(ParameterTest, MoveKeepsEverythingAndEmptiesTheSource) {
  using T = TypeParam;
  auto src = Construct(MixedRecipe<T>(), RingType::kConjugateInvariant);
  // A non-default cap, so that the check below shows the move carries it over.
  src->SetMaxKeySwitchAux(7);
  const auto basis = src->GetBasisParameters();
  Parameter<T> moved(std::move(*src));
  // The basis object moves over with the rest of the state, and the source is left with a null
  // basis.
  EXPECT_EQ(src->GetBasisParameters(), nullptr);
  EXPECT_EQ(moved.GetBasisParameters(), basis);
  EXPECT_EQ(moved.GetMaxKeySwitchAux(), 7);
  EXPECT_EQ(moved.GetRingType(), RingType::kConjugateInvariant);
  EXPECT_EQ(moved.GetScale(3), MixedExpected<T>().scales[3]);
  // The lookup returns 0, not -1, when the short base matches level 0.
  EXPECT_EQ(moved.NPToLevel(moved.LevelToNP(-1, 1)), 0);  // short base (1, 0) is level 0
  EXPECT_EQ(moved.MainPrimes(), src->MainPrimes());       // the constant pools are copied
}

// ---- Secret descriptors ----

TYPED_TEST(ParameterTest, DefaultDescriptorsAndRegistration) {
  using T = TypeParam;
  auto s = testkit::RealisticRecipe<T>();
  s.log_degree = 15;
  // Degree 32768, so the dense weight below is half the degree and the native budget is 32768 /
  // 65536 * 1730 = 865.
  const auto p = Construct(s, RingType::kConjugateInvariant);
  // The native and residual secrets share index 0 and the sparse secret is index 1, so the
  // descriptor list starts with two entries.
  EXPECT_EQ(p->NativeSecretId(), 0);
  EXPECT_EQ(p->ResidualSecretId(), 0);
  EXPECT_EQ(p->SparseSecretId(), 1);
  EXPECT_EQ(p->BootSecret().ring, (RingId{RingType::kConjugateInvariant, 32768}));
  EXPECT_EQ(p->GetDenseHammingWeight(), 16384);
  EXPECT_EQ(p->GetSparseHammingWeight(), 32);
  EXPECT_EQ(p->GetMaxLogPQ(0), 865.0);
  EXPECT_EQ(p->GetMaxLogPQ(1), 120.0);
  EXPECT_TRUE(p->IsUsingSparseSecretEncapsulation());
  EXPECT_TRUE(p->IsLevelSpecificKS());
  EXPECT_EQ(p->GetMaxKeySwitchAux(), 30);

  const RingId ring = p->BootSecret().ring;
  EXPECT_EQ(p->RegisterSecret({ring, 32, 120.0}), 1);  // equal: the existing index
  EXPECT_EQ(p->RegisterSecret({ring, 64, 120.0}), 2);  // other weight: appended
  // Same weight and budget as the sparse secret but a different ring, so it is a new descriptor.
  EXPECT_EQ(p->RegisterSecret({RingId{RingType::kStandard, 32768}, 32, 120.0}), 3);
  EXPECT_EQ(p->SecretDescriptors().size(), 4u);
  EXPECT_EQ(p->GetSecret(2).hamming_weight, 64);
}

// A descriptor reference an application keeps (the boot descriptor, say)
// still names the same descriptor after many more registrations.
TYPED_TEST(ParameterTest, DescriptorReferencesSurviveRegistration) {
  const auto p = testkit::Tiny<TypeParam>(7);
  // Both references are taken before the registrations below and read again after them.
  const SecretDescriptor& boot = p->BootSecret();
  const SecretDescriptor& sparse = p->GetSecret(p->SparseSecretId());
  const SecretDescriptor* boot_address = &boot;
  for (int h = 1; h <= 100; ++h) {
    // Weights 32 and 64 are skipped because descriptors with those weights are already registered
    // on this ring, and a repeat with another budget fails; 98 new descriptors are added.
    if (h != 32 && h != 64) p->RegisterSecret({boot.ring, h, 50.0});
  }
  EXPECT_EQ(&p->BootSecret(), boot_address);
  EXPECT_EQ(boot.hamming_weight, 64);
  EXPECT_EQ(sparse.max_log_pq, 120.0);
  p->SetDenseHammingWeight(100);  // setters write through to kept references
  EXPECT_EQ(boot.hamming_weight, 100);
}

TYPED_TEST(ParameterTest, WeightAndBudgetSetters) {
  using T = TypeParam;
  const auto p = testkit::Tiny<T>(7);
  // 128 equals the degree of this set, the highest weight accepted; the residual secret follows
  // the dense weight.
  p->SetDenseHammingWeight(128);  // up to N
  EXPECT_EQ(p->GetDenseHammingWeight(), 128);
  EXPECT_EQ(p->ResidualSecret().hamming_weight, 128);
  p->SetSparseHammingWeight(128);  // equality is accepted: encapsulation off
  EXPECT_FALSE(p->IsUsingSparseSecretEncapsulation());
  p->SetMaxLogPQ(77.5);
  EXPECT_EQ(p->GetMaxLogPQ(p->NativeSecretId()), 77.5);
  // SetMaxLogPQ changes only the native budget; the sparse descriptor keeps its 120.
  EXPECT_EQ(p->GetMaxLogPQ(p->SparseSecretId()), 120.0);  // the sparse budget stays
  p->SetMaxKeySwitchAux(1);
  // The cap can go back up to 30 after being lowered to 1.
  p->SetMaxKeySwitchAux(30);
  EXPECT_EQ(p->GetMaxKeySwitchAux(), 30);
  p->SetLevelSpecificKS(false);
  EXPECT_FALSE(p->IsLevelSpecificKS());
}

TYPED_TEST(ParameterDeathTest, SecretAndSetterErrors) {
  using T = TypeParam;
  const auto p = testkit::Tiny<T>(7);  // dense 64, sparse 32
  const RingId ring = p->BootSecret().ring;
  EXPECT_FAIL(p->RegisterSecret({ring, 32, 100.0}),
              "RegisterSecret: an identical secret (same ring and Hamming weight) is already "
              "registered with a different max_log_pq");
  EXPECT_FAIL(p->CheckSecret(-1), "CheckSecret: unset secret handle (untagged container?)");
  EXPECT_FAIL(p->GetSecret(2),
              "CheckSecret: the handle does not index this parameter set's descriptor list");
  EXPECT_FAIL(p->GetMaxLogPQ(-1), "CheckSecret: unset secret handle (untagged container?)");
  const char* kDense =
      "SetDenseHammingWeight: Dense Hamming weight must be at least the sparse Hamming weight and "
      "at most the degree";
  // Dense weight must lie between the sparse weight 32 and the degree 128, so 129 and 31 both
  // fail.
  EXPECT_FAIL(p->SetDenseHammingWeight(129), kDense);
  EXPECT_FAIL(p->SetDenseHammingWeight(31), kDense);
  const char* kSparse =
      "SetSparseHammingWeight: Sparse Hamming weight must be smaller than dense Hamming weight";
  // 0 and 65 both fail; 65 exceeds the dense weight of 64.
  EXPECT_FAIL(p->SetSparseHammingWeight(0), kSparse);
  EXPECT_FAIL(p->SetSparseHammingWeight(65), kSparse);
  EXPECT_FAIL(p->SetMaxLogPQ(0.0), "SetMaxLogPQ: budget must be positive");
  // NaN fails the positive-budget check as well.
  EXPECT_FAIL(p->SetMaxLogPQ(std::numeric_limits<double>::quiet_NaN()),
              "SetMaxLogPQ: budget must be positive");
  // Both ends just outside [1, 30] fail, and each message gives the value that was refused.
  for (const int v : {0, 31}) {
    EXPECT_FAIL(p->SetMaxKeySwitchAux(v),
                fmt::format("SetMaxKeySwitchAux: value {} out of range [1, 30] (compiled kernel "
                            "ceiling; raise MAX_SRC_LEN in ModSwitch and "
                            "key_switch_aux_kernel_limit_ in Parameter to go higher)",
                            v));
  }
}

// ---- Key-switch policy ----

// 2 terminal, 4 main and 8 aux primes, default aux count 2, levels
// (0,2)..(4,2), short base (0,1).
template <typename T>
std::unique_ptr<Parameter<T>> PolicySet() {
  auto s = testkit::TinyRecipe<T>(7);
  // Level k has k main primes and two terminal primes, so the level number equals the main count,
  // which MaxMainUpToLevel below relies on.
  s.level_config = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}};
  if constexpr (sizeof(T) == 8) {
    s.main = Take<T>(testkit::kNttPrimes40, 0, 4);
    s.aux = Take<T>(testkit::kNttPrimes60, 0, 8);
  } else {
    s.main = Take<T>(testkit::kNttPrimes30, 2, 4);
    s.aux = Take<T>(testkit::kNttPrimes30, 6, 8);
  }
  s.default_num_aux = 2;
  return Construct(s);
}

TYPED_TEST(ParameterTest, OptimalNumAuxCases) {
  using T = TypeParam;
  const auto p = PolicySet<T>();
  // P[k] is the log size of the first k aux primes, from P[0] up to P[8] for the eight-prime pool.
  const std::vector<double>& P = p->LogAuxPrefix();
  ASSERT_EQ(P.size(), 9u);
  // L is a log Q chosen only so that the budgets L + P[k] let exactly k aux primes fit.
  const double L = 500.0;
  const double kHuge = 1e9;
  const struct {
    const char* name;
    int n;
    double logQ, budget;
    int cap, want;
  } cases[] = {
      {"no_primes_gives_fallback", 0, 0.0, kHuge, 30, 2},
      {"fallback_is_capped", 0, 0.0, kHuge, 1, 1},
      {"nothing_fits_gives_fallback", 5, L, L + P[1] - 0.5, 30, 2},
      {"margin_exactly_4_keeps_n", 2, P[2] - 4.0, kHuge, 30, 2},
      {"margin_below_4_takes_n_plus_1", 2, P[2] - 3.9, kHuge, 30, 3},
      {"n_plus_1_must_fit", 2, P[2] - 3.9, P[2] + (P[2] - 3.9), 30, 2},
      {"n_not_fitting_searches_divisors", 6, L, L + P[3], 30, 3},
      {"n_equal_to_cap", 8, L, kHuge, 30, 8},
      {"n_equal_to_cap_not_fitting", 8, L, L + P[4], 30, 4},
      // d = 2 gives 4 > cap 3, d = 3 gives 3.
      {"above_cap", 7, L, kHuge, 3, 3},
      // n beyond the aux pool: k is tested against the cap before its fit.
      {"above_pool", 20, L, kHuge, 30, 7},
      {"above_pool_only_one_fits", 40, L, L + P[1], 30, 1},
  };
  for (const auto& c : cases) {
    // The cap is set before each row because it changes from case to case, and it is put back to
    // 30 after the loop.
    p->SetMaxKeySwitchAux(c.cap);
    EXPECT_EQ(p->OptimalNumAuxImpl(c.n, c.logQ, c.budget), c.want) << c.name;
  }
  p->SetMaxKeySwitchAux(30);
  // The exact count reads log Q from the prefix sums of the level's primes.
  const SecretId id = p->NativeSecretId();
  // The budget covers exactly two terminal, three main and two aux primes, so the exact count for
  // level (3, 2) is 2.
  p->SetMaxLogPQ(p->LogTerPrefix()[2] + p->LogMainPrefix()[3] + P[2]);
  EXPECT_EQ(p->OptimalNumAuxExact(3, 2, id), 2);
  EXPECT_EQ(p->OptimalNumAuxForRelinExact(3, id), 2);
  // A count with no Q primes gives the default of 2, as in the first row of the table.
  EXPECT_EQ(p->OptimalNumAuxExact(0, 0, id), 2);
}

TYPED_TEST(ParameterTest, DefaultKeyCoverage) {
  using T = TypeParam;
  const auto p = PolicySet<T>();
  const SecretId id = p->NativeSecretId();
  // Every default key holds all terminal primes and the two default aux primes; main primes are
  // added on top of that within the budget.
  const double base = p->LogTerProduct() + p->LogAuxPrefix()[2];
  const std::vector<double>& M = p->LogMainPrefix();
  const struct {
    const char* name;
    double budget;
    int max_main;
  } cases[] = {
      {"terminal_and_aux_exceed_budget", base - 0.01, -1},
      {"only_terminal_and_aux", base, 0},
      {"two_main", base + M[2], 2},
      {"all_main", base + M[4] + 1.0, 4},
  };
  for (const auto& c : cases) {
    p->SetMaxLogPQ(c.budget);
    EXPECT_EQ(p->DefaultKeyMaxMain(id), c.max_main) << c.name;
  }
  // With room for two main primes the default key covers levels 0 to 2 only.
  p->SetMaxLogPQ(base + M[2]);
  for (int level = 0; level <= 4; ++level) {
    EXPECT_EQ(p->MaxMainUpToLevel(level), level);
    EXPECT_EQ(p->IsDefaultKeyApplicable(level, id), level <= 2) << level;
  }
  // Level 1 needs one main prime, so the default key config covers one main prime with the two
  // terminal and two aux primes.
  const KeySwitchConfig c = p->DefaultKeySwitchConfig(1, id);
  EXPECT_EQ(c.num_aux, 2);
  EXPECT_EQ(c.num_ter, 2);
  EXPECT_EQ(c.num_main, 1);
  EXPECT_TRUE(c.default_key);
  EXPECT_EQ(p->DefaultKeySwitchConfigForMain(2, id).num_main, 2);
  EXPECT_THROW(p->MaxMainUpToLevel(5), std::out_of_range);
  // The boot configuration of the short base (0, 1).
  const KeySwitchConfig b = p->BootKeySwitchConfig(-1, true, id);
  EXPECT_EQ(b.num_main, 0);
  EXPECT_EQ(b.num_ter, 1);
  EXPECT_EQ(b.num_aux, p->OptimalNumAuxExact(0, 1, id));
  EXPECT_FALSE(b.default_key);
  EXPECT_EQ(p->GetSSENumAux(), 1);
}

TYPED_TEST(ParameterDeathTest, KeySwitchPolicyErrors) {
  using T = TypeParam;
  const auto p = PolicySet<T>();
  const SecretId id = p->NativeSecretId();
  // The budget fits two main primes, so levels 3 and 4 are beyond the default key in the checks
  // below.
  p->SetMaxLogPQ(p->LogTerProduct() + p->LogAuxPrefix()[2] + p->LogMainPrefix()[2]);
  // Five main primes exceed the pool of four, and a negative terminal count is refused by the same
  // check.
  EXPECT_FAIL(p->OptimalNumAuxExact(5, 0, id), "OptimalNumAuxExact: invalid (num_main, num_ter)");
  EXPECT_FAIL(p->OptimalNumAuxExact(0, -1, id), "OptimalNumAuxExact: invalid (num_main, num_ter)");
  // Only indices 0 and 1 exist, so secret handle 2 fails in CheckSecret before any count is worked
  // out.
  EXPECT_FAIL(p->OptimalNumAuxExact(0, 0, 2),
              "CheckSecret: the handle does not index this parameter set's descriptor list");
  EXPECT_FAIL(p->IsDefaultKeyApplicable(5, id), "IsDefaultKeyApplicable: invalid level");
  EXPECT_FAIL(p->IsDefaultKeyApplicable(-1, id), "IsDefaultKeyApplicable: invalid level");
  // Coverage of 3 main primes exceeds the budget, which fits 2, and -1 is refused with the same
  // message.
  EXPECT_FAIL(p->DefaultKeySwitchConfigForMain(3, id),
              "DefaultKeySwitchConfigForMain: requested main-prime coverage exceeds the "
              "default-key budget");
  EXPECT_FAIL(p->DefaultKeySwitchConfigForMain(-1, id),
              "DefaultKeySwitchConfigForMain: requested main-prime coverage exceeds the "
              "default-key budget");
  EXPECT_FAIL(p->DefaultKeySwitchConfig(3, id),
              "DefaultKeySwitchConfig: default key cannot cover this level");
  EXPECT_FAIL(p->ResolveKeySwitchConfig(5, KeyMode::kDefaultKey, false, id),
              "ResolveKeySwitchConfig: invalid level");
  EXPECT_FAIL(p->ResolveKeySwitchConfig(-1, KeyMode::kDefaultKey, false, id),
              "ResolveKeySwitchConfig: invalid level");
}

TYPED_TEST(ParameterTest, ResolveKeySwitchConfigFollowsModeAndFlag) {
  using T = TypeParam;
  const auto p = PolicySet<T>();
  const SecretId id = p->NativeSecretId();
  p->SetMaxLogPQ(p->LogTerProduct() + p->LogAuxPrefix()[2] + p->LogMainPrefix()[2]);
  // Rows pin the choice: an explicit default-key request uses the default key where it applies; a
  // level-specific request follows the flag; an ambient request takes the thread's mode, and the
  // flag when that mode is also ambient; any other mode value picks the default key.
  const struct {
    const char* name;
    bool flag;
    KeyMode ambient, mode;
    int level;
    bool want_default;
  } cases[] = {
      {"default_mode_where_applicable", true, KeyMode::kAmbient, KeyMode::kDefaultKey, 1, true},
      {"default_mode_not_applicable", true, KeyMode::kAmbient, KeyMode::kDefaultKey, 3, false},
      {"level_specific_mode", true, KeyMode::kAmbient, KeyMode::kLevelSpecific, 1, false},
      {"level_specific_mode_flag_cleared", false, KeyMode::kAmbient, KeyMode::kLevelSpecific, 1,
       true},
      {"ambient_follows_flag", true, KeyMode::kAmbient, KeyMode::kAmbient, 1, false},
      {"ambient_flag_cleared", false, KeyMode::kAmbient, KeyMode::kAmbient, 1, true},
      {"ambient_level_specific", true, KeyMode::kLevelSpecific, KeyMode::kAmbient, 1, false},
      {"ambient_default", true, KeyMode::kDefaultKey, KeyMode::kAmbient, 2, true},
      {"explicit_mode_beats_ambient", true, KeyMode::kDefaultKey, KeyMode::kLevelSpecific, 1,
       false},
      {"other_mode_is_default", true, KeyMode::kAmbient, static_cast<KeyMode>(7), 0, true},
  };
  for (const auto& c : cases) {
    // The flag and the ambient mode are reset for each row, since both persist on the shared
    // object and on this thread.
    p->SetLevelSpecificKS(c.flag);
    AmbientKeyMode() = c.ambient;
    const KeySwitchConfig got = p->ResolveKeySwitchConfig(c.level, c.mode, false, id);
    // The third argument never changes whether the default key is chosen.
    EXPECT_EQ(p->ResolveKeySwitchConfig(c.level, c.mode, true, id).default_key, got.default_key);
    const NPInfo np = p->LevelToNP(c.level, 0);
    // The expected config is either the default key's (2 aux, 2 terminal, main up to the level) or
    // the level's own counts with the exact aux count.
    const KeySwitchConfig want =
        c.want_default ? KeySwitchConfig{2, 2, p->MaxMainUpToLevel(c.level), true}
                       : KeySwitchConfig{p->OptimalNumAuxExact(np.num_main, np.num_ter, id),
                                         np.num_ter, np.num_main, false};
    EXPECT_EQ(got.num_aux, want.num_aux) << c.name;
    EXPECT_EQ(got.num_ter, want.num_ter) << c.name;
    EXPECT_EQ(got.num_main, want.num_main) << c.name;
    EXPECT_EQ(got.default_key, want.default_key) << c.name;
  }
  // The ambient mode stays on this thread after the test, so it is put back to kAmbient for later
  // tests.
  AmbientKeyMode() = KeyMode::kAmbient;
}

TYPED_TEST(ParameterTest, SparseToDenseAndShortBaseAuxCounts) {
  using T = TypeParam;
  // Computed independently: 28 (43) Q primes, cap 5 (8); the divisor search
  // stops at d = 6 with k = 5 (8), which fits the 1730-bit budget.
  const auto r = testkit::Realistic<T>();
  EXPECT_EQ(r->GetStDNumAux(), sizeof(T) == 8 ? 5 : 8);
  EXPECT_EQ(r->GetSSENumAux(), 2);
}

TEST(AmbientKeyModeThreadedTest, IsPerThread) {
  AmbientKeyMode() = KeyMode::kLevelSpecific;
  KeyMode seen = KeyMode::kDefaultKey;
  std::thread t([&] {
    // A new thread starts with kAmbient, whatever the main thread set, and its own write does not
    // reach the main thread.
    seen = AmbientKeyMode();
    AmbientKeyMode() = KeyMode::kDefaultKey;
  });
  t.join();
  EXPECT_EQ(seen, KeyMode::kAmbient);
  EXPECT_EQ(AmbientKeyMode(), KeyMode::kLevelSpecific);

  // A mode-0 request follows the calling thread's mode: the default key here,
  // the level-specific flag on a fresh thread.
  const auto p = PolicySet<unsigned long long>();
  const SecretId id = p->NativeSecretId();
  // The budget fits all four main primes, so the default key applies at level 1 whenever it is
  // chosen.
  p->SetMaxLogPQ(p->LogTerProduct() + p->LogAuxPrefix()[2] + p->LogMainPrefix()[4]);
  AmbientKeyMode() = KeyMode::kDefaultKey;
  EXPECT_TRUE(p->ResolveKeySwitchConfig(1, KeyMode::kAmbient, false, id).default_key);
  KeySwitchConfig other{};
  // The new thread's ambient mode is kAmbient, so the request falls back to the level-specific
  // flag and does not use the default key.
  std::thread u([&] { other = p->ResolveKeySwitchConfig(1, KeyMode::kAmbient, false, id); });
  u.join();
  EXPECT_FALSE(other.default_key);
  // Restores this thread's ambient mode for later tests.
  AmbientKeyMode() = KeyMode::kAmbient;
}

}  // namespace
}  // namespace tavorin
