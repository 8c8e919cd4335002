#include "tavorin/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arith/encoder_internal.h"
#include "death_test.h"
#include "tavorin/big_int.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/number_theory.h"
#include "tavorin/precision.h"
#include "testkit.h"

namespace tavorin {
namespace {

using C = std::complex<double>;
using u128 = unsigned __int128;
using i128 = __int128;
constexpr double kPi = 3.14159265358979323846;

// Bench is one parameter set with the handler and encoder built on it.
template <typename T>
struct Bench {
  std::unique_ptr<Parameter<T>> param;
  std::unique_ptr<NTTHandler<T>> ntt;
  std::unique_ptr<Encoder<T>> enc;
  explicit Bench(std::unique_ptr<Parameter<T>> p) : param(std::move(p)) {
    ntt = std::make_unique<NTTHandler<T>>(*param);
    enc = std::make_unique<Encoder<T>>(*param, *ntt);
  }
  int N() const { return param->Degree(); }
  int S() const { return param->GetMaxNumSlots(); }
  Plaintext<T> NewPlaintext() const { return Plaintext<T>(NPInfo(0, 0, 0), N(), param->GetRingType()); }
};

std::vector<double> RandomValues(int n, unsigned seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

std::vector<C> Zip(const std::vector<double>& re, const std::vector<double>& im) {
  std::vector<C> v(re.size());
  for (size_t i = 0; i < re.size(); ++i) v[i] = C(re[i], im.empty() ? 0.0 : im[i]);
  return v;
}

// RoundtripBound is the worst-case precision of n slots decoded from a scale:
// each of the 2n coefficients rounds by at most 1/2, and a slot's real or
// imaginary part sums n complex rounding errors of modulus at most sqrt(2)/2,
// so its error is below n / scale. One bit of margin covers the FFTs.
double RoundtripBound(double scale, int n) { return std::log2(scale) - std::log2(n) - 1.0; }

template <typename T>
class EncoderTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(EncoderTest, WordTypes);

// Round trips at every level, both rings, full slots; the precision is
// reported per level and checked against the bound of the level's scale.
TYPED_TEST(EncoderTest, RoundTripEveryLevel) {
  using T = TypeParam;
  for (RingType ring : {RingType::kStandard, RingType::kConjugateInvariant}) {
    Bench<T> b(testkit::Middle<T>(ring));
    const int n = b.S();
    const bool conj = ring == RingType::kConjugateInvariant;
    for (int level = 0; level <= b.param->MaxLevel(); ++level) {
      const std::vector<double> re = RandomValues(n, 11 + level);
      const std::vector<double> im = conj ? std::vector<double>() : RandomValues(n, 97 + level);
      Plaintext<T> pt = b.NewPlaintext();
      const double scale = b.enc->GetScale(level);
      b.enc->EncodeSlots(pt, level, scale, re, im, 0, 0);
      EXPECT_EQ(pt.GetNumSlots(), n);
      EXPECT_EQ(pt.GetScale(), scale);
      std::vector<double> dre, dim;
      b.enc->DecodeSlots(dre, dim, pt);
      const PrecisionStats s = ComputePrecisionStats(Zip(re, im), Zip(dre, dim), 60.0);
      const double bound = RoundtripBound(scale, n);
      std::printf("%s %s level %d: min precision %.2f / %.2f bits (bound %.2f)\n",
                  sizeof(T) == 4 ? "u32" : "u64", conj ? "C" : "N", level, s.min_prec_real,
                  s.min_prec_imag, bound);
      EXPECT_GE(s.min_prec_real, bound) << "level " << level;
      EXPECT_GE(s.min_prec_imag, bound) << "level " << level;
    }
  }
}

// Sparse slots and slot periods: p-periodic encoding equals encoding the
// repeated vector; period n behaves as 0.
TYPED_TEST(EncoderTest, SparseSlotsAndPeriods) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(7));
  const int n = 16, level = b.param->MaxLevel();
  const double scale = b.enc->GetScale(level);
  const std::vector<double> re = RandomValues(n, 5), im = RandomValues(n, 6);
  for (int period : {0, 1, 2, 4, 8, 16, 32}) {
    Plaintext<T> pt = b.NewPlaintext();
    b.enc->EncodeSlots(pt, level, scale, re, im, 0, period);
    EXPECT_EQ(pt.GetNumSlots(), n);
    std::vector<double> dre, dim;
    b.enc->DecodeSlots(dre, dim, pt);
    const int p = (period > 0 && period < n) ? period : n;
    std::vector<C> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = C(re[i % p], im[i % p]);
    const PrecisionStats s = ComputePrecisionStats(expected, Zip(dre, dim), 60.0);
    EXPECT_GE(s.min_prec_l2, RoundtripBound(scale, n) - 0.5) << "period " << period;
  }
}

// The real-only decode returns the real parts of the two-vector decode.
TYPED_TEST(EncoderTest, RealOnlyDecode) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(5));
  const std::vector<double> re = RandomValues(8, 1), im = RandomValues(8, 2);
  Plaintext<T> pt = b.NewPlaintext();
  b.enc->EncodeSlots(pt, 2, b.enc->GetScale(2), re, im, 0, 0);
  std::vector<double> a, c, d;
  b.enc->DecodeSlots(a, pt);
  b.enc->DecodeSlots(c, d, pt);
  EXPECT_EQ(a, c);
}

