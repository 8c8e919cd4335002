// Ciphertexts and evaluation keys: the third polynomial, resizing and
// rebinding, row views, moves, the fate of a stored seed under every
// operation, and every failure in its check order.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/ciphertext.h"
#include "tavorin/evaluation_key.h"
#include "testkit.h"

namespace tavorin {
namespace {

// Short names for the two ring types and the two polynomial formats that the tests below use.
constexpr RingType kStd = RingType::kStandard;
constexpr RingType kCI = RingType::kConjugateInvariant;
constexpr PolynomialFormat kCoeff = PolynomialFormat::kCoeff;
constexpr PolynomialFormat kNTT = PolynomialFormat::kNTT;
// These are the exact failure texts expected for refused seeded cases. Each resizing path reports
// under its own method name, so a table row can tell which path refused.
constexpr const char* kModifySeeded = "ModifyNP: seed_ must be cleared before resizing ax_";
constexpr const char* kResizeSeeded = "ResizePolynomials: seed_ must be cleared before resizing ax_";

// Three main, two terminal and two aux primes; the words are only labels.
template <typename T>
std::shared_ptr<const ParameterBasis<T>> MakeBasis(RingType type, int degree) {
  // Each call builds a new basis object, so comparing GetParameters pointers tells one basis from
  // another. The degree given must equal a container's ring degree for binding to succeed.
  return std::make_shared<const ParameterBasis<T>>(RingId{type, degree}, std::vector<T>{17, 97, 113},
                                                   std::vector<T>{193, 241}, std::vector<T>{257, 337});
}

// Only the first byte and the backend are set, so seeds built from different first bytes compare
// unequal. The key tests rely on this to tell rows apart.
prng::SeedInfo SomeSeed(std::uint8_t first) {
  prng::SeedInfo info;
  info.seed[0] = first;
  info.backend = prng::Backend::kAes256Ctr;
  return info;
}

// A bound degree-16 ciphertext over (2, 1, 1) whose A claims to be a seed's
// expansion.
template <typename T>
Ciphertext<T> SeededCiphertext() {
  // Two main, one terminal and one aux prime at degree 16 give 64 words each in B and A, with no
  // third polynomial.
  Ciphertext<T> ct(NPInfo(2, 1, 1), false, 16, kStd);
  ct.BindParameters(MakeBasis<T>(kStd, 16));
  // Only the seed record is set and A's words stay as constructed, so the tests follow the seed
  // bookkeeping rather than any expansion.
  ct.MutableSeed() = SomeSeed(7);
  return ct;
}

template <typename T>
EvaluationKey<T> SeededKey(int beta) {
  // Five primes at degree 16 give each of the beta rows 80 words in B and in A.
  EvaluationKey<T> key(NPInfo(2, 1, 2), beta, 16, kStd);
  key.BindParameters(MakeBasis<T>(kStd, 16));
  // Row r gets SomeSeed(r + 1), so row 2 of a three-row key holds SomeSeed(3), which the move test
  // checks.
  for (int r = 0; r < beta; ++r) key.MutableSeeds()[r] = SomeSeed(static_cast<std::uint8_t>(r + 1));
  return key;
}

template <typename T>
class CiphertextTest : public ::testing::Test {};
// The DeathTest suffix makes googletest run these suites, whose cases end child processes, before
// the others.
template <typename T>
class CiphertextDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
// Every typed test runs once with 32-bit and once with 64-bit words.
TYPED_TEST_SUITE(CiphertextTest, WordTypes);
TYPED_TEST_SUITE(CiphertextDeathTest, WordTypes);

using testing::ExpectFailures;
using testing::FailCase;

TYPED_TEST(CiphertextTest, ThirdPolynomialAndViewLists) {
  using T = TypeParam;
  // Degree 16 on the standard ring: four primes of 16 words make 64 words per polynomial. The slot
  // count starts at the ring's maximum, N/2 = 8.
  Ciphertext<T> ct(NPInfo(2, 1, 1), false, 16, kStd);
  EXPECT_FALSE(ct.HasRx());
  EXPECT_EQ(ct.Bx().size(), 64);
  EXPECT_EQ(ct.Ax().size(), 64);
  EXPECT_EQ(ct.GetNumSlots(), 8);
  // The view list holds one view per present polynomial: B and A here, and B, A and the third once
  // it is prepared.
  EXPECT_EQ(ct.ViewVector(0, false).size(), 2u);
  ct.PrepareRx();
  EXPECT_TRUE(ct.HasRx());
  EXPECT_EQ(ct.Rx().size(), 64);
  EXPECT_EQ(ct.ViewVector(0, false).size(), 3u);
  // Passing true leaves the third polynomial out of the list even when it is present.
  EXPECT_EQ(ct.ViewVector(0, true).size(), 2u);
  EXPECT_EQ(ct.ConstViewVector(1, false).size(), 3u);

  // Views start N words per prime in; the aux size marks the aux tail.
  const std::vector<DvView<T>> views = ct.ViewVector(1, false);
  // Prime 1 starts 16 words in, one degree's worth of words per prime.
  EXPECT_EQ(views[0].data(), ct.Bx().data() + 16);
  EXPECT_EQ(views[1].data(), ct.Ax().data() + 16);
  EXPECT_EQ(views[2].data(), ct.Rx().data() + 16);
  for (const auto& v : views) {
    // Each view runs from prime 1 to the end: three primes of 16 words, the last of them the
    // single aux prime.
    EXPECT_EQ(v.TotalSize(), 48);
    EXPECT_EQ(v.AuxSize(), 16);
  }
  // Prime 3, the aux prime, starts at 3 × 16 = 48.
  EXPECT_EQ(ct.AxConstView(3).data(), ct.Ax().data() + 48);

  // Resizing keeps the third polynomial present, and absent once removed.
  ct.ModifyNP(NPInfo(1, 0, 1));
  // Two primes of 16 words give 32, and the third polynomial is resized together with B and A.
  EXPECT_EQ(ct.Rx().size(), 32);
  // ResizePolynomials changes the sizes the same way, here to three main primes and 48 words.
  ct.ResizePolynomials(NPInfo(3, 0, 0));
  EXPECT_EQ(ct.Rx().size(), 48);
  EXPECT_EQ(ct.GetNP().num_main, 3);
  ct.RemoveRx();
  EXPECT_FALSE(ct.HasRx());
  // After RemoveRx, resizing does not bring the third polynomial back.
  ct.ModifyNP(NPInfo(1, 1, 1));
  EXPECT_FALSE(ct.HasRx());
  EXPECT_EQ(ct.GetNP().GetNumTotal(), 3);

  // On the conjugate-invariant ring the maximum slot count is N itself, so degree 8 gives 8 slots.
  // The true flag creates the third polynomial at construction.
  Ciphertext<T> with_rx(NPInfo(1, 0, 0), true, 8, kCI);
  EXPECT_TRUE(with_rx.HasRx());
  EXPECT_EQ(with_rx.GetNumSlots(), 8);
}

TYPED_TEST(CiphertextTest, ModifyNPRebindsAndChecksTheBoundBasis) {
  using T = TypeParam;
  const auto basis = MakeBasis<T>(kStd, 16);
  Ciphertext<T> ct(NPInfo(1, 0, 0), false, 16, kStd);
  // The basis overload binds and resizes in one call: 3 + 2 + 2 = 7 primes of 16 words.
  ct.ModifyNP(NPInfo(3, 2, 2), basis);
  EXPECT_EQ(ct.GetParameters(), basis);
  EXPECT_EQ(ct.Bx().size(), 16 * 7);
  EXPECT_EQ(ct.GetNP().GetNumTotal(), 7);
  // Without a basis argument the binding stays, and the new counts are checked against it (see
  // modify_bound_basis).
  ct.ModifyNP(NPInfo(2, 0, 0));
  EXPECT_EQ(ct.Ax().size(), 32);
  const auto parameter = testkit::Tiny<T>(4);
  // The parameter-set overload binds the set's basis parameters. Its 3 + 0 + 1 = 4 primes give 64
  // words.
  ct.ModifyNP(NPInfo(3, 0, 1), *parameter);
  EXPECT_EQ(ct.GetParameters(), parameter->GetBasisParameters());
  EXPECT_EQ(ct.Bx().size(), 64);
  // Unbound, the counts are not checked against any pool.
  ct.ClearParameters();
  // Nine main primes exceed the three of MakeBasis, yet the call succeeds once unbound: 144 words.
  ct.ModifyNP(NPInfo(9, 0, 0));
  EXPECT_EQ(ct.Ax().size(), 16 * 9);
}

TYPED_TEST(CiphertextTest, SlotsAndSparsity) {
  Ciphertext<TypeParam> ct(NPInfo(1, 0, 0), false, 16, kStd);
  // Sparsity is the maximum slot count divided by the current one: 8 / 8 = 1, then 8 / 2 = 4.
  EXPECT_EQ(ct.GetSparsity(), 1);
  ct.SetNumSlots(2);
  EXPECT_EQ(ct.GetSparsity(), 4);
  // With degree 0 there is no ring, and any positive power of two is accepted as a slot count.
  Ciphertext<TypeParam> no_ring(NPInfo(1, 0, 0), false, 0, kStd);
  no_ring.SetNumSlots(1 << 12);
  EXPECT_EQ(no_ring.GetNumSlots(), 1 << 12);
}

TYPED_TEST(CiphertextTest, MovesLeaveTheSourceEmpty) {
  using T = TypeParam;
  Ciphertext<T> ct = SeededCiphertext<T>();
  ct.PrepareRx();
  // The saved pointer shows that the move hands over the buffer itself, not a copy.
  const T* b = ct.Bx().data();
  Ciphertext<T> moved(std::move(ct));
  EXPECT_EQ(moved.Bx().data(), b);
  EXPECT_TRUE(moved.HasRx());
  EXPECT_TRUE(moved.GetSeed().has_value());
  EXPECT_NE(moved.GetParameters(), nullptr);
  // The source is left with no buffers, no third polynomial, no seed and no binding.
  EXPECT_EQ(ct.Bx().size(), 0);
  EXPECT_EQ(ct.Ax().size(), 0);
  EXPECT_FALSE(ct.HasRx());
  EXPECT_FALSE(ct.GetSeed().has_value());
  EXPECT_EQ(ct.GetParameters(), nullptr);

  // The target's own degree-8 ring is replaced by the source's degree 16.
  Ciphertext<T> target(NPInfo(1, 0, 0), false, 8, kStd);
  target = std::move(moved);
  EXPECT_EQ(target.Bx().data(), b);
  EXPECT_EQ(target.GetRingDegree(), 16);
  // The seed set by SeededCiphertext travels with the move.
  EXPECT_EQ(*target.GetSeed(), SomeSeed(7));
  EXPECT_FALSE(moved.GetSeed().has_value());
  EXPECT_EQ(moved.GetParameters(), nullptr);
  EXPECT_EQ(moved.Ax().size(), 0);
}

TYPED_TEST(CiphertextTest, EvaluationKeyRows) {
  using T = TypeParam;
  // Three rows, each with its own B and A of 80 words and an empty seed slot.
  EvaluationKey<T> key(NPInfo(2, 1, 2), 3, 16, kStd);
  EXPECT_EQ(key.GetBeta(), 3);
  EXPECT_EQ(key.GetSeeds().size(), 3u);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(key.Bx(r).size(), 80);
    EXPECT_EQ(key.Ax(r).size(), 80);
    EXPECT_FALSE(key.GetSeeds()[r].has_value());
  }
  // Row 2 at prime 1 starts 16 words in and runs four primes of 16 words to the end, the last two
  // of them aux.
  const DvView<T> b21 = key.BxView(2, 1);
  EXPECT_EQ(b21.data(), key.Bx(2).data() + 16);
  EXPECT_EQ(b21.TotalSize(), 64);
  EXPECT_EQ(b21.AuxSize(), 32);
  // Prime 4 of row 1 starts at 4 × 16 = 64.
  EXPECT_EQ(key.AxConstView(1, 4).data(), key.Ax(1).data() + 64);
  // A key's view list pairs B and A of one row from one prime on; a key has no third polynomial.
  const std::vector<DvConstView<T>> pair = key.ConstViewVector(0, 2);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].data(), key.Bx(0).data() + 32);
  EXPECT_EQ(pair[1].data(), key.Ax(0).data() + 32);
  EXPECT_EQ(key.ViewVector(1, 0)[1].data(), key.Ax(1).data());

  // Every row is resized to two primes of 16 words.
  key.ModifyNP(NPInfo(1, 0, 1));
  for (int r = 0; r < 3; ++r) EXPECT_EQ(key.Ax(r).size(), 32);
  EXPECT_EQ(key.GetNP().GetNumTotal(), 2);

  // Without rows nothing is compared with the buffers.
  EvaluationKey<T> empty(NPInfo(2, 1, 2), 0, 16, kStd);
  // A key with no rows accepts another degree, and GetNP still reports its five stored primes.
  // Compare counts_behind_rows, where rows exist and the same change fails.
  empty.AdoptRing(RingId{kStd, 64});
  EXPECT_EQ(empty.GetBeta(), 0);
  EXPECT_EQ(empty.GetNP().GetNumTotal(), 5);
}

