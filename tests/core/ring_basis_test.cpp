// Ring bases, key-switch layouts, secret expressions and RLWE views: the
// accepted rings and Galois elements, basis equality, digit ranges, the view
// checks in their order and the seed that mutable access drops.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/ciphertext.h"
#include "tavorin/ring_basis.h"
#include "testkit.h"

namespace tavorin {
namespace {

constexpr RingType kStd = RingType::kStandard;
constexpr RingType kCI = RingType::kConjugateInvariant;
constexpr PolynomialFormat kCoeff = PolynomialFormat::kCoeff;
constexpr PolynomialFormat kNTT = PolynomialFormat::kNTT;
// Expected failure messages for a Galois element that is not an odd exponent below 2N, and for a
// ring the key types refuse; several rows below share them, so one edit here keeps those rows in
// step.
constexpr const char* kBadAction = "GaloisElement: expected canonical odd exponent modulo 2N";
constexpr const char* kBadRing = "Key types: unsupported physical ring";

// Five main, two terminal and two aux primes; the words are labels (nothing
// here computes with them), distinct so that prime lists tell bases apart.
template <typename T>
std::shared_ptr<const ParameterBasis<T>> MakeBasis(int degree, RingType type = kStd, T salt = 0) {
  // The salt changes only the first main prime, so MakeBasis<T>(8, kStd, 2) has the same counts
  // and degree as MakeBasis<T>(8) but starts its main pool with 19 instead of 17.
  return std::make_shared<const ParameterBasis<T>>(
      RingId{type, degree}, std::vector<T>{17 + salt, 97, 113, 193, 241},
      std::vector<T>{257, 337}, std::vector<T>{353, 401});
}

// Empty fixtures for the typed tests; the death-test suite carries its own name so that it can be
// told apart from the ordinary typed tests.
template <typename T>
class RingBasisTest : public ::testing::Test {};
template <typename T>
class RingBasisDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
// Each typed test runs once with unsigned int words and once with unsigned long long words.
TYPED_TEST_SUITE(RingBasisTest, WordTypes);
TYPED_TEST_SUITE(RingBasisDeathTest, WordTypes);

using testing::ExpectFailures;
using testing::FailCase;

TEST(SecretExprTest, AcceptedRingsAndActions) {
  // The accepted standard-ring degrees run over powers of two from 2 up to 2^29; the death rows
  // below show that 1, 0, negatives, 12 and 2^30 are refused.
  for (int degree : {2, 4, 8, 1 << 16, 1 << 29}) {
    SecretExpr(0, 1).Validate(RingId{kStd, degree});
    // 2N - 1 is the largest odd exponent below 2N (15 for N = 8), so this row checks the top of
    // the accepted action range at each degree.
    SecretExpr(3, 2 * static_cast<GaloisElement>(degree) - 1).Validate(RingId{kStd, degree});
  }
  for (GaloisElement g : {1, 3, 15}) SecretExpr(1, g).Validate(RingId{kStd, 8});
  // Equality compares both the secret ID and the action, as the next two lines show by changing
  // one at a time.
  EXPECT_EQ(SecretExpr(2, 5), SecretExpr(2, 5));
  EXPECT_NE(SecretExpr(2, 5), SecretExpr(2, 3));
  EXPECT_NE(SecretExpr(2, 5), SecretExpr(1, 5));
}

// The inverse is checked against a search for the one odd residue h below 2N
// with g * h = 1 mod 2N.
TEST(SecretExprTest, InverseGaloisElementAgainstSearch) {
  // 3 * 11 = 33 = 2 * 16 + 1, so 11 inverts 3 modulo 2N = 16.
  EXPECT_EQ(InverseGaloisElement(3, RingId{kStd, 8}), 11u);
  // 15 * 15 = 225 = 14 * 16 + 1, so 15 is its own inverse modulo 16.
  EXPECT_EQ(InverseGaloisElement(15, RingId{kStd, 8}), 15u);
  // 5 * 13 = 65 = 4 * 16 + 1.
  EXPECT_EQ(InverseGaloisElement(5, RingId{kStd, 8}), 13u);
  // At N = 2 the only odd residues are 1 and 3 modulo 4, and 1 inverts itself.
  EXPECT_EQ(InverseGaloisElement(1, RingId{kStd, 2}), 1u);
  for (int degree = 2; degree <= 512; degree *= 2) {
    const GaloisElement two_n = 2 * static_cast<GaloisElement>(degree);
    // Every odd g is a unit modulo the power of two 2N, so exactly one odd h matches and the
    // search sets expected once.
    for (GaloisElement g = 1; g < two_n; g += 2) {
      GaloisElement expected = 0;
      for (GaloisElement h = 1; h < two_n; h += 2) {
        if (g * h % two_n == 1) expected = h;
      }
      ASSERT_EQ(InverseGaloisElement(g, RingId{kStd, degree}), expected) << g << " mod " << two_n;
    }
  }
  // At the largest accepted degree the brute-force search would be far too long, so this checks
  // only the defining property g * inverse = 1 modulo 2^30.
  const RingId big{kStd, 1 << 29};
  const GaloisElement g = (GaloisElement{1} << 30) - 3;
  EXPECT_EQ(g * InverseGaloisElement(g, big) % (GaloisElement{1} << 30), 1u);
}

TEST(SecretExprDeathTest, RefusedRingsAndActions) {
  // Rows whose input breaks two rules at once pin the order of the checks; for example,
  // id_before_ring reports the unset ID even though the ring and the action are also wrong.
  ExpectFailures({
      {"negative_id", [] { SecretExpr(-1, 1); }, "SecretExpr: unset secret ID"},
      {"negative_id_in_validate",
       [] {
         SecretExpr s(0, 1);
         // The ID is changed after construction because the constructor already refuses a negative
         // ID; this reaches the check inside Validate.
         s.id = -2;
         s.Validate(RingId{kStd, 8});
       },
       "SecretExpr: unset secret ID"},
      {"id_before_ring",
       [] {
         SecretExpr s(0, 2);
         // With a negative ID, a conjugate-invariant ring and an even action, only the ID error
         // may appear, so the ID is checked before the ring.
         s.id = -1;
         s.Validate(RingId{kCI, 8});
       },
       "SecretExpr: unset secret ID"},
      {"degree_1", [] { SecretExpr(0, 1).Validate(RingId{kStd, 1}); }, kBadRing},
      {"degree_0", [] { SecretExpr(0, 1).Validate(RingId{kStd, 0}); }, kBadRing},
      {"degree_negative", [] { SecretExpr(0, 1).Validate(RingId{kStd, -8}); }, kBadRing},
      {"degree_2^30", [] { SecretExpr(0, 1).Validate(RingId{kStd, 1 << 30}); }, kBadRing},
      {"degree_12", [] { SecretExpr(0, 1).Validate(RingId{kStd, 12}); }, kBadRing},
      {"conjugate_invariant", [] { SecretExpr(0, 1).Validate(RingId{kCI, 8}); }, kBadRing},
      {"ring_before_action", [] { SecretExpr(0, 2).Validate(RingId{kCI, 8}); }, kBadRing},
      {"action_16", [] { SecretExpr(0, 16).Validate(RingId{kStd, 8}); }, kBadAction},
      {"action_17", [] { SecretExpr(0, 17).Validate(RingId{kStd, 8}); }, kBadAction},
      {"action_2", [] { SecretExpr(0, 2).Validate(RingId{kStd, 8}); }, kBadAction},
      {"action_0", [] { SecretExpr(0, 0).Validate(RingId{kStd, 8}); }, kBadAction},
      {"inverse_of_16", [] { InverseGaloisElement(16, RingId{kStd, 8}); }, kBadAction},
      {"inverse_of_even", [] { InverseGaloisElement(4, RingId{kStd, 8}); }, kBadAction},
      {"inverse_on_ci", [] { InverseGaloisElement(3, RingId{kCI, 8}); }, kBadRing},
  });
}

TYPED_TEST(RingBasisTest, AccessorsAndChainOrder) {
  using T = TypeParam;
  const auto pb = MakeBasis<T>(8);
  // NPInfo(2, 2, 1) takes two main, two terminal and one aux prime from the pools of MakeBasis.
  const RingBasis<T> basis(pb, NPInfo(2, 2, 1), kCoeff);
  EXPECT_EQ(basis.Ring(), (RingId{kStd, 8}));
  EXPECT_EQ(basis.Parameters(), pb);
  // The total is 2 + 2 + 1 = 5 primes.
  EXPECT_EQ(basis.NP().GetNumTotal(), 5);
  EXPECT_EQ(basis.Format(), kCoeff);
  // The chain puts the terminal primes first in reverse order (337, 257), then the main prefix
  // (17, 97), then the aux prime (353).
  EXPECT_EQ(basis.Primes(), (std::vector<T>{337, 257, 17, 97, 353}));
  // Five primes times degree 8 gives 40 words per polynomial.
  EXPECT_EQ(basis.PolynomialSize(), 40);
  // Copies share the basis.
  const RingBasis<T> copy = basis;
  EXPECT_EQ(copy.Parameters(), pb);
  // Three owners hold the parameter basis: pb itself, basis and copy.
  EXPECT_EQ(pb.use_count(), 3);
  // The largest polynomial that still fits a signed 32-bit index.
  const RingBasis<T> widest(MakeBasis<T>(1 << 28), NPInfo(5, 2, 0), kNTT);
  // Seven primes at degree 2^28 make 1879048192 words, under the signed 32-bit limit of
  // 2147483647; one more prime reaches 2^31, which the death test refuses.
  EXPECT_EQ(widest.PolynomialSize(), 7 << 28);
}

TYPED_TEST(RingBasisTest, FromAParameterSet) {
  using T = TypeParam;
  const auto parameter = testkit::Tiny<T>(3);
  const NPInfo np(3, 2, 2);
  // A basis built from a parameter set must equal one built from that set's basis parameters with
  // the same counts and format.
  const RingBasis<T> basis(*parameter, np, kNTT);
  EXPECT_EQ(basis.Parameters(), parameter->GetBasisParameters());
  EXPECT_EQ(basis.Ring(), (RingId{kStd, 8}));
  EXPECT_EQ(basis.Primes(), parameter->GetPrimeVector(np));
  EXPECT_EQ(basis, RingBasis<T>(parameter->GetBasisParameters(), np, kNTT));
  const KeySwitchLayout<T> layout(*parameter, np, 0, kNTT);
  EXPECT_EQ(layout.Parameters(), parameter->GetBasisParameters());
  // Digit size 0 takes the aux count (2), and five data primes need ceil(5 / 2) = 3 digits.
  EXPECT_EQ(layout.NumDigits(), 3);
  std::vector<T> chain = layout.DataPrimes();
  const std::vector<T> special = layout.SpecialPrimes();
  // Data primes followed by special primes must give back the full prime chain of the basis.
  chain.insert(chain.end(), special.begin(), special.end());
  EXPECT_EQ(chain, basis.Primes());
}

TYPED_TEST(RingBasisTest, Equality) {
  using T = TypeParam;
  const auto pb = MakeBasis<T>(8);
  const auto twin = MakeBasis<T>(8);  // another object, the same pools
  // The same chain from differently split pools: main [17, 97] against
  // terminal [97, 17], whose chain runs in reverse.
  const auto split = std::make_shared<const ParameterBasis<T>>(
      RingId{kStd, 8}, std::vector<T>{}, std::vector<T>{97, 17}, std::vector<T>{});
  // Holds the same two primes as split, but in the main pool, so its chain is 17, 97 as well.
  const auto main_only = std::make_shared<const ParameterBasis<T>>(
      RingId{kStd, 8}, std::vector<T>{17, 97}, std::vector<T>{}, std::vector<T>{});
  struct Row {
    const char* name;
    RingBasis<T> a, b;
    bool equal;
  };
  // Equality goes by ring, prime chain and format, not by object or pool: twin and split_pools
  // compare equal, while other_degree differs only in degree and other_prime only in the first
  // main prime.
  const Row rows[] = {
      {"shared", {pb, NPInfo(2, 1, 1), kNTT}, {pb, NPInfo(2, 1, 1), kNTT}, true},
      {"shared_other_format", {pb, NPInfo(2, 1, 1), kNTT}, {pb, NPInfo(2, 1, 1), kCoeff}, false},
      {"shared_other_counts", {pb, NPInfo(2, 1, 1), kNTT}, {pb, NPInfo(1, 1, 2), kNTT}, false},
      {"twin_same_primes", {pb, NPInfo(2, 1, 1), kNTT}, {twin, NPInfo(2, 1, 1), kNTT}, true},
      {"twin_other_format", {pb, NPInfo(2, 1, 1), kCoeff}, {twin, NPInfo(2, 1, 1), kNTT}, false},
      {"twin_prefix", {pb, NPInfo(2, 1, 1), kNTT}, {twin, NPInfo(2, 1, 0), kNTT}, false},
      {"other_degree", {pb, NPInfo(2, 1, 1), kNTT}, {MakeBasis<T>(16), NPInfo(2, 1, 1), kNTT}, false},
      {"other_prime", {pb, NPInfo(2, 1, 1), kNTT}, {MakeBasis<T>(8, kStd, 2), NPInfo(2, 1, 1), kNTT},
       false},
      {"split_pools", {split, NPInfo(0, 2, 0), kNTT}, {main_only, NPInfo(2, 0, 0), kNTT}, true},
  };
  // Each row is checked in both orders, so the rows also cover symmetry.
  for (const Row& r : rows) {
    EXPECT_EQ(r.a == r.b, r.equal) << r.name;
    EXPECT_EQ(r.b == r.a, r.equal) << r.name;
  }
}

TYPED_TEST(RingBasisTest, DigitRanges) {
  using T = TypeParam;
  const auto pb = MakeBasis<T>(8);
  // NPInfo(5, 2, 2) gives 7 Q positions (main plus terminal); with digit size 3 these split into
  // 3, 3 and a last digit of 1.
  const KeySwitchLayout<T> seven(pb, NPInfo(5, 2, 2), 3, kNTT);
  EXPECT_EQ(seven.DigitSize(), 3);
  ASSERT_EQ(seven.NumDigits(), 3);
  const int expected[3][2] = {{0, 3}, {3, 6}, {6, 7}};
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(seven.DigitBegin(j), expected[j][0]);
    EXPECT_EQ(seven.DigitEnd(j), expected[j][1]);
  }
  // Digit size 0 takes the aux count.
  const KeySwitchLayout<T> by_aux(pb, NPInfo(3, 1, 2), 0, kNTT);
  // Digit size 0 again takes the aux count, 2; the four Q primes then form two digits.
  EXPECT_EQ(by_aux.DigitSize(), 2);
  EXPECT_EQ(by_aux.NumDigits(), 2);
  // Data primes are the Q part of the chain: the terminal prime 257, then the main primes 17, 97
  // and 113.
  EXPECT_EQ(by_aux.DataPrimes(), (std::vector<T>{257, 17, 97, 113}));
  EXPECT_EQ(by_aux.SpecialPrimes(), (std::vector<T>{353, 401}));
  // The layout's basis is the full ring basis over the same counts and format, aux primes
  // included.
  EXPECT_EQ(by_aux.Basis(), RingBasis<T>(pb, NPInfo(3, 1, 2), kNTT));
  EXPECT_EQ(by_aux.Ring(), (RingId{kStd, 8}));

