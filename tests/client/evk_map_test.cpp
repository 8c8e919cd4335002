/*
 * Tests the integer indices EvkMap gives evaluation keys: bit-field codes for rotation,
 * multiplication and conjugation keys, arithmetic codes for ring promotion and descent, and their
 * range checks. It also tests the index hash, how lookups rank candidate keys by needed primes and
 * prime layout, the lookup failure messages, and EvkRequest's counting and merging of requested
 * keys, including the per-thread ambient key mode. Index tests are table-driven, with SCOPED_TRACE
 * naming the failing row. Lookup tests fill a map for a tiny parameter through a fixture.
 */
#include "tavorin/evk_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "death_test.h"
#include "tavorin/evk_request.h"
#include "testkit.h"

namespace tavorin {
namespace {

using Map = EvkMap<unsigned long long>;

// An independent reading of the key-index bit fields.
unsigned int Fields(unsigned int r, unsigned int aux, unsigned int ter, unsigned int main,
                    unsigned int marker) {
  // The rotation takes bits 0 to 14, num_aux starts at bit 15, num_ter at bit 20 and num_main at
  // bit 23, with the kind marker added on top. The maximum row shows 32767, 31, 7 and 63 each
  // fitting their fields.
  return r + aux * (1u << 15) + ter * (1u << 20) + main * (1u << 23) + marker;
}

TEST(EvkIndexTest, EncodersMatchTheBitFields) {
  struct Row {
    const char* name;
    int got;
    unsigned int want;
  };
  // For example, 0x45118005 = 0x40000000 + 10<<23 + 1<<20 + 3<<15 + 5. Multiplication and
  // conjugation keys pack differently: 0x60000A23 = 0x60000000 + 10*256 + 1*32 + 3, and (31, 7,
  // 63) fills all 14 low bits as 0x3FFF.
  const Row rows[] = {
      {"rotation_exact", Map::RotationKeyIndexExact(5, 3, 1, 10), 0x45118005u},
      {"rotation_exact_max", Map::RotationKeyIndexExact(32767, 31, 7, 63),
       Fields(32767, 31, 7, 63, 0x40000000u)},
      {"rotation_exact_min", Map::RotationKeyIndexExact(1, 1, 0, 0), Fields(1, 1, 0, 0, 0x40000000u)},
      {"rotated_mult", Map::RotatedMultiplicationKeyIndex(32767), 0x20007FFFu},
      {"rotated_mult_exact", Map::RotatedMultiplicationKeyIndexExact(9, 2, 3, 4),
       Fields(9, 2, 3, 4, 0x20000000u)},
      {"mult_exact", Map::MultiplicationKeyIndexExact(3, 1, 10), 0x60000A23u},
      {"mult_exact_max", Map::MultiplicationKeyIndexExact(31, 7, 63), 0x60003FFFu},
      {"conj_exact", Map::ConjugationKeyIndexExact(3, 1, 10), 0x70000A23u},
      {"promotion_0_standard", Map::PromotionKeyIndex(0, RingType::kStandard),
       static_cast<unsigned int>(-55555555)},
      {"descent_0_standard", Map::DescentKeyIndex(0, RingType::kStandard),
       static_cast<unsigned int>(-55555556)},
      {"promotion_1_ci", Map::PromotionKeyIndex(1, RingType::kConjugateInvariant),
       static_cast<unsigned int>(-55555561)},
      {"promotion_max_standard", Map::PromotionKeyIndex(522982023, RingType::kStandard),
       static_cast<unsigned int>(-55555555LL - 4LL * 522982023)},
      {"descent_max_ci", Map::DescentKeyIndex(522982022, RingType::kConjugateInvariant),
       static_cast<unsigned int>(-55555556LL - 2 - 4LL * 522982022)},
  };
  // Indices are compared as unsigned bit patterns, so negative codes are checked bit for bit.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<unsigned int>(row.got), row.want);
  }
  // The fixed indices are checked by bit pattern only.
  EXPECT_EQ(static_cast<unsigned int>(Map::kMultiplicationKeyIndex), 0xFEACEA72u);
  EXPECT_EQ(static_cast<unsigned int>(Map::kConjugationKeyIndex), 0x00A98AC7u);
  EXPECT_EQ(static_cast<unsigned int>(Map::kDenseToSparseKeyIndex), 0xFE035FABu);
  EXPECT_EQ(static_cast<unsigned int>(Map::kSparseToDenseKeyIndex), 0xFD59D4E4u);
}

TEST(EvkIndexTest, HashKeepsEverySecretBit) {
  EvkIndexHash h;
  // The expected values read as index XOR (secret << 31), each taken as a 32-bit unsigned value.
  // For {1, 1} this is 2^31 XOR 1.
  EXPECT_EQ(h({1, 1}), (1ULL << 31) ^ 1ULL);
  // -1 enters as 0xFFFFFFFF on both sides before the shift and the XOR.
  EXPECT_EQ(h({-1, -1}), 0xFFFFFFFFULL ^ (0xFFFFFFFFULL << 31));
  // Secret 2 shifted by 31 reaches bit 32, so the hash must be 64-bit to keep that bit and tell
  // {0, 2} apart from {0, 0}.
  EXPECT_NE(h({0, 2}), h({0, 0}));
}

TEST(EvkIndexDeathTest, FirstViolatedFieldFails) {
  struct Row {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // When several fields are out of range, the rows expect the first failing check to be reported,
  // in the order rotation, aux, ter, main. rot_zero_all_bad has every field bad and reports the
  // rotation. The accepted ranges shown are rotation 1..32767, aux 1..31, ter 0..7 and main 0..63.
  // Promotion stops where the code would leave int: -55555555 - 4 * 522982023 = -2147483647, while
  // one level more gives -2147483651.
  const Row rows[] = {
      {"rot_zero_all_bad", [] { Map::RotationKeyIndexExact(0, 0, 8, 64); },
       "RotationKeyIndexExact: rotation index out of range"},
      {"rot_32768", [] { Map::RotationKeyIndexExact(32768, 1, 0, 0); },
       "RotationKeyIndexExact: rotation index out of range"},
      {"rot_aux_0", [] { Map::RotationKeyIndexExact(1, 0, 8, 64); },
       "RotationKeyIndexExact: num_aux out of range"},
      {"rot_aux_32", [] { Map::RotationKeyIndexExact(1, 32, 0, 0); },
       "RotationKeyIndexExact: num_aux out of range"},
      {"rot_ter_8", [] { Map::RotationKeyIndexExact(1, 1, 8, 64); },
       "RotationKeyIndexExact: num_ter out of range"},
      {"rot_main_64", [] { Map::RotationKeyIndexExact(1, 1, 7, 64); },
       "RotationKeyIndexExact: num_main out of range"},
      {"rotmult_rot", [] { Map::RotatedMultiplicationKeyIndex(0); },
       "RotatedMultiplicationKeyIndex: rotation index out of range"},
      {"rotmult_exact_rot", [] { Map::RotatedMultiplicationKeyIndexExact(32768, 0, 0, 0); },
       "RotatedMultiplicationKeyIndexExact: rotation index out of range"},
      {"rotmult_exact_aux", [] { Map::RotatedMultiplicationKeyIndexExact(1, 32, 0, 0); },
       "RotatedMultiplicationKeyIndexExact: num_aux out of range"},
      {"rotmult_exact_ter", [] { Map::RotatedMultiplicationKeyIndexExact(1, 1, -1, 0); },
       "RotatedMultiplicationKeyIndexExact: num_ter out of range"},
      {"rotmult_exact_main", [] { Map::RotatedMultiplicationKeyIndexExact(1, 1, 0, -1); },
       "RotatedMultiplicationKeyIndexExact: num_main out of range"},
      {"mult_aux", [] { Map::MultiplicationKeyIndexExact(0, 8, 64); },
       "MultiplicationKeyIndexExact: num_aux out of range"},
      {"mult_ter", [] { Map::MultiplicationKeyIndexExact(1, 8, 64); },
       "MultiplicationKeyIndexExact: num_ter out of range"},
      {"mult_main", [] { Map::MultiplicationKeyIndexExact(1, 0, 64); },
       "MultiplicationKeyIndexExact: num_main out of range"},
      {"conj_aux", [] { Map::ConjugationKeyIndexExact(32, 0, 0); },
       "ConjugationKeyIndexExact: num_aux out of range"},
      {"conj_ter", [] { Map::ConjugationKeyIndexExact(1, 8, 0); },
       "ConjugationKeyIndexExact: num_ter out of range"},
      {"conj_main", [] { Map::ConjugationKeyIndexExact(1, 0, 64); },
       "ConjugationKeyIndexExact: num_main out of range"},
      {"promotion_negative", [] { Map::PromotionKeyIndex(-1, RingType::kStandard); },
       "AdjacentRingKeyIndex: negative level"},
      {"promotion_too_large", [] { Map::PromotionKeyIndex(522982024, RingType::kStandard); },
       "AdjacentRingKeyIndex: level is too large"},
      {"descent_too_large_ci",
       [] { Map::DescentKeyIndex(522982023, RingType::kConjugateInvariant); },
       "AdjacentRingKeyIndex: level is too large"},
  };
  // EXPECT_FAIL checks that each call ends with its row's message; the trace names the row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FAIL(row.call(), row.message);
  }
}

// Lookups over a tiny set: level L needs (L main, 2 terminal) primes.
template <typename T>
class EvkMapLookupTest : public ::testing::Test {
 protected:
  // Tiny<T>(3) has levels up to 3, which is why the failure test below rejects level 4.
  EvkMapLookupTest() : parameter_(testkit::Tiny<T>(3)) {}