TYPED_TEST(CiphertextTest, EvaluationKeyMoves) {
  using T = TypeParam;
  EvaluationKey<T> key = SeededKey<T>(3);
  // Secret id and scale are set so the move can be seen to carry them.
  key.SetSecretId(2);
  key.SetScale(5.0);
  const T* b0 = key.Bx(0).data();
  // The target's ring, beta and counts all differ, so each checked value must come from the
  // source.
  EvaluationKey<T> target(NPInfo(1, 0, 0), 1, 8, kCI);
  target = std::move(key);
  EXPECT_EQ(target.GetBeta(), 3);
  EXPECT_EQ(target.Bx(0).data(), b0);
  EXPECT_EQ(*target.GetSeeds()[2], SomeSeed(3));
  EXPECT_EQ(target.GetRingId(), (RingId{kStd, 16}));
  EXPECT_EQ(target.GetSecretId(), 2);
  EXPECT_EQ(target.GetScale(), 5.0);
  EXPECT_NE(target.GetParameters(), nullptr);
  // The moved-from key has no rows, no seeds and no binding.
  EXPECT_EQ(key.GetBeta(), 0);
  EXPECT_TRUE(key.GetSeeds().empty());
  EXPECT_EQ(key.GetParameters(), nullptr);

  // Move construction hands over the same state as move assignment.
  EvaluationKey<T> constructed(std::move(target));
  EXPECT_EQ(constructed.GetBeta(), 3);
  EXPECT_EQ(constructed.GetSeeds().size(), 3u);
  EXPECT_EQ(target.GetBeta(), 0);
  EXPECT_TRUE(target.GetSeeds().empty());
  EXPECT_EQ(target.GetParameters(), nullptr);
}

