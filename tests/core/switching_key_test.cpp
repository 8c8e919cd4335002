// Switching and automorphism keys: the shape of fresh and adopted keys, rows
// read and written as ciphertexts, seeds carried into rows, the automorphism
// convention, and every failure in its check order.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/switching_key.h"

namespace tavorin {
namespace {

// The aliases and message constants below are shared by every test in this file, so one failure
// text is matched the same way wherever it is expected.
constexpr RingType kStd = RingType::kStandard;
constexpr PolynomialFormat kCoeff = PolynomialFormat::kCoeff;
constexpr PolynomialFormat kNTT = PolynomialFormat::kNTT;
// Expected whenever p is canonical but the key's secrets do not fit it: unequal ids, a payload
// action other than 1, or an encryption action that is not the inverse of p.
constexpr const char* kEndpoints = "AutomorphismKey: endpoints do not match the requested automorphism";
constexpr const char* kRowCount = "SwitchingKey: row count differs from gadget digit count";

// Five main, two terminal and two aux primes; the words are labels.
template <typename T>
std::shared_ptr<const ParameterBasis<T>> MakeBasis(int degree, T salt = 0) {
  // Only the first main prime takes the salt, so MakeBasis<T>(8, 2) differs from MakeBasis<T>(8)
  // in a single word, 19 against 17. That one word is enough to make the bases unequal.
  return std::make_shared<const ParameterBasis<T>>(
      RingId{kStd, degree}, std::vector<T>{17 + salt, 97, 113, 193, 241},
      std::vector<T>{257, 337}, std::vector<T>{353, 401});
}

// NumQ 5 (4 main, 1 terminal) and 2 aux primes in digits of 2: three rows.
template <typename T>
KeySwitchLayout<T> Layout(const std::shared_ptr<const ParameterBasis<T>>& pb,
                          PolynomialFormat format = kNTT) {
  // The format defaults to NTT. Passing kCoeff gives the layout under which a seeded row is
  // rejected.
  return KeySwitchLayout<T>(pb, NPInfo(4, 1, 2), 2, format);
}

// A ciphertext that fits row of a key over Layout(pb): bound, (4, 1, 2),
// under `secret`, B and A filled with `fill`.
template <typename T>
Ciphertext<T> RowCiphertext(const std::shared_ptr<const ParameterBasis<T>>& pb, SecretExpr secret,
                            T fill) {
  // The ciphertext is bound to pb with the same NPInfo and format as Layout's default, which are
  // the properties SetRow compares against the key.
  Ciphertext<T> ct(RingBasis<T>(pb, NPInfo(4, 1, 2), kNTT), secret);
  // For degree 8 each component holds 8 × 7 = 56 words, covering all primes of the (4, 1, 2)
  // basis.
  for (int i = 0; i < ct.Bx().size(); ++i) {
    ct.MutableBx().data()[i] = fill;
    // A gets fill + 1 so that a test can tell the two components apart after a move; for example,
    // fill 50 leaves 51 in A.
    ct.MutableAx().data()[i] = fill + 1;
  }
  return ct;
}

// An automorphism key for p = 5 on degree 8: payload (1, 1), encryption (1, 13).
template <typename T>
SwitchingKey<T> RotationShapedKey(const std::shared_ptr<const ParameterBasis<T>>& pb) {
  // With 2N = 16, 5 × 13 = 65 = 4 × 16 + 1, so 13 is the inverse of 5. Both secrets use id 1 and
  // the payload action is 1.
  return SwitchingKey<T>(Layout(pb), SecretExpr(1, 1), SecretExpr(1, 13));
}

template <typename T>
class SwitchingKeyTest : public ::testing::Test {};
template <typename T>
class SwitchingKeyDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
// Every typed test runs twice, once with unsigned int words and once with unsigned long long
// words.
TYPED_TEST_SUITE(SwitchingKeyTest, WordTypes);
TYPED_TEST_SUITE(SwitchingKeyDeathTest, WordTypes);

using testing::ExpectFailures;
using testing::FailCase;

TYPED_TEST(SwitchingKeyTest, FreshKeyShape) {
  using T = TypeParam;
  const auto pb = MakeBasis<T>(8);
  const SwitchingKey<T> key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
  // Five Q primes in digits of 2 need three digits, so the rows are 0, 1 and 2.
  EXPECT_EQ(key.storage.GetBeta(), 3);
  ASSERT_EQ(key.storage.GetSeeds().size(), 3u);
  for (const auto& seed : key.storage.GetSeeds()) EXPECT_FALSE(seed.has_value());
  // 8 coefficients × (4 main + 1 terminal + 2 aux) primes = 56 words per component of a row.
  EXPECT_EQ(key.storage.Bx(2).size(), 8 * 7);
  EXPECT_EQ(key.storage.GetSecretId(), 4);
  // The storage keeps the encryption secret's id 4 but action 1. The action 3 is held only in
  // encryption_secret.
  EXPECT_EQ(key.storage.GetSecretAction(), 1u);
  // A fresh storage is unbound; the row views take their basis from the layout instead.
  EXPECT_EQ(key.storage.GetParameters(), nullptr);
  EXPECT_EQ(key.storage.GetRingId(), (RingId{kStd, 8}));
  EXPECT_EQ(key.payload_secret, SecretExpr(2, 1));
  EXPECT_EQ(key.encryption_secret, SecretExpr(4, 3));

  // Each row reads as a ciphertext in the layout's basis under the encryption
  // secret.
  for (std::uint64_t row = 0; row < 3; ++row) {
    const RlweCiphertextConstView<T> view = key.RowAsCiphertext(row);
    // The view refers to the storage's own row at the same address, not to a copy of it.
    EXPECT_EQ(&view.Ax(), &key.storage.Ax(static_cast<int>(row)));
    EXPECT_EQ(view.Secret(), SecretExpr(4, 3));
    EXPECT_EQ(view.Basis(), key.layout.Basis());
  }
}

TYPED_TEST(SwitchingKeyTest, AdoptingStorage) {
  using T = TypeParam;
  const auto pb = MakeBasis<T>(8);
  // A bound storage of the same basis (an equal one on another object too)
  // is adopted and unbound; its secret becomes the encryption secret.
  EvaluationKey<T> bound(NPInfo(4, 1, 2), 3, 8, kStd);
  // The basis bound here is an equal one on a different object from pb, and adoption still accepts
  // it.
  bound.BindParameters(MakeBasis<T>(8));
  bound.SetSecretId(9);
  bound.SetSecretAction(7);
  bound.MutableSeeds()[1] = prng::SeedInfo{};
  // The address is saved so the test can show that the row words are moved into the key rather
  // than copied.
  const T* row1 = bound.Ax(1).data();
  const SwitchingKey<T> key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), std::move(bound));
  EXPECT_EQ(key.storage.GetParameters(), nullptr);
  // The id 9 and action 7 set above are overwritten by the encryption secret's id and action 1.
  EXPECT_EQ(key.storage.GetSecretId(), 4);
  EXPECT_EQ(key.storage.GetSecretAction(), 1u);
  EXPECT_EQ(key.storage.Ax(1).data(), row1);
  // Adoption keeps each row's seed as it was in the storage.
  EXPECT_TRUE(key.storage.GetSeeds()[1].has_value());

