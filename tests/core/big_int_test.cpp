/*
 * Tests BigInt: construction from words and doubles, reading the low word and a double back, deep
 * copies, arithmetic whose result aliases its operands, halving, non-negative and centred
 * reduction, primality, and the exact failure texts, including out-of-memory failures forced by
 * starving the heap in death-test children. FromLimbs and Signed build test values with the same
 * Mult, Add and Neg calls under test. Same compares two values by subtracting them and checking
 * that the difference reads as 0.0; a nonzero integer has magnitude at least 1, so it never reads
 * as 0.0.
 */
#include "tavorin/big_int.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "death_test.h"

namespace tavorin {
namespace {

// FromLimbs builds sign * (limbs[0] * 2^(64(n-1)) + ... + limbs[n-1]).
BigInt FromLimbs(std::initializer_list<uint64_t> limbs, bool negative = false) {
  const BigInt two32(uint64_t{1} << 32);
  BigInt two64(uint64_t{0});
  // 2^64 is built as 2^32 * 2^32, since no 64-bit word holds it.
  BigInt::Mult(two64, two32, two32);
  BigInt v(uint64_t{0});
  for (uint64_t limb : limbs) {
    BigInt::Mult(v, v, two64);
    // Horner's rule, v = v * 2^64 + limb; {1, 5} gives 2^64 + 5.
    BigInt::Add(v, v, BigInt(limb));
  }
  if (negative) BigInt::Neg(v, v);
  return v;
}

BigInt Signed(int64_t v) {
  // The magnitude is taken as 0 minus the unsigned cast, so INT64_MIN needs no signed negation.
  return FromLimbs({v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)}, v < 0);
}

::testing::AssertionResult Same(const BigInt& a, const BigInt& b) {
  BigInt d(uint64_t{0});
  BigInt::Sub(d, a, b);
  if (d.GetDouble() == 0.0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "values differ by " << d.GetDouble();
}

TEST(BigIntTest, ConstructsFromWordsAndDoubles) {
  EXPECT_EQ(BigInt(uint64_t{0}).GetUnsigned(), 0u);
  EXPECT_EQ(BigInt(UINT64_MAX).GetUnsigned(), UINT64_MAX);
  // Doubles truncate toward zero: -2.7 gives -2, 2.7 gives 2 and -0.9 gives 0.
  EXPECT_TRUE(Same(BigInt(-2.7), Signed(-2)));
  EXPECT_TRUE(Same(BigInt(2.7), Signed(2)));
  EXPECT_TRUE(Same(BigInt(-0.0), Signed(0)));
  EXPECT_TRUE(Same(BigInt(-0.9), Signed(0)));
  EXPECT_EQ(BigInt(1e19).GetUnsigned(), 10000000000000000000ULL);
  // 2^70 = 64 * 2^64, so the limbs are {64, 0}; 3 * 2^100 = (3 << 36) * 2^64.
  EXPECT_TRUE(Same(BigInt(std::ldexp(1.0, 70)), FromLimbs({64, 0})));
  EXPECT_TRUE(Same(BigInt(-std::ldexp(3.0, 100)), FromLimbs({3ULL << 36, 0}, true)));
}

TEST(BigIntTest, GetUnsignedKeepsTheLow64Bits) {
  EXPECT_EQ(FromLimbs({1, 5}).GetUnsigned(), 5u);  // 2^64 + 5
  EXPECT_EQ(FromLimbs({7, 0, UINT64_MAX}).GetUnsigned(), UINT64_MAX);
}

TEST(BigIntTest, GetDouble) {
  EXPECT_EQ(Signed(-2).GetDouble(), -2.0);
  // 2^53 and 2^64 are exactly representable as doubles, so the comparisons are exact.
  EXPECT_EQ(BigInt(uint64_t{1} << 53).GetDouble(), 9007199254740992.0);
  EXPECT_EQ(FromLimbs({1, 0}).GetDouble(), 18446744073709551616.0);
}

TEST(BigIntTest, CopiesAreDeep) {
  BigInt a(uint64_t{41});
  BigInt b(a);
  BigInt::Add(a, a, BigInt(uint64_t{1}));
  EXPECT_EQ(a.GetUnsigned(), 42u);
  EXPECT_EQ(b.GetUnsigned(), 41u);
  b = a;
  BigInt::Add(a, a, a);
  EXPECT_EQ(b.GetUnsigned(), 42u);
  EXPECT_EQ(a.GetUnsigned(), 84u);
  BigInt& self = b;
  b = self;
  EXPECT_EQ(b.GetUnsigned(), 42u);
  // The comment's claim is checked on the next line: a still reads 84 after the move.
  BigInt moved(std::move(a));  // a move copies
  EXPECT_EQ(a.GetUnsigned(), 84u);
  EXPECT_EQ(moved.GetUnsigned(), 84u);
  std::vector<BigInt> grown;
  // Growing the vector moves its elements to new storage; every value must survive.
  for (uint64_t i = 0; i < 100; ++i) grown.emplace_back(i);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(grown[i].GetUnsigned(), i);
}

TEST(BigIntTest, ArithmeticWithAliasedResults) {
  const BigInt big = FromLimbs({0x0123456789abcdefULL, 0xfedcba9876543210ULL});
  BigInt v(big);
  BigInt::Mult(v, v, v);  // from Python: big**2
  EXPECT_TRUE(Same(v, FromLimbs({0x00014b66dc33f6acULL, 0xdee9d609ebe253a6ULL,
                                 0x422871b7939f74acULL, 0xdeec6cd7a44a4100ULL})));
  // The three steps give v = -2 * (big - big^2) = 2 * (big^2 - big), which expected builds without
  // aliasing.
  BigInt::Sub(v, big, v);
  BigInt::Add(v, v, v);
  BigInt::Neg(v, v);
  BigInt expected(uint64_t{0});
  BigInt::Mult(expected, big, big);
  BigInt::Sub(expected, expected, big);
  BigInt::Add(expected, expected, expected);
  EXPECT_TRUE(Same(v, expected));
}

TEST(BigIntTest, Div2) {
  BigInt v(uint64_t{7});
  BigInt::Div2(v, v);
  EXPECT_EQ(v.GetUnsigned(), 3u);
  BigInt::Div2(v, BigInt(uint64_t{0}));
  EXPECT_EQ(v.GetUnsigned(), 0u);
  // (2^64 + 1) / 2 rounds down to 2^63.
  BigInt::Div2(v, FromLimbs({1, 1}));
  EXPECT_TRUE(Same(v, FromLimbs({0x8000000000000000ULL})));
}

TEST(BigIntTest, ModIsNonNegative) {
  const BigInt seven(uint64_t{7});
  BigInt r(uint64_t{0});
  // -1 mod 7 is 6, not -1; -14 mod 7 is 0.
  BigInt::Mod(r, Signed(-1), seven);
  EXPECT_EQ(r.GetUnsigned(), 6u);
  BigInt::Mod(r, Signed(-14), seven);
  EXPECT_EQ(r.GetUnsigned(), 0u);
  BigInt::Mod(r, FromLimbs({1, 0}), BigInt(uint64_t{998244353}));
  EXPECT_EQ(r.GetUnsigned(), 932051910u);  // 2^64 mod 998244353
}

TEST(BigIntTest, NormalizeModSmallCases) {
  const BigInt m(uint64_t{7}), half(uint64_t{3});
  const std::pair<int64_t, int64_t> cases[] = {{3, 3}, {4, -3}, {-1, -1}, {10, 3},
                                               {0, 0}, {-3, -3}, {-4, 3}, {7, 0}};
  for (auto [a, expected] : cases) {
    // out starts at 99, so each case checks that it is overwritten.
    BigInt out(uint64_t{99});
    BigInt::NormalizeMod(out, Signed(a), m, half);
    EXPECT_TRUE(Same(out, Signed(expected))) << a;
  }
}

TEST(BigIntTest, NormalizeModAroundHalfOfAWideModulus) {
  // Q = product of three 60-bit primes, odd; half = (Q - 1) / 2.
  BigInt q(uint64_t{1152921504606584833ULL});
  BigInt::Mult(q, q, BigInt(uint64_t{1152921504598720513ULL}));
  BigInt::Mult(q, q, BigInt(uint64_t{1152921504597016577ULL}));
  BigInt half(uint64_t{0});
  // Q is odd, so Q / 2 rounded down is (Q - 1) / 2.
  BigInt::Div2(half, q);
  const BigInt one(uint64_t{1});
  auto plus = [](const BigInt& a, const BigInt& b) { BigInt r(a); BigInt::Add(r, r, b); return r; };
  auto minus = [](const BigInt& a, const BigInt& b) { BigInt r(a); BigInt::Sub(r, r, b); return r; };
  BigInt neg_half(uint64_t{0});
  BigInt::Neg(neg_half, half);
  struct Case {
    const char* name;
    BigInt a, expected;
  };
  // The cases sit at both edges of [-half, half] and past them: half + 1 becomes -half, and -half
  // - 1 becomes half.
  const Case cases[] = {
      {"half", half, half},
      {"half_plus_one", plus(half, one), neg_half},
      {"minus_half", neg_half, neg_half},
      {"minus_half_minus_one", minus(neg_half, one), half},
      {"q", q, BigInt(uint64_t{0})},
      {"minus_q_plus_one", minus(one, q), one},
      {"q_plus_half", plus(q, half), half},
      {"two_q_plus_half_plus_one", plus(plus(q, q), plus(half, one)), neg_half},
  };
  for (const auto& c : cases) {
    BigInt out(uint64_t{0});
    BigInt::NormalizeMod(out, c.a, q, half);
    EXPECT_TRUE(Same(out, c.expected)) << c.name;
    // The result may alias the modulus or the bound.
    BigInt m_alias(q), h_alias(half);
    // The result shares its object with the modulus here, and with the bound on the next line.
    BigInt::NormalizeMod(m_alias, c.a, m_alias, half);
    BigInt::NormalizeMod(h_alias, c.a, q, h_alias);
    EXPECT_TRUE(Same(m_alias, c.expected)) << c.name << " aliasing m";
    EXPECT_TRUE(Same(h_alias, c.expected)) << c.name << " aliasing half";
  }
}

TEST(BigIntTest, IsPrime) {
  const std::pair<uint64_t, bool> cases[] = {
      {0, false},
      {1, false},
      {2, true},
      {3, true},
      {2305843009213693951ULL, true},   // 2^61 - 1
      {18446744073709551557ULL, true},  // 2^64 - 59
      {576460752355065857ULL, true},
      {561, false},  // Carmichael numbers
      {1105, false},
      {2047, false},         // strong pseudoprime to base 2
      {3215031751ULL, false},  // strong pseudoprime to bases 2, 3, 5, 7
      {3825123056546413051ULL, false},  // strong pseudoprime to bases 2 .. 23
      {18446744030759878681ULL, false},  // (2^32 - 5)^2
      {UINT64_MAX, false},
  };
  for (auto [v, prime] : cases) EXPECT_EQ(BigInt::IsPrime(v), prime) << v;
}

struct FailureCase {
  const char* name;
  std::function<void()> call;
  std::string message;
};

// Each case runs the failing call, and its text must match the case's message exactly.
TEST(BigIntDeathTest, EveryReachableMessageIsExact) {
  const FailureCase cases[] = {
      {"get_unsigned_negative", [] { Signed(-1).GetUnsigned(); },
       "BigInt::GetUnsigned: negative value"},
      {"div2_negative", [] { BigInt out(uint64_t{0}); BigInt::Div2(out, Signed(-4)); },
       "BigInt::Div2: negative value"},
      {"double_nan", [] { (void)BigInt(std::numeric_limits<double>::quiet_NaN()); },
       "BigInt::BigInt(double) failed: Value out of range"},
      {"double_infinite", [] { (void)BigInt(-std::numeric_limits<double>::infinity()); },
       "BigInt::BigInt(double) failed: Value out of range"},
      {"mod_zero", [] { BigInt out(uint64_t{0}); BigInt::Mod(out, Signed(5), Signed(0)); },
       "BigInt::Mod failed: Value out of range"},
      {"normalize_mod_zero",
       [] { BigInt out(uint64_t{0}); BigInt::NormalizeMod(out, Signed(5), Signed(0), Signed(0)); },
       "BigInt::NormalizeMod failed: Value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.call(), c.message);
  }
}

// GCC names the sanitizers with macros, Clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVORIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVORIN_SANITIZED 1
#endif
#endif
#ifndef TAVORIN_SANITIZED
#define TAVORIN_SANITIZED 0
#endif

// Starve makes `a` a 256 KiB integer, then caps the address space and takes
// up every free block of the heap but 64 KiB, so that the next operation that
// needs a large block gets the library's out-of-memory error while the failure
// path still finds room for its message. Only for death-test children.
void Starve(BigInt& a) {
  // Blocks of 64 KiB or more come from mmap, which the address-space cap below blocks.
  mallopt(M_MMAP_THRESHOLD, 1 << 16);  // large blocks come from mmap, not the heap
  a = BigInt(UINT64_MAX);
  // Fifteen squarings of a 64-bit value give 64 * 2^15 bits, that is 256 KiB.
  for (int i = 0; i < 15; ++i) BigInt::Mult(a, a, a);
  size_t pages = 0;
  // The first field of statm is the program's total size in pages.
  std::ifstream("/proc/self/statm") >> pages;
  // The cap is the current size plus 64 KiB.
  const rlim_t cap = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 16);
  const rlimit limit{cap, cap};
  setrlimit(RLIMIT_AS, &limit);
  void* taken = nullptr;  // a list threaded through the blocks themselves
  // Takes 4096-byte blocks until malloc fails, linking each one through its first word.
  while (void* block = std::malloc(4096)) {
    *static_cast<void**>(block) = taken;
    taken = block;
  }
  // Gives back 16 blocks, 64 KiB, for the failure path's message.
  for (int i = 0; i < 16 && taken != nullptr; ++i) {
    void* next = *static_cast<void**>(taken);
    std::free(taken);
    taken = next;
  }
}

// Each operation that allocates reports its own label with the library's text.
TEST(BigIntDeathTest, OutOfMemoryNamesTheOperation) {
  // Under sanitizers the address-space cap does not apply, so the test is skipped.
  if (TAVORIN_SANITIZED) GTEST_SKIP() << "sanitizers reserve the address space themselves";
  // Each row gets a small result b and a starved 256 KiB operand a.
  using Op = void (*)(BigInt& b, const BigInt& a);
  // Wraps each operation so that the starving happens inside the death-test child, right before
  // the operation.
  auto starved = [](Op op) {
    return [op] {
      // b is a small result and a becomes the 256 KiB operand.
      BigInt b(uint64_t{1}), a(uint64_t{0});
      Starve(a);
      op(b, a);
    };
  };
  const FailureCase cases[] = {
      {"copy", starved([](BigInt&, const BigInt& a) { BigInt c(a); }),
       "BigInt::BigInt(const BigInt&) failed: Out of heap"},
      {"assign", starved([](BigInt& b, const BigInt& a) { b = a; }),
       "BigInt::operator= failed: Out of heap"},
      {"neg", starved([](BigInt& b, const BigInt& a) { BigInt::Neg(b, a); }),
       "BigInt::Neg failed: Out of heap"},
      {"add", starved([](BigInt& b, const BigInt& a) { BigInt::Add(b, a, a); }),
       "BigInt::Add failed: Out of heap"},
      {"sub", starved([](BigInt& b, const BigInt& a) { BigInt::Sub(b, b, a); }),
       "BigInt::Sub failed: Out of heap"},
      {"mult", starved([](BigInt& b, const BigInt& a) { BigInt::Mult(b, a, a); }),
       "BigInt::Mult failed: Out of heap"},
      {"div2", starved([](BigInt& b, const BigInt& a) { BigInt::Div2(b, a); }),
       "BigInt::Div2 failed: Out of heap"},
      {"mod", starved([](BigInt& b, const BigInt& a) { BigInt::Mod(b, a, BigInt(uint64_t{97})); }),
       "BigInt::Mod failed: Out of heap"},
      {"normalize_mod",
       starved([](BigInt& b, const BigInt& a) {
         BigInt::NormalizeMod(b, a, BigInt(uint64_t{97}), BigInt(uint64_t{48}));
       }),
       "BigInt::NormalizeMod failed: Out of heap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace tavorin