// The seed of A stays only while A is its expansion. Each row applies one
// operation to a freshly seeded container and names what becomes of the seed.
enum class SeedFate { kKept, kDropped, kRefused };

// One table row: a trace name, the operation, its expected seed fate and, for refused rows only,
// the expected failure text.
template <typename C>
struct SeedRow {
  const char* name;
  std::function<void(C&)> op;
  SeedFate fate;
  const char* message = "";
};

TYPED_TEST(CiphertextDeathTest, SeedStateOfCiphertexts) {
  using T = TypeParam;
  using Ct = Ciphertext<T>;
  // Only a real change of format drops the seed. Every resizing form is refused while a seed is
  // held, even with unchanged counts. Writing a word of A through a view leaves the seed in place.
  const std::vector<SeedRow<Ct>> rows = {
      {"set_format_current", [](Ct& c) { c.SetFormat(kNTT); }, SeedFate::kKept},
      {"set_format_other", [](Ct& c) { c.SetFormat(kCoeff); }, SeedFate::kDropped},
      {"modify_np", [](Ct& c) { c.ModifyNP(NPInfo(1, 0, 0)); }, SeedFate::kRefused, kModifySeeded},
      {"modify_np_same_counts", [](Ct& c) { c.ModifyNP(NPInfo(2, 1, 1)); }, SeedFate::kRefused,
       kModifySeeded},
      {"modify_np_basis", [](Ct& c) { c.ModifyNP(NPInfo(1, 0, 0), MakeBasis<T>(kStd, 16)); },
       SeedFate::kRefused, kModifySeeded},
      {"modify_np_parameter", [](Ct& c) { c.ModifyNP(NPInfo(1, 0, 0), *testkit::Tiny<T>(4)); },
       SeedFate::kRefused, kModifySeeded},
      {"resize_polynomials", [](Ct& c) { c.ResizePolynomials(NPInfo(1, 0, 0)); }, SeedFate::kRefused,
       kResizeSeeded},
      {"prepare_rx", [](Ct& c) { c.PrepareRx(); }, SeedFate::kKept},
      {"remove_rx", [](Ct& c) { c.PrepareRx(), c.RemoveRx(); }, SeedFate::kKept},
      {"set_num_slots", [](Ct& c) { c.SetNumSlots(4); }, SeedFate::kKept},
      {"set_scale", [](Ct& c) { c.SetScale(2.0); }, SeedFate::kKept},
      {"set_secret_id", [](Ct& c) { c.SetSecretId(1); }, SeedFate::kKept},
      {"set_secret_action", [](Ct& c) { c.SetSecretAction(5); }, SeedFate::kKept},
      {"bind", [](Ct& c) { c.BindParameters(MakeBasis<T>(kStd, 16)); }, SeedFate::kKept},
      {"clear_binding", [](Ct& c) { c.ClearParameters(); }, SeedFate::kKept},
      {"views", [](Ct& c) { c.AxView(0).data()[0] = 1, c.BxView(1), c.RxView(0); }, SeedFate::kKept},
      {"view_lists", [](Ct& c) { c.ViewVector(0, false), c.ConstViewVector(0, true); },
       SeedFate::kKept},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A refused row is expected to fail with its message, so its container is built inside the
    // failing statement.
    if (row.fate == SeedFate::kRefused) {
      EXPECT_FAIL({
        Ct ct = SeededCiphertext<T>();
        row.op(ct);
      }, row.message);
      continue;
    }
    // A fresh container for each row keeps one row's effect out of the next.
    Ct ct = SeededCiphertext<T>();
    row.op(ct);
    // Kept rows must still hold a seed, and dropped rows must not.
    EXPECT_EQ(ct.GetSeed().has_value(), row.fate == SeedFate::kKept);
  }
  // Once the seed is dropped, resizing goes ahead.
  Ct ct = SeededCiphertext<T>();
  // The switch to coefficient form drops the seed, and switching back does not restore it, so both
  // resizing paths then go ahead.
  ct.SetFormat(kCoeff);
  ct.SetFormat(kNTT);
  ct.ModifyNP(NPInfo(1, 0, 0));
  ct.ResizePolynomials(NPInfo(2, 0, 0));
  // Two main primes of 16 words give 32.
  EXPECT_EQ(ct.Ax().size(), 32);
}