// Boosted deflation encodes the values as coefficients; a round trip returns
// them within the bound of the scale (the error of a coefficient grows by
// sqrt(n) in the post-processing). The conjugate-invariant ring takes only
// coefficient vectors of real slots, which this layout is not.
TYPED_TEST(EncoderTest, BoostedDeflationRoundTrip) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(7));
  const int n = 13;  // padded to 16
  const std::vector<double> re = RandomValues(n, 3), im = RandomValues(n, 4);
  const double scale = b.enc->GetScale(0);
  Plaintext<T> pt = b.NewPlaintext();
  b.enc->EncodeForBoostedDeflation(pt, 0, scale, re, im, 0);
  EXPECT_EQ(pt.GetNumSlots(), 16);
  std::vector<double> dre, dim;
  b.enc->DecodeForBoostedDeflation(dre, dim, pt);
  ASSERT_EQ(dre.size(), 16u);
  for (int i = n; i < 16; ++i) {
    EXPECT_NEAR(dre[i], 0.0, 1e-6);
    EXPECT_NEAR(dim[i], 0.0, 1e-6);
  }
  dre.resize(n);
  dim.resize(n);
  const PrecisionStats s = ComputePrecisionStats(Zip(re, im), Zip(dre, dim), 60.0);
  const double bound = std::log2(scale) - 0.5 * std::log2(16.0) - 1.0;
  std::printf("boosted %s: min precision %.2f bits (bound %.2f)\n", sizeof(T) == 4 ? "u32" : "u64",
              s.min_prec_l2, bound);
  EXPECT_GE(s.min_prec_l2, bound);
}

// Boosted pre- and post-processing are inverse permutations with 1/sqrt(n) and
// sqrt(n); n = 4 values land at their bit reversal.
TEST(BoostedDeflationTest, LayoutAndInverse) {
  std::vector<double> out;
  PreProcessForBoostedDeflation({1, 2, 3}, {4, 5, 6}, out);
  EXPECT_EQ(out, (std::vector<double>{0.5, 1.5, 1.0, 0.0, 2.0, 3.0, 2.5, 0.0}));
  std::vector<double> re, im;
  PostProcessForBoostedDeflation(out, re, im);
  EXPECT_EQ(re, (std::vector<double>{1, 2, 3, 0}));
  EXPECT_EQ(im, (std::vector<double>{4, 5, 6, 0}));
}

// Slot j of a decode is sum_k u_k zeta^(k 5^j), zeta = exp(2 pi i / 4n),
// evaluated naively on the decoded coefficients u_k = c[k] + i c[n + k].
TYPED_TEST(EncoderTest, SlotsAreNaiveEvaluations) {
  using T = TypeParam;
  for (RingType ring : {RingType::kStandard, RingType::kConjugateInvariant}) {
    Bench<T> b(testkit::Tiny<T>(5, ring));
    for (int n : {1, 2, 8, b.S()}) {
      Plaintext<T> pt = b.NewPlaintext();
      b.enc->EncodeSlots(pt, 3, b.enc->GetScale(3), RandomValues(n, n),
                         ring == RingType::kStandard ? RandomValues(n, n + 1) : std::vector<double>(), 0,
                         0);
      std::vector<double> coeffs, re, im;
      b.enc->DecodeCoeffs(coeffs, pt);
      ASSERT_EQ(coeffs.size(), 2u * n);
      b.enc->DecodeSlots(re, im, pt);
      long long rot = 1;
      for (int j = 0; j < n; ++j, rot = rot * 5 % (4 * n)) {
        C sum = 0;
        for (int k = 0; k < n; ++k) {
          sum += C(coeffs[k], coeffs[n + k]) * std::polar(1.0, 2 * kPi * double(k * rot % (4 * n)) / (4 * n));
        }
        EXPECT_NEAR(re[j], sum.real(), 1e-12) << n << " " << j;
        EXPECT_NEAR(im[j], sum.imag(), 1e-12) << n << " " << j;
      }
    }
  }
}

