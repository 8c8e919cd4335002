/*
 * Checks NTTHandler's forward and inverse transforms for 32- and 64-bit words on both ring types,
 * along with the free embedding helpers and the argument checks. Each buffer holds limbs of N
 * words one after another, and limb i is reduced by primes[i]. The forward result is compared limb
 * by limb with NaiveLimb, a direct polynomial evaluation that does its arithmetic in 128 bits and
 * returns Montgomery form by multiplying by RMod. The other tests compare the handler against
 * itself under in-place use, negative inputs, folded constants and forced kernel paths. The death
 * tests require bad sizes, layouts and overlaps to fail with fixed messages.
 */
#include "tavorin/ntt_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <type_traits>
#include <vector>

#include "arith/ntt_internal.h"
#include "death_test.h"
#include "tavorin/ntt.h"
#include "tavorin/number_theory.h"
#include "testkit.h"

namespace tavorin {
namespace {

using u128 = unsigned __int128;

// The product is formed in 128 bits, so operands up to 64 bits cannot overflow before the
// reduction.
unsigned long long MulModU(unsigned long long a, unsigned long long b, unsigned long long q) {
  return static_cast<unsigned long long>(static_cast<u128>(a) * b % q);
}
unsigned long long PowModU(unsigned long long b, unsigned long long e, unsigned long long q) {
  // Starting from 1 % q makes the result 0 when q is 1, so no unreduced 1 can be returned.
  unsigned long long r = 1 % q;
  // Square-and-multiply over the bits of e, low bit first. For b=3, e=5, q=7 it takes r=3, then
  // b=2, then b=4 and r=12%7=5, which is 3^5 mod 7.
  for (b %= q; e; e >>= 1, b = MulModU(b, b, q)) {
    if (e & 1) r = MulModU(r, b, q);
  }
  return r;
}
// Reverses the low `bits` bits of x. For example x=1 with bits=3 gives 4, and x=6 gives 3.
unsigned BitRev(unsigned x, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1u) << (bits - 1 - i);
  return r;
}
// 2^(bit width of T) mod q, the Montgomery radix. The shift is done in 128 bits because 1 << 64
// would overflow a 64-bit word.
template <typename T>
unsigned long long RMod(unsigned long long q) {
  return static_cast<unsigned long long>((static_cast<u128>(1) << (sizeof(T) * 8)) % q);
}
// Root of order `order` from the smallest generator.
unsigned long long Root(unsigned long long q, unsigned long long order) {
  // Raising a generator to (q-1)/order gives an element of exact order `order`, provided order
  // divides q-1.
  return PowModU(primeutil::FindGenerator<unsigned long long>(q), (q - 1) / order, q);
}

// Word i is drawn below primes[i / N], so every limb is already reduced for its own prime. The
// fixed seed keeps failures repeatable.
template <typename T>
DeviceVector<T> Random(int n, const std::vector<T>& primes, int N, unsigned seed) {
  std::mt19937_64 rng(seed);
  DeviceVector<T> v(n);
  for (int i = 0; i < n; ++i) v.data()[i] = static_cast<T>(rng() % primes[i / N]);
  return v;
}

template <typename T>
std::vector<T> Words(const DeviceVector<T>& v) {
  return std::vector<T>(v.data(), v.data() + v.size());
}

// Word j of a limb by definition: the standard ring evaluates at
// psi^(2 brv(j) + 1); the conjugate-invariant ring evaluates x_k - i x_{N-k}
// at zeta^(4 brv(j) + 1), i = zeta^N. Montgomery form.
template <typename T>
std::vector<T> NaiveLimb(const T* x, unsigned long long q, int N, bool conj) {
  // N is a power of two here, so the count of trailing zeros is log2 N.
  const int bits = std::countr_zero(static_cast<unsigned>(N));
  const unsigned long long zeta = Root(q, conj ? 4ULL * N : 2ULL * N);
  // In the conjugate-invariant case zeta has order 4N, so zeta^N has order 4 and squares to -1 mod
  // q.
  const unsigned long long i_q = PowModU(zeta, N, q);
  std::vector<T> out(N);
  for (int j = 0; j < N; ++j) {
    const unsigned long long pt = PowModU(zeta, conj ? 4ULL * BitRev(j, bits) + 1 : 2ULL * BitRev(j, bits) + 1, q);
    unsigned long long sum = 0, pk = 1;
    for (int k = 0; k < N; ++k, pk = MulModU(pk, pt, q)) {
      unsigned long long c = x[k] % q;
      // Coefficient k is folded with its partner x_{N-k} times i. Coefficient 0 has no partner and
      // is used as it is.
      if (conj && k > 0) c = (c + q - MulModU(i_q, x[N - k], q)) % q;
      sum = (sum + MulModU(c, pk, q)) % q;
    }
    // Multiplying by R mod q puts the reference in the same Montgomery form that the handler is
    // expected to produce.
    out[j] = static_cast<T>(MulModU(sum, RMod<T>(q), q));
  }
  return out;
}

template <typename T>
class NttHandlerTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(NttHandlerTest, WordTypes);

constexpr RingType kRings[] = {RingType::kStandard, RingType::kConjugateInvariant};

// Runs one forward transform against the naive definition, an in-place forward, and inverses with
// both values of the last flag.
TYPED_TEST(NttHandlerTest, ForwardEvaluatesEveryLimbAndInverseUndoesIt) {
  using T = TypeParam;
  for (RingType ring : kRings) {
    for (int log_n : {3, 5}) {
      SCOPED_TRACE(::testing::Message() << "ring=" << static_cast<int>(ring) << " logN=" << log_n);
      const auto param = testkit::Tiny<T>(log_n, ring);
      const NTTHandler<T> h(*param);
      const int N = 1 << log_n;
      const NPInfo np(3, 2, 2);
      const std::vector<T> primes = param->GetPrimeVector(np);
      const int n = N * np.GetNumTotal();
      // The seed is log_n, so each size draws different but reproducible data.
      const DeviceVector<T> src = Random<T>(n, primes, N, log_n);
      DeviceVector<T> dst(n);
      auto dv = dst.View(0, 0);
      h.NTT(dv, np, src.ConstView(0, 0), true);
      for (int i = 0; i < np.GetNumTotal(); ++i) {
        const std::vector<T> limb(dst.data() + i * N, dst.data() + (i + 1) * N);
        EXPECT_EQ(limb, NaiveLimb(src.data() + i * N, primes[i], N, ring == RingType::kConjugateInvariant)) << i;
      }
      // In place gives the same words.
      DeviceVector<T> inplace(n);
      std::copy(src.data(), src.data() + n, inplace.data());
      auto iv = inplace.View(0, 0);
      // Source and destination views here cover the same buffer, which the overlap check must
      // still accept.
      h.NTT(iv, np, inplace.ConstView(0, 0), true);
      EXPECT_EQ(Words(inplace), Words(dst));
      // Back to plain coefficients, out of place and in place.
      DeviceVector<T> back(n);
      auto bv = back.View(0, 0);
      h.INTT(bv, np, dst.ConstView(0, 0), true);
      EXPECT_EQ(Words(back), Words(src));
      // With the flag false, the inverse leaves every word multiplied by R mod q, as the check
      // below shows.
      h.INTT(iv, np, inplace.ConstView(0, 0), false);
      for (int k = 0; k < n; ++k) {
        // ASSERT stops at the first bad word, so a broken limb does not flood the output.
        ASSERT_EQ(inplace.data()[k], MulModU(src.data()[k], RMod<T>(primes[k / N]), primes[k / N])) << k;
      }
    }
  }
}

// Words that read as negative are the negative values on both rings (the
// error and secret lifts may hand them over unreduced): the transform equals
// that of the same values reduced into [0, q), on every kernel path.
TYPED_TEST(NttHandlerTest, ForwardReadsNegativeWordsAsNegative) {
  using T = TypeParam;
  using S = std::make_signed_t<T>;
  // Only the top bit is set, which is the most negative value once read as signed.
  constexpr T kMostNegative = T(1) << (8 * sizeof(T) - 1);
  for (cpu_ntt::detail::NttPath path : {cpu_ntt::detail::NttPath::kScalar, cpu_ntt::detail::NttPath::kAvx512}) {
    // A path that cannot be forced is skipped. ResetNttPath at the end clears the forced choice
    // for later tests.
    if (!cpu_ntt::detail::ForceNttPath(path)) continue;
    for (RingType ring : kRings) {
      for (int log_n : {3, 5}) {
        SCOPED_TRACE(::testing::Message() << cpu_ntt::detail::NttPathName(path) << " ring=" << static_cast<int>(ring)
                                          << " logN=" << log_n);
        const auto param = testkit::Tiny<T>(log_n, ring);
        const NTTHandler<T> h(*param);
        const int N = 1 << log_n;
        const NPInfo np(2, 1, 1);
        const std::vector<T> primes = param->GetPrimeVector(np);
        const int n = N * np.GetNumTotal();
        DeviceVector<T> raw = Random<T>(n, primes, N, 7), reduced(n);
        for (int k = 0; k < n; ++k) {
          const T q = primes[k / N];
          // -1, -(q - 1), -q, -(q + 1), the most negative word, then small values.
          const T edge[] = {T(0) - 1, T(0) - (q - 1), T(0) - q, T(0) - q - 1, kMostNegative};
          // The first five words of every limb receive the edge values.
          if (k % N < 5) raw.data()[k] = edge[k % N];
          // Every third remaining word is negated, so ordinary random values are tested with both
          // signs.
          if (k % 3 == 0 && k % N >= 5) raw.data()[k] = T(0) - raw.data()[k];
          const S v = static_cast<S>(raw.data()[k]);
          // C++ % truncates toward zero, so the remainder keeps the sign of v. Adding q fixes
          // that: v=-1 with q=17 gives r=-1, and the word becomes 16.
          const S r = v % static_cast<S>(q);
          reduced.data()[k] = static_cast<T>(r < 0 ? r + static_cast<S>(q) : r);
        }
        // Word 0 was set to -1, which must reduce to q-1.
        EXPECT_EQ(static_cast<unsigned long long>(reduced.data()[0]), static_cast<unsigned long long>(primes[0] - 1));
        DeviceVector<T> from_raw(n), from_reduced(n);
        auto a = from_raw.View(0, 0);
        auto b = from_reduced.View(0, 0);
        h.NTT(a, np, raw.ConstView(0, 0), true);
        h.NTT(b, np, reduced.ConstView(0, 0), true);
        EXPECT_EQ(Words(from_raw), Words(from_reduced));
        auto c = raw.View(0, 0);
        // Source and destination are the same buffer, so the negative words are read before they
        // are overwritten.
        h.NTT(c, np, raw.ConstView(0, 0), true);  // in place reads the same way
        EXPECT_EQ(Words(raw), Words(from_reduced));
      }
    }
  }
  cpu_ntt::detail::ResetNttPath();
}

TYPED_TEST(NttHandlerTest, InverseWithConstantsMatchesInverse) {
  using T = TypeParam;
  for (RingType ring : kRings) {
    SCOPED_TRACE(static_cast<int>(ring));
    const auto param = testkit::Tiny<T>(4, ring);
    const NTTHandler<T> h(*param);
    const int N = 16;
    const NPInfo np(3, 2, 0);
    const std::vector<T> primes = param->GetPrimeVector(np);
    const int n = N * np.GetNumTotal();
    const DeviceVector<T> coeffs = Random<T>(n, primes, N, 4);
    DeviceVector<T> fwd(n), plain(n), with_consts(n), centred(n), consts(np.GetNumTotal());
    auto fv = fwd.View(0, 0);
    h.NTT(fv, np, coeffs.ConstView(0, 0), true);
    // One constant per limb, the cached n_inv for that prime and size.
    for (int i = 0; i < np.GetNumTotal(); ++i) consts.data()[i] = CachedTwiddles<T>(primes[i], N).n_inv;
    auto pv = plain.View(0, 0);
    h.INTT(pv, np, fwd.ConstView(0, 0), true);
    auto wv = with_consts.View(0, 0);
    // With the last flag false, folding n_inv in as a constant gives the same words as INTT with
    // its flag true.
    h.INTTAndMultConst(wv, np, fwd.ConstView(0, 0), consts.ConstView(0, 0), false);
    EXPECT_EQ(Words(with_consts), Words(plain));
    auto cv = centred.View(0, 0);
    h.INTTAndMultConst(cv, np, fwd.ConstView(0, 0), consts.ConstView(0, 0), true);
    for (int k = 0; k < n; ++k) {
      const T q = primes[k / N], x = coeffs.data()[k];
      // With the flag true, words above q/2 come back as x - q wrapped in unsigned arithmetic. For
      // q=17 and x=10 that is 2^w - 7.
      ASSERT_EQ(centred.data()[k], x > q / 2 ? static_cast<T>(x - q) : x) << k;
    }
  }
}

// The three embeddings against their definitions on transform-domain limbs.
TYPED_TEST(NttHandlerTest, EmbeddingsMatchTheLargerRing) {
  using T = TypeParam;
  // The first prime from the list that matches the word width.
  const T q = testkit::Take<T>(sizeof(T) == 4 ? testkit::kNttPrimes30 : testkit::kNttPrimes60, 0, 1)[0];
  constexpr int N = 16;
  std::mt19937_64 rng(3);
  std::vector<T> p(N);
  for (auto& x : p) x = static_cast<T>(rng() % q);
  const auto& small = CachedTwiddles<T>(q, N);
  const auto& large = CachedTwiddles<T>(q, 2 * N);
  // Duplicate: NTT_2N(p(Y^2)) is every word of NTT_N(p) twice.
  DeviceVector<T> fp(N), dup(2 * N), py2(2 * N);
  std::copy(p.begin(), p.end(), fp.data());
  // Standard forward transform of p with the size-N twiddles.
  cpu_ntt::NttOneLimb(fp.data(), small, N, true);
  DuplicateNTTEntries(dup, fp);
  std::fill(py2.data(), py2.data() + 2 * N, T{0});
  // p(Y^2) keeps p's coefficients at even positions and zeros at odd ones.
  for (int k = 0; k < N; ++k) py2.data()[2 * k] = p[k];
  cpu_ntt::NttOneLimb(py2.data(), large, 2 * N, true);
  EXPECT_EQ(Words(dup), Words(py2));
  // Extract: the even coefficients of p(Y^2) + Y·s(Y^2) are p.
  DeviceVector<T> mixed(2 * N), even(N);
  for (int k = 0; k < 2 * N; ++k) mixed.data()[k] = k % 2 == 0 ? p[k / 2] : static_cast<T>(rng() % q);
  ExtractEvenCoefficients(even, mixed);
  EXPECT_EQ(Words(even), p);
  // Mirror: the conjugate-invariant transform of x, mirrored, is the standard
  // transform of twice the degree of the conjugation-invariant
  // P(Y) = sum x_k Y^k - sum_{k >= 1} x_{N-k} Y^(N+k).
  DeviceVector<T> ci(N), mirrored(2 * N), big(2 * N);
  // Conjugate folding followed by the standard transform gives the conjugate-invariant transform
  // of p.
  cpu_ntt::detail::ConjugateFoldForward(ci.data(), p.data(), CachedConjFold<T>(q, N), N);
  cpu_ntt::NttOneLimb(ci.data(), small, N, true);
  MirrorNTTEntries(mirrored, ci, N);
  for (int k = 0; k < 2 * N; ++k) {
    // Coefficient N is zero, and each k > N holds -p_{2N-k} mod q. The % q maps a zero p back to 0
    // instead of q.
    big.data()[k] = k < N ? p[k] : (k == N ? T{0} : static_cast<T>((q - p[2 * N - k]) % q));
  }
  cpu_ntt::NttOneLimb(big.data(), large, 2 * N, true);
  EXPECT_EQ(Words(mirrored), Words(big));
}

TYPED_TEST(NttHandlerTest, EmbeddingsOnSmallBuffers) {
  using T = TypeParam;
  DeviceVector<T> two(2), four(4), eight(8);
  two.data()[0] = 1, two.data()[1] = 2;
  for (int i = 0; i < 4; ++i) four.data()[i] = static_cast<T>(10 + i);
  // Each source word appears twice in a row.
  DuplicateNTTEntries(four, two);
  EXPECT_EQ(Words(four), (std::vector<T>{1, 1, 2, 2}));
  for (int i = 0; i < 4; ++i) four.data()[i] = static_cast<T>(10 + i);
  // Keeps the words at even indices: 10 and 12.
  ExtractEvenCoefficients(two, four);
  EXPECT_EQ(Words(two), (std::vector<T>{10, 12}));
  // Degree 2: each pair is followed by its reverse, so 10,11 becomes 10,11,11,10. Degree 4 below
  // reverses the whole block of four.
  MirrorNTTEntries(eight, four, 2);
  EXPECT_EQ(Words(eight), (std::vector<T>{10, 11, 11, 10, 12, 13, 13, 12}));
  MirrorNTTEntries(eight, four, 4);
  EXPECT_EQ(Words(eight), (std::vector<T>{10, 11, 12, 13, 13, 12, 11, 10}));
}

TEST(NttHandlerDeathTest, SizesLayoutsAndOverlapFailBeforeWriting) {
  using T = unsigned long long;
  const auto param = testkit::Tiny<T>(3);
  const NTTHandler<T> h(*param);
  const int N = 8;
  const NPInfo np(2, 1, 0), with_aux(2, 1, 1);
  const int n = 3 * N;
  // buf holds 4n words. dst starts at word 0 and the source views start at 2n, so only `shifted`,
  // which begins at word 1, overlaps dst.
  DeviceVector<T> buf(4 * n), consts(3);
  for (int i = 0; i < buf.size(); ++i) buf.data()[i] = static_cast<T>(i);
  for (int i = 0; i < 3; ++i) consts.data()[i] = 1;
  DvView<T> dst(buf.data(), n, 0), short_dst(buf.data(), n - 1, 0);
  const DvConstView<T> src(buf.data() + 2 * n, n, 0), big_src(buf.data() + 2 * n, 2 * n, 0);
  const DvConstView<T> short_src(buf.data() + 2 * n, n - 1, 0), shifted(buf.data() + 1, n, 0);
  const DvConstView<T> c(consts.data(), 3, 0), short_c(consts.data(), 2, 0);
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"ntt_dst", [&] { h.NTT(short_dst, np, big_src, true); }, "NTT: invalid dst size"},
      {"ntt_src", [&] { h.NTT(dst, np, short_src, true); }, "NTT: invalid src size"},
      {"ntt_overlap", [&] { h.NTT(dst, np, shifted, true); }, "NTT: src and dst overlap"},
      {"intt_dst", [&] { h.INTT(short_dst, np, src, true); }, "INTT: invalid dst size"},
      {"intt_src", [&] { h.INTT(dst, np, short_src, true); }, "INTT: invalid src size"},
      {"intt_overlap", [&] { h.INTT(dst, np, shifted, true); }, "INTT: src and dst overlap"},
      {"mc_dst", [&] { h.INTTAndMultConst(short_dst, np, src, c, false); }, "INTTAndMultConst: invalid dst size"},
      {"mc_aux",
       [&] {
         // This destination is 4N words, the size used with the with_aux layout.
         DvView<T> d(buf.data(), 4 * N, 0);
         h.INTTAndMultConst(d, with_aux, short_src, short_c, false);
       },
       "INTTAndMultConst: aux primes not supported on the CPU"},
      {"mc_src", [&] { h.INTTAndMultConst(dst, np, short_src, c, false); }, "INTTAndMultConst: invalid src size"},
      {"mc_consts", [&] { h.INTTAndMultConst(dst, np, src, short_c, false); },
       "INTTAndMultConst: invalid consts size"},
      {"mc_overlap", [&] { h.INTTAndMultConst(dst, np, shifted, c, false); },
       "INTTAndMultConst: src and dst overlap"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case must fail with exactly its message. The test name claims this happens before
    // anything is written.
    EXPECT_FAIL(k.run(), k.message);
  }
  // A larger source is accepted; only its first N·n words are read.
  h.NTT(dst, np, big_src, true);
}

TEST(NttHandlerDeathTest, EmbeddingSizes) {
  using T = unsigned int;
  DeviceVector<T> two(2), three(3), four(4), eight(8);
  EXPECT_FAIL(DuplicateNTTEntries(three, two), "DuplicateNTTEntries: invalid destination size");
  EXPECT_FAIL(ExtractEvenCoefficients(two, three), "ExtractEvenCoefficients: invalid source size");
  // With degree 2 and a source of four words, the destination must hold eight words. Four is too
  // small, and so is four with degree 0.
  EXPECT_FAIL(MirrorNTTEntries(four, four, 2), "MirrorNTTEntries: invalid destination size");
  EXPECT_FAIL(MirrorNTTEntries(four, four, 0), "MirrorNTTEntries: invalid destination size");
  // Degrees 0, -1 and 3 are all rejected, even with a destination of the right size.
  for (int d : {0, -1, 3}) {
    SCOPED_TRACE(d);
    EXPECT_FAIL(MirrorNTTEntries(eight, four, d), "MirrorNTTEntries: invalid lower degree");
  }
}

}  // namespace
}  // namespace tavorin
