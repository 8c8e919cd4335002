// The container base, constants, plaintexts and secrets: slots and secret
// actions of a ring, binding, ring changes, views, moves, the default degree
// and every failure in its check order.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/constant.h"
#include "tavorin/fail.h"
#include "tavorin/plaintext.h"
#include "tavorin/secret.h"
#include "testkit.h"

namespace tavorin {
namespace {

// The value 2 lies outside the two ring types used here, and the failure table expects it to be
// refused as unhandled.
constexpr RingType kStd = RingType::kStandard;
constexpr RingType kCI = RingType::kConjugateInvariant;
const RingType kBadType = static_cast<RingType>(2);

// A basis of three main, two terminal and two aux primes; the words are only
// labels here (nothing of this file computes with them).
template <typename T>
std::shared_ptr<const ParameterBasis<T>> MakeBasis(RingType type, int degree) {
  // Each call builds a new object, so use counts and pointer comparisons concern one basis only.
  return std::make_shared<const ParameterBasis<T>>(RingId{type, degree}, std::vector<T>{17, 97, 113},
                                                   std::vector<T>{193, 241}, std::vector<T>{257, 337});
}

template <typename T>
class ContainerTest : public ::testing::Test {};
template <typename T>
class ContainerDeathTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
// Each typed test runs for both the 32-bit and the 64-bit word type.
TYPED_TEST_SUITE(ContainerTest, WordTypes);
TYPED_TEST_SUITE(ContainerDeathTest, WordTypes);

using testing::ExpectFailures;
using testing::FailCase;

TYPED_TEST(ContainerTest, MaxSlotsAndSlotCountsOfARing) {
  using C = Container<TypeParam>;
  // The standard ring offers N/2 slots and the conjugate-invariant ring N. Degree 0 offers none,
  // and degree 2 gives the smallest standard count, 1.
  EXPECT_EQ(C::MaxSlots(16, kStd), 8);
  EXPECT_EQ(C::MaxSlots(16, kCI), 16);
  EXPECT_EQ(C::MaxSlots(0, kStd), 0);
  EXPECT_EQ(C::MaxSlots(0, kCI), 0);
  EXPECT_EQ(C::MaxSlots(2, kStd), 1);

  struct Row {
    int slots, degree;
    RingType type;
    bool valid;
  };
  // A count is valid only when it is a positive power of two no larger than MaxSlots. Sixteen
  // exceeds the standard ring's 8, degree 0 allows none, and 6, 0 and -8 are not positive powers
  // of two.
  const Row rows[] = {
      {1, 16, kStd, true},  {8, 16, kStd, true},   {16, 16, kStd, false}, {16, 16, kCI, true},
      {32, 16, kCI, false}, {0, 16, kStd, false},  {-8, 16, kStd, false}, {6, 16, kStd, false},
      {1, 0, kStd, false},
      // A slot count that is not a power of two stops before the bad degree
      // or type is examined.
      {3, 12, kStd, false}, {3, 16, kBadType, false},
  };
  for (const Row& r : rows) {
    // The streamed message names the failing row.
    EXPECT_EQ(C::IsValidNumSlots(r.slots, r.degree, r.type), r.valid)
        << r.slots << " slots, degree " << r.degree;
  }
}

TYPED_TEST(ContainerTest, FreshContainerState) {
  // Degree 16 with four primes gives 64 words in Mx.
  const Plaintext<TypeParam> pt(NPInfo(2, 1, 1), 16, kStd);
  // A fresh container has scale 1, secret id -1, no binding, NTT format, the identity action 1 and
  // the ring's maximum of 8 slots.
  EXPECT_EQ(pt.GetScale(), 1.0);
  EXPECT_EQ(pt.GetRingDegree(), 16);
  EXPECT_EQ(pt.GetRingType(), kStd);
  EXPECT_EQ(pt.GetRingId(), (RingId{kStd, 16}));
  EXPECT_EQ(pt.GetSecretId(), -1);
  EXPECT_EQ(pt.GetParameters(), nullptr);
  EXPECT_EQ(pt.GetFormat(), PolynomialFormat::kNTT);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
  EXPECT_EQ(pt.GetNumSlots(), 8);
  EXPECT_EQ(pt.GetMaxSlots(), 8);
  EXPECT_EQ(pt.Mx().size(), 16 * 4);
}

// Secret actions are odd exponents below 2N, or 4N on the conjugate-invariant
// ring; the refusals are rows of the failure table below.
TYPED_TEST(ContainerTest, SecretActionsAccepted) {
  struct Row {
    RingType type;
    GaloisElement g;
  };
  // The degree-16 standard ring allows odd exponents below 32, such as 1, 3 and 31. The
  // conjugate-invariant ring allows them up to 63, such as 33 and 63.
  for (const Row& r : {Row{kStd, 1}, Row{kStd, 3}, Row{kStd, 31}, Row{kCI, 33}, Row{kCI, 63}}) {
    Plaintext<TypeParam> pt(NPInfo(1, 0, 0), 16, r.type);
    pt.SetSecretAction(r.g);
    EXPECT_EQ(pt.GetSecretAction(), r.g);
  }
  Plaintext<TypeParam> pt(NPInfo(1, 0, 0), 16, kStd);
  pt.SetSecretAction(5);
  // Setting the secret id resets the action to the identity, 1.
  pt.SetSecretId(3);
  EXPECT_EQ(pt.GetSecretId(), 3);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
}

// While the default degree is unset, a negative degree gives a container with
// no ring: empty buffers, no slots, and only the identity action.
TYPED_TEST(ContainerTest, UnsetDefaultDegreeGivesDegreeZero) {
  // With no default degree set, the negative degree becomes 0 and the four primes take no words.
  Plaintext<TypeParam> pt(NPInfo(2, 1, 1), -1, kStd);
  EXPECT_EQ(pt.GetRingDegree(), 0);
  EXPECT_EQ(pt.Mx().size(), 0);
  EXPECT_EQ(pt.GetMaxSlots(), 0);
  EXPECT_EQ(pt.GetNumSlots(), 0);
  pt.SetSecretAction(1);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
  // Any positive power of two is a slot count of a ring not yet fixed.
  pt.SetNumSlots(1 << 20);
  EXPECT_EQ(pt.GetNumSlots(), 1 << 20);
  // Sparsity divides the maximum slot count by the current one: 0 / 2^20 = 0.
  EXPECT_EQ(pt.GetSparsity(), 0);
  // A secret built the same way has empty views.
  const Secret<TypeParam> sk(NPInfo(1, 0, 0), -1, kStd);
  EXPECT_EQ(sk.GetRingDegree(), 0);
  EXPECT_EQ(sk.ConstView(0).TotalSize(), 0);
}

TYPED_TEST(ContainerTest, BindMatchAndAdoptRing) {
  using T = TypeParam;
  const auto basis = MakeBasis<T>(kStd, 16);
  Plaintext<T> pt(NPInfo(3, 2, 2), 16, kStd);
  // The container keeps a reference, so the basis now has two owners.
  pt.BindParameters(basis);
  EXPECT_EQ(pt.GetParameters(), basis);
  EXPECT_EQ(basis.use_count(), 2);

  // Rebinding releases the previous basis.
  const auto other = MakeBasis<T>(kStd, 16);
  // Binding another basis releases the first, which drops back to one owner.
  pt.BindParameters(other);
  EXPECT_EQ(basis.use_count(), 1);
  // Clearing releases the second basis as well.
  pt.ClearParameters();
  EXPECT_EQ(pt.GetParameters(), nullptr);
  EXPECT_EQ(other.use_count(), 1);

  // The own ring keeps binding and action; another degree drops both.
  pt.BindParameters(basis);
  pt.SetSecretAction(7);
  // Adopting the container's own ring keeps both binding and action.
  pt.AdoptRing(RingId{kStd, 16});
  EXPECT_EQ(pt.GetParameters(), basis);
  EXPECT_EQ(pt.GetSecretAction(), 7u);
  // SetSecretId resets the action, so the action is set again before the next adoption.
  pt.SetSecretId(4);
  pt.SetSecretAction(7);
  // A new degree drops the binding and resets the action but keeps the secret id.
  pt.AdoptRing(RingId{kStd, 32});
  EXPECT_EQ(pt.GetParameters(), nullptr);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
  EXPECT_EQ(pt.GetSecretId(), 4);
  EXPECT_EQ(pt.GetRingDegree(), 32);
  pt.SetSecretAction(9);
  // A change of ring type alone also resets the action.
  pt.AdoptRing(RingId{kCI, 32});
  EXPECT_EQ(pt.GetRingType(), kCI);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
  // Mx keeps 7 primes at the old 16 words each, so GetNP would now fail (see
  // plaintext_adopted_other_degree).
  EXPECT_EQ(pt.Mx().size(), 16 * 7);  // buffers are not resized

  // MatchRing copies the ring, secret, binding, format and action, and leaves
  // counts, scale and slots as they are.
  Plaintext<T> src(NPInfo(1, 0, 0), 16, kStd);
  src.BindParameters(basis);
  src.SetSecretId(2);
  src.SetSecretAction(3);
  src.SetFormat(PolynomialFormat::kCoeff);
  src.SetScale(4.0);
  Plaintext<T> dst(NPInfo(2, 0, 0), 8, kCI);
  dst.SetNumSlots(2);
  // dst keeps its scale 1, its two slots and its two 8-word primes, although its ring is now
  // degree 16.
  dst.MatchRing(src);
  EXPECT_EQ(dst.GetRingId(), (RingId{kStd, 16}));
  EXPECT_EQ(dst.GetSecretId(), 2);
  EXPECT_EQ(dst.GetSecretAction(), 3u);
  EXPECT_EQ(dst.GetParameters(), basis);
  EXPECT_EQ(dst.GetFormat(), PolynomialFormat::kCoeff);
  EXPECT_EQ(dst.GetScale(), 1.0);
  EXPECT_EQ(dst.GetNumSlots(), 2);
  EXPECT_EQ(dst.Mx().size(), 8 * 2);
}

TYPED_TEST(ContainerTest, BindThroughAParameterSet) {
  using T = TypeParam;
  const auto parameter = testkit::Tiny<T>(4);
  Secret<T> sk(NPInfo(3, 2, 2), 16, kStd);
  // Binding through a parameter set stores that set's basis parameters.
  sk.BindParameters(*parameter);
  EXPECT_EQ(sk.GetParameters(), parameter->GetBasisParameters());
}

// Views start at prime index i and run to the end; the aux size marks the
// aux primes at the tail. Constants hold two words per prime at any degree.
TYPED_TEST(ContainerTest, ViewsAndSizes) {
  using T = TypeParam;
  // A constant holds two words per prime whatever the degree, so four primes give 8 words even at
  // degree 0.
  Constant<T> c16(NPInfo(2, 1, 1), 16, kStd);
  Constant<T> c0(NPInfo(2, 1, 1), 0, kStd);
  EXPECT_EQ(c16.ConstView(0).TotalSize(), 8);
  EXPECT_EQ(c0.ConstView(0).TotalSize(), 8);
  EXPECT_EQ(c16.Device(), 0);
  // Prime 1 starts two words in, and the 6 words to the end include the aux prime's last two.
  const DvView<T> cv = c16.View(1);
  EXPECT_EQ(cv.data(), c16.View(0).data() + 2);
  EXPECT_EQ(cv.TotalSize(), 6);
  EXPECT_EQ(cv.AuxSize(), 2);

  HostVector<T> scalars{1, 2, 3, 4, 5, 6, 7, 8};
  // Eight scalars, two for each of the four primes.
  c16.SetScalars(scalars);
  // Prime 3 starts at word 6, whose scalar is 7.
  EXPECT_EQ(c16.ConstView(3).data()[0], 7u);
  EXPECT_EQ(c16.GetNP().GetNumTotal(), 4);
  // There are three primes now: 6 words, 4 of them aux.
  c16.ModifyNP(NPInfo(1, 0, 2));
  EXPECT_EQ(c16.ConstView(0).TotalSize(), 6);
  EXPECT_EQ(c16.ConstView(0).AuxSize(), 4);

  Plaintext<T> pt(NPInfo(2, 1, 2), 8, kStd);
  // Prime 2 of five at degree 8 starts 16 words in and runs 24 words, 16 of them for the two aux
  // primes.
  const DvView<T> pv = pt.View(2);
  EXPECT_EQ(pv.data(), pt.View(0).data() + 16);
  EXPECT_EQ(pv.TotalSize(), 8 * 3);
  EXPECT_EQ(pv.AuxSize(), 8 * 2);
  // QSize counts only the non-aux part, here the one prime left before the aux tail.
  EXPECT_EQ(pv.QSize(), 8);
  pt.ModifyNP(NPInfo(1, 0, 0));
  EXPECT_EQ(pt.ConstView(0).TotalSize(), 8);
  EXPECT_EQ(pt.GetNP().num_main, 1);

  // Conjugate-invariant ring of degree 8 with three primes: from prime 1 the view runs 16 words, 8
  // of them aux.
  Secret<T> sk(NPInfo(1, 1, 1), 8, kCI);
  EXPECT_EQ(sk.ConstView(1).TotalSize(), 16);
  EXPECT_EQ(sk.ConstView(1).AuxSize(), 8);
  // Four primes of 8 words after the resize give 32.
  sk.ModifyNP(NPInfo(2, 1, 1));
  EXPECT_EQ(sk.GetNP().GetNumTotal(), 4);
  EXPECT_EQ(sk.ConstView(0).TotalSize(), 32);
}

TYPED_TEST(ContainerTest, SlotsAndSparsity) {
  Plaintext<TypeParam> pt(NPInfo(1, 0, 0), 16, kStd);
  // Sparsity is 8 divided by the slot count: 1 at the default 8 slots, 4 at 2 slots, and 1 again
  // at 8.
  EXPECT_EQ(pt.GetSparsity(), 1);
  pt.SetNumSlots(2);
  EXPECT_EQ(pt.GetSparsity(), 4);
  pt.SetNumSlots(8);
  EXPECT_EQ(pt.GetSparsity(), 1);
  Plaintext<TypeParam> ci(NPInfo(1, 0, 0), 16, kCI);
  // The conjugate-invariant ring at degree 16 starts at and accepts 16 slots, twice the standard
  // ring's maximum.
  EXPECT_EQ(ci.GetNumSlots(), 16);
  ci.SetNumSlots(16);
}

// A move hands over buffers and binding and leaves the source without them.
TYPED_TEST(ContainerTest, MovesLeaveTheSourceEmpty) {
  using T = TypeParam;
  const auto basis = MakeBasis<T>(kStd, 16);
  Plaintext<T> pt(NPInfo(2, 0, 1), 16, kStd);
  pt.BindParameters(basis);
  pt.SetScale(3.0);
  // Word 5 is marked so the later move assignment can be seen to carry contents.
  pt.View(0).data()[5] = 11;
  const T* words = pt.ConstView(0).data();
  // Move construction hands over the buffer pointer, the binding, the scale and the slots.
  Plaintext<T> moved(std::move(pt));
  EXPECT_EQ(moved.ConstView(0).data(), words);
  EXPECT_EQ(moved.GetParameters(), basis);
  EXPECT_EQ(moved.GetScale(), 3.0);
  EXPECT_EQ(moved.GetNumSlots(), 8);
  EXPECT_EQ(pt.Mx().size(), 0);
  EXPECT_EQ(pt.GetParameters(), nullptr);

  Plaintext<T> target(NPInfo(1, 0, 0), 8, kCI);
  // The assignment replaces the target's degree-8 conjugate-invariant ring.
  target = std::move(moved);
  EXPECT_EQ(target.ConstView(0).data()[5], 11u);
  EXPECT_EQ(target.GetRingId(), (RingId{kStd, 16}));
  EXPECT_EQ(target.GetParameters(), basis);
  EXPECT_EQ(moved.GetParameters(), nullptr);
  // Only the local pointer and the target hold the basis, so both moved-from containers released
  // their references.
  EXPECT_EQ(basis.use_count(), 2);

  Secret<T> sk(NPInfo(1, 0, 0), 16, kStd);
  sk.BindParameters(basis);
  // A moved-from secret has empty views and no binding.
  Secret<T> sk2(std::move(sk));
  EXPECT_EQ(sk.ConstView(0).TotalSize(), 0);
  EXPECT_EQ(sk.GetParameters(), nullptr);
  EXPECT_EQ(sk2.ConstView(0).TotalSize(), 16);
  Secret<T> sk3(NPInfo(2, 0, 0), 16, kStd);
  // sk3's own two primes give way to sk2's one.
  sk3 = std::move(sk2);
  EXPECT_EQ(sk3.GetNP().GetNumTotal(), 1);
  EXPECT_EQ(sk2.GetParameters(), nullptr);

  Constant<T> c(NPInfo(1, 0, 0), 16, kStd);
  // The constant's two scalar words move with it.
  Constant<T> c2(std::move(c));
  EXPECT_EQ(c.ConstView(0).TotalSize(), 0);
  EXPECT_EQ(c2.ConstView(0).TotalSize(), 2);
}

// The default degree is process-wide, so each case runs in a child process
// and ends through the failure it is built to reach.
TYPED_TEST(ContainerDeathTest, DefaultDegreeIsSetOncePerWordType) {
  using T = TypeParam;
  using Other = std::conditional_t<std::is_same_v<T, unsigned int>, unsigned long long, unsigned int>;
  // SetDegree(8) is accepted twice. A negative degree then takes 8, while an explicit degree such
  // as 4 stays as given.
  const auto sets_once = [] {
    Container<T>::SetDegree(8);
    Container<T>::SetDegree(8);
    if (Plaintext<T>(NPInfo(1, 0, 0), -1, kStd).GetRingDegree() != 8 ||
        Secret<T>(NPInfo(1, 0, 0), -1, kStd).ConstView(0).TotalSize() != 8 ||
        Plaintext<T>(NPInfo(1, 0, 0), 4, kStd).GetRingDegree() != 4) {
      // Any unexpected outcome fails with a different text, so the expectation below catches it as
      // well.
      FailPlain("default degree not taken");
    }
    // The other word type keeps its own default.
    if (Plaintext<Other>(NPInfo(1, 0, 0), -1, kStd).GetRingDegree() != 0) {
      FailPlain("default degree shared between word types");
    }
    // The other word type's default is separate, so setting it to 16 succeeds, and only the second
    // value for T fails.
    Container<Other>::SetDegree(16);
    Container<T>::SetDegree(16);
  };
  EXPECT_FAIL(sets_once(), "Container degree is already 8, cannot also be 16");
}

TYPED_TEST(ContainerDeathTest, FailuresInCheckOrder) {
  using T = TypeParam;
  using C = Container<T>;
  // This basis is captured by the case that binds a moved-from constant.
  const auto basis16 = MakeBasis<T>(kStd, 16);
  // Cases with two faults show the check order. A bad degree is reported before a bad type, and
  // the type is checked even at degree 0. SetDegree reports zero and negative values through
  // IsPowOfTwo, but 12 with its own text.
  ExpectFailures({
      // Ring arithmetic.
      {"max_slots_negative_degree", [] { C::MaxSlots(-4, kStd); },
       "IsPowOfTwo only accepts positive values"},
      {"max_slots_degree_12", [] { C::MaxSlots(12, kStd); },
       "Ring degree must be zero or a power of two"},
      {"max_slots_type_2", [] { C::MaxSlots(16, kBadType); }, "Unhandled RingType"},
      {"max_slots_type_2_degree_0", [] { C::MaxSlots(0, kBadType); }, "Unhandled RingType"},
      {"valid_slots_reach_bad_degree", [] { C::IsValidNumSlots(4, 12, kStd); },
       "Ring degree must be zero or a power of two"},
      {"valid_slots_reach_bad_type", [] { C::IsValidNumSlots(4, 16, kBadType); },
       "Unhandled RingType"},
      // The default degree.
      {"set_degree_0", [] { C::SetDegree(0); }, "IsPowOfTwo only accepts positive values"},
      {"set_degree_negative", [] { C::SetDegree(-8); }, "IsPowOfTwo only accepts positive values"},
      {"set_degree_12", [] { C::SetDegree(12); }, "Container degree must be a power of two"},
      // Construction.
      {"constant_degree_12", [] { Constant<T>(NPInfo(1, 0, 0), 12, kStd); },
       "Container degree must be zero or a power of two"},
      {"plaintext_degree_12", [] { Plaintext<T>(NPInfo(1, 0, 0), 12, kStd); },
       "Container degree must be zero or a power of two"},
      {"secret_degree_12", [] { Secret<T>(NPInfo(1, 0, 0), 12, kBadType); },
       "Container degree must be zero or a power of two"},
      {"plaintext_type_2", [] { Plaintext<T>(NPInfo(1, 0, 0), 16, kBadType); },
       "Unhandled RingType"},
      {"plaintext_type_2_degree_0", [] { Plaintext<T>(NPInfo(1, 0, 0), 0, kBadType); },
       "Unhandled RingType"},
      // Binding: basis, ring, the container's own counts, their fit.
      {"bind_missing_basis", [] { Plaintext<T>(NPInfo(1, 0, 0), 16, kStd).BindParameters(nullptr); },
       "BindParameters: missing basis parameters"},
      {"bind_other_degree_before_counts",
       [] {
         // There are two faults: degree 8 against the basis's 16, and a 1-word buffer for nine
         // primes. The ring check is reported.
         Plaintext<T> pt(NPInfo(9, 0, 0), 8, kStd);
         pt.MutableMx().resize(1);
         pt.BindParameters(MakeBasis<T>(kStd, 16));
       },
       "BindParameters: parameter ring differs from container"},
      {"bind_other_type",
       [] { Secret<T>(NPInfo(1, 0, 0), 16, kCI).BindParameters(MakeBasis<T>(kStd, 16)); },
       "BindParameters: parameter ring differs from container"},
      {"bind_buffer_before_fit",
       [] {
         // The 16-word buffer cannot hold nine primes at degree 16. This is reported before the
         // nine main primes are found to exceed the basis's three.
         Plaintext<T> pt(NPInfo(9, 0, 0), 16, kStd);
         pt.MutableMx().resize(16);
         pt.BindParameters(MakeBasis<T>(kStd, 16));
       },
       "Plaintext num primes mismatch"},
      {"bind_too_many_main", [] { Plaintext<T>(NPInfo(4, 0, 0), 16, kStd).BindParameters(MakeBasis<T>(kStd, 16)); },
       "Invalid number of main primes"},
      {"bind_too_many_ter", [] { Secret<T>(NPInfo(3, 3, 0), 16, kStd).BindParameters(MakeBasis<T>(kStd, 16)); },
       "Invalid number of terminal primes"},
      {"bind_too_many_aux", [] { Constant<T>(NPInfo(3, 2, 3), 16, kStd).BindParameters(MakeBasis<T>(kStd, 16)); },
       "Invalid number of aux primes (np)"},
      // The derived containers' counts against their buffers.
      {"constant_moved_from",
       [] {
         // The moved-from constant's empty buffer no longer matches its stored counts, so the
         // count check fails.
         Constant<T> c(NPInfo(1, 0, 0), 16, kStd);
         Constant<T> taken(std::move(c));
         c.GetNP();
       },
       "Constant num primes mismatch"},
      {"constant_bind_moved_from",
       [&basis16] {
         // Binding runs the same check.
         Constant<T> c(NPInfo(1, 0, 0), 16, kStd);
         Constant<T> taken(std::move(c));
         c.BindParameters(basis16);
       },
       "Constant num primes mismatch"},
      {"plaintext_adopted_other_degree",
       [] {
         // AdoptRing does not resize, so the 16-word buffer no longer fits one prime at degree 32.
         Plaintext<T> pt(NPInfo(1, 0, 0), 16, kStd);
         pt.AdoptRing(RingId{kStd, 32});
         pt.GetNP();
       },
       "Plaintext num primes mismatch"},
      {"secret_adopted_other_degree",
       [] {
         // The same holds at degree 8, where 16 words would be two primes.
         Secret<T> sk(NPInfo(1, 0, 0), 16, kStd);
         sk.AdoptRing(RingId{kStd, 8});
         sk.GetNP();
       },
       "Secret num primes mismatch"},
      {"constant_short_scalars",
       [] { Constant<T>(NPInfo(2, 1, 1), 16, kStd).SetScalars(HostVector<T>(7)); },
       "Constant: kConstScalarsPerPrime per prime expected"},
      {"constant_long_scalars",
       [] { Constant<T>(NPInfo(2, 1, 1), 16, kStd).SetScalars(HostVector<T>(9)); },
       "Constant: kConstScalarsPerPrime per prime expected"},
      // Setters.
      {"set_format_2", [] { Plaintext<T>(NPInfo(1, 0, 0), 16, kStd).SetFormat(static_cast<PolynomialFormat>(2)); },
       "SetFormat: unsupported polynomial format"},
      {"plaintext_slots_16_of_8",
       [] { Plaintext<T>(NPInfo(1, 0, 0), 16, kStd).SetNumSlots(16); },
       "Plaintext num slots must be a positive power of two within ring capacity"},
      {"plaintext_slots_3", [] { Plaintext<T>(NPInfo(1, 0, 0), 16, kStd).SetNumSlots(3); },
       "Plaintext num slots must be a positive power of two within ring capacity"},
      {"plaintext_slots_0_no_ring", [] { Plaintext<T>(NPInfo(1, 0, 0), 0, kStd).SetNumSlots(0); },
       "Plaintext num slots must be a positive power of two within ring capacity"},
      {"plaintext_slots_reach_bad_type",
       [] {
         // AdoptRing accepts the bad type, so SetNumSlots is the call that reaches the type check.
         Plaintext<T> pt(NPInfo(1, 0, 0), 16, kStd);
         pt.AdoptRing(RingId{kBadType, 16});
         pt.SetNumSlots(4);
       },
       "Unhandled RingType"},
      {"plaintext_sparsity_no_slots", [] { Plaintext<T>(NPInfo(1, 0, 0), 0, kStd).GetSparsity(); },
       "Plaintext GetSparsity requires a positive slot count"},
  });
}

TYPED_TEST(ContainerDeathTest, SecretActionsRefused) {
  using T = TypeParam;
  struct Row {
    int degree;
    RingType type;
    GaloisElement g;
  };
  // The standard ring refuses even values, 32 = 2N and 33 beyond it. The conjugate-invariant ring
  // refuses 64 = 4N and 65. Ring-less containers refuse 3 and, on the conjugate-invariant type, 0.
  // The largest GaloisElement is refused too.
  const Row rows[] = {{16, kStd, 2},  {16, kStd, 32}, {16, kStd, 33}, {16, kStd, 0},
                      {16, kCI, 64},  {16, kCI, 65},  {0, kStd, 3},   {0, kCI, 0},
                      {16, kStd, ~GaloisElement{0}}};
  for (const Row& r : rows) {
    // Every refusal shares one text, so the trace names the row.
    SCOPED_TRACE(::testing::Message() << "degree " << r.degree << ", g " << r.g);
    EXPECT_FAIL(Plaintext<T>(NPInfo(1, 0, 0), r.degree, r.type).SetSecretAction(r.g),
                "SetSecretAction: expected canonical odd exponent for the container ring");
  }
}

}  // namespace
}  // namespace tavorin