// Residues of the host half against an exact rounding, half away from zero,
// including the big-integer path and the edges of the kernel choice.
TYPED_TEST(EncoderTest, ResiduesMatchExactRounding) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(4));
  const int N = b.N(), S = b.S(), level = b.param->MaxLevel();
  const double two52 = std::ldexp(1.0, 52);
  struct Case {
    const char* name;
    double scale;
    std::vector<double> coeffs;  // two real, two imaginary
  };
  const std::vector<Case> cases = {
      {"halves", 1.0, {0.5, -0.5, 1.5, -2.5}},
      {"below_half", 1.0, {0.49999999999999994, -0.49999999999999994, 0.0, -0.0}},
      {"exactly_2^52", 1.0, {two52, -two52, 3.0, -7.0}},
      {"just_below_2^52", 1.0, {two52 - 0.5, -(two52 - 1.5), 1.0, 2.0}},
      {"big_1e19", 1.0, {1e19, -1e19, 12345.5, -0.5}},
      {"big_scaled", 1e10, {-3.7e9, 2.5e9, 1e-10, 4.00000000005}},
      {"just_below_2^63", 1.0, {std::ldexp(1.0, 63) - 1024.0, -(std::ldexp(1.0, 63) - 1024.0), 0, 0}},
      {"ordinary", std::ldexp(1.0, 40), {0.3, -0.7, 0.123456789, -1e-12}},
  };
  const NPInfo np = b.param->LevelToNP(level, 0);
  const std::vector<T> primes = b.param->GetPrimeVector(np);
  for (const Case& c : cases) {
    EncodedCoeffs<T> enc;
    b.enc->CoeffsToRns(enc, level, c.scale, c.coeffs, 0);
    EXPECT_EQ(enc.num_slots, 2);
    EXPECT_EQ(enc.scale, c.scale);
    ASSERT_EQ(enc.words.size(), size_t(N) * primes.size());
    const int gap = S / 2;
    for (size_t p = 0; p < primes.size(); ++p) {
      std::vector<T> expected(N, 0);
      for (int i = 0; i < 4; ++i) {
        const double x = c.coeffs[i] * c.scale;
        // Exact half-away rounding of a double: its integer part plus one when
        // the dropped fraction is at least 1/2.
        const long double ax = std::fabs(static_cast<long double>(x));
        i128 r = static_cast<i128>(ax);
        if (ax - static_cast<long double>(r) >= 0.5L) ++r;
        if (std::signbit(x)) r = -r;
        const i128 q = primes[p];
        const int word = (i < 2 ? 0 : S) + (i % 2) * gap;
        expected[word] = static_cast<T>(((r % q) + q) % q);
      }
      const std::vector<T> got(enc.words.data() + p * N, enc.words.data() + (p + 1) * N);
      EXPECT_EQ(got, expected) << c.name << " prime " << p;
    }
  }
}

// One slot: the coefficients are the values themselves, at words p*N and
// p*N + N/2; three values are padded with a zero slot.
TYPED_TEST(EncoderTest, OneSlotAndPadding) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(4));
  const int N = b.N();
  EncodedCoeffs<T> one;
  b.enc->EncodeSlots(one, 1, 4.0, {2.5}, {-1.25}, 0, 0);
  const std::vector<T> primes = b.param->GetPrimeVector(one.np);
  for (size_t p = 0; p < primes.size(); ++p) {
    for (int w = 0; w < N; ++w) {
      const T want = w == 0 ? T(10) : w == N / 2 ? T(primes[p] - 5) : T(0);
      EXPECT_EQ(one.words[p * N + w], want) << p << " " << w;
    }
  }
  EncodedCoeffs<T> three, four;
  b.enc->EncodeSlots(three, 1, 1e6, {0.1, 0.2, 0.3}, {}, 0, 0);
  b.enc->EncodeSlots(four, 1, 1e6, {0.1, 0.2, 0.3, 0.0}, {}, 0, 0);
  EXPECT_EQ(three.num_slots, 4);
  EXPECT_TRUE(std::equal(three.words.begin(), three.words.end(), four.words.begin(), four.words.end()));
}

// A plaintext of another ring adopts the native ring, drops its binding and
// resets its secret action.
TYPED_TEST(EncoderTest, AdoptsNativeRing) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(4));
  auto other = testkit::Tiny<T>(5, RingType::kConjugateInvariant);
  Plaintext<T> pt(NPInfo(0, 0, 0), 32, RingType::kConjugateInvariant);
  pt.BindParameters(*other);
  pt.SetSecretAction(3);
  b.enc->EncodeSlots(pt, 1, 1024.0, {1.0, 2.0}, 0, 0);
  EXPECT_EQ(pt.GetRingDegree(), 16);
  EXPECT_EQ(pt.GetRingType(), RingType::kStandard);
  EXPECT_EQ(pt.GetParameters(), nullptr);
  EXPECT_EQ(pt.GetSecretAction(), 1u);
  EXPECT_EQ(pt.GetNP().GetNumTotal(), b.param->LevelToNP(1, 0).GetNumTotal());
}

template <typename T>
T MontgomeryOf(unsigned long long x, unsigned long long q) {
  return static_cast<T>((static_cast<u128>(x % q) << (8 * sizeof(T))) % q);
}