  // An unbound storage in another format passes: only the layout's counts.
  EvaluationKey<T> coeff(NPInfo(4, 1, 2), 3, 8, kStd);
  coeff.SetFormat(kCoeff);
  const SwitchingKey<T> adopted(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), std::move(coeff));
  // The layout is NTT and this storage is coefficient-format, yet validation passes, because an
  // unbound storage is compared by counts only.
  adopted.Validate();
}

TYPED_TEST(SwitchingKeyTest, SetRowMovesWordsAndSeed) {
  using T = TypeParam;
  const auto pb = MakeBasis<T>(8);
  SwitchingKey<T> key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
  // This seed exists only to show that the unseeded ciphertext below clears it.
  key.storage.MutableSeeds()[0] = prng::SeedInfo{};

  // An unseeded ciphertext clears the row's seed.
  Ciphertext<T> plain = RowCiphertext<T>(pb, SecretExpr(4, 3), 40);
  const T* words = plain.Ax().data();
  key.SetRow(0, std::move(plain));
  EXPECT_EQ(key.storage.Ax(0).data(), words);
  // Index 55 is the last of the 56 words in B, so the whole component was carried over.
  EXPECT_EQ(key.storage.Bx(0).data()[55], 40u);
  EXPECT_FALSE(key.storage.GetSeeds()[0].has_value());

  // A seeded one carries its seed; an equal basis on another object is fine.
  Ciphertext<T> seeded = RowCiphertext<T>(MakeBasis<T>(8), SecretExpr(4, 3), 50);
  prng::SeedInfo info;
  info.seed[31] = 9;
  info.backend = prng::Backend::kShake256;
  seeded.MutableSeed() = info;
  key.SetRow(2, std::move(seeded));
  EXPECT_EQ(key.storage.GetSeeds()[2], info);
  // The ciphertext was filled with 50, so its A holds 51.
  EXPECT_EQ(key.storage.Ax(2).data()[0], 51u);
  key.Validate();

  // Writing through the row view drops only that row's seed.
  key.storage.MutableSeeds()[1] = info;
  // Reading A through a mutable row view leaves the row's seed in place.
  key.RowAsCiphertext(2).Ax();
  EXPECT_TRUE(key.storage.GetSeeds()[2].has_value());
  // Writing through AxMutable drops this row's seed, since the stored words no longer follow from
  // it. Row 1's seed is untouched.
  key.RowAsCiphertext(2).AxMutable().data()[0] = 1;
  EXPECT_FALSE(key.storage.GetSeeds()[2].has_value());
  EXPECT_TRUE(key.storage.GetSeeds()[1].has_value());
  key.RowAsCiphertext(1).InvalidateSeed();
  EXPECT_FALSE(key.storage.GetSeeds()[1].has_value());
}