TYPED_TEST(CiphertextDeathTest, SeedStateOfKeyRows) {
  using T = TypeParam;
  using Key = EvaluationKey<T>;
  // The key table follows the ciphertext one without a third polynomial, and a format change must
  // reach every row's seed.
  const std::vector<SeedRow<Key>> rows = {
      {"set_format_current", [](Key& k) { k.SetFormat(kNTT); }, SeedFate::kKept},
      {"set_format_other", [](Key& k) { k.SetFormat(kCoeff); }, SeedFate::kDropped},
      {"modify_np", [](Key& k) { k.ModifyNP(NPInfo(1, 0, 1)); }, SeedFate::kRefused, kModifySeeded},
      {"modify_np_last_row_seeded",
       [](Key& k) {
         // Clearing rows 0 and 1 leaves only row 2 seeded, and that one row is enough for the
         // refusal.
         k.MutableSeeds()[0].reset();
         k.MutableSeeds()[1].reset();
         k.ModifyNP(NPInfo(1, 0, 1));
       },
       SeedFate::kRefused, kModifySeeded},
      {"set_scale", [](Key& k) { k.SetScale(2.0); }, SeedFate::kKept},
      {"set_secret_id", [](Key& k) { k.SetSecretId(1); }, SeedFate::kKept},
      {"set_secret_action", [](Key& k) { k.SetSecretAction(5); }, SeedFate::kKept},
      {"bind", [](Key& k) { k.BindParameters(MakeBasis<T>(kStd, 16)); }, SeedFate::kKept},
      {"clear_binding", [](Key& k) { k.ClearParameters(); }, SeedFate::kKept},
      {"row_views", [](Key& k) { k.AxView(1, 0).data()[0] = 1, k.BxConstView(2, 1), k.ViewVector(0, 0); },
       SeedFate::kKept},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fate == SeedFate::kRefused) {
      EXPECT_FAIL({
        Key key = SeededKey<T>(3);
        row.op(key);
      }, row.message);
      continue;
    }
    Key key = SeededKey<T>(3);
    row.op(key);
    // Every row's seed must match the fate, so an operation that touches only some rows fails
    // here.
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(key.GetSeeds()[r].has_value(), row.fate == SeedFate::kKept) << "row " << r;
    }
  }
  // The format change dropped every seed, so the resize goes ahead.
  Key key = SeededKey<T>(3);
  // 1 + 0 + 1 = 2 primes after the resize.
  key.SetFormat(kCoeff);
  key.ModifyNP(NPInfo(1, 0, 1));
  EXPECT_EQ(key.GetNP().GetNumTotal(), 2);
}