// Constants: words 2p and 2p + 1 are the transform of u*scale + v*scale*X^(N/2)
// at the positions j < N/2 and j >= N/2 (where X^(N/2) is i_q and -i_q).
TYPED_TEST(EncoderTest, EncodeConstantMatchesTransform) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(4));
  const int N = b.N();
  const int level = b.param->MaxLevel();
  struct Case {
    const char* name;
    C value;
    double scale;
  };
  const std::vector<Case> cases = {
      {"unit", {1.0, 0.0}, 1.0},       {"complex", {0.75, -0.3}, 1 << 20},
      {"halves", {-0.5, 0.5}, 1.0},    {"big", {1e19, -3e19}, 1.0},
      {"negative", {-2.25, 7.0}, 1e6},
  };
  for (const Case& c : cases) {
    Constant<T> k(NPInfo(0, 0, 0), N, RingType::kStandard);
    b.enc->EncodeConstant(k, level, c.scale, c.value, 1);
    const NPInfo np = b.param->LevelToNP(level, 1);
    EXPECT_EQ(k.GetNP().GetNumTotal(), np.GetNumTotal());
    EXPECT_EQ(k.GetScale(), c.scale);
    const std::vector<T> primes = b.param->GetPrimeVector(np);
    // The polynomial u*scale + v*scale*X^(N/2), reduced exactly, transformed.
    DeviceVector<T> poly(N * np.GetNumTotal());
    const BigInt U(std::round(c.value.real() * c.scale)), V(std::round(c.value.imag() * c.scale));
    for (size_t p = 0; p < primes.size(); ++p) {
      BigInt r(uint64_t{0});
      const BigInt q(static_cast<uint64_t>(primes[p]));
      for (int w = 0; w < N; ++w) poly.data()[p * N + w] = 0;
      BigInt::Mod(r, U, q);
      poly.data()[p * N] = static_cast<T>(r.GetUnsigned());
      BigInt::Mod(r, V, q);
      poly.data()[p * N + N / 2] = static_cast<T>(r.GetUnsigned());
    }
    DvView<T> v = poly.View(0, 0);
    b.ntt->NTT(v, np, poly.ConstView(0, 0), true);
    const T* scalars = k.ConstView(0).data();
    for (size_t p = 0; p < primes.size(); ++p) {
      for (int j = 0; j < N; ++j) {
        EXPECT_EQ(scalars[2 * p + (j < N / 2 ? 0 : 1)], poly.data()[p * N + j]) << c.name << " " << p << " " << j;
      }
    }
    if (std::string(c.name) == "unit") {
      for (size_t p = 0; p < primes.size(); ++p) {
        EXPECT_EQ(scalars[2 * p], MontgomeryOf<T>(1, primes[p]));
        EXPECT_EQ(scalars[2 * p + 1], MontgomeryOf<T>(1, primes[p]));
      }
    }
  }
}

// On the conjugate-invariant ring a real constant gives two equal words; -0.0
// counts as real.
TYPED_TEST(EncoderTest, ConjugateInvariantConstantsAreReal) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(4, RingType::kConjugateInvariant));
  Constant<T> k(NPInfo(0, 0, 0), 16, RingType::kStandard);
  b.enc->EncodeConstant(k, 2, 1000.0, C(-1.5, -0.0), 0);
  EXPECT_EQ(k.GetRingType(), RingType::kConjugateInvariant);
  const std::vector<T> primes = b.param->GetPrimeVector(k.GetNP());
  for (size_t p = 0; p < primes.size(); ++p) {
    EXPECT_EQ(k.ConstView(0).data()[2 * p], k.ConstView(0).data()[2 * p + 1]);
    EXPECT_EQ(k.ConstView(0).data()[2 * p], MontgomeryOf<T>(primes[p] - 1500, primes[p]));
  }
}

// The conjugate-invariant ring accepts real slot vectors.
TYPED_TEST(EncoderTest, ConjugateInvariantAcceptsRealSlots) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(5, RingType::kConjugateInvariant));
  Plaintext<T> pt = b.NewPlaintext();
  const std::vector<double> re = RandomValues(32, 9, -1e3, 1e3);
  b.enc->EncodeSlots(pt, 1, b.enc->GetScale(1), re, std::vector<double>(32, 0.0), 0, 0);
  std::vector<double> dre, dim;
  b.enc->DecodeSlots(dre, dim, pt);
  for (int i = 0; i < 32; ++i) {
    EXPECT_NEAR(dre[i], re[i], 1e-5);
    EXPECT_NEAR(dim[i], 0.0, 1e-9);
  }
}

TYPED_TEST(EncoderTest, SqrtMinusOneSquaresToMinusOne) {
  using T = TypeParam;
  auto param = testkit::Middle<T>();
  for (T q : param->GetPrimeVector(param->LevelToNP(param->MaxLevel(), param->GetMaxNumAux()))) {
    const T i = SqrtMinusOne<T>(q, param->Degree());
    EXPECT_EQ(static_cast<T>(static_cast<u128>(i) * i % q), q - 1);
    EXPECT_EQ(SqrtMinusOne<T>(q, param->Degree()), i);
  }
}

// The fixed-width CRT against the big-integer composition, bit for bit:
// random residues, integers of every bit length and both signs, and the
// boundaries around 0, +-2^53, +-2^64 and +-(Q-1)/2.
class CrtComposerTest : public ::testing::TestWithParam<std::vector<unsigned long long>> {};