TYPED_TEST(SwitchingKeyTest, MovesLeaveTheSourceEmpty) {
  using T = TypeParam;
  const auto pb = MakeBasis<T>(8);
  SwitchingKey<T> key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
  SwitchingKey<T> moved(std::move(key));
  EXPECT_EQ(moved.layout.Parameters(), pb);
  EXPECT_EQ(moved.storage.GetBeta(), 3);
  EXPECT_EQ(moved.layout.DigitSize(), 2);
  // The moved-from key is left with no parameters and zero rows.
  EXPECT_EQ(key.layout.Parameters(), nullptr);
  EXPECT_EQ(key.storage.GetBeta(), 0);
  moved.Validate();
}

// Automorphism keys: p = 5 on degree 8 has the inverse 13.
TYPED_TEST(SwitchingKeyTest, AutomorphismConvention) {
  using T = TypeParam;
  const auto pb = MakeBasis<T>(8);
  AutomorphismKey<T> rot = TakeAutomorphismKey(RotationShapedKey(pb), 5);
  EXPECT_EQ(rot.p, 5u);
  EXPECT_EQ(rot.switching_key.encryption_secret, SecretExpr(1, 13));
  rot.Validate();
  // std::as_const selects the const overload; the secret reported is the inverse action 13 rather
  // than p.
  EXPECT_EQ(RowAsCiphertext(std::as_const(rot), 1).Secret(), SecretExpr(1, 13));
  // The mutable overload also rechecks the convention before handing out a view.
  RowAsCiphertext(rot, 0).BxMutable();
  SetRow(rot, 2, RowCiphertext<T>(pb, SecretExpr(1, 13), 3));
  EXPECT_EQ(rot.switching_key.storage.Bx(2).data()[0], 3u);

  // Moving out empties the automorphism key's switching key, as the next lines check.
  SwitchingKey<T> back = TakeSwitchingKey(std::move(rot));
  EXPECT_EQ(back.storage.GetBeta(), 3);
  EXPECT_EQ(rot.switching_key.storage.GetBeta(), 0);
  EXPECT_EQ(rot.switching_key.layout.Parameters(), nullptr);

  // The conjugation-shaped element 2N - 1 is its own inverse.
  const AutomorphismKey<T> conj(SwitchingKey<T>(Layout(pb), SecretExpr(0, 1), SecretExpr(0, 15)), 15);
  conj.Validate();
}

