/*
 * Checks NPInfo, a count of main, terminal and aux primes, and ParameterBasis, which turns such a
 * count into a chain of primes drawn from three pools. The NPInfo tests cover the derived totals,
 * the per-field subset order, and the negative-count checks that the constructor, the copy and the
 * assignment all run. The basis tests build one small basis for each word type and compare the
 * chains it returns and the messages for counts beyond its pools. RingId's ordering and its 64-bit
 * packing are checked alongside.
 */
#include "tavorin/np_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "death_test.h"

namespace tavorin {
namespace {

TEST(NPInfoTest, CountsAndPartialOrder) {
  const NPInfo zero(0, 0, 0);
  EXPECT_EQ(zero.GetNumQ(), 0);
  EXPECT_EQ(zero.GetNumTotal(), 0);
  const NPInfo a(2, 1, 1), b(2, 2, 1), c(3, 0, 5);
  // GetNumQ counts the main and terminal primes, 2 + 2 = 4, and GetNumTotal adds the one aux prime
  // to give 5.
  EXPECT_EQ(b.GetNumQ(), 4);
  EXPECT_EQ(b.GetNumTotal(), 5);
  EXPECT_TRUE(a.IsSubsetOf(b));
  EXPECT_TRUE(b.IsSupersetOf(a));
  // c has more main and aux primes than a but no terminal primes, so the order compares field by
  // field and a larger total is not enough.
  EXPECT_FALSE(a.IsSubsetOf(c));
  EXPECT_FALSE(c.IsSupersetOf(a));
  for (const NPInfo& x : {zero, a, b, c}) {
    EXPECT_TRUE(x.IsSubsetOf(x));
    EXPECT_TRUE(x.IsSupersetOf(x));
  }
}

// Each row sets two or more fields negative where it can, so the message shows that main is
// checked before ter and ter before aux.
TEST(NPInfoDeathTest, NegativeCountsFailInFieldOrder) {
  EXPECT_FAIL(NPInfo(-1, -1, 0), "Negative num_main given");
  EXPECT_FAIL(NPInfo(0, -1, -1), "Negative num_ter given");
  EXPECT_FAIL(NPInfo(0, 0, -1), "Negative num_aux given");
  // The copy and the assignment check their source too.
  EXPECT_FAIL(
      {
        NPInfo bad(0, 0, 0);
        bad.num_ter = -2;
        NPInfo copy(bad);
      },
      "Negative num_ter given");
  EXPECT_FAIL(
      {
        NPInfo bad(0, 0, 0);
        bad.num_aux = -1;
        NPInfo target(1, 1, 1);
        target = bad;
      },
      "Negative num_aux given");
}

template <typename T>
class ParameterBasisTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(ParameterBasisTest, WordTypes);

// Pools with distinct recognisable values: terminal 10.., main 20.., aux 30...
template <typename T>
ParameterBasis<T> SmallBasis() {
  return ParameterBasis<T>(RingId{RingType::kConjugateInvariant, 16}, {20, 21, 22}, {10, 11, 12},
                           {30, 31});
}

TYPED_TEST(ParameterBasisTest, ChainIsReversedTerminalThenMainThenAux) {
  using T = TypeParam;
  // For the mixed count (2, 2, 1) the chain takes the first two terminal primes reversed (11, 10),
  // then main 20, 21 in pool order, then aux 30.
  const auto basis = SmallBasis<T>();
  EXPECT_EQ(basis.Ring(), (RingId{RingType::kConjugateInvariant, 16}));
  const struct {
    const char* name;
    NPInfo np;
    std::vector<T> chain;
  } cases[] = {
      {"mixed", NPInfo(2, 2, 1), {11, 10, 20, 21, 30}},
      {"terminal_only", NPInfo(0, 3, 0), {12, 11, 10}},
      {"empty", NPInfo(0, 0, 0), {}},
      {"full", NPInfo(3, 3, 2), {12, 11, 10, 20, 21, 22, 30, 31}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(basis.GetPrimeVector(c.np), c.chain) << c.name;
  }
}

TEST(RingIdTest, OrderedByTypeThenDegreeAndPacked) {
  const RingId a{RingType::kStandard, 1 << 16}, b{RingType::kConjugateInvariant, 8};
  // a < b even though a's packed value below is larger, so Packed does not keep the order.
  EXPECT_LT(a, b);  // type first
  EXPECT_LT((RingId{RingType::kStandard, 8}), a);
  // From the two values, the degree sits in the upper 32 bits and the ring type in the lower bits:
  // degree 8 gives 0x8 << 32, and the conjugate-invariant type adds 1.
  EXPECT_EQ(a.Packed(), 0x0001000000000000ULL);
  EXPECT_EQ(b.Packed(), 0x0000000800000001ULL);
  EXPECT_EQ(RingId::FromPacked(b.Packed()), b);
}

using ParameterBasisDeathTest = ParameterBasisTest<unsigned long long>;

TEST_F(ParameterBasisDeathTest, CountsBeyondPoolsFailInFieldOrder) {
  const auto basis = SmallBasis<unsigned long long>();
  // GetPrimeVector runs the same range check as AssertValidNP, so four main primes against a pool
  // of three fail in the same way.
  EXPECT_FAIL(basis.GetPrimeVector(NPInfo(4, 0, 0)), "Invalid number of main primes");
  EXPECT_FAIL(basis.AssertValidNP(NPInfo(4, 4, 3)), "Invalid number of main primes");
  EXPECT_FAIL(basis.AssertValidNP(NPInfo(3, 4, 3)), "Invalid number of terminal primes");
  // Main and terminal counts of 0 pass, so the aux count of 3 against a pool of two is what is
  // reported, with the "(np)" tag.
  EXPECT_FAIL(basis.AssertValidNP(NPInfo(0, 0, 3)), "Invalid number of aux primes (np)");
}

}  // namespace
}  // namespace tavorin