struct Reference {
  std::vector<unsigned long long> primes;
  BigInt Q{uint64_t{1}}, half{uint64_t{0}};
  std::vector<BigInt> qhat;
  std::vector<unsigned long long> qhat_inv;  // (Q/q_j)^-1 mod q_j
  explicit Reference(const std::vector<unsigned long long>& p) : primes(p) {
    for (auto q : p) BigInt::Mult(Q, Q, BigInt(uint64_t{q}));
    BigInt::Div2(half, Q);
    BigInt r(uint64_t{0});
    for (auto q : p) {
      BigInt h(uint64_t{1});
      for (auto o : p) {
        if (o != q) BigInt::Mult(h, h, BigInt(uint64_t{o}));
      }
      qhat.push_back(h);
      BigInt::Mod(r, h, BigInt(uint64_t{q}));
      qhat_inv.push_back(InvMod<unsigned long long>(r.GetUnsigned(), q));
    }
  }
  double Compose(const std::vector<unsigned long long>& y) const {
    BigInt sum(uint64_t{0}), t(uint64_t{0});
    for (size_t j = 0; j < y.size(); ++j) {
      BigInt::Mult(t, qhat[j], BigInt(uint64_t{y[j]}));
      BigInt::Add(sum, sum, t);
    }
    BigInt::NormalizeMod(sum, sum, Q, half);
    return sum.GetDouble();
  }
  // The residues y_j = (m mod q_j) * (Q/q_j)^-1 of the integer m.
  std::vector<unsigned long long> ResiduesOf(const BigInt& m) const {
    std::vector<unsigned long long> y;
    BigInt r(uint64_t{0});
    for (size_t j = 0; j < primes.size(); ++j) {
      BigInt::Mod(r, m, BigInt(uint64_t{primes[j]}));
      y.push_back(static_cast<unsigned long long>(static_cast<u128>(r.GetUnsigned()) * qhat_inv[j] % primes[j]));
    }
    return y;
  }
};

BigInt Pow2(int bits) {
  BigInt r(uint64_t{1});
  const BigInt two(uint64_t{2});
  for (int i = 0; i < bits; ++i) BigInt::Mult(r, r, two);
  return r;
}

TEST_P(CrtComposerTest, MatchesBigIntegerPathBitForBit) {
  const std::vector<unsigned long long>& primes = GetParam();
  const Reference ref(primes);
  encoder_detail::CrtComposer composer(std::vector<uint64_t>(primes.begin(), primes.end()));
  auto check = [&](const std::vector<unsigned long long>& y, const char* what) {
    const double want = ref.Compose(y);
    const double got = composer.Compose(y.data(), 1);
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << what << " " << want << " " << got;
  };
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200; ++i) {
    std::vector<unsigned long long> y;
    for (auto q : primes) y.push_back(rng() % q);
    check(y, "random residues");
  }
  int qbits = 0;
  for (auto q : primes) qbits += std::bit_width(q);
  for (int bits = 1; bits < qbits - 1; bits += 1 + bits / 16) {
    for (int rep = 0; rep < 3; ++rep) {
      // A random integer of exactly `bits` bits, both signs.
      BigInt m(uint64_t{1});
      for (int b = 1; b < bits; ++b) {
        BigInt::Add(m, m, m);
        if (rng() & 1) BigInt::Add(m, m, BigInt(uint64_t{1}));
      }
      check(ref.ResiduesOf(m), "positive");
      BigInt neg(uint64_t{0});
      BigInt::Neg(neg, m);
      check(ref.ResiduesOf(neg), "negative");
    }
  }
  std::vector<BigInt> edges;
  for (int bits : {0, 53, 54, 60, 64, 120}) {
    for (long long d : {-1LL, 0LL, 1LL}) {
      BigInt e = Pow2(bits);
      if (d < 0) BigInt::Sub(e, e, BigInt(uint64_t{1}));
      if (d > 0) BigInt::Add(e, e, BigInt(uint64_t{1}));
      edges.push_back(e);
      BigInt n(uint64_t{0});
      BigInt::Neg(n, e);
      edges.push_back(n);
    }
  }
  edges.push_back(BigInt(uint64_t{0}));
  edges.push_back(ref.half);  // (Q - 1)/2: stays positive
  BigInt above(uint64_t{0});
  BigInt::Add(above, ref.half, BigInt(uint64_t{1}));  // (Q + 1)/2: becomes -(Q - 1)/2
  edges.push_back(above);
  for (const BigInt& e : edges) check(ref.ResiduesOf(e), "edge");
  const double top = composer.Compose(ref.ResiduesOf(ref.half).data(), 1);
  const double below = composer.Compose(ref.ResiduesOf(above).data(), 1);
  EXPECT_GT(top, 0.0);
  EXPECT_EQ(below, -top);
}

INSTANTIATE_TEST_SUITE_P(Chains, CrtComposerTest,
                         ::testing::Values(std::vector<unsigned long long>{testkit::kNttPrimes30[0]},
                                           testkit::Take<unsigned long long>(testkit::kNttPrimes63, 0, 2),
                                           testkit::Take<unsigned long long>(testkit::kNttPrimes45, 0, 12),
                                           testkit::Take<unsigned long long>(testkit::kNttPrimes30, 0, 43)));