TYPED_TEST(SwitchingKeyDeathTest, SwitchingKeyFailuresInOrder) {
  using T = TypeParam;
  using Key = SwitchingKey<T>;
  const auto pb = MakeBasis<T>(8);
  // Each case is a name, a body that must fail, and the message expected. The cases are ordered so
  // that each one trips exactly the first check it reaches.
  ExpectFailures({
      // Validate: payload, encryption, storage ring and counts, rows, seeds.
      {"payload_unset",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         key.payload_secret.id = -1;
         // The encryption action 2 is also invalid, but the payload error is reported, so the
         // payload is checked first.
         key.encryption_secret.action = 2;
         key.Validate();
       },
       "SecretExpr: unset secret ID"},
      {"payload_action", [&] { Key(Layout(pb), SecretExpr(2, 16), SecretExpr(4, 2)); },
       "GaloisElement: expected canonical odd exponent modulo 2N"},
      {"encryption_unset",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         key.encryption_secret.id = -1;
         key.Validate();
       },
       "SecretExpr: unset secret ID"},
      {"encryption_action", [&] { Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 4)); },
       "GaloisElement: expected canonical odd exponent modulo 2N"},
      {"storage_other_degree",
       [&] { Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), EvaluationKey<T>(NPInfo(4, 1, 2), 3, 16, kStd)); },
       "SwitchingKey: storage ring or prime counts differ from layout"},
      {"storage_other_counts",
       [&] { Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), EvaluationKey<T>(NPInfo(4, 1, 1), 3, 8, kStd)); },
       "SwitchingKey: storage ring or prime counts differ from layout"},
      {"storage_checks_own_sizes",
       [&] {
         EvaluationKey<T> rows(NPInfo(4, 1, 2), 3, 8, kStd);
         // A component three words long fails the storage's own size check, which comes before the
         // row count is compared.
         rows.MutableAx(2).resize(3);
         Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), std::move(rows));
       },
       "Evk DV size mismatch"},
      {"one_row_short",
       [&] { Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), EvaluationKey<T>(NPInfo(4, 1, 2), 2, 8, kStd)); },
       kRowCount},
      {"one_row_over",
       [&] { Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), EvaluationKey<T>(NPInfo(4, 1, 2), 4, 8, kStd)); },
       kRowCount},
      {"seed_list_short",
       [&] {
         EvaluationKey<T> rows(NPInfo(4, 1, 2), 3, 8, kStd);
         // Three rows but two seeds counts as a row count mismatch.
         rows.MutableSeeds().pop_back();
         Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), std::move(rows));
       },
       kRowCount},
      {"seeded_row_in_coeff_layout",
       [&] {
         EvaluationKey<T> rows(NPInfo(4, 1, 2), 3, 8, kStd);
         // Seeding row 2 of a storage adopted under a kCoeff layout is what this case rejects.
         rows.MutableSeeds()[2] = prng::SeedInfo{};
         Key(Layout(pb, kCoeff), SecretExpr(2, 1), SecretExpr(4, 3), std::move(rows));
       },
       "SwitchingKey: seeded A requires the original NTT representation"},
      // Adoption: a bound storage must match the layout's basis and format.
      {"bound_storage_other_format",
       [&] {
         EvaluationKey<T> rows(NPInfo(4, 1, 2), 3, 8, kStd);
         rows.BindParameters(pb);
         rows.SetFormat(kCoeff);
         Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), std::move(rows));
       },
       "SwitchingKey: storage basis or format differs from layout"},
      {"bound_storage_other_primes",
       [&] {
         EvaluationKey<T> rows(NPInfo(4, 1, 2), 3, 8, kStd);
         rows.BindParameters(MakeBasis<T>(8, 2));
         // The salt makes the first main prime 19 instead of 17.
         Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), std::move(rows));
       },
       "SwitchingKey: storage basis or format differs from layout"},
      {"bound_storage_other_counts",
       [&] {
         // A bound storage with the wrong counts reports the basis message, not the counts message
         // that an unbound one gets.
         EvaluationKey<T> rows(NPInfo(4, 1, 1), 3, 8, kStd);
         rows.BindParameters(pb);
         Key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3), std::move(rows));
       },
       "SwitchingKey: storage basis or format differs from layout"},
      // Row access.
      {"row_3_of_3",
       [&] {
         const Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         // Valid rows are 0 to 2.
         key.RowAsCiphertext(3);
       },
       "SwitchingKey: row index out of range"},
      {"mutable_row_huge",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         // The range check rejects the largest 64-bit index on the mutable overload.
         key.RowAsCiphertext(~std::uint64_t{0});
       },
       "SwitchingKey: row index out of range"},
      {"row_view_checks_sizes",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         // Eight words is one prime's share of the 56 the view expects.
         key.storage.MutableBx(1).resize(8);
         key.RowAsCiphertext(1);
       },
       "RLWE view: component size differs from basis"},
      // SetRow: row, the ciphertext's own checks, its basis, its secret.
      {"set_row_3",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         // This ciphertext would fail several checks, but the row index is checked first.
         key.SetRow(3, Ciphertext<T>(NPInfo(1, 0, 0), true, 4, kStd));
       },
       "SwitchingKey: row index out of range"},
      {"set_row_unbound",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         key.SetRow(0, Ciphertext<T>(NPInfo(4, 1, 2), false, 8, kStd));
       },
       "Ciphertext: explicit basis requires bound parameters"},
      {"set_row_third_polynomial",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         Ciphertext<T> ct = RowCiphertext<T>(pb, SecretExpr(2, 1), 0);
         // PrepareRx adds a third component, which a row cannot hold.
         ct.PrepareRx();
         key.SetRow(0, std::move(ct));
       },
       "RLWE view: expected two components"},
      {"set_row_without_p",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         // The basis lacks the aux primes, so it differs from the layout.
         key.SetRow(0, Ciphertext<T>(RingBasis<T>(pb, NPInfo(4, 1, 0), kNTT), SecretExpr(2, 1)));
       },
       "SetRow: ciphertext basis, ring or format mismatch"},
      {"set_row_other_primes_before_secret",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         // The secret here is also wrong, but the basis mismatch is reported first.
         key.SetRow(1, RowCiphertext<T>(MakeBasis<T>(8, 2), SecretExpr(2, 1), 0));
       },
       "SetRow: ciphertext basis, ring or format mismatch"},
      {"set_row_other_format",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         key.SetRow(1, Ciphertext<T>(RingBasis<T>(pb, NPInfo(4, 1, 2), kCoeff), SecretExpr(4, 3)));
       },
       "SetRow: ciphertext basis, ring or format mismatch"},
      {"set_row_under_payload",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         key.SetRow(2, RowCiphertext<T>(pb, SecretExpr(2, 1), 0));
       },
       "SetRow: ciphertext encryption secret mismatch"},
      {"set_row_other_action",
       [&] {
         Key key(Layout(pb), SecretExpr(2, 1), SecretExpr(4, 3));
         // The id matches the encryption secret, but the action 5 differs from 3.
         key.SetRow(2, RowCiphertext<T>(pb, SecretExpr(4, 5), 0));
       },
       "SetRow: ciphertext encryption secret mismatch"},
  });
}