  // The digits of every shape tile the Q positions in order, ceil(NumQ / d)
  // of them, none wider than d.
  for (int num_q = 1; num_q <= 7; ++num_q) {
    // Digit sizes run past the largest Q count, so d = 8 with num_q = 7 gives a single digit
    // covering all of Q.
    for (int d = 1; d <= 8; ++d) {
      // Fills up to the 5 main primes first and puts the rest in the terminal pool; for example,
      // num_q = 7 gives NPInfo(5, 2, 1).
      const KeySwitchLayout<T> layout(pb, NPInfo(std::min(num_q, 5), num_q - std::min(num_q, 5), 1), d,
                                      kNTT);
      // For example, num_q = 7 and d = 3 give (7 + 2) / 3 = 3 digits.
      ASSERT_EQ(layout.NumDigits(), (num_q + d - 1) / d) << num_q << " / " << d;
      int next = 0;
      for (int j = 0; j < layout.NumDigits(); ++j) {
        // Each digit must start where the previous one ended, be nonempty and be no wider than d,
        // so the digits tile Q without gaps or overlaps.
        EXPECT_EQ(layout.DigitBegin(j), next);
        EXPECT_GT(layout.DigitEnd(j), next);
        EXPECT_LE(layout.DigitEnd(j) - next, d);
        next = layout.DigitEnd(j);
      }
      EXPECT_EQ(next, num_q);
    }
  }