// One realistic set: the 64-bit top level, full slots.
TEST(EncoderRealisticTest, TopLevelRoundTrip) {
  Bench<unsigned long long> b(testkit::Realistic<unsigned long long>());
  const int n = b.S(), level = b.param->MaxLevel();
  const std::vector<double> re = RandomValues(n, 1), im = RandomValues(n, 2);
  Plaintext<unsigned long long> pt = b.NewPlaintext();
  const double scale = b.enc->GetScale(level);
  b.enc->EncodeSlots(pt, level, scale, re, im, 0, 0);
  std::vector<double> dre, dim;
  b.enc->DecodeSlots(dre, dim, pt);
  const PrecisionStats s = ComputePrecisionStats(Zip(re, im), Zip(dre, dim), 60.0);
  std::printf("realistic u64 level %d:%s", level, s.String(60.0).c_str());
  EXPECT_GE(s.min_prec_real, RoundtripBound(scale, n));
  EXPECT_GE(s.min_prec_imag, RoundtripBound(scale, n));
}

// Concurrent first uses of the table caches build each size once and give the
// same encodings as a single thread.
TEST(EncoderThreadedTest, ConcurrentEncodeDecode) {
  Bench<unsigned long long> b(testkit::Tiny<unsigned long long>(7));
  const std::vector<double> re = RandomValues(64, 8), im = RandomValues(64, 9);
  std::vector<std::vector<double>> outs(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Plaintext<unsigned long long> pt = b.NewPlaintext();
      b.enc->EncodeSlots(pt, 3, b.enc->GetScale(3), re, im, 0, 0);
      std::vector<double> i2;
      b.enc->DecodeSlots(outs[t], i2, pt);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(outs[t], outs[0]);
  EXPECT_EQ(&b.enc->GetIFFTTable(64), &b.enc->GetIFFTTable(64));
}

// Every refused input, with its exact message, in the order of the checks.
template <typename T>
class EncoderDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(EncoderDeathTest, WordTypes);

TYPED_TEST(EncoderDeathTest, RefusedInputs) {
  using T = TypeParam;
  Bench<T> b(testkit::Tiny<T>(4));
  Bench<T> ci(testkit::Tiny<T>(4, RingType::kConjugateInvariant));
  const int S = b.S();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Plaintext<T> pt = b.NewPlaintext();
  EncodedCoeffs<T> ec;
  std::vector<double> out, re, im;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"im_length", [&] { b.enc->EncodeSlots(ec, 1, 2.0, {1, 2}, {1}, 0, 0); },
       "EncodeSlots: the imaginary part must be empty or the same length as the real part"},
      {"empty_slots", [&] { b.enc->EncodeSlots(ec, 1, 2.0, {}, {}, 0, 0); },
       "Log2Ceil only accepts positive values"},
      {"period_not_pow2", [&] { b.enc->EncodeSlots(ec, 1, 2.0, {1, 2, 3, 4}, {}, 0, 3); },
       "slot_period must be a power of two dividing num_slots"},
      // Many more slots than the ring holds, refused before any padding.
      {"too_many_slots", [&] { b.enc->EncodeSlots(ec, 1, 2.0, std::vector<double>(S + 1), {}, 0, 0); },
       "CoeffsToRns: Too many slots"},
      {"too_many_slots_period_first",
       [&] { b.enc->EncodeSlots(ec, 1, 2.0, std::vector<double>(4 * S), {}, 0, 3); },
       "slot_period must be a power of two dividing num_slots"},
      {"ifft_not_pow2", [&] { b.enc->SpecialIFFT(out.data(), nullptr, 3, out, 0); }, "Power of 2 num slots only"},
      {"coeffs_empty", [&] { b.enc->CoeffsToRns(ec, 1, 2.0, {1.0}, 0); }, "CoeffsToRns: Empty coefficient vector"},
      {"coeffs_not_pow2", [&] { b.enc->CoeffsToRns(ec, 1, 2.0, std::vector<double>(6), 0); },
       "CoeffsToRns: Power of 2 num slots only"},
      {"coeffs_too_many", [&] { b.enc->CoeffsToRns(ec, 1, 2.0, std::vector<double>(4 * S), 0); },
       "CoeffsToRns: Too many slots"},
      {"ci_imaginary", [&] { ci.enc->EncodeSlots(ec, 1, 2.0, {1, 2}, {0, 1e-3}, 0, 0); },
       "CoeffsToRns: conjugate-invariant plaintexts encode real messages only"},
      {"ci_nan", [&] { ci.enc->CoeffsToRns(ec, 1, 2.0, {nan, 1, 0, -1}, 0); },
       "CoeffsToRns: conjugate-invariant plaintexts encode real messages only"},
      {"nan", [&] { b.enc->CoeffsToRns(ec, 1, 2.0, {1, 2, 3, nan}, 0); }, "CoeffsToRns: values must be finite"},
      {"nan_slot", [&] { b.enc->EncodeSlots(pt, 1, 2.0, {nan}, 0, 0); }, "CoeffsToRns: values must be finite"},
      {"infinite", [&] { b.enc->CoeffsToRns(ec, 1, 2.0, {1, -inf, 3, 4}, 0); },
       "BigInt::BigInt(double) failed: Value out of range"},
      {"encode_coeffs_short", [&] { b.enc->EncodeCoeffs(pt, 1, 2.0, {1.0}, 0); },
       "EncodeCoeffs: need at least two coefficients"},
      {"encode_coeffs_not_pow2", [&] { b.enc->EncodeCoeffs(pt, 1, 2.0, std::vector<double>(6), 0); },
       "EncodeCoeffs: the coefficient count must be a power of two"},
      {"pre_im_length", [&] { PreProcessForBoostedDeflation({1, 2}, {1, 2, 3}, out); },
       "PreProcessForBoostedDeflation: the imaginary part must be empty or the same length as the real part"},
      {"pre_empty", [&] { PreProcessForBoostedDeflation({}, {}, out); }, "Log2Ceil only accepts positive values"},
      {"post_odd", [&] { PostProcessForBoostedDeflation(std::vector<double>(5), re, im); },
       "PostProcessForBoostedDeflation: the coefficient count must be even"},
      {"post_empty", [&] { PostProcessForBoostedDeflation({}, re, im); }, "Log2Ceil only accepts positive values"},
      {"post_not_pow2", [&] { PostProcessForBoostedDeflation(std::vector<double>(6), re, im); },
       "PostProcessForBoostedDeflation: the coefficient count must be twice a power of two"},
      {"fft_not_pow2", [&] { b.enc->SpecialFFT(std::vector<double>(6), re, &im); }, "Power of 2 num slots only"},
      {"fft_empty", [&] { b.enc->SpecialFFT({1.0}, re, &im); }, "Log2Ceil only accepts positive values"},
      {"decode_other_ring",
       [&] {
         Plaintext<T> other = ci.NewPlaintext();
         ci.enc->EncodeSlots(other, 1, 2.0, {1.0}, 0, 0);
         b.enc->DecodeCoeffs(out, other);
       },
       "DecodeCoeffs: plaintext ring does not match encoder"},
      // A plaintext whose ring changed after its slot count was set.
      {"decode_slots_beyond_ring",
       [&] {
         Plaintext<T> other = ci.NewPlaintext();
         ci.enc->EncodeSlots(other, 1, 2.0, std::vector<double>(16, 1.0), 0, 0);
         Plaintext<T> native = b.NewPlaintext();
         other.MatchRing(native);
         b.enc->DecodeCoeffs(out, other);
       },
       "Plaintext num slots must be a positive power of two within ring capacity"},
      {"decode_aux",
       [&] {
         b.enc->EncodeSlots(pt, 1, 2.0, {1.0}, 1, 0);
         b.enc->DecodeCoeffs(out, pt);
       },
       "DecodeCoeffs: Aux primes not supported"},
      {"constant_ci_imaginary",
       [&] {
         Constant<T> k(NPInfo(0, 0, 0), 16, RingType::kConjugateInvariant);
         ci.enc->EncodeConstant(k, 1, 2.0, C(1.0, 1e-300), 0);
       },
       "EncodeConstant: conjugate-invariant constants are real"},
      {"constant_ci_nan",
       [&] {
         Constant<T> k(NPInfo(0, 0, 0), 16, RingType::kConjugateInvariant);
         ci.enc->EncodeConstant(k, 1, 2.0, C(1.0, nan), 0);
       },
       "EncodeConstant: conjugate-invariant constants are real"},
      {"constant_nan",
       [&] {
         Constant<T> k(NPInfo(0, 0, 0), 16, RingType::kStandard);
         b.enc->EncodeConstant(k, 1, 2.0, C(nan, 0.0), 0);
       },
       "BigInt::BigInt(double) failed: Value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.run(), c.message);
  }
  // The square roots of -1 need q = 1 mod 2N.
  EXPECT_PLAIN_FAIL(SqrtMinusOne<T>(T(7), 16), "Prime number is not NTT-friendly\n");
}