  void Add(int index, SecretId secret, NPInfo np) {
    // Only the NP matters to the ranking; the other key arguments are fixed filler.
    map_.emplace(EvkIndex{index, secret}, EvaluationKey<T>(np, 1, 8, RingType::kStandard));
  }
  NPInfo Chosen(const EvaluationKey<T>& key) const { return key.GetNP(); }

  std::unique_ptr<Parameter<T>> parameter_;
  EvkMap<T> map_;
};

using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(EvkMapLookupTest, WordTypes);

bool SameNP(const NPInfo& a, const NPInfo& b) {
  return a.num_main == b.num_main && a.num_ter == b.num_ter && a.num_aux == b.num_aux;
}

TYPED_TEST(EvkMapLookupTest, BestKeyRanking) {
  using M = EvkMap<TypeParam>;
  // Ranking as shown by these keys: needed primes are L main plus 2 terminal, and digits =
  // ceil(needed / num_aux). Fewer digits wins, then fewer aux primes, then fewer Q primes. For
  // example, at level 2, (2,2,2) gives ceil(4/2) = 2 digits and (3,2,1) gives 4.
  const Parameter<TypeParam>& p = *this->parameter_;
  // Level 2 needs (2, 2): (2,2,2) has 2 digits, (3,2,1) has 4.
  this->Add(M::RotationKeyIndexExact(3, 1, 2, 3), 0, NPInfo(3, 2, 1));
  this->Add(M::RotationKeyIndexExact(3, 2, 2, 2), 0, NPInfo(2, 2, 2));
  // Equal digits and aux: fewer Q primes wins over (3,2,2).
  this->Add(M::RotationKeyIndexExact(3, 2, 2, 3), 0, NPInfo(3, 2, 2));
  // Equal digits, other aux: (2,2,3) also has 2 digits and loses on aux.
  this->Add(M::RotationKeyIndexExact(3, 3, 2, 2), 0, NPInfo(2, 2, 3));
  // Not candidates: too few primes, other secret, another rotation,
  // a rotated-multiplication key of the same rotation.
  this->Add(M::RotationKeyIndexExact(3, 5, 1, 3), 0, NPInfo(3, 1, 5));
  // Index 3 used directly with secret 1 is a plain default rotation key, found later by that
  // index.
  this->Add(3, 1, NPInfo(3, 2, 1));
  this->Add(M::RotationKeyIndexExact(3 + 32768 / 2, 2, 2, 2), 0, NPInfo(2, 2, 2));
  this->Add(M::RotatedMultiplicationKeyIndex(3), 0, NPInfo(3, 2, 4));

  // Among the level-2 candidates, (2,2,2) has 2 digits and 2 aux; (2,2,3) ties on digits but has
  // more aux, and (3,2,2) ties on both but has more Q primes.
  EXPECT_TRUE(SameNP(this->map_.GetRotationKey(3, 0, p, 2, KeyMode::kAmbient).GetNP(),
                     NPInfo(2, 2, 2)));
  // num_aux 1 restricts the walk to aux-1 keys.
  EXPECT_TRUE(SameNP(this->map_.GetRotationKey(3, 0, p, 2, KeyMode::kAmbient, 1).GetNP(),
                     NPInfo(3, 2, 1)));
  // Level 3 needs 3 main primes: (3,2,2) has 3 digits, (3,2,1) 5.
  EXPECT_TRUE(SameNP(this->map_.GetRotationKey(3, 0, p, 3, KeyMode::kAmbient).GetNP(),
                     NPInfo(3, 2, 2)));
  // Level -1 takes the candidate with the most Q primes.
  EXPECT_EQ(this->map_.GetRotationKey(3, 0, p, -1, KeyMode::kAmbient).GetNP().GetNumQ(), 5);
  // Only the rotated-multiplication key of rotation 3 qualifies; the rotation keys of that
  // rotation are never returned here.
  EXPECT_TRUE(SameNP(this->map_.GetRotatedMultiplicationKey(3, 0, p, 1, -1).GetNP(),
                     NPInfo(3, 2, 4)));
  // A default rotation key is found by its plain index.
  EXPECT_TRUE(SameNP(this->map_.GetRotationKey(3, 1, p, 0, KeyMode::kAmbient).GetNP(),
                     NPInfo(3, 2, 1)));
}

TYPED_TEST(EvkMapLookupTest, MultiplicationAndConjugationKinds) {
  using M = EvkMap<TypeParam>;
  const Parameter<TypeParam>& p = *this->parameter_;
  // The fixed multiplication and conjugation indices act as default keys alongside the
  // exact-layout ones.
  this->Add(M::kMultiplicationKeyIndex, 0, NPInfo(3, 2, 2));
  this->Add(M::MultiplicationKeyIndexExact(1, 2, 1), 0, NPInfo(1, 2, 1));
  this->Add(M::kConjugationKeyIndex, 0, NPInfo(3, 2, 2));
  this->Add(M::ConjugationKeyIndexExact(2, 2, 1), 0, NPInfo(1, 2, 2));
  // A key without aux primes ranks with 0 digits and must not divide by zero.
  this->Add(M::ConjugationKeyIndexExact(1, 2, 0) & ~0x1F, 0, NPInfo(0, 2, 0));

  // Level 1 (need (1,2)): (1,2,1) has 3 digits, (3,2,2) has 2.
  EXPECT_TRUE(SameNP(this->map_.GetMultiplicationKey(0, p, 1, KeyMode::kAmbient).GetNP(),
                     NPInfo(3, 2, 2)));
  // With num_aux 1 only (1,2,1) qualifies, even though it loses on digits.
  EXPECT_TRUE(SameNP(this->map_.GetMultiplicationKey(0, p, 1, KeyMode::kAmbient, 1).GetNP(),
                     NPInfo(1, 2, 1)));
  // At level 1, (1,2,2) and the default (3,2,2) both need ceil(3/2) = 2 digits with 2 aux, so the
  // one with fewer Q primes wins.
  EXPECT_TRUE(SameNP(this->map_.GetConjugationKey(0, p, 1, KeyMode::kAmbient, 2).GetNP(),
                     NPInfo(1, 2, 2)));
  // Level 0 needs (0, 2); the masked key has no aux primes and ranks with 0 digits, so it wins.
  EXPECT_TRUE(SameNP(this->map_.GetConjugationKey(0, p, 0, KeyMode::kAmbient).GetNP(),
                     NPInfo(0, 2, 0)));
  // The exact lookup takes the secret, then aux, ter and main, mirroring
  // MultiplicationKeyIndexExact(1, 2, 1).
  EXPECT_TRUE(SameNP(this->map_.GetMultiplicationKeyExact(0, 1, 2, 1).GetNP(), NPInfo(1, 2, 1)));
  // Asked only for a secret, the lookup returns the key stored under the fixed conjugation index.
  EXPECT_TRUE(SameNP(this->map_.GetConjugationKey(0).GetNP(), NPInfo(3, 2, 2)));
}

TYPED_TEST(EvkMapLookupTest, LookupFailures) {
  using M = EvkMap<TypeParam>;
  // Only a conjugation key and a level-1 multiplication key exist, so each request below either
  // fails a range check or finds no match.
  const Parameter<TypeParam>& p = *this->parameter_;
  // The conjugation key never serves as the default key of rotation 11111111.
  this->Add(M::kConjugationKeyIndex, 0, NPInfo(3, 2, 2));
  this->Add(M::kMultiplicationKeyIndex, 0, NPInfo(1, 2, 1));
  const M& map = this->map_;
  EXPECT_FAIL(map.GetRotationKey(11111111, 0, p, 1, KeyMode::kAmbient),
              "GetRotationKey: no compatible key found for rotation 11111111 at level 1 (secret 0)");
  EXPECT_FAIL(map.GetRotationKey(0, 0, p, 1, KeyMode::kAmbient),
              "GetRotationKey: Invalid rotation index");
  // Levels 4 and -2 fall outside 0..3 plus the -1 that rotation lookups accept.
  EXPECT_FAIL(map.GetRotationKey(1, 0, p, 4, KeyMode::kAmbient), "GetRotationKey: invalid level");
  EXPECT_FAIL(map.GetRotationKey(1, 0, p, -2, KeyMode::kAmbient), "GetRotationKey: invalid level");
  EXPECT_FAIL(map.GetRotatedMultiplicationKey(0, 0, p, 1, -1),
              "GetRotatedMultiplicationKey: Invalid rotation index");
  // Rotated-multiplication lookups reject level -1, which rotation lookups accept.
  EXPECT_FAIL(map.GetRotatedMultiplicationKey(1, 0, p, -1, -1),
              "GetRotatedMultiplicationKey: invalid level");
  EXPECT_FAIL(map.GetRotatedMultiplicationKey(2, 7, p, 0, -1),
              "GetRotatedMultiplicationKey: no compatible key found for rotation 2 at level 0 "
              "(secret 7)");
  EXPECT_FAIL(map.GetMultiplicationKey(0, p, 4, KeyMode::kAmbient),
              "GetMultiplicationKey: invalid level");
  // Level 2 needs 2 main primes, but the only multiplication key has 1.
  EXPECT_FAIL(map.GetMultiplicationKey(0, p, 2, KeyMode::kAmbient),
              "GetMultiplicationKey: no compatible key found at level 2 (secret 0)");
  EXPECT_FAIL(map.GetConjugationKey(0, p, -1, KeyMode::kAmbient),
              "GetConjugationKey: invalid level");
  EXPECT_FAIL(map.GetConjugationKey(1, p, 0, KeyMode::kAmbient),
              "GetConjugationKey: no compatible key found at level 0 (secret 1)");
  // The message prints the index and secret it looked up, as the code formats them.
  EXPECT_FAIL(map.GetSparseToDenseKey(3), "GetEvk: Key not found for index -44444444 (secret 3)");
  // The first argument is the secret: -55555556 is the level-0 standard descent index from the
  // table above, paired with secret -1.
  EXPECT_FAIL(map.GetDescentKey(-1, 0, RingType::kStandard),
              "GetEvk: Key not found for index -55555556 (secret -1)");
}

// Identical AddRequest calls share one entry, whose count becomes 2. NumRequestsMade counts
// AddRequest calls only, so the multiplication and rotated-multiplication requests leave it at 3.
TEST(EvkRequestTest, CountsAndValidation) {
  EvkRequest r;
  r.AddRequest(0, 1, KeyMode::kDefaultKey, -1);
  r.AddRequest(0, 1, KeyMode::kDefaultKey, -1);
  r.AddRequest(4, 0, KeyMode::kLevelSpecific, 2);
  EXPECT_EQ(r.NumRequestsMade(), 3);
  ASSERT_EQ(r.AllRequests().size(), 2u);
  EXPECT_EQ(r.AllRequests().at(EvkRequestKey{0, 1, KeyMode::kDefaultKey, -1}), 2);
  r.RequestMultiplicationKey(2, KeyMode::kDefaultKey, -1);
  r.RequestRotatedMultiplicationKey(1, 2, KeyMode::kDefaultKey, -1);
  EXPECT_EQ(r.NumRequestsMade(), 3);

  EvkRequest other;
  other.AddRequest(9, 0, KeyMode::kDefaultKey, -1);
  other.RequestConjugationKey(1, KeyMode::kDefaultKey, 1);
  other.RequestMultiplicationKey(2, KeyMode::kDefaultKey, -1);
  other.RequestRotatedMultiplicationKey(1, 2, KeyMode::kDefaultKey, -1);
  // Absorbing adds counts for conjugation, multiplication and rotated-multiplication requests;
  // other's rotation request is not taken, so AllRequests stays at 2 entries and NumRequestsMade
  // at 3.
  r.AbsorbConjAndMult(other);
  EXPECT_EQ(r.ConjugationRequests().at(EvkKeyModeRequest{1, KeyMode::kDefaultKey, 1}), 1);
  // 2 = this request's own multiplication request plus the one absorbed from other.
  EXPECT_EQ(r.MultiplicationRequests().at(EvkKeyModeRequest{2, KeyMode::kDefaultKey, -1}), 2);
  EXPECT_EQ(r.RotatedMultiplicationRequests().at(EvkRequestKey{1, 2, KeyMode::kDefaultKey, -1}),
            2);
  EXPECT_EQ(r.AllRequests().size(), 2u);
  EXPECT_EQ(r.NumRequestsMade(), 3);
}

// Only t1 sets AmbientKeyMode, and its requests record kLevelSpecific. t2 never sets it, and its
// requests keep kAmbient itself. So the mode is resolved from the calling thread's setting when
// the request is made.
TEST(EvkRequestThreadedTest, AmbientModeIsReadPerThread) {
  EvkRequest a, b;
  std::thread t1([&] {
    AmbientKeyMode() = KeyMode::kLevelSpecific;
    a.AddRequest(1, 0, KeyMode::kAmbient, -1);
    a.RequestMultiplicationKey(0, KeyMode::kAmbient, -1);
  });
  std::thread t2([&] {
    b.AddRequest(1, 0, KeyMode::kAmbient, -1);
    b.RequestConjugationKey(0, KeyMode::kAmbient, -1);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a.AllRequests().begin()->first.mode, KeyMode::kLevelSpecific);
  EXPECT_EQ(a.MultiplicationRequests().begin()->first.mode, KeyMode::kLevelSpecific);
  EXPECT_EQ(b.AllRequests().begin()->first.mode, KeyMode::kAmbient);
  EXPECT_EQ(b.ConjugationRequests().begin()->first.mode, KeyMode::kAmbient);
}

// Rotation 0 is accepted by AddRequest but rejected for rotated multiplication; a required aux
// count of -1 is accepted, while -2 and below are rejected.
TEST(EvkRequestDeathTest, Validation) {
  EvkRequest r;
  EXPECT_FAIL(r.AddRequest(-1, 0, KeyMode::kDefaultKey, -1), "Invalid rotation index");
  EXPECT_FAIL(r.AddRequest(1, -1, KeyMode::kDefaultKey, -1), "Invalid level");
  EXPECT_FAIL(r.AddRequest(1, 0, KeyMode::kDefaultKey, -2), "Invalid required aux count");
  EXPECT_FAIL(r.RequestRotatedMultiplicationKey(0, 0, KeyMode::kDefaultKey, -1),
              "Invalid rotation index");
  EXPECT_FAIL(r.RequestConjugationKey(-1, KeyMode::kDefaultKey, -1), "Invalid level");
  EXPECT_FAIL(r.RequestMultiplicationKey(0, KeyMode::kDefaultKey, -5),
              "Invalid required aux count");
}

}  // namespace
}  // namespace tavorin