  // Layouts built from different basis objects with the same primes compare equal; digit size,
  // format and aux count each break equality on their own.
  EXPECT_EQ(seven, KeySwitchLayout<T>(MakeBasis<T>(8), NPInfo(5, 2, 2), 3, kNTT));
  EXPECT_FALSE(seven == KeySwitchLayout<T>(pb, NPInfo(5, 2, 2), 2, kNTT));
  EXPECT_FALSE(seven == KeySwitchLayout<T>(pb, NPInfo(5, 2, 2), 3, kCoeff));
  EXPECT_FALSE(seven == KeySwitchLayout<T>(pb, NPInfo(5, 2, 1), 3, kNTT));
}

TYPED_TEST(RingBasisDeathTest, BasisAndLayoutChecksInOrder) {
  using T = TypeParam;
  // Each row breaks a later rule as well as the one it names, so the expected message fixes the
  // order: null basis, ring, prime counts, emptiness, index range and finally the format.
  ExpectFailures({
      {"missing_basis", [] { RingBasis<T>(nullptr, NPInfo(9, 0, 0), static_cast<PolynomialFormat>(2)); },
       "RingBasis: missing basis parameters"},
      {"conjugate_invariant", [] { RingBasis<T>(MakeBasis<T>(8, kCI), NPInfo(9, 0, 0), kNTT); }, kBadRing},
      {"degree_1", [] { RingBasis<T>(MakeBasis<T>(1), NPInfo(1, 0, 0), kNTT); }, kBadRing},
      {"degree_2^30", [] { RingBasis<T>(MakeBasis<T>(1 << 30), NPInfo(1, 0, 0), kNTT); }, kBadRing},
      {"too_many_main", [] { RingBasis<T>(MakeBasis<T>(8), NPInfo(6, 0, 0), kNTT); },
       "Invalid number of main primes"},
      {"too_many_aux", [] { RingBasis<T>(MakeBasis<T>(8), NPInfo(1, 0, 3), kNTT); },
       "Invalid number of aux primes (np)"},
      {"empty", [] { RingBasis<T>(MakeBasis<T>(8), NPInfo(0, 0, 0), static_cast<PolynomialFormat>(2)); },
       "RingBasis: prime basis must not be empty"},
      {"beyond_int_index",
       [] { RingBasis<T>(MakeBasis<T>(1 << 28), NPInfo(5, 2, 1), static_cast<PolynomialFormat>(2)); },
       "RingBasis: polynomial exceeds buffer indexing range"},
      {"beyond_int_index_2^29", [] { RingBasis<T>(MakeBasis<T>(1 << 29), NPInfo(4, 0, 0), kNTT); },
       "RingBasis: polynomial exceeds buffer indexing range"},
      {"format_2", [] { RingBasis<T>(MakeBasis<T>(8), NPInfo(1, 0, 0), static_cast<PolynomialFormat>(2)); },
       "RingBasis: unsupported polynomial format"},
      // Layouts: the basis first, then Q and P, then the digit size.
      {"layout_empty_basis", [] { KeySwitchLayout<T>(MakeBasis<T>(8), NPInfo(0, 0, 0), -1, kNTT); },
       "RingBasis: prime basis must not be empty"},
      {"layout_no_p", [] { KeySwitchLayout<T>(MakeBasis<T>(8), NPInfo(3, 1, 0), -1, kNTT); },
       "KeySwitchLayout: Q and P must be nonempty"},
      {"layout_no_q", [] { KeySwitchLayout<T>(MakeBasis<T>(8), NPInfo(0, 0, 2), 0, kNTT); },
       "KeySwitchLayout: Q and P must be nonempty"},
      {"layout_negative_digit", [] { KeySwitchLayout<T>(MakeBasis<T>(8), NPInfo(3, 1, 2), -1, kNTT); },
       "KeySwitchLayout: digit size must not be negative"},
      {"digit_begin_3_of_3", [] { KeySwitchLayout<T>(MakeBasis<T>(8), NPInfo(5, 2, 2), 3, kNTT).DigitBegin(3); },
       "KeySwitchLayout: digit index out of range"},
      {"digit_end_3_of_3", [] { KeySwitchLayout<T>(MakeBasis<T>(8), NPInfo(5, 2, 2), 3, kNTT).DigitEnd(3); },
       "KeySwitchLayout: digit index out of range"},
      {"digit_begin_huge",
       [] { KeySwitchLayout<T>(MakeBasis<T>(8), NPInfo(5, 2, 2), 3, kNTT).DigitBegin(~std::uint64_t{0}); },
       "KeySwitchLayout: digit index out of range"},
  });
}

// A bound degree-8 ciphertext over (2, 1, 1) under (3, 5), with its basis.
template <typename T>
struct Fixture {
  // Members are initialised in declaration order, and each one uses the ones above it, so basis
  // needs pb, and ct needs both basis and secret; reordering them would read members that are not
  // yet built.
  std::shared_ptr<const ParameterBasis<T>> pb = MakeBasis<T>(8);
  RingBasis<T> basis{pb, NPInfo(2, 1, 1), kNTT};
  SecretExpr secret{3, 5};
  // Built from a basis, so the ciphertext is bound to these parameters, in NTT format under secret
  // 3 with action 5.
  Ciphertext<T> ct{basis, secret};
};

TYPED_TEST(RingBasisTest, CiphertextInItsBasis) {
  using T = TypeParam;
  Fixture<T> f;
  EXPECT_EQ(f.ct.GetParameters(), f.pb);
  EXPECT_EQ(f.ct.GetRingId(), (RingId{kStd, 8}));
  // Two main, one terminal and one aux prime make 4.
  EXPECT_EQ(f.ct.GetNP().GetNumTotal(), 4);
  EXPECT_FALSE(f.ct.HasRx());
  EXPECT_EQ(f.ct.Secret(), f.secret);
  EXPECT_EQ(f.ct.Basis(), f.basis);
  f.ct.Validate();
  const RlweCiphertextConstView<T> view = f.ct.ConstView();
  // Matching addresses show that the view refers to the ciphertext's own buffers rather than to
  // copies.
  EXPECT_EQ(&view.Bx(), &f.ct.Bx());
  EXPECT_EQ(&view.Ax(), &f.ct.Ax());
  EXPECT_EQ(view.Secret(), f.secret);
  EXPECT_EQ(view.Basis(), f.basis);

  // A coefficient-format basis gives a coefficient-format ciphertext.
  const Ciphertext<T> coeff(RingBasis<T>(f.pb, NPInfo(1, 0, 0), kCoeff), SecretExpr(0, 1));
  EXPECT_EQ(coeff.GetFormat(), kCoeff);

  // An unbound ciphertext can still be viewed in an explicit basis.
  Ciphertext<T> unbound(NPInfo(2, 1, 1), false, 8, kStd);
  // A secret is set first because views check the ciphertext's secret against the one they are
  // given.
  unbound.SetSecret(f.secret);
  const RlweCiphertextConstView<T> direct(unbound, f.basis, f.secret);
  // The writable view gets a separately built basis with the same primes; the check passes because
  // basis equality compares prime chains.
  RlweCiphertextView<T> writable(unbound, RingBasis<T>(MakeBasis<T>(8), NPInfo(2, 1, 1), kNTT), f.secret);
  writable.Validate();
  EXPECT_EQ(&writable.ConstView().Ax(), &unbound.Ax());

  // SetSecret replaces id and action; SetSecretId alone resets the action.
  f.ct.SetSecret(SecretExpr(4, 15));
  // The action of 15 is 2N - 1 for N = 8, the largest accepted value.
  EXPECT_EQ(f.ct.Secret(), SecretExpr(4, 15));
  f.ct.SetSecretId(4);
  // The action resets to 1 while the ID stays 4.
  EXPECT_EQ(f.ct.Secret(), SecretExpr(4, 1));
}

// The RLWE rows of the seed table: reading keeps the seed, any handing out of
// B or A for writing drops it.
TYPED_TEST(RingBasisTest, SeedOfMutableViews) {
  using T = TypeParam;
  struct Row {
    const char* name;
    std::function<void(const RlweCiphertextView<T>&)> op;
    bool kept;
  };
  // Only the rows that hand out B or A for writing, or that invalidate the seed explicitly, drop
  // it.
  const Row rows[] = {
      {"read", [](const RlweCiphertextView<T>& v) { (void)v.Ax().data(), (void)v.Bx().data(); }, true},
      {"const_view", [](const RlweCiphertextView<T>& v) { v.ConstView(); }, true},
      {"validate", [](const RlweCiphertextView<T>& v) { v.Validate(); }, true},
      {"ax_mutable", [](const RlweCiphertextView<T>& v) { v.AxMutable().data()[0] = 1; }, false},
      {"bx_mutable", [](const RlweCiphertextView<T>& v) { v.BxMutable(); }, false},
      {"invalidate", [](const RlweCiphertextView<T>& v) { v.InvalidateSeed(); }, false},
  };
  for (const Row& r : rows) {
    // Each row takes a fresh fixture, so a seed dropped by one row cannot affect the next.
    Fixture<T> f;
    f.ct.MutableSeed() = prng::SeedInfo{};
    // A seeded ciphertext in NTT format validates; the coefficient-format case fails further
    // below.
    f.ct.Validate();
    r.op(f.ct.View());
    EXPECT_EQ(f.ct.GetSeed().has_value(), r.kept) << r.name;
  }
  // The buffer form drops the seed it was given.
  DeviceVector<T> b(32), a(32);
  std::optional<prng::SeedInfo> seed = prng::SeedInfo{};
  // Both buffers hold 32 words, that is 4 primes times degree 8, as the basis requires.
  const RlweCiphertextView<T> view(b, a, seed, RingBasis<T>(MakeBasis<T>(8), NPInfo(2, 1, 1), kNTT),
                                   SecretExpr(0, 1));
  // The mutable accessor returns the caller's own buffer.
  EXPECT_EQ(&view.AxMutable(), &a);
  EXPECT_FALSE(seed.has_value());
}

TYPED_TEST(RingBasisDeathTest, ViewChecksInOrder) {
  using T = TypeParam;
  using Ct = Ciphertext<T>;
  // Each row builds its own basis, so no row shares parameter objects with another.
  const auto basis = [] { return RingBasis<T>(MakeBasis<T>(8), NPInfo(2, 1, 1), kNTT); };
  // Within each group, every row also breaks a rule that is checked later, so the expected message
  // fixes the order.
  ExpectFailures({
      // The buffers: secret, action, sizes, then separateness.
      {"unset_secret",
       [&] {
         DeviceVector<T> b(0), a(0);
         SecretExpr s(0, 2);
         // With action 2 also wrong, the unset ID must be reported first.
         s.id = -1;
         RlweCiphertextConstView<T>(b, a, basis(), s);
       },
       "SecretExpr: unset secret ID"},
      {"bad_action_before_sizes",
       [&] {
         DeviceVector<T> b(0), a(0);
         // Empty buffers fail the size check too, so this row shows the action is checked before
         // sizes.
         RlweCiphertextConstView<T>(b, a, basis(), SecretExpr(0, 16));
       },
       kBadAction},
      {"b_size",
       [&] {
         // B has one word fewer than the 32 the basis needs.
         DeviceVector<T> b(31), a(32);
         RlweCiphertextConstView<T>(b, a, basis(), SecretExpr(0, 1));
       },
       "RLWE view: component size differs from basis"},
      {"a_size",
       [&] {
         // 40 words would suit five primes, not the four of this basis; the writable form performs
         // the same check.
         DeviceVector<T> b(32), a(40);
         std::optional<prng::SeedInfo> seed;
         RlweCiphertextView<T>(b, a, seed, basis(), SecretExpr(0, 1));
       },
       "RLWE view: component size differs from basis"},
      {"one_buffer_twice",
       [&] {
         DeviceVector<T> b(32);
         // Both sizes are right, so only the separateness check can fail.
         RlweCiphertextConstView<T>(b, b, basis(), SecretExpr(0, 1));
       },
       "RLWE view: B and A must be separate polynomial buffers"},
      {"size_before_separateness",
       [&] {
         DeviceVector<T> b(8);
         // Passing the same buffer twice with the wrong size reports the size, so sizes are
         // checked before separateness.
         RlweCiphertextConstView<T>(b, b, basis(), SecretExpr(0, 1));
       },
       "RLWE view: component size differs from basis"},
      // The ciphertext: two components, ring and counts, format, basis, secret.
      {"third_polynomial",
       [&] {
         Fixture<T> f;
         // PrepareRx gives the ciphertext a third component, which an RLWE view refuses.
         f.ct.PrepareRx();
         RlweCiphertextConstView<T>(f.ct, f.basis, f.secret);
       },
       "RLWE view: expected two components"},
      {"third_polynomial_writable",
       [&] {
         Fixture<T> f;
         f.ct.PrepareRx();
         f.ct.View();
       },
       "RLWE view: expected two components"},
      {"other_degree_same_size",
       [&] {
         // Eight primes at degree 4 make 32 words, the same as the basis, so only the ring and
         // count check can catch the mismatch.
         Ct ct(NPInfo(5, 2, 1), false, 4, kStd);
         ct.SetSecret(SecretExpr(0, 1));
         RlweCiphertextConstView<T>(ct, basis(), SecretExpr(0, 1));
       },
       "RLWE view: ciphertext ring or prime counts differ from basis"},
      {"other_counts_same_size",
       [&] {
         // Four primes at degree 8 match the basis size; the unset secret here shows that ring and
         // counts are checked before the ciphertext's secret.
         Ct ct(NPInfo(1, 2, 1), false, 8, kStd);
         RlweCiphertextConstView<T>(ct, basis(), SecretExpr(0, 1));
       },
       "RLWE view: ciphertext ring or prime counts differ from basis"},
      {"other_format",
       [&] {
         Fixture<T> f;
         f.ct.SetFormat(kCoeff);
         RlweCiphertextConstView<T>(f.ct, f.basis, f.secret);
       },
       "RLWE view: ciphertext format differs from descriptor"},
      {"bound_to_other_primes",
       [&] {
         Fixture<T> f;
         // Same counts and format but a different first prime, so only the basis comparison fails.
         RlweCiphertextConstView<T>(f.ct, RingBasis<T>(MakeBasis<T>(8, kStd, 2), NPInfo(2, 1, 1), kNTT),
                                    f.secret);
       },
       "RLWE view: ciphertext basis differs from descriptor"},
      {"ciphertext_secret_unset",
       [&] {
         Ct ct(NPInfo(2, 1, 1), false, 8, kStd);
         RlweCiphertextConstView<T>(ct, basis(), SecretExpr(0, 1));
       },
       "SecretExpr: unset secret ID"},
      {"ciphertext_other_id",
       [&] {
         Fixture<T> f;
         // Only the ID differs; the next row differs only in the action.
         RlweCiphertextView<T>(f.ct, f.basis, SecretExpr(2, 5));
       },
       "RLWE view: ciphertext secret differs from descriptor"},
      {"ciphertext_other_action",
       [&] {
         Fixture<T> f;
         RlweCiphertextConstView<T>(f.ct, f.basis, SecretExpr(3, 1));
       },
       "RLWE view: ciphertext secret differs from descriptor"},
  });
}

TYPED_TEST(RingBasisDeathTest, CiphertextMembersInOrder) {
  using T = TypeParam;
  using Ct = Ciphertext<T>;
  // Message for members that need a basis on a ciphertext that was never bound to parameters.
  constexpr const char* kUnbound = "Ciphertext: explicit basis requires bound parameters";
  constexpr const char* kSeededCoeff = "RLWE ciphertext: seeded A requires the original NTT representation";
  ExpectFailures({
      {"basis_unbound", [] { Ct(NPInfo(1, 0, 0), false, 8, kStd).Basis(); }, kUnbound},
      {"const_view_unbound",
       [] {
         const Ct ct(NPInfo(1, 0, 0), false, 8, kStd);
         ct.ConstView();
       },
       kUnbound},
      {"view_unbound",
       [] {
         Ct ct(NPInfo(1, 0, 0), false, 8, kStd);
         ct.View();
       },
       kUnbound},
      {"validate_unbound", [] { Ct(NPInfo(1, 0, 0), false, 8, kStd).Validate(); }, kUnbound},
      {"basis_of_ci_ring",
       [] {
         Ct ct(NPInfo(1, 0, 0), false, 8, kCI);
         // Binding conjugate-invariant parameters succeeds; the ring is refused only when Basis()
         // builds a ring basis.
         ct.BindParameters(MakeBasis<T>(8, kCI));
         ct.Basis();
       },
       kBadRing},
      {"basis_checks_sizes",
       [] {
         Fixture<T> f;
         // Shrinking A below the 32 words the counts and degree require makes Basis() fail its
         // size check.
         f.ct.MutableAx().resize(4);
         f.ct.Basis();
       },
       "Ciphertext DV size mismatch"},
      {"secret_unset", [] { Ct(NPInfo(1, 0, 0), false, 8, kStd).Secret(); }, "SecretExpr: unset secret ID"},
      {"view_secret_unset",
       [] {
         Ct ct(NPInfo(1, 0, 0), false, 8, kStd);
         // Bound, so the basis exists, but the secret is unset; the view reports the secret.
         ct.BindParameters(MakeBasis<T>(8));
         ct.ConstView();
       },
       "SecretExpr: unset secret ID"},
      {"set_secret_unset",
       [] {
         SecretExpr s(0, 4);
         s.id = -1;
         // On a conjugate-invariant ring with an even action, the unset ID is still reported
         // first.
         Ct(NPInfo(1, 0, 0), false, 8, kCI).SetSecret(s);
       },
       "SecretExpr: unset secret ID"},
      {"set_secret_ring", [] { Ct(NPInfo(1, 0, 0), false, 8, kCI).SetSecret(SecretExpr(0, 1)); }, kBadRing},
      {"set_secret_action", [] { Ct(NPInfo(1, 0, 0), false, 8, kStd).SetSecret(SecretExpr(0, 4)); }, kBadAction},
      {"construct_bad_action", [] { Ct(RingBasis<T>(MakeBasis<T>(8), NPInfo(1, 0, 0), kNTT), SecretExpr(0, 17)); },
       kBadAction},
      // A seed in the coefficient format is caught only after every view check.
      {"seeded_coeff",
       [] {
         Fixture<T> f;
         f.ct.SetFormat(kCoeff);
         f.ct.MutableSeed() = prng::SeedInfo{};
         // The seed rule for coefficient format is checked only after every view check has passed.
         f.ct.Validate();
       },
       kSeededCoeff},
      {"seeded_coeff_with_rx",
       [] {
         Fixture<T> f;
         f.ct.SetFormat(kCoeff);
         f.ct.MutableSeed() = prng::SeedInfo{};
         f.ct.PrepareRx();
         // A third component makes the view check fail first, before the seed rule is reached.
         f.ct.Validate();
       },
       "RLWE view: expected two components"},
  });
}

}  // namespace
}  // namespace tavorin
