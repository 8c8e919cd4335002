/*
 * Tests the CPU number-theoretic transform against reference arithmetic that reduces 128-bit
 * products. It covers Montgomery products, twiddle tables, conjugate-fold constants, the forward
 * and inverse transforms, and ring multiplication by pointwise products. Local helpers pick primes
 * that are 1 mod 2^18 and derive psi from the generator that primeutil::FindGenerator returns, so
 * each expected word follows from its definition. Typed tests run every check for 32- and 64-bit
 * words, with expected values held in Montgomery form, that is, times R = 2^width mod q.
 * ForEachPath forces each available instruction-set path in turn, and both it and the fixture's
 * TearDown clear the forced path afterwards.
 */
#include "tavorin/ntt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "arith/ntt_internal.h"
#include "death_test.h"
#include "tavorin/number_theory.h"

namespace tavorin::cpu_ntt {
namespace {

using u128 = unsigned __int128;

// The full 128-bit product is formed before reducing, so it cannot overflow for any 64-bit q, and
// the operands need not be reduced.
unsigned long long MulModU(unsigned long long a, unsigned long long b, unsigned long long q) {
  return static_cast<unsigned long long>(static_cast<u128>(a) * b % q);
}
unsigned long long PowModU(unsigned long long b, unsigned long long e, unsigned long long q) {
  // Square-and-multiply over the bits of e. For example, 3^5 mod 7 with bits 101 gives r = 3, then
  // b = 2, then b = 4, and r = 12 mod 7 = 5. Using 1 % q makes the result 0 when q is 1.
  unsigned long long r = 1 % q;
  for (b %= q; e; e >>= 1, b = MulModU(b, b, q)) {
    if (e & 1) r = MulModU(r, b, q);
  }
  return r;
}
// Deterministic Miller–Rabin that uses the first twelve primes as bases, which is enough for every
// 64-bit n.
bool IsPrimeU(unsigned long long n) {
  if (n < 2) return false;
  for (unsigned long long p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    // A multiple of a small base is prime only when it is that base itself.
    if (n % p == 0) return n == p;
  }
  // Writes n - 1 as d·2^s with d odd.
  unsigned long long d = n - 1;
  int s = 0;
  while (d % 2 == 0) d /= 2, ++s;
  for (unsigned long long a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    unsigned long long x = PowModU(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    // Squares x up to s - 1 times, looking for n - 1. If it never appears, base a proves that n is
    // composite.
    for (int i = 1; i < s && composite; ++i) {
      x = MulModU(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}
// The largest prime below `bound` that is 1 mod 2^18 (so every degree up to
// 2^16 suits it, on both rings).
unsigned long long PrimeBelow(unsigned long long bound) {
  // The first candidate is the largest value below the bound that is 1 mod 2^18. For a bound of
  // 2^20 that is 3·2^18 + 1. Each later step moves down by 2^18, so the residue stays 1.
  for (unsigned long long q = (bound - 1) / (1ULL << 18) * (1ULL << 18) + 1;; q -= 1ULL << 18) {
    if (IsPrimeU(q)) return q;
  }
}

// R^e mod q for the word width of T.
template <typename T>
unsigned long long RMod(unsigned long long q) {
  // Shifting in 128 bits is needed because 1 << 64 does not fit in a 64-bit word.
  return static_cast<unsigned long long>((static_cast<u128>(1) << (sizeof(T) * 8)) % q);
}

template <typename T>
std::vector<T> Primes() {
  // For each width the list spans a small modulus and moduli near the top of the word: below 2^31
  // for 32-bit words and below 2^63 for 64-bit words.
  if constexpr (sizeof(T) == 4) {
    return {static_cast<T>(PrimeBelow(1ULL << 20)), static_cast<T>(PrimeBelow(1ULL << 30)),
            static_cast<T>(PrimeBelow(1ULL << 31))};
  } else {
    return {PrimeBelow(1ULL << 31), PrimeBelow(1ULL << 50), PrimeBelow(1ULL << 51),
            PrimeBelow(1ULL << 61), PrimeBelow(1ULL << 62), PrimeBelow(1ULL << 63)};
  }
}

template <typename T>
std::vector<T> RandomWords(int n, T q, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> v(n);
  // A q of 0 yields unreduced full-range words. For 32-bit T the cast keeps the low half of each
  // 64-bit draw.
  for (auto& x : v) x = static_cast<T>(q ? rng() % q : rng());
  return v;
}

// Reverses the low `bits` bits. With bits = 3, x = 1 becomes 4 and x = 6 (110) becomes 3 (011).
unsigned BitRev(unsigned x, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1u) << (bits - 1 - i);
  return r;
}

// Psi of the tables: the 2N-th root from the smallest generator.
unsigned long long Psi(unsigned long long q, int N) {
  const unsigned long long g = primeutil::FindGenerator<unsigned long long>(q);
  // Raising g to (q - 1)/2N gives an element of order 2N, which needs 2N to divide q - 1.
  return PowModU(g, (q - 1) / (2ULL * N), q);
}

// Value of the polynomial at x, Horner in 128-bit arithmetic.
unsigned long long Eval(const std::vector<unsigned long long>& a, unsigned long long x,
                        unsigned long long q) {
  unsigned long long r = 0;
  // Steps from the highest coefficient down. Each term is reduced first, so unreduced coefficients
  // work, and the sum stays below 2q.
  for (size_t i = a.size(); i-- > 0;) r = (MulModU(r, x, q) + a[i] % q) % q;
  return r;
}

// The forward transform by definition: word j = a(psi^(2 brv(j) + 1))·R.
template <typename T>
std::vector<T> NaiveNtt(const std::vector<T>& a, unsigned long long q, int N) {
  // N is a power of two, so this is log2 N. For N = 1 there are 0 bits, and the single word is
  // a(psi)·R.
  const int bits = std::countr_zero(static_cast<unsigned>(N));
  const unsigned long long psi = Psi(q, N);
  std::vector<unsigned long long> coeffs(a.begin(), a.end());
  std::vector<T> out(N);
  for (int j = 0; j < N; ++j) {
    // The odd powers of psi are the roots of X^N + 1, so this is the negacyclic evaluation.
    const unsigned long long x = PowModU(psi, 2ULL * BitRev(j, bits) + 1, q);
    out[j] = static_cast<T>(MulModU(Eval(coeffs, x, q), RMod<T>(q), q));
  }
  return out;
}

template <typename T>
class NttTest : public ::testing::Test {
 protected:
  // Clears any forced path so that it cannot carry into the next test.
  void TearDown() override { detail::ResetNttPath(); }
};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(NttTest, WordTypes);

TYPED_TEST(NttTest, MontMulIsProductTimesInverseR) {
  using T = TypeParam;
  for (T q : Primes<T>()) {
    // qi is the inverse of q modulo R, as the next line checks.
    const T qi = MontgomeryInverse(q);
    EXPECT_EQ(static_cast<T>(q * qi), T{1});
    // R^-1 comes from Fermat's little theorem, which holds because every q here is prime.
    const unsigned long long rinv = PowModU(RMod<T>(q), q - 2, q);
    std::vector<T> ops = RandomWords<T>(200, q, 1);
    // Appends the edge operands 0, 1, q - 1 and q/2. Pairs are taken from both ends, so each
    // operand meets its mirror.
    ops.insert(ops.end(), {T{0}, T{1}, static_cast<T>(q - 1), static_cast<T>(q / 2)});
    for (size_t i = 0; i + 1 < ops.size(); ++i) {
      const T a = ops[i], b = ops[ops.size() - 1 - i];
      EXPECT_EQ(MontMul(a, b, q, qi), MulModU(MulModU(a, b, q), rinv, q)) << q << " " << a << " " << b;
    }
  }
}

TYPED_TEST(NttTest, TablesHoldPowersOfPsi) {
  using T = TypeParam;
  for (T q : Primes<T>()) {
    for (int N : {1, 2, 8, 1024}) {
      const PrimeTwiddles<T> tw = BuildTwiddles<T>(q, N);
      const int bits = std::countr_zero(static_cast<unsigned>(N));
      const unsigned long long psi = Psi(q, N), r = RMod<T>(q);
      // Since psi^N = -1 and 2N is a power of two, psi has order exactly 2N.
      EXPECT_EQ(PowModU(psi, N, q), q - 1);
      EXPECT_EQ(tw.q_inv, MontgomeryInverse(q));
      // n_inv is N^-1 in plain form, and n_inv_mont is the same value times R.
      EXPECT_EQ(tw.n_inv, PowModU(N, q - 2, q));
      EXPECT_EQ(tw.n_inv_mont, MulModU(tw.n_inv, r, q));
      EXPECT_EQ(tw.r_squared, MulModU(r, r, q));
      ASSERT_EQ(tw.fwd.size(), static_cast<size_t>(N));
      EXPECT_EQ(tw.fwd[0], r);
      EXPECT_EQ(tw.inv[0], r);
      for (int k = 0; k < N; ++k) {
        const unsigned long long e = BitRev(k, bits);
        // For N = 8 and k = 1, brv = 4, so fwd[1] = psi^4·R and inv[1] = psi^12·R = psi^-4·R.
        EXPECT_EQ(tw.fwd[k], MulModU(PowModU(psi, e, q), r, q));
        EXPECT_EQ(tw.inv[k], MulModU(PowModU(psi, 2 * N - e, q), r, q));
      }
      // Index brv(1) holds psi^1 and index brv(2) holds psi^2, and a MontMul of two Montgomery
      // values stays in Montgomery form. The condition N >= 4 keeps index brv(2) distinct from it.
      if (N >= 4) {
        EXPECT_EQ(MontMul(tw.fwd[BitRev(1, bits)], tw.fwd[BitRev(1, bits)], q, tw.q_inv),
                  tw.fwd[BitRev(2, bits)]);
      }
    }
  }
}

TYPED_TEST(NttTest, ConjFoldConstants) {
  using T = TypeParam;
  for (T q : Primes<T>()) {
    for (int N : {1, 2, 16}) {
      const ConjFoldConstants<T> c = BuildConjFold<T>(q, N);
      const unsigned long long g = primeutil::FindGenerator<unsigned long long>(q);
      // zeta is a 4N-th root with zeta^2 = psi, and it exists because every prime here is 1 mod
      // 2^18.
      const unsigned long long zeta = PowModU(g, (q - 1) / (4ULL * N), q);
      EXPECT_EQ(MulModU(zeta, zeta, q), Psi(q, N));
      EXPECT_EQ(c.c1, PowModU(zeta, N, q));
      EXPECT_EQ(MulModU(c.c1, c.c1, q), q - 1);
      EXPECT_EQ(MulModU(c.c2, 2, q), 1u);
      EXPECT_EQ(c.c3, MulModU(c.c2, c.c1, q));
      // c1 is a square root of -1, c2 is 1/2 and c3 is c1/2. c4 is pinned only through its product
      // with 1 - c1. For N = 1 the right side is zeta^0 = 1.
      EXPECT_EQ(MulModU(c.c4, (q + 1 - c.c1) % q, q), PowModU(zeta, N / 2, q));
      for (int j = 0; j < N; ++j) {
        EXPECT_EQ(c.zpow[j], PowModU(zeta, j, q));
        EXPECT_EQ(MulModU(c.zinv[j], c.zpow[j], q), 1u);
      }
    }
  }
}

// Runs `body` once per instruction-set path this CPU has, pinned to it.
template <typename F>
void ForEachPath(F body) {
  // A path the CPU lacks is reported in gtest's style and skipped, not failed.
  for (auto p : {detail::NttPath::kScalar, detail::NttPath::kAvx2, detail::NttPath::kAvx512,
                 detail::NttPath::kAvx512Ifma}) {
    if (!detail::ForceNttPath(p)) {
      std::printf("[  SKIPPED ] path %s: not on this CPU\n", detail::NttPathName(p));
      continue;
    }
    SCOPED_TRACE(detail::NttPathName(p));
    body(p);
  }
  detail::ResetNttPath();
}

TYPED_TEST(NttTest, ForwardEqualsEvaluationAtTheRoots) {
  using T = TypeParam;
  // The path argument is unused because ForceNttPath has already selected the path.
  ForEachPath([](detail::NttPath) {
    for (T q : Primes<T>()) {
      for (int N : {1, 2, 4, 8, 16, 32, 64, 128}) {
        SCOPED_TRACE(::testing::Message() << "q=" << q << " N=" << N);
        const PrimeTwiddles<T>& tw = CachedTwiddles<T>(q, N);
        // Seeding with N makes the input for each size identical on every path.
        const std::vector<T> coeffs = RandomWords<T>(N, q, N);
        std::vector<T> a = coeffs;
        // With true, plain coefficients are converted to Montgomery form on entry.
        NttOneLimb(a.data(), tw, N, true);
        EXPECT_EQ(a, NaiveNtt(coeffs, q, N));
        // Without the entry step a Montgomery-form input gives the same words.
        std::vector<T> m(N);
        for (int i = 0; i < N; ++i) m[i] = static_cast<T>(MulModU(coeffs[i], RMod<T>(q), q));
        // With false, the input must already be in Montgomery form.
        NttOneLimb(m.data(), tw, N, false);
        EXPECT_EQ(m, a);
      }
    }
  });
}

TYPED_TEST(NttTest, ForwardOfXAndLargeDegreeSpotChecks) {
  using T = TypeParam;
  // With N = 2^16 a naive transform would cost N^2, so only every 997th word and five sample words
  // are checked.
  constexpr int N = 1 << 16;
  const int bits = 16;
  // For 32-bit words this picks the primes below 2^30 and 2^31. For 64-bit words it picks those
  // below 2^50 and 2^63.
  for (T q : {Primes<T>()[1], Primes<T>().back()}) {
    SCOPED_TRACE(q);
    const PrimeTwiddles<T>& tw = CachedTwiddles<T>(q, N);
    const unsigned long long psi = Psi(q, N), r = RMod<T>(q);
    std::vector<T> x(N, 0);
    // The polynomial X maps word j to its evaluation point psi^(2 brv(j) + 1) times R.
    x[1] = 1;
    NttOneLimb(x.data(), tw, N, true);
    for (int j = 0; j < N; j += 997) {
      EXPECT_EQ(x[j], MulModU(PowModU(psi, 2ULL * BitRev(j, bits) + 1, q), r, q)) << j;
    }
    const std::vector<T> coeffs = RandomWords<T>(N, q, 7);
    std::vector<T> a = coeffs;
    NttOneLimb(a.data(), tw, N, true);
    const std::vector<unsigned long long> c64(coeffs.begin(), coeffs.end());
    for (int j : {0, 1, 12345, N / 2, N - 1}) {
      const unsigned long long pt = PowModU(psi, 2ULL * BitRev(j, bits) + 1, q);
      EXPECT_EQ(a[j], MulModU(Eval(c64, pt, q), r, q)) << j;
    }
    // Scaling by the plain n_inv removes the Montgomery factor added on entry, so plain
    // coefficients come back.
    InttOneLimb(a.data(), tw, N, tw.n_inv, FinalReduce::kNone);
    EXPECT_EQ(a, coeffs);
  }
}

TYPED_TEST(NttTest, InverseUndoesForwardInEachMode) {
  using T = TypeParam;
  ForEachPath([](detail::NttPath) {
    for (T q : Primes<T>()) {
      for (int N : {1, 2, 4, 16, 32, 256, 4096}) {
        SCOPED_TRACE(::testing::Message() << "q=" << q << " N=" << N);
        const PrimeTwiddles<T>& tw = CachedTwiddles<T>(q, N);
        const std::vector<T> coeffs = RandomWords<T>(N, q, 3 * N);
        std::vector<T> a = coeffs;
        NttOneLimb(a.data(), tw, N, true);
        // Three copies of the same spectrum, one for each final mode.
        std::vector<T> plain = a, mont = a, centred = a;
        InttOneLimb(plain.data(), tw, N, tw.n_inv, FinalReduce::kNone);
        EXPECT_EQ(plain, coeffs);
        // Scaling by n_inv_mont leaves each coefficient times R.
        InttOneLimb(mont.data(), tw, N, tw.n_inv_mont, FinalReduce::kNone);
        for (int i = 0; i < N; ++i) ASSERT_EQ(mont[i], MulModU(coeffs[i], RMod<T>(q), q));
        // kCentred gives values above q/2 as coeff - q wrapped in the unsigned word. For q = 97, a
        // coefficient of 60 comes back as 2^w - 37.
        InttOneLimb(centred.data(), tw, N, tw.n_inv, FinalReduce::kCentred);
        for (int i = 0; i < N; ++i) {
          ASSERT_EQ(centred[i], coeffs[i] > q / 2 ? static_cast<T>(coeffs[i] - q) : coeffs[i]);
        }
      }
    }
  });
}

TYPED_TEST(NttTest, PointwiseProductIsNegacyclicProduct) {
  using T = TypeParam;
  for (T q : Primes<T>()) {
    for (int N : {2, 64}) {
      const PrimeTwiddles<T>& tw = CachedTwiddles<T>(q, N);
      const std::vector<T> x = RandomWords<T>(N, q, 11), y = RandomWords<T>(N, q, 12);
      // Schoolbook product mod X^N + 1: a term with i + j >= N lands at i + j - N with its sign
      // flipped. With N = 2, x1·y1 is subtracted from word 0.
      std::vector<T> want(N, 0);
      for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
          const unsigned long long p = MulModU(x[i], y[j], q);
          const int k = (i + j) % N;
          want[k] = static_cast<T>(i + j < N ? (want[k] + p) % q : (want[k] + q - p) % q);
        }
      }
      std::vector<T> fx = x, fy = y;
      NttOneLimb(fx.data(), tw, N, true);
      NttOneLimb(fy.data(), tw, N, true);
      // The two R factors and MontMul's R^-1 leave one R, which the plain n_inv inverse removes.
      for (int i = 0; i < N; ++i) fx[i] = MontMul(fx[i], fy[i], q, tw.q_inv);
      InttOneLimb(fx.data(), tw, N, tw.n_inv, FinalReduce::kNone);
      EXPECT_EQ(fx, want) << q << " " << N;
    }
  }
}

// Every vector path gives the scalar words, over inputs that stress the lazy
// bounds: full-range words on entry to Montgomery form (negative ones
// included) and arbitrary final factors.
TYPED_TEST(NttTest, VectorPathsMatchScalarWordForWord) {
  using T = TypeParam;
  for (T q : Primes<T>()) {
    for (int N : {8, 16, 32, 64, 1024}) {
      SCOPED_TRACE(::testing::Message() << "q=" << q << " N=" << N);
      const PrimeTwiddles<T>& tw = CachedTwiddles<T>(q, N);
      // Read as signed, words[0] is -1 and words[1] is the most negative value.
      std::vector<T> words = RandomWords<T>(N, 0, 5);
      words[0] = static_cast<T>(~T{0});
      words[1] = static_cast<T>(T{1} << (sizeof(T) * 8 - 1));
      const std::vector<T> reduced = RandomWords<T>(N, q, 6);
      // An arbitrary unreduced factor for the inverse's final scaling.
      const T scale = RandomWords<T>(1, 0, 9)[0];
      // which = 0 runs the forward transform with entry from full-range words, 1 the forward
      // transform from reduced input, 2 the inverse with the arbitrary scale, and 3 the centred
      // inverse. Forcing the scalar path must always succeed.
      auto run = [&](detail::NttPath p, int which) {
        EXPECT_TRUE(detail::ForceNttPath(p));
        std::vector<T> a = which == 0 ? words : reduced;
        if (which == 0) NttOneLimb(a.data(), tw, N, true);
        if (which == 1) NttOneLimb(a.data(), tw, N, false);
        if (which == 2) InttOneLimb(a.data(), tw, N, scale, FinalReduce::kNone);
        if (which == 3) InttOneLimb(a.data(), tw, N, tw.n_inv, FinalReduce::kCentred);
        return a;
      };
      for (int which = 0; which < 4; ++which) {
        const std::vector<T> want = run(detail::NttPath::kScalar, which);
        ForEachPath([&](detail::NttPath p) { EXPECT_EQ(run(p, which), want) << which; });
      }
      // The scalar entry step is the signed Montgomery product by R^2.
      std::vector<T> a = words;
      detail::ForceNttPath(detail::NttPath::kScalar);
      std::vector<T> b(N);
      // A MontMul by R^2 yields w·R, the Montgomery form that the entry step must produce.
      for (int i = 0; i < N; ++i) b[i] = MontMul(words[i], tw.r_squared, q, tw.q_inv);
      NttOneLimb(a.data(), tw, N, true);
      NttOneLimb(b.data(), tw, N, false);
      EXPECT_EQ(a, b);
      // Scalar was forced outside ForEachPath, so it is cleared here.
      detail::ResetNttPath();
    }
  }
}

TYPED_TEST(NttTest, ConjugateFoldRoundTripAndEvaluation) {
  using T = TypeParam;
  for (T q : Primes<T>()) {
    for (int N : {1, 2, 4, 32, 128}) {
      SCOPED_TRACE(::testing::Message() << "q=" << q << " N=" << N);
      const ConjFoldConstants<T>& c = CachedConjFold<T>(q, N);
      const PrimeTwiddles<T>& tw = CachedTwiddles<T>(q, N);
      const std::vector<T> x = RandomWords<T>(N, q, 21);
      std::vector<T> y(N);
      // The destination comes first and the source second, so x is left unchanged.
      detail::ConjugateFoldForward(y.data(), x.data(), c, N);
      std::vector<T> z = y;
      NttOneLimb(z.data(), tw, N, true);
      // Word j is sum_k (x_k - i x_{N-k}) zeta^(k (4 brv(j) + 1)), i = zeta^N.
      const unsigned long long g = primeutil::FindGenerator<unsigned long long>(q);
      const unsigned long long zeta = PowModU(g, (q - 1) / (4ULL * N), q);
      const int bits = std::countr_zero(static_cast<unsigned>(N));
      for (int j = 0; j < N; ++j) {
        const unsigned long long pt = PowModU(zeta, 4ULL * BitRev(j, bits) + 1, q);
        // Evaluates directly at zeta^(4 brv(j) + 1), with pk holding pt^k. For k = 0 the mirrored
        // term x_N is taken as 0.
        unsigned long long sum = 0, pk = 1;
        for (int k = 0; k < N; ++k, pk = MulModU(pk, pt, q)) {
          const unsigned long long xr = k == 0 ? 0 : x[N - k];
          const unsigned long long coef = (x[k] + q - MulModU(c.c1, xr, q)) % q;
          sum = (sum + MulModU(coef, pk, q)) % q;
        }
        ASSERT_EQ(z[j], MulModU(sum, RMod<T>(q), q)) << j;
      }
      std::vector<T> back = y, centred = y;
      // The inverse fold works in place and returns the input to plain form.
      ConjugateFoldInverse(back.data(), c, N, FinalReduce::kNone);
      EXPECT_EQ(back, x);
      ConjugateFoldInverse(centred.data(), c, N, FinalReduce::kCentred);
      for (int i = 0; i < N; ++i) EXPECT_EQ(centred[i], x[i] > q / 2 ? static_cast<T>(x[i] - q) : x[i]);
      if (N >= 2) {
        // Word 0 passes through; with N = 2 only word 1 is scaled, by c4.
        std::vector<T> w = RandomWords<T>(N, q, 5);
        const std::vector<T> w0 = w;
        ConjugateFoldInverse(w.data(), c, N, FinalReduce::kNone);
        EXPECT_EQ(w[0], w0[0]);
        if (N == 2) {
          EXPECT_EQ(w[1], MulModU(w0[1], c.c4, q));
        }
      }
      // Every path folds alike, the forward fold from any words.
      const std::vector<T> any = RandomWords<T>(N, 0, 8);
      // Scalar references: the forward fold from unreduced words and the inverse fold from y.
      std::vector<T> want_fwd(N), want_inv = y;
      detail::ForceNttPath(detail::NttPath::kScalar);
      detail::ConjugateFoldForward(want_fwd.data(), any.data(), c, N);
      ConjugateFoldInverse(want_inv.data(), c, N, FinalReduce::kCentred);
      ForEachPath([&](detail::NttPath) {
        std::vector<T> f(N), inv = y;
        detail::ConjugateFoldForward(f.data(), any.data(), c, N);
        ConjugateFoldInverse(inv.data(), c, N, FinalReduce::kCentred);
        EXPECT_EQ(f, want_fwd);
        EXPECT_EQ(inv, want_inv);
      });
    }
  }
}

TEST(NttDeathTest, UnsuitablePrimesEndOnThePlainPath) {
  // 97 - 1 = 96 = 2^5 * 3: twiddles for N <= 16, a fold for N <= 8 only.
  EXPECT_PLAIN_FAIL(BuildTwiddles<unsigned int>(97, 32), "Prime number is not NTT-friendly\n");
  EXPECT_PLAIN_FAIL(BuildTwiddles<unsigned long long>(97, 64), "Prime number is not NTT-friendly\n");
  EXPECT_PLAIN_FAIL(BuildConjFold<unsigned int>(97, 16), "Prime number is not NTT-friendly\n");
  EXPECT_PLAIN_FAIL(BuildConjFold<unsigned long long>(97, 16), "Prime number is not NTT-friendly\n");
  // 101 - 1 = 100 = 4·25, so 2N = 8 does not divide it, and the cached builder also fails.
  EXPECT_PLAIN_FAIL(CachedTwiddles<unsigned int>(101, 4), "Prime number is not NTT-friendly\n");
  // The largest sizes that fit succeed and record q.
  EXPECT_EQ(BuildTwiddles<unsigned int>(97, 16).q, 97u);
  EXPECT_EQ(BuildConjFold<unsigned int>(97, 8).q, 97u);
}

// Eight threads race on first use of four caches, and every thread must get the same table address
// for each cache. The primes come from bounds that the Primes lists do not use.
TEST(NttThreadedTest, ConcurrentFirstUseBuildsOneTable) {
  constexpr int kThreads = 8;
  const unsigned long long q = PrimeBelow(1ULL << 58);
  const unsigned int q32 = static_cast<unsigned int>(PrimeBelow(1ULL << 29));
  // Each thread writes only its own four slots, and they are read only after join.
  std::vector<const void*> seen(4 * kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[4 * t] = &CachedTwiddles<unsigned long long>(q, 512);
      seen[4 * t + 1] = &CachedConjFold<unsigned long long>(q, 512);
      seen[4 * t + 2] = &CachedTwiddles<unsigned int>(q32, 512);
      seen[4 * t + 3] = &CachedConjFold<unsigned int>(q32, 512);
      // Distinct limbs may be transformed concurrently with one table.
      std::vector<unsigned long long> a = RandomWords<unsigned long long>(512, q, t);
      const std::vector<unsigned long long> a0 = a;
      const auto& tw = CachedTwiddles<unsigned long long>(q, 512);
      NttOneLimb(a.data(), tw, 512, true);
      InttOneLimb(a.data(), tw, 512, tw.n_inv, FinalReduce::kNone);
      EXPECT_EQ(a, a0);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(seen[4 * t + k], seen[k]);
  }
  EXPECT_EQ(CachedTwiddles<unsigned long long>(q, 512).fwd.size(), 512u);
}

}  // namespace
}  // namespace tavorin::cpu_ntt