// ---- The bound of the modulus ----

// BoundSet: level 0 holds one 30-bit prime (below 2^53, so the bound and the
// rounding at it are exact doubles), level 1 two (a product below 2^64: the
// word path), level 2 a third of 30 bits (32-bit words) or 60 bits (64-bit
// words), whose products pass 2^64 (the big-integer path).
template <typename T>
std::unique_ptr<Parameter<T>> BoundSet() {
  const auto& p30 = testkit::kNttPrimes30;
  const T third = sizeof(T) == 4 ? static_cast<T>(p30[3]) : static_cast<T>(testkit::kNttPrimes60[0]);
  const std::vector<std::pair<int, int>> levels = {{0, 1}, {1, 1}, {2, 1}};
  const std::vector<T> main = {static_cast<T>(p30[1]), third}, aux = {static_cast<T>(p30[2])},
                       ter = {static_cast<T>(p30[0])};
  return std::make_unique<Parameter<T>>(4, std::ldexp(1.0, 20), 2, levels, main, aux, ter, std::pair<int, int>{0, 0},
                                        -1, RingType::kStandard);
}

// HalfBound holds, for the product Q of some primes, the largest integer
// double not above floor(Q / 2) (below) and the next integer double (at, the
// smallest that reaches Q / 2), found by exact big-integer comparison.
struct HalfBound {
  double below, at;
  template <typename T>
  explicit HalfBound(const std::vector<T>& primes) {
    BigInt q(uint64_t{1}), half(uint64_t{0});
    for (T p : primes) BigInt::Mult(q, q, BigInt(static_cast<uint64_t>(p)));
    BigInt::Div2(half, q);
    // x <= half for an integer x, by the sign of half - x (never rounded to zero).
    auto at_most = [&](double x) {
      BigInt d(uint64_t{0});
      BigInt::Sub(d, half, BigInt(x));
      return d.GetDouble() >= 0;
    };
    const double two53 = std::ldexp(1.0, 53), inf = std::numeric_limits<double>::infinity();
    auto next = [&](double x) { return x < two53 ? x + 1 : std::nextafter(x, inf); };
    auto previous = [&](double x) { return x <= two53 ? x - 1 : std::nextafter(x, 0.0); };
    below = std::floor(half.GetDouble());
    while (!at_most(below)) below = previous(below);
    while (at_most(next(below))) below = next(below);
    at = next(below);
  }
};