TYPED_TEST(CiphertextDeathTest, CiphertextFailuresInCheckOrder) {
  using T = TypeParam;
  using Ct = Ciphertext<T>;
  // Each case must fail with its text, and cases carrying two faults show which check runs first.
  // A bad type or degree fails at construction. Sixteen slots exceed the standard ring's 8, while
  // a negative count and 12 are refused even on a container without a ring. Sparsity needs a
  // positive slot count.
  ExpectFailures({
      {"type_2", [] { Ct(NPInfo(1, 0, 0), false, 16, static_cast<RingType>(2)); }, "Unhandled RingType"},
      {"degree_12", [] { Ct(NPInfo(1, 0, 0), false, 12, kStd); },
       "Container degree must be zero or a power of two"},
      // GetNP: B against A, the third polynomial against B, then the counts.
      {"a_differs_from_b",
       [] {
         // A is cut to 8 words while B keeps 16.
         Ct ct(NPInfo(1, 0, 0), false, 16, kStd);
         ct.MutableAx().resize(8);
         ct.GetNP();
       },
       "Ciphertext DV size mismatch"},
      {"rx_differs_from_b",
       [] {
         // The third polynomial is cut to 8 words while B and A keep 16.
         Ct ct(NPInfo(1, 0, 0), true, 16, kStd);
         ct.MutableRx().resize(8);
         ct.GetNP();
       },
       "Ciphertext DV size mismatch"},
      {"sizes_before_counts",
       [] {
         // There are two faults: at degree 32 the 16-word buffers no longer hold one prime, and
         // the third polynomial is short. The size check is reported.
         Ct ct(NPInfo(1, 0, 0), true, 16, kStd);
         ct.AdoptRing(RingId{kStd, 32});
         ct.MutableRx().resize(8);
         ct.GetNP();
       },
       "Ciphertext DV size mismatch"},
      {"counts_behind_buffers",
       [] {
         // AdoptRing leaves the buffers at 16 words, but one prime at degree 32 needs 32, so only
         // the count check fails.
         Ct ct(NPInfo(1, 0, 0), true, 16, kStd);
         ct.AdoptRing(RingId{kStd, 32});
         ct.GetNP();
       },
       "Ciphertext num primes mismatch"},
      {"bind_checks_own_sizes",
       [] {
         // Binding runs the same size check before anything else.
         Ct ct(NPInfo(1, 0, 0), true, 16, kStd);
         ct.MutableRx().resize(8);
         ct.BindParameters(MakeBasis<T>(kStd, 16));
       },
       "Ciphertext DV size mismatch"},
      // ModifyNP: the seed before the bound basis.
      {"modify_seed_before_bound_basis",
       [] { SeededCiphertext<T>().ModifyNP(NPInfo(4, 0, 0)); }, kModifySeeded},
      {"modify_bound_basis",
       [] {
         // The bound basis has two aux primes, so three are refused even without a basis argument.
         Ct ct(NPInfo(1, 0, 0), false, 16, kStd);
         ct.BindParameters(MakeBasis<T>(kStd, 16));
         ct.ModifyNP(NPInfo(1, 0, 3));
       },
       "Invalid number of aux primes (np)"},
      // ModifyNP with a basis: basis, ring, counts, then the seed.
      {"modify_missing_basis", [] { SeededCiphertext<T>().ModifyNP(NPInfo(9, 0, 0), nullptr); },
       "ModifyNP: missing basis parameters"},
      {"modify_other_degree_before_seed",
       [] { SeededCiphertext<T>().ModifyNP(NPInfo(9, 0, 0), MakeBasis<T>(kStd, 32)); },
       "ModifyNP: parameter ring differs from ciphertext"},
      {"modify_other_type",
       [] { Ct(NPInfo(1, 0, 0), false, 16, kStd).ModifyNP(NPInfo(1, 0, 0), MakeBasis<T>(kCI, 16)); },
       "ModifyNP: parameter ring differs from ciphertext"},
      {"modify_counts_before_seed",
       [] { SeededCiphertext<T>().ModifyNP(NPInfo(4, 0, 0), MakeBasis<T>(kStd, 16)); },
       "Invalid number of main primes"},
      {"modify_ter_before_seed",
       [] { SeededCiphertext<T>().ModifyNP(NPInfo(1, 3, 0), MakeBasis<T>(kStd, 16)); },
       "Invalid number of terminal primes"},
      {"resize_seeded", [] { SeededCiphertext<T>().ResizePolynomials(NPInfo(2, 1, 1)); }, kResizeSeeded},
      // Slots and format.
      {"slots_16_of_8", [] { Ct(NPInfo(1, 0, 0), false, 16, kStd).SetNumSlots(16); },
       "Ciphertext num slots must be a positive power of two within ring capacity"},
      {"slots_negative", [] { Ct(NPInfo(1, 0, 0), false, 16, kCI).SetNumSlots(-16); },
       "Ciphertext num slots must be a positive power of two within ring capacity"},
      {"slots_12", [] { Ct(NPInfo(1, 0, 0), false, 0, kStd).SetNumSlots(12); },
       "Ciphertext num slots must be a positive power of two within ring capacity"},
      {"sparsity_no_slots", [] { Ct(NPInfo(1, 0, 0), false, 0, kStd).GetSparsity(); },
       "Ciphertext GetSparsity requires a positive slot count"},
      {"format_2", [] { SeededCiphertext<T>().SetFormat(static_cast<PolynomialFormat>(2)); },
       "SetFormat: unsupported polynomial format"},
  });
}