TYPED_TEST(SwitchingKeyDeathTest, AutomorphismFailuresInOrder) {
  using T = TypeParam;
  using Key = SwitchingKey<T>;
  const auto pb = MakeBasis<T>(8);
  ExpectFailures({
      {"p_3", [&] { TakeAutomorphismKey(RotationShapedKey(pb), 3); }, kEndpoints},
      {"p_4", [&] { TakeAutomorphismKey(RotationShapedKey(pb), 4); },
       "AutomorphismKey::p: expected canonical odd exponent modulo 2N"},
      {"p_17", [&] { AutomorphismKey<T>(RotationShapedKey(pb), 17); },
       "AutomorphismKey::p: expected canonical odd exponent modulo 2N"},
      {"key_validated_before_p",
       [&] {
         Key key = RotationShapedKey(pb);
         key.storage.MutableSeeds().pop_back();
         // Even with the invalid p of 4, the row count error comes first, so the key is validated
         // before p.
         TakeAutomorphismKey(std::move(key), 4);
       },
       kRowCount},
      {"encryption_other_id",
       [&] { TakeAutomorphismKey(Key(Layout(pb), SecretExpr(1, 1), SecretExpr(2, 13)), 5); }, kEndpoints},
      {"payload_acted_on", [&] { AutomorphismKey<T>(Key(Layout(pb), SecretExpr(1, 3), SecretExpr(1, 13)), 5); },
       kEndpoints},
      {"encryption_is_p_not_inverse",
       [&] { AutomorphismKey<T>(Key(Layout(pb), SecretExpr(1, 1), SecretExpr(1, 5)), 5); }, kEndpoints},
      {"payload_unset_in_convention",
       [&] {
         // The payload is cleared after construction; the row function rechecks it and reports the
         // secret error.
         AutomorphismKey<T> rot(RotationShapedKey(pb), 5);
         rot.switching_key.payload_secret.id = -1;
         RowAsCiphertext(rot, 0);
       },
       "SecretExpr: unset secret ID"},
      // The row functions check the convention only, then the switching key.
      {"row_after_p_changed",
       [&] {
         AutomorphismKey<T> rot(RotationShapedKey(pb), 5);
         // p is changed after a valid construction; the const row view still rechecks the
         // convention.
         rot.p = 3;
         RowAsCiphertext(std::as_const(rot), 0);
       },
       kEndpoints},
      {"row_out_of_range",
       [&] {
         AutomorphismKey<T> rot(RotationShapedKey(pb), 5);
         // The convention holds, so the switching key's own row check reports index 3.
         RowAsCiphertext(rot, 3);
       },
       "SwitchingKey: row index out of range"},
      {"set_row_after_p_changed",
       [&] {
         AutomorphismKey<T> rot(RotationShapedKey(pb), 5);
         // 7 × 13 = 91 ≡ 11 modulo 16, so the convention fails before any row is written.
         rot.p = 7;
         SetRow(rot, 0, RowCiphertext<T>(pb, SecretExpr(1, 13), 0));
       },
       kEndpoints},
      {"take_switching_key_validates",
       [&] {
         AutomorphismKey<T> rot(RotationShapedKey(pb), 5);
         // A fourth seed for three rows fails validation when the switching key is moved out.
         rot.switching_key.storage.MutableSeeds().push_back(std::nullopt);
         TakeSwitchingKey(std::move(rot));
       },
       kRowCount},
  });
}

}  // namespace
}  // namespace tavorin