// Just below the bound a coefficient, a slot value and a constant are encoded
// and come back exactly; from the bound up each is refused, for both signs and
// both halves, on every level (and with aux primes the bound is that of the
// whole layout, since the value is reduced into all of its primes).
TYPED_TEST(EncoderDeathTest, ValuesReachingHalfTheModulusAreRefused) {
  using T = TypeParam;
  Bench<T> b(BoundSet<T>());
  const std::string kCoeffs = "CoeffsToRns: values too large: a scaled coefficient reaches half the modulus";
  const std::string kConstant = "EncodeConstant: values too large: a scaled part reaches half the modulus";
  for (int level = 0; level <= b.param->MaxLevel(); ++level) {
    SCOPED_TRACE(level);
    const HalfBound bound(b.param->GetPrimeVector(b.param->LevelToNP(level, 0)));
    const double below = bound.below, at = bound.at;
    // Coefficients at scale 1 decode to the very integers encoded.
    std::vector<std::vector<double>> accepted = {{below, -below, 1.0, -1.0}, {0.0, 3.0, -below, below}};
    if (below < std::ldexp(1.0, 51)) accepted.push_back({below + 0.25, -(below + 0.499), 0.0, 0.0});
    for (const std::vector<double>& coeffs : accepted) {
      Plaintext<T> pt = b.NewPlaintext();
      b.enc->EncodeCoeffs(pt, level, 1.0, coeffs, 0);
      std::vector<double> out;
      b.enc->DecodeCoeffs(out, pt);
      ASSERT_EQ(out.size(), 4u);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], std::round(coeffs[i])) << i;
    }
    // One slot is its own coefficient: the value times a power-of-two scale.
    const double scale = std::ldexp(1.0, 10);
    Plaintext<T> slot = b.NewPlaintext();
    b.enc->EncodeSlots(slot, level, scale, {std::ldexp(below, -10)}, {-std::ldexp(below, -10)}, 0, 0);
    std::vector<double> re, im;
    b.enc->DecodeSlots(re, im, slot);
    EXPECT_EQ(re, std::vector<double>{std::ldexp(below, -10)});
    EXPECT_EQ(im, std::vector<double>{-std::ldexp(below, -10)});
    Constant<T> k(NPInfo(0, 0, 0), b.N(), RingType::kStandard);
    b.enc->EncodeConstant(k, level, 1.0, C(below, -below), 0);
    // With one aux prime, Q / 2 itself is below the bound of the layout.
    EncodedCoeffs<T> with_aux;
    b.enc->CoeffsToRns(with_aux, level, 1.0, {at, -at}, 1);

    EncodedCoeffs<T> ec;
    Plaintext<T> pt = b.NewPlaintext();
    std::vector<testing::FailCase> refused = {
        {"at", [&] { b.enc->CoeffsToRns(ec, level, 1.0, {at, 0, 0, 0}, 0); }, kCoeffs},
        {"at_negative_imaginary", [&] { b.enc->CoeffsToRns(ec, level, 1.0, {0, 0, 0, -at}, 0); }, kCoeffs},
        {"far_above", [&] { b.enc->EncodeCoeffs(pt, level, 1.0, {1.0, std::ldexp(at, 40)}, 0); }, kCoeffs},
        {"slot_at", [&] { b.enc->EncodeSlots(pt, level, scale, {std::ldexp(at, -10)}, 0, 0); }, kCoeffs},
        {"slot_far_above", [&] { b.enc->EncodeSlots(pt, level, scale, {1.0, std::ldexp(at, 30)}, 0, 0); },
         kCoeffs},
        {"constant_at", [&] { b.enc->EncodeConstant(k, level, 1.0, C(at, 0.0), 0); }, kConstant},
        {"constant_at_negative_imaginary", [&] { b.enc->EncodeConstant(k, level, 1.0, C(1.0, -at), 0); },
         kConstant},
    };
    if (below < std::ldexp(1.0, 51)) {
      // Half away from zero: below + 1/2 rounds onto the bound.
      refused.push_back({"rounds_onto_the_bound",
                         [&] { b.enc->CoeffsToRns(ec, level, 1.0, {0, -(below + 0.5), 0, 0}, 0); }, kCoeffs});
    }
    testing::ExpectFailures(refused);
  }
}

}  // namespace
}  // namespace tavorin
