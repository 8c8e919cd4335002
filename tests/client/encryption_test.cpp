/*
 * Tests client encryption and decryption for both word widths. It runs message round trips at
 * every level against a precision bound built from the error and rounding sizes, and recomputes
 * the error B + A*s - m apart from the decryption path. It also re-expands a seeded ciphertext's A
 * from its stored seed, checks the failure messages of Encrypt, Decrypt, the samplers and the
 * multi-ring key view, and checks the ring order of that view. The small helpers Pool, Uniform,
 * BitsBound and RoundTripBits are shared by the tests below.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/precision.h"
#include "tavorin/prng.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

using prng::Backend;

template <typename T>
NPInfo Pool(const Parameter<T>& p) {
  // The largest main, terminal and aux counts together name the whole prime pool; the error test
  // lifts the secret into all of it, so any level's primes can be read from one buffer.
  return NPInfo(p.GetMaxNumMain(), p.GetMaxNumTer(), p.GetMaxNumAux());
}

// The same seed always gives the same vector in [-1, 1), so inputs can be regenerated for
// comparison and differ between calls with different seeds.
std::vector<double> Uniform(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}

// Fewest bits a decrypted slot must keep: the error e (sigma 3.2, clamped at
// 6 sigma) and the encoding's rounding (at most 1/2 per coefficient) reach a
// slot as a sum over N coefficients of unit-modulus roots, so its size stays
// below (6 sigma + 1) * sqrt(N) with overwhelming probability (a generous
// bound: the worst slot of a Gaussian sum is about 5 standard deviations of
// sigma * sqrt(N / 2)). One more bit of headroom.
double BitsBound(double scale, int N) {
  // Example with assumed inputs N = 2^14 and scale 2^40: (6 * 3.2 + 1) * sqrt(16384) = 20.2 * 128
  // = 2585.6, log2 of which is about 11.34, so the bound is about 40 - 11.34 - 1 = 27.66 bits.
  return std::log2(scale) - std::log2((6.0 * 3.2 + 1.0) * std::sqrt(static_cast<double>(N))) - 1.0;
}

template <typename T>
double RoundTripBits(const UserInterface<T>& client, const Parameter<T>& p, const Ciphertext<T>& ct,
                     const std::vector<double>& re, const std::vector<double>& im) {
  std::vector<double> out_re, out_im;
  client.DecryptMessage(out_re, out_im, ct);
  // The decrypted vector may hold more slots than were encoded; only the first re.size() are
  // compared.
  EXPECT_GE(out_re.size(), re.size());
  // A conjugate-invariant ring carries only real values, so the output is cut to the input length
  // and real precision is measured; im is empty there and is never read.
  if (p.IsConjugateInvariant()) {
    out_re.resize(re.size());
    return ComputePrecisionStats(re, out_re, 60.0).min_prec_real;
  }
  // On the standard ring each slot is paired into a complex number and the worst L2 precision over
  // all slots is returned.
  std::vector<std::complex<double>> want(re.size()), got(re.size());
  for (size_t i = 0; i < re.size(); ++i) {
    want[i] = {re[i], im[i]};
    got[i] = {out_re[i], out_im[i]};
  }
  return ComputePrecisionStats(want, got, 60.0).min_prec_l2;
}

template <typename T>
class EncryptionTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(EncryptionTest, WordTypes);

// The message round trip on the middle sets (N = 2^14 with 64-bit words,
// N = 2^13 with 32-bit words), both rings, every backend seeded and
// unseeded, every level; boosted deflation; and a second client rebuilt from
// the secret seed decrypting the first client's ciphertexts.
TYPED_TEST(EncryptionTest, MessageRoundTripAtEveryLevel) {
  using T = TypeParam;
  for (RingType ring : {RingType::kStandard, RingType::kConjugateInvariant}) {
    auto p = testkit::Middle<T>(ring);
    auto ctx = ClientContext<T>::Create(*p);
    const int slots = p->GetMaxNumSlots();
    const std::vector<double> re = Uniform(slots, 1);
    // im stays empty on the conjugate-invariant ring, matching RoundTripBits' real-only branch.
    const std::vector<double> im = ring == RingType::kStandard ? Uniform(slots, 2) : std::vector<double>{};
    struct Config {
      bool seeded;
      Backend backend;
    };
    // Every seeded backend plus one unseeded client; the unseeded case must produce ciphertexts
    // without a stored seed.
    const Config configs[] = {{true, Backend::kShake128}, {true, Backend::kShake256}, {true, Backend::kAes128Ctr},
                              {true, Backend::kAes256Ctr}, {false, Backend::kShake128}};
    for (const Config& c : configs) {
      SCOPED_TRACE(::testing::Message() << "ring " << static_cast<int>(ring) << " backend "
                                        << static_cast<int>(c.backend) << " seeded " << c.seeded);
      UserInterface<T> client(ctx, c.seeded, c.backend, false, std::nullopt);
      // The twin uses another backend and no seeding, yet must decrypt the first client's
      // ciphertexts. The test therefore expects the secret to follow from the secret seed alone.
      UserInterface<T> twin(ctx, false, Backend::kShake256, false, client.GetSecretSeed());
      for (int level = 0; level <= p->MaxLevel(); ++level) {
        Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
        client.EncryptMessage(ct, re, im, level);
        // The ciphertext must land at exactly the requested level, and it carries a seed exactly
        // when its client is seeded.
        EXPECT_EQ(p->NPToLevel(ct.GetNP()), level);
        EXPECT_EQ(ct.GetSeed().has_value(), c.seeded);
        // Each level has its own scale, so the bound is recomputed per level.
        const double bound = BitsBound(p->GetScale(level), p->Degree());
        EXPECT_GE(RoundTripBits(client, *p, ct, re, im), bound) << "level " << level;
        // The twin is checked only at the lowest and the top level.
        if (level == 0 || level == p->MaxLevel()) {
          EXPECT_GE(RoundTripBits(twin, *p, ct, re, im), bound) << "twin, level " << level;
        }
      }
      // Boosted deflation fills both coefficient halves: standard ring only.
      if (ring != RingType::kStandard) continue;
      // The client is left in boosted-deflation mode from here on, so this block must come after
      // the per-level loop.
      client.SetEncodingMode(EncodingMode::kBoostedDeflation);
      Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
      client.EncryptMessage(ct, re, im, p->MaxLevel());
      // Encrypted at the top level, the boosted-deflation ciphertext is expected back at level 0,
      // which is why the bound below uses the level-0 scale.
      EXPECT_EQ(p->NPToLevel(ct.GetNP()), 0);
      // The twin decodes in its own encoding mode, so it must be switched too or its decoding
      // would not match the encoding.
      twin.SetEncodingMode(EncodingMode::kBoostedDeflation);
      const double bound = BitsBound(p->GetScale(0), p->Degree());
      EXPECT_GE(RoundTripBits(client, *p, ct, re, im), bound) << "boosted deflation";
      EXPECT_GE(RoundTripBits(twin, *p, ct, re, im), bound) << "boosted deflation, twin";
    }
  }
}

// The error identity, computed apart from the decryption path: B + A*s - m,
// brought back to coefficients prime by prime, is one small integer vector
// on every prime, with the moments of the rounded Gaussian (sigma 3.2:
// variance 3.2^2 + 1/12). A wrong sampler still decrypts; this catches it.
TYPED_TEST(EncryptionTest, ErrorIsOneSmallGaussianOnEveryPrime) {
  using T = TypeParam;
  // Tiny<T>(5) has degree N = 32 (see the multi-ring test below); the 800 encryptions below give
  // 800 * 32 = 25600 error samples.
  auto p = testkit::Tiny<T>(5);
  auto ctx = ClientContext<T>::Create(*p);
  UserInterface<T> client(ctx, true, Backend::kShake128, false, std::nullopt);
  const int N = p->Degree();
  const NPInfo pool = Pool(*p);
  const std::vector<T> pool_primes = p->GetPrimeVector(pool);
  // The secret, lifted into every chain prime from its coefficients.
  DeviceVector<T> s_coeffs(N * pool.GetNumTotal());
  // The INTT writes the secret's coefficients into a view of s_coeffs that starts N * pool.num_aux
  // words in, one row of N words per prime.
  DvView<T> sv = s_coeffs.View(N * pool.num_aux, 0);
  NTTHandler<T> ntt(*p);
  ntt.INTT(sv, pool, client.MainSecretConstView(p->NativeSecretId(), 0), true);

  const NPInfo np = p->LevelToNP(p->MaxLevel(), 0);
  const std::vector<T> primes = p->GetPrimeVector(np);
  const int k = np.GetNumTotal();
  // first is how many of the pool's terminal primes the top level leaves out; row first + j of
  // s_coeffs is then read as the secret modulo primes[j].
  const int first = p->GetMaxNumTer() - np.num_ter;
  double sum = 0, sum_sq = 0;
  long long count = 0;
  int max_abs = 0;
  const int encryptions = 800;
  for (int trial = 0; trial < encryptions; ++trial) {
    Plaintext<T> pt = ctx->NewPlaintext(NPInfo(0, 0, 0));
    pt.SetSecretId(p->NativeSecretId());
    // Only 4 slots are filled; seeds trial and trial + 1000 give each encryption its own distinct
    // real and imaginary parts.
    ctx->encoder_.EncodeSlots(pt, p->MaxLevel(), p->GetScale(p->MaxLevel()), Uniform(4, trial),
                              Uniform(4, trial + 1000), 0, 0);
    Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    client.Encrypt(ct, pt);
    // Coefficients of B, A and m.
    DeviceVector<T> b(N * k), a(N * k), m(N * k);
    DvView<T> bv = b.View(0, 0), av = a.View(0, 0), mv = m.View(0, 0);
    ntt.INTT(bv, np, ct.BxConstView(0), true);
    ntt.INTT(av, np, ct.AxConstView(0), true);
    ntt.INTT(mv, np, pt.ConstView(0), true);
    std::vector<long long> e0(N);
    for (int j = 0; j < k; ++j) {
      const unsigned __int128 q = primes[j];
      const T* sj = s_coeffs.data() + static_cast<long long>(first + j) * N;
      for (int i = 0; i < N; ++i) {
        // Negacyclic product coefficient i of a*s, schoolbook.
        unsigned __int128 acc = 0;
        for (int t = 0; t < N; ++t) {
          const int u = i - t;
          const unsigned __int128 prod =
              static_cast<unsigned __int128>(a.data()[j * N + t]) * sj[u >= 0 ? u : u + N] % q;
          acc = u >= 0 ? (acc + prod) % q : (acc + q - prod) % q;
        }
        // b < q and acc < q, so b + acc + q - m stays positive and below 3q before the final
        // reduction.
        const unsigned __int128 v = (b.data()[j * N + i] + acc + q - m.data()[j * N + i]) % q;
        // Residues above q/2 stand for negatives; for example, v = q - 3 becomes -3.
        const long long centred = v > q / 2 ? -static_cast<long long>(q - v) : static_cast<long long>(v);
        // Prime 0 sets the reference vector, and every other prime must give the same integer in
        // each coefficient. A wrong sampler that drew independent noise per prime would fail here.
        if (j == 0) {
          e0[i] = centred;
        } else {
          ASSERT_EQ(centred, e0[i]) << "prime " << j << " coefficient " << i;
        }
      }
    }
    for (long long x : e0) {
      sum += x;
      sum_sq += static_cast<double>(x) * x;
      max_abs = std::max<int>(max_abs, static_cast<int>(std::llabs(x)));
      ++count;
    }
  }
  const double mean = sum / count;
  const double variance = sum_sq / count - mean * mean;
  // Clamping at 6 sigma = 19.2 means a rounded sample never exceeds 19 in size.
  EXPECT_LE(max_abs, 19);
  // The standard error of the mean is sqrt(10.3233 / 25600), about 0.020, so 0.1 is about 5 of
  // them.
  EXPECT_LT(std::abs(mean), 0.1);                  // 5 standard errors at 25600 samples
  // 10.3233 = 3.2^2 + 1/12 = 10.24 + 0.0833.
  EXPECT_LT(std::abs(variance - 10.3233), 0.5);    // about 5 standard errors
}

// A seeded ciphertext's A is the expansion of its seed; an unseeded client's
// A comes from backend 0 and the ciphertext keeps no seed. Encryptions of one
// plaintext differ.
TYPED_TEST(EncryptionTest, SeededAReExpands) {
  using T = TypeParam;
  auto p = testkit::Tiny<T>(5);
  auto ctx = ClientContext<T>::Create(*p);
  Plaintext<T> pt = ctx->NewPlaintext(NPInfo(0, 0, 0));
  pt.SetSecretId(p->NativeSecretId());
  ctx->encoder_.EncodeSlots(pt, 2, p->GetScale(2), Uniform(8, 3), Uniform(8, 4), 0, 0);
  // The primes are those of pt's level-2 layout; the re-expansion below covers them and is
  // compared word for word with ct1's A.
  const std::vector<T> primes = p->GetPrimeVector(pt.GetNP());
  for (Backend backend : {Backend::kShake128, Backend::kShake256, Backend::kAes128Ctr, Backend::kAes256Ctr}) {
    UserInterface<T> client(ctx, true, backend, false, std::nullopt);
    Ciphertext<T> ct1 = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    Ciphertext<T> ct2 = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    client.Encrypt(ct1, pt);
    client.Encrypt(ct2, pt);
    ASSERT_TRUE(ct1.GetSeed().has_value());
    EXPECT_EQ(ct1.GetSeed()->backend, backend);
    std::vector<T> expanded(ct1.Ax().size());
    // Expanding the stored seed with the stored backend must reproduce A exactly, so A need not be
    // sent.
    prng::Prng(backend, ct1.GetSeed()->seed)
        .ExpandSeededPolynomial(expanded.data(), primes.data(), static_cast<int>(primes.size()), p->Degree());
    EXPECT_TRUE(std::equal(expanded.begin(), expanded.end(), ct1.Ax().data()));
    // Two encryptions of one plaintext must not share B; each call draws fresh randomness.
    EXPECT_FALSE(std::equal(ct1.Bx().data(), ct1.Bx().data() + ct1.Bx().size(), ct2.Bx().data()));
    EXPECT_EQ(ct1.GetSecretId(), p->NativeSecretId());
    EXPECT_EQ(ct1.GetSecretAction(), 1u);
    EXPECT_EQ(ct1.GetFormat(), PolynomialFormat::kNTT);
    // The ciphertext points to the very basis-parameter object of p, not to a copy.
    EXPECT_EQ(ct1.GetParameters().get(), p->GetBasisParameters().get());
  }
  // Even with an AES backend requested, an unseeded client stores no seed in its ciphertexts.
  UserInterface<T> unseeded(ctx, false, Backend::kAes256Ctr, false, std::nullopt);
  EXPECT_FALSE(unseeded.IsSeeded());
  Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
  unseeded.Encrypt(ct, pt);
  EXPECT_FALSE(ct.GetSeed().has_value());
}

template <typename T>
class EncryptionDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(EncryptionDeathTest, WordTypes);

TYPED_TEST(EncryptionDeathTest, Messages) {
  using T = TypeParam;
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto p = testkit::Tiny<T>(5);
  auto ctx = ClientContext<T>::Create(*p);
  UserInterface<T> client(ctx, false, Backend::kShake128, false, std::nullopt);
  const int N = p->Degree();
  const SecretId id = p->NativeSecretId();
  // The plaintext is zeroed and tagged with the native secret, so only the condition under test
  // can trigger the failure.
  auto plaintext = [&](const NPInfo& np) {
    Plaintext<T> pt = ctx->NewPlaintext(np);
    pt.SetSecretId(id);
    std::fill(pt.MutableMx().data(), pt.MutableMx().data() + pt.MutableMx().size(), T(0));
    return pt;
  };
  // logQ is the sum of log2 over the layout's primes; the expected message prints it with two
  // decimals, as the code formats it.
  auto log_q = [&](const NPInfo& np) {
    double s = 0;
    for (T q : p->GetPrimeVector(np)) s += std::log2(static_cast<double>(q));
    return s;
  };
  const int h = p->GetDenseHammingWeight();
  const NPInfo level1 = p->LevelToNP(1, 0);
  // Level -1 gives a layout that the message names by its prime counts rather than by a level.
  const NPInfo short_base = p->LevelToNP(-1, 0);
  const std::string budget_prefix = "Encrypt: modulus too large: ciphertext on N5 at ";
  auto too_large = [&](const std::string& where, const NPInfo& np) {
    return budget_prefix + where + fmt::format(" uses logQ = {:.2f} bits > budget 10.00 bits of its N5 secret (h = {})",
                                               log_q(np), h);
  };
  {
    Plaintext<T> pt = plaintext(level1);
    Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    // SetMaxLogPQ runs inside the death statement, so the 10-bit budget exists only in the dying
    // process; later statements still use the original budget.
    EXPECT_FAIL((p->SetMaxLogPQ(10.0), client.Encrypt(ct, pt)), too_large("level 1", level1));
    Plaintext<T> sb = plaintext(short_base);
    EXPECT_FAIL((p->SetMaxLogPQ(10.0), client.Encrypt(ct, sb)),
                too_large(fmt::format("prime layout ({} main, {} terminal)", short_base.num_main,
                                      short_base.num_ter),
                          short_base));
    Plaintext<T> coeff = plaintext(level1);
    coeff.SetFormat(PolynomialFormat::kCoeff);
    EXPECT_FAIL(client.Encrypt(ct, coeff), "Encrypt: plaintext must be in NTT/Montgomery form");
    // Built directly with degree 2N instead of through ctx, this plaintext's ring differs from the
    // context's ring.
    Plaintext<T> other(level1, 2 * N, RingType::kStandard);
    other.SetSecretId(id);
    EXPECT_FAIL(client.Encrypt(ct, other), "Object ring does not match context ring");
  }
  {
    // N words hold one prime's polynomial, fewer than level1's primes need.
    DeviceVector<T> small(N);
    EXPECT_FAIL(client.SampleRandomPolynomial(small, level1), "SampleRandomPolynomial: Invalid poly size");
    EXPECT_FAIL(client.SampleError(small, level1), "SampleError: Invalid poly size");
  }
  {
    Plaintext<T> pt = plaintext(level1);
    Ciphertext<T> ct = ctx->NewCiphertext(NPInfo(0, 0, 0), false);
    client.Encrypt(ct, pt);
    Plaintext<T> out = ctx->NewPlaintext(NPInfo(0, 0, 0));
    // One aux prime means the ciphertext is still in the extended basis, which Decrypt rejects.
    Ciphertext<T> with_aux = ctx->NewCiphertext(NPInfo(level1.num_main, level1.num_ter, 1), false);
    with_aux.SetSecretId(id);
    EXPECT_FAIL(client.Decrypt(out, with_aux), "Decrypt: ModDown required before decryption");
    // The second argument true gives the ciphertext an Rx part, which must be removed first.
    Ciphertext<T> with_rx = ctx->NewCiphertext(level1, true);
    with_rx.SetSecretId(id);
    EXPECT_FAIL(client.Decrypt(out, with_rx), "Decrypt: Rx should be removed before decryption");
    // The format and secret action are changed inside the death statements, so the parent's ct
    // stays valid for the next check.
    EXPECT_FAIL((ct.SetFormat(PolynomialFormat::kCoeff), client.Decrypt(out, ct)),
                "Evaluator requires an NTT/Montgomery ciphertext");
    EXPECT_FAIL((ct.SetSecretAction(3), client.Decrypt(out, ct)), "Evaluator requires an identity secret action");
  }
  {
    std::vector<std::unique_ptr<UserInterface<T>>> chain;
    chain.push_back(std::make_unique<UserInterface<T>>(ctx, false, Backend::kShake128, false, std::nullopt));
    // First a null entry, then a second client on the same context: the two share a ring, which
    // gives the duplicate-ring failure.
    chain.push_back(nullptr);
    EXPECT_FAIL(UserInterface<T>::GetMultiRingEvkMapView(chain), "GetMultiRingEvkMapView: null client in chain");
    chain.back() = std::make_unique<UserInterface<T>>(ctx, false, Backend::kShake128, false, std::nullopt);
    EXPECT_FAIL(UserInterface<T>::GetMultiRingEvkMapView(chain),
                "GetMultiRingEvkMapView: duplicate ring in client chain");
  }
}

// The view orders the rings by type, then degree, whatever the client order.
TEST(MultiRingViewTest, OrdersByRing) {
  using T = unsigned long long;
  // From the expected view: p5 is standard with degree 32, p4 standard with degree 16, and c4
  // conjugate-invariant with degree 16.
  auto p5 = testkit::Tiny<T>(5), p4 = testkit::Tiny<T>(4), c4 = testkit::Tiny<T>(4, RingType::kConjugateInvariant);
  std::vector<std::unique_ptr<UserInterface<T>>> chain;
  // The clients are made in the order CI-16, standard-32, standard-16, so any sorting must come
  // from the view itself.
  for (auto* p : {c4.get(), p5.get(), p4.get()}) {
    chain.push_back(std::make_unique<UserInterface<T>>(ClientContext<T>::Create(*p), false, Backend::kShake128,
                                                       false, std::nullopt));
  }
  const auto view = UserInterface<T>::GetMultiRingEvkMapView(chain);
  std::vector<RingId> rings;
  for (const auto& [ring, map] : view) rings.push_back(ring);
  const std::vector<RingId> want = {{RingType::kStandard, 16}, {RingType::kStandard, 32}, {RingType::kConjugateInvariant, 16}};
  EXPECT_EQ(rings, want);
  // The view maps each ring to the address of the client's own EvkMap; chain[1] holds the
  // degree-32 standard client.
  EXPECT_EQ(view.at(RingId{RingType::kStandard, 32}), &chain[1]->GetEvkMap());
}

}  // namespace
}  // namespace tavorin