TYPED_TEST(CiphertextDeathTest, EvaluationKeyFailuresInCheckOrder) {
  using T = TypeParam;
  using Key = EvaluationKey<T>;
  // A negative beta fails, but a bad degree is reported first when both are wrong. A row at or
  // above beta fails with the index text, while a negative row throws instead (see the test
  // below).
  ExpectFailures({
      {"negative_beta", [] { Key(NPInfo(1, 0, 1), -1, 16, kStd); }, "Negative beta given for evaluation key"},
      {"degree_before_beta", [] { Key(NPInfo(1, 0, 1), -1, 12, kStd); },
       "Container degree must be zero or a power of two"},
      // GetNP: the first B row against the counts, then every row against it.
      {"counts_behind_rows",
       [] {
         // Each row holds 32 words, which at degree 8 is four primes rather than the stored two.
         // The first B row therefore fails the count check.
         Key key(NPInfo(1, 0, 1), 2, 16, kStd);
         key.AdoptRing(RingId{kStd, 8});
         key.GetNP();
       },
       "Evaluation key num primes mismatch"},
      {"a_row_differs",
       [] {
         // Row 1's A is cut to 16 words against the first B row's 32.
         Key key(NPInfo(1, 0, 1), 2, 16, kStd);
         key.MutableAx(1).resize(16);
         key.GetNP();
       },
       "Evk DV size mismatch"},
      {"b_row_differs",
       [] {
         // Row 2's B is grown to 64 words against the first row's 32.
         Key key(NPInfo(1, 0, 1), 3, 16, kStd);
         key.MutableBx(2).resize(64);
         key.GetNP();
       },
       "Evk DV size mismatch"},
      {"bind_checks_rows",
       [] {
         // Binding runs the same row check first.
         Key key(NPInfo(1, 0, 1), 2, 16, kStd);
         key.MutableBx(1).resize(16);
         key.BindParameters(MakeBasis<T>(kStd, 16));
       },
       "Evk DV size mismatch"},
      // Row views: a row at or above beta.
      {"bx_row_3_of_3", [] { Key(NPInfo(1, 0, 1), 3, 16, kStd).BxView(3, 0); }, "Evk index out of range"},
      {"ax_row_3_of_3", [] { Key(NPInfo(1, 0, 1), 3, 16, kStd).AxView(3, 0); }, "Evk index out of range"},
      {"const_row_of_none",
       [] {
         // With beta 0 every row index is out of range, also through the const overload.
         const Key key(NPInfo(1, 0, 1), 0, 16, kStd);
         key.AxConstView(0, 0);
       },
       "Evk index out of range"},
      {"view_list_row_4", [] { Key(NPInfo(1, 0, 1), 3, 16, kStd).ViewVector(4, 0); },
       "Evk index out of range"},
      {"const_view_list_row_3",
       [] {
         // Row 3 is one past the last of three rows.
         const Key key(NPInfo(1, 0, 1), 3, 16, kStd);
         key.ConstViewVector(3, 1);
       },
       "Evk index out of range"},
      {"modify_seeded", [] { SeededKey<T>(2).ModifyNP(NPInfo(1, 0, 1)); }, kModifySeeded},
      {"format_2", [] { SeededKey<T>(2).SetFormat(static_cast<PolynomialFormat>(2)); },
       "SetFormat: unsupported polynomial format"},
  });
}

// A negative row or a short seed list reaches the caller as the standard
// library's out-of-range error.
TYPED_TEST(CiphertextTest, EvaluationKeyOutOfRangeThrows) {
  using T = TypeParam;
  EvaluationKey<T> key(NPInfo(1, 0, 1), 3, 16, kStd);
  // A negative row throws std::out_of_range instead of failing through the index check.
  EXPECT_THROW(key.BxView(-1, 0), std::out_of_range);
  EXPECT_THROW(key.AxView(-1, 0), std::out_of_range);
  // std::as_const reaches the const overload.
  EXPECT_THROW(std::as_const(key).BxConstView(-1, 0), std::out_of_range);
  EXPECT_THROW(key.ViewVector(-2, 0), std::out_of_range);
  // With two seed slots for three rows, ModifyNP throws out_of_range rather than resizing.
  key.MutableSeeds().resize(2);
  EXPECT_THROW(key.ModifyNP(NPInfo(2, 0, 1)), std::out_of_range);
}

}  // namespace
}  // namespace tavorin
