/*
 * Checks the modular helpers in primeutil and the free bit utilities against tables of expected
 * values and against identities their results must satisfy. PowMod runs on both word types over
 * signed exponents, FindGenerator is compared with smallest primitive roots both on repeat calls
 * and on concurrent first use, and __gcd_extended and InvMod are checked through the Bezout
 * identity and a times its inverse. The death cases pin the whole standard-error text of each
 * argument check, so a reworded message fails here.
 */
#include "tavorin/number_theory.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "death_test.h"

namespace tavorin {
namespace {

using primeutil::FindGenerator;
using primeutil::PowMod;
using primeutil::detail::__gcd_extended;

// Written as LLONG_MIN because -9223372036854775808LL is a minus applied to a literal that does
// not fit in long long.
constexpr long long kI64Min = LLONG_MIN;

template <typename T>
class NumberTheoryTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
// Every TYPED_TEST below runs once with a 32-bit and once with a 64-bit word.
TYPED_TEST_SUITE(NumberTheoryTest, WordTypes);

// The exponent is signed so that one row can ask for a negative power, that is, a power of the
// inverse; the other fields are unsigned 64-bit so that one row type serves both tables.
struct PowCase {
  unsigned long long p, base;
  long long exponent;
  unsigned long long expected;
};

// Expected powers from Python's pow(base, e, p). Exponents cover both sides of
// the fold at (p - 1) / 2, the limits of a signed 64-bit integer, and pairs e,
// e + k(p - 1) that reduce to the same power.
const PowCase kPow32[] = {
    {998244353ULL, 3ULL, 0LL, 1ULL},
    {998244353ULL, 3ULL, 1LL, 3ULL},
    {998244353ULL, 3ULL, -1LL, 332748118ULL},
    {998244353ULL, 3ULL, 2LL, 9ULL},
    {998244353ULL, 3ULL, -2LL, 443664157ULL},
    {998244353ULL, 3ULL, 998244352LL, 1ULL},
    {998244353ULL, 3ULL, -998244352LL, 1ULL},
    {998244353ULL, 3ULL, 499122176LL, 998244352ULL},
    {998244353ULL, 3ULL, 499122177LL, 998244350ULL},
    {998244353ULL, 3ULL, -499122176LL, 998244352ULL},
    {998244353ULL, 3ULL, -499122177LL, 665496235ULL},
    {998244353ULL, 3ULL, 499122175LL, 665496235ULL},
    {998244353ULL, 3ULL, -499122175LL, 998244350ULL},
    {998244353ULL, 3ULL, 998244351LL, 332748118ULL},
    {998244353ULL, 3ULL, -998244351LL, 3ULL},
    {998244353ULL, 3ULL, 9223372036854775807LL, 226234259ULL},
    {998244353ULL, 3ULL, kI64Min, 529980905ULL},
    {998244353ULL, 3ULL, -9223372036854775807LL, 591698362ULL},
    {998244353ULL, 3ULL, -9223372036854763463LL, 32018553ULL},
    {998244353ULL, 3ULL, 9223372036410191929LL, 32018553ULL},
    {998244353ULL, 3ULL, 9223372036854775030LL, 606942600ULL},
    {998244353ULL, 3ULL, -9223372036410180362LL, 606942600ULL},
    {998244353ULL, 998244351ULL, 9223372036854775806LL, 324935218ULL},
    {998244353ULL, 998244351ULL, -9223372036854775806LL, 666274205ULL},
    {2147483647ULL, 3ULL, 0LL, 1ULL},
    {2147483647ULL, 3ULL, 1LL, 3ULL},
    {2147483647ULL, 3ULL, -1LL, 1431655765ULL},
    {2147483647ULL, 3ULL, 2LL, 9ULL},
    {2147483647ULL, 3ULL, -2LL, 1908874353ULL},
    {2147483647ULL, 3ULL, 2147483646LL, 1ULL},
    {2147483647ULL, 3ULL, -2147483646LL, 1ULL},
    {2147483647ULL, 3ULL, 1073741823LL, 2147483646ULL},
    {2147483647ULL, 3ULL, 1073741824LL, 2147483644ULL},
    {2147483647ULL, 3ULL, -1073741823LL, 2147483646ULL},
    {2147483647ULL, 3ULL, -1073741824LL, 715827882ULL},
    {2147483647ULL, 3ULL, 1073741822LL, 715827882ULL},
    {2147483647ULL, 3ULL, -1073741822LL, 2147483644ULL},
    {2147483647ULL, 3ULL, 2147483645LL, 1431655765ULL},
    {2147483647ULL, 3ULL, -2147483645LL, 3ULL},
    {2147483647ULL, 3ULL, 9223372036854775807LL, 2187ULL},
    {2147483647ULL, 3ULL, kI64Min, 1266364004ULL},
    {2147483647ULL, 3ULL, -9223372036854775807LL, 1651608365ULL},
    {2147483647ULL, 3ULL, -9223372036854763463LL, 1912078145ULL},
    {2147483647ULL, 3ULL, 9223372034707304491LL, 1912078145ULL},
    {2147483647ULL, 3ULL, 9223372036854775030LL, 9382506ULL},
    {2147483647ULL, 3ULL, -9223372034707292924LL, 9382506ULL},
    {2147483647ULL, 2147483645ULL, 9223372036854775806LL, 64ULL},
    {2147483647ULL, 2147483645ULL, -9223372036854775806LL, 33554432ULL},
};

// Moduli wider than 32 bits, run only for the 64-bit word. The paired rows differ by exactly p -
// 1: for p = 9223372036854775783, -9223372036854763463 + (p - 1) = 12319 and -752 + (p - 1) =
// 9223372036854775030, and each pair shares a result.
const PowCase kPow64[] = {
    {576460752355065857ULL, 3ULL, 0LL, 1ULL},
    {576460752355065857ULL, 3ULL, 1LL, 3ULL},
    {576460752355065857ULL, 3ULL, -1LL, 192153584118355286ULL},
    {576460752355065857ULL, 3ULL, 2LL, 9ULL},
    {576460752355065857ULL, 3ULL, -2LL, 448358362942829000ULL},
    {576460752355065857ULL, 3ULL, 576460752355065856LL, 1ULL},
    {576460752355065857ULL, 3ULL, -576460752355065856LL, 1ULL},
    {576460752355065857ULL, 3ULL, 288230376177532928LL, 576460752355065856ULL},
    {576460752355065857ULL, 3ULL, 288230376177532929LL, 576460752355065854ULL},
    {576460752355065857ULL, 3ULL, -288230376177532928LL, 576460752355065856ULL},
    {576460752355065857ULL, 3ULL, -288230376177532929LL, 384307168236710571ULL},
    {576460752355065857ULL, 3ULL, 288230376177532927LL, 384307168236710571ULL},
    {576460752355065857ULL, 3ULL, -288230376177532927LL, 576460752355065854ULL},
    {576460752355065857ULL, 3ULL, 576460752355065855LL, 192153584118355286ULL},
    {576460752355065857ULL, 3ULL, -576460752355065855LL, 3ULL},
    {576460752355065857ULL, 3ULL, 9223372036854775807LL, 417634567392017929ULL},
    {576460752355065857ULL, 3ULL, kI64Min, 456195461223466930ULL},
    {576460752355065857ULL, 3ULL, -9223372036854775807LL, 215664878960269076ULL},
    {576460752355065857ULL, 3ULL, -9223372036854763463LL, 14005521260822423ULL},
    {576460752355065857ULL, 3ULL, 8646911286152278073LL, 14005521260822423ULL},
    {576460752355065857ULL, 3ULL, 9223372036854775030LL, 178617012981436139ULL},
    {576460752355065857ULL, 3ULL, -8646911286152266506LL, 178617012981436139ULL},
    {576460752355065857ULL, 576460752355065855ULL, 9223372036854775806LL, 201255028476291833ULL},
    {576460752355065857ULL, 576460752355065855ULL, -9223372036854775806LL, 55394304295192610ULL},
    {4179340454199820289ULL, 3ULL, 0LL, 1ULL},
    {4179340454199820289ULL, 3ULL, 1LL, 3ULL},
    {4179340454199820289ULL, 3ULL, -1LL, 1393113484733273430ULL},
    {4179340454199820289ULL, 3ULL, 2LL, 9ULL},
    {4179340454199820289ULL, 3ULL, -2LL, 464371161577757810ULL},
    {4179340454199820289ULL, 3ULL, 4179340454199820288LL, 1ULL},
    {4179340454199820289ULL, 3ULL, -4179340454199820288LL, 1ULL},
    {4179340454199820289ULL, 3ULL, 2089670227099910144LL, 4179340454199820288ULL},
    {4179340454199820289ULL, 3ULL, 2089670227099910145LL, 4179340454199820286ULL},
    {4179340454199820289ULL, 3ULL, -2089670227099910144LL, 4179340454199820288ULL},
    {4179340454199820289ULL, 3ULL, -2089670227099910145LL, 2786226969466546859ULL},
    {4179340454199820289ULL, 3ULL, 2089670227099910143LL, 2786226969466546859ULL},
    {4179340454199820289ULL, 3ULL, -2089670227099910143LL, 4179340454199820286ULL},
    {4179340454199820289ULL, 3ULL, 4179340454199820287LL, 1393113484733273430ULL},
    {4179340454199820289ULL, 3ULL, -4179340454199820287LL, 3ULL},
    {4179340454199820289ULL, 3ULL, 9223372036854775807LL, 4098790456755252641ULL},
    {4179340454199820289ULL, 3ULL, kI64Min, 2977395744229530556ULL},
    {4179340454199820289ULL, 3ULL, -9223372036854775807LL, 573506324288951090ULL},
    {4179340454199820289ULL, 3ULL, -9223372036854763463LL, 3042349227751413245ULL},
    {4179340454199820289ULL, 3ULL, 7493989779944517689LL, 3042349227751413245ULL},
    {4179340454199820289ULL, 3ULL, 9223372036854775030LL, 2858770127943981251ULL},
    {4179340454199820289ULL, 3ULL, -7493989779944506122LL, 2858770127943981251ULL},
    {4179340454199820289ULL, 4179340454199820287ULL, 9223372036854775806LL, 3134505340649865217ULL},
    {4179340454199820289ULL, 4179340454199820287ULL, -9223372036854775806LL, 4ULL},
    {9223372036854775783ULL, 5ULL, 0LL, 1ULL},
    {9223372036854775783ULL, 5ULL, 1LL, 5ULL},
    {9223372036854775783ULL, 5ULL, -1LL, 5534023222112865470ULL},
    {9223372036854775783ULL, 5ULL, 2LL, 25ULL},
    {9223372036854775783ULL, 5ULL, -2LL, 1106804644422573094ULL},
    {9223372036854775783ULL, 5ULL, 9223372036854775782LL, 1ULL},
    {9223372036854775783ULL, 5ULL, -9223372036854775782LL, 1ULL},
    {9223372036854775783ULL, 5ULL, 4611686018427387891LL, 9223372036854775782ULL},
    {9223372036854775783ULL, 5ULL, 4611686018427387892LL, 9223372036854775778ULL},
    {9223372036854775783ULL, 5ULL, -4611686018427387891LL, 9223372036854775782ULL},
    {9223372036854775783ULL, 5ULL, -4611686018427387892LL, 3689348814741910313ULL},
    {9223372036854775783ULL, 5ULL, 4611686018427387890LL, 3689348814741910313ULL},
    {9223372036854775783ULL, 5ULL, -4611686018427387890LL, 9223372036854775778ULL},
    {9223372036854775783ULL, 5ULL, 9223372036854775781LL, 5534023222112865470ULL},
    {9223372036854775783ULL, 5ULL, -9223372036854775781LL, 5ULL},
    {9223372036854775783ULL, 5ULL, 9223372036854775807LL, 298023223876953125ULL},
    {9223372036854775783ULL, 5ULL, kI64Min, 6904435012810854003ULL},
    {9223372036854775783ULL, 5ULL, -9223372036854775807LL, 6852058953489942666ULL},
    {9223372036854775783ULL, 5ULL, -9223372036854763463LL, 3049044589941900517ULL},
    {9223372036854775783ULL, 5ULL, 12319LL, 3049044589941900517ULL},
    {9223372036854775783ULL, 5ULL, 9223372036854775030LL, 4103052476401505821ULL},
    {9223372036854775783ULL, 5ULL, -752LL, 4103052476401505821ULL},
    {9223372036854775783ULL, 9223372036854775781ULL, 9223372036854775806LL, 16777216ULL},
    {9223372036854775783ULL, 9223372036854775781ULL, -9223372036854775806LL, 5165088362628906994ULL},
};

template <typename T>
void ExpectPowers(const PowCase* rows, size_t n) {
  // The base and modulus are narrowed to T, so a table may only be run for T when all of its
  // moduli fit in that word.
  for (size_t i = 0; i < n; ++i) {
    const PowCase& c = rows[i];
    EXPECT_EQ(PowMod<T>(static_cast<T>(c.base), c.exponent, static_cast<T>(c.p)), c.expected)
        << c.base << "^" << c.exponent << " mod " << c.p;
  }
}

TYPED_TEST(NumberTheoryTest, PowModMatchesIndependentPowers) {
  ExpectPowers<TypeParam>(kPow32, std::size(kPow32));
  // The 64-bit table is skipped for unsigned int, since its moduli would be cut down to 32 bits by
  // the casts in ExpectPowers.
  if constexpr (sizeof(TypeParam) == 8) ExpectPowers<TypeParam>(kPow64, std::size(kPow64));
}

TYPED_TEST(NumberTheoryTest, PowModOfMultiplesOfThePrime) {
  using T = TypeParam;
  const T p = 998244353;
  EXPECT_EQ(PowMod<T>(0, 0, p), 0u);  // 0^0 is 0 here, not 1
  EXPECT_EQ(PowMod<T>(p, 5, p), 0u);
  // 2p = 1996488706 still fits in a 32-bit word; it reduces to 0, so any positive exponent, the
  // largest included, gives 0.
  EXPECT_EQ(PowMod<T>(2 * p, LLONG_MAX, p), 0u);
  EXPECT_EQ(PowMod<T>(p + 3, -1, p), 332748118u);  // the base is reduced first
}

struct GeneratorCase {
  unsigned long long p, g;
};

// Smallest primitive roots found with Python (trial of g = 2, 3, ... against
// every prime factor of p - 1, cross-checked with sympy.primitive_root).
const GeneratorCase kGenerators32[] = {
    {3, 2},         {7, 3},         {17, 3},        {97, 5},         {65537, 3},
    {998244353, 3}, {469762049, 3}, {167772161, 3}, {754974721, 11},
};
// 60-bit primes q = 1 (mod 2^17); several leave a large prime cofactor in q - 1.
const GeneratorCase kGenerators64[] = {
    {4179340454199820289ULL, 3}, {576460752355065857ULL, 3},  {1152921504606584833ULL, 10},
    {1152921504598720513ULL, 5}, {1152921504597016577ULL, 3}, {1152921504595968001ULL, 13},
    {1152921504592822273ULL, 5}, {1152921504592429057ULL, 5}, {576460752308273153ULL, 3},
    {576460752315482113ULL, 5},  {576460752319021057ULL, 5},  {576460752319414273ULL, 5},
};

// Each small prime is asked twice; the second call, traced as "(remembered)", must give the same
// root as the first.
TYPED_TEST(NumberTheoryTest, FindGeneratorIsTheSmallestPrimitiveRoot) {
  using T = TypeParam;
  for (const auto& c : kGenerators32) {
    EXPECT_EQ(FindGenerator<T>(static_cast<T>(c.p)), c.g) << c.p;
    EXPECT_EQ(FindGenerator<T>(static_cast<T>(c.p)), c.g) << c.p << " (remembered)";
  }
  if constexpr (sizeof(T) == 8) {
    // The 60-bit table needs the 64-bit word, since its primes do not fit in 32 bits.
    for (const auto& c : kGenerators64) EXPECT_EQ(FindGenerator<T>(c.p), c.g) << c.p;
  }
}

// Each of the 8 threads asks for entries 1 to 4 of kGenerators64, starting at a different entry,
// so first calls for one prime can overlap. Each thread counts wrong answers in its own slot of
// wrong, so no counter is shared between threads.
TEST(NumberTheoryThreaded, FindGeneratorFirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int k = 0; k < 4; ++k) {
        // (t + k) % 4 + 1 stays in 1..4; thread 2, for example, asks for entries 3, 4, 1, 2 in
        // that order.
        const auto& c = kGenerators64[(t + k) % 4 + 1];
        if (FindGenerator<unsigned long long>(c.p) != c.g) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(NumberTheoryTest, Log2CeilIsTheBitLengthOfXMinusOne) {
  // Each pair is x and the bit length of x - 1: 5 gives 4 = 100b, so 3; 1 gives 0, so 0; INT_MAX
  // gives 31.
  const std::pair<int, int> cases[] = {{1, 0},       {2, 1},       {3, 2},        {4, 2},
                                       {5, 3},       {8, 3},       {1024, 10},    {1025, 11},
                                       {1 << 30, 30}, {(1 << 30) + 1, 31}, {INT_MAX, 31}};
  for (auto [x, expected] : cases) EXPECT_EQ(Log2Ceil(x), expected) << x;
}

TEST(NumberTheoryTest, IsPowOfTwo) {
  EXPECT_TRUE(IsPowOfTwo(1));
  EXPECT_TRUE(IsPowOfTwo(65536));
  // IsPowOfTwo also takes long long, so values past 32 bits are checked as well.
  EXPECT_TRUE(IsPowOfTwo(1LL << 62));
  EXPECT_FALSE(IsPowOfTwo(6));
  EXPECT_FALSE(IsPowOfTwo(INT_MAX));
}

// Moves bit i of x to bit bits - 1 - i one bit at a time and ignores the bits at and above bits.
// It serves as the reference for the random check below, and its shifts stay within 0..31 even for
// 32 bits.
unsigned int NaiveReverse(unsigned int x, int bits) {
  unsigned int r = 0;
  for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1u) << (bits - 1 - i);
  return r;
}

TEST(NumberTheoryTest, BitReverseInt) {
  EXPECT_EQ(BitReverseInt(1u, 3), 4u);
  EXPECT_EQ(BitReverseInt(6u, 3), 3u);
  EXPECT_EQ(BitReverseInt(0u, 0), 0u);
  EXPECT_EQ(BitReverseInt(5u, 0), 0u);   // nothing to reverse; no 32-bit shift
  EXPECT_EQ(BitReverseInt(5u, -3), 0u);
  EXPECT_EQ(BitReverseInt(1u, 32), 0x80000000u);
  // A full-word case whose answer is fixed by the table rather than by NaiveReverse.
  EXPECT_EQ(BitReverseInt(0x12345678u, 32), 0x1e6a2c48u);
  EXPECT_EQ(BitReverseInt(0xffu, 4), 0xfu);  // bits at and above num_bits do not count
  // A fixed seed keeps the 32 x 64 random inputs the same on every run.
  std::mt19937 rng(7);
  for (int bits = 1; bits <= 32; ++bits) {
    for (int k = 0; k < 64; ++k) {
      // The mask keeps x inside the reversed width; at 32 bits the mask would need 1u << 32, which
      // is undefined, so the whole draw is used instead.
      const unsigned int x = bits == 32 ? rng() : rng() & ((1u << bits) - 1);
      ASSERT_EQ(BitReverseInt(x, bits), NaiveReverse(x, bits)) << x << " " << bits;
    }
  }
}

// x and y start at 7 so that the check shows the call overwrites them. The identity is summed in
// __int128 because a * x can overflow long long for the 62- and 63-bit inputs below.
template <typename I>
void ExpectBezout(I a, I b, I g) {
  I x = 7, y = 7;
  EXPECT_EQ(__gcd_extended<I>(a, b, x, y), g) << a << " " << b;
  EXPECT_EQ(static_cast<__int128>(a) * x + static_cast<__int128>(b) * y, g) << a << " " << b;
}

TEST(NumberTheoryTest, GcdExtended) {
  ExpectBezout<int>(240, 46, 2);
  ExpectBezout<long long>(240, 46, 2);
  ExpectBezout<int>(998244352, 2147483647, 1);
  ExpectBezout<long long>(4179340454199820288LL, 9223372036854775783LL, 1);
  // gcd(2^62, 3 * 2^60) = 2^60, a common factor far above 32 bits.
  ExpectBezout<long long>(1LL << 62, 3LL << 60, 1LL << 60);
  int x = 5, y = 5;
  // With a = 0 the gcd is b itself, and the coefficients must be x = 0 and y = 1, since 0 * 0 + 46
  // * 1 = 46.
  EXPECT_EQ(__gcd_extended<int>(0, 46, x, y), 46);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 1);
}

TYPED_TEST(NumberTheoryTest, InvModInvertsModuloAPrime) {
  using T = TypeParam;
  const T primes[] = {3, 998244353, 2147483647};
  for (T p : primes) {
    // Values include p - 1 and p + 2, which InvMod must reduce before inverting; p + 2 =
    // 2147483649 still fits in unsigned int.
    for (T a : {T{1}, T{2}, static_cast<T>(p - 1), static_cast<T>(p + 2), static_cast<T>(12345)}) {
      // Inputs that are multiples of p have no inverse and are skipped: for p = 3, 12345 = 3 *
      // 4115 is left out.
      if (a % p == 0) continue;
      const T inv = InvMod<T>(a, p);
      EXPECT_LT(inv, p);
      // The product is formed in 128 bits so that a 63-bit residue times its inverse does not wrap
      // before the remainder is taken.
      EXPECT_EQ(static_cast<unsigned __int128>(a % p) * inv % p, 1u) << a << " mod " << p;
    }
  }
  if constexpr (sizeof(T) == 8) {
    const T p = 9223372036854775783ULL;
    // The inverse of p - 2 near the top of the signed 64-bit range, again checked in 128-bit
    // arithmetic.
    EXPECT_EQ(static_cast<unsigned __int128>(InvMod<T>(p - 2, p)) * (p - 2) % p, 1u);
  }
}

TEST(FailDeathTest, WritesPrefixedMessage) {
  EXPECT_FAIL(Fail("x [y] (z)"), "x [y] (z)");
  EXPECT_PLAIN_FAIL(FailPlain("Invalid length", false), "Invalid length");
}

// One death-test row: call runs in the child that is expected to fail, and stderr_text must match
// all of its standard error.
struct FailureCase {
  const char* name;
  std::function<void()> call;
  std::string stderr_text;  // the whole standard error, prefix and newline included
};

TEST(NumberTheoryDeathTest, EveryMessageIsExact) {
  using U = unsigned int;
  using W = unsigned long long;
  // Each message is pinned exactly, including where an "ERROR: " prefix appears and where it does
  // not.
  const FailureCase cases[] = {
      {"pow_zero_negative", [] { PowMod<U>(0, -1, 7); },
       "Negative power of 0 is undefined in PowMod\n"},
      {"pow_multiple_negative", [] { PowMod<W>(14, kI64Min, 7); },
       "Negative power of 0 is undefined in PowMod\n"},
      {"generator_two", [] { FindGenerator<U>(2); }, "Cannot find a generator\n"},
      {"generator_one", [] { FindGenerator<W>(1); }, "Cannot find a generator\n"},
      {"generator_zero", [] { FindGenerator<W>(0); }, "Cannot find a generator\n"},
      {"inverse_zero", [] { InvMod<U>(0, 7); }, "Inverse of 0 is undefined in InvMod\n"},
      {"inverse_multiple", [] { InvMod<W>(21, 7); }, "Inverse of 0 is undefined in InvMod\n"},
      {"log2ceil_zero", [] { Log2Ceil(0); }, "ERROR: Log2Ceil only accepts positive values\n"},
      {"log2ceil_negative", [] { Log2Ceil(INT_MIN); },
       "ERROR: Log2Ceil only accepts positive values\n"},
      {"pow_of_two_zero", [] { IsPowOfTwo(0); },
       "ERROR: IsPowOfTwo only accepts positive values\n"},
      {"pow_of_two_negative", [] { IsPowOfTwo(-4LL); },
       "ERROR: IsPowOfTwo only accepts positive values\n"},
      {"bit_reverse_33", [] { BitReverseInt(1u, 33); },
       "ERROR: BitReverseInt only accepts num_bits <= sizeof(Int) * 8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_PLAIN_FAIL(c.call(), c.stderr_text);
  }
}

}  // namespace
}  // namespace tavorin
