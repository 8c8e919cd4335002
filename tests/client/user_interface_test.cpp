/*
 * Tests the client's ternary secrets: a frozen digest of the coefficients over several prime pools
 * and both ring types, agreement of clients that share a secret seed, extension of a lower
 * client's secret by a chain client, the sampler against a reference swapping shuffle, and the
 * exact validation messages. SecretCoefficients turns a resident secret back into -1, 0 and 1
 * through the inverse NTT and checks that every pool prime holds the same polynomial. DigestHex
 * reduces those coefficients to a short SHAKE256 hex string, so each fixture is one literal.
 */
#include "tavorin/user_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/keccak.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/precision.h"
#include "tavorin/prng.h"
#include "testkit.h"

namespace tavorin {
namespace {

using prng::Backend;

// Byte i is start + i, truncated to eight bits, so CountingSeed(7) begins 7, 8, 9 and seeds with
// different starts differ.
prng::Seed CountingSeed(int start = 0) {
  prng::Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(start + i);
  return s;
}

// The largest pool the parameter set allows, built from its maximum main, ternary and auxiliary
// counts; the resident secret spans all of it.
template <typename T>
NPInfo Pool(const Parameter<T>& p) {
  return NPInfo(p.GetMaxNumMain(), p.GetMaxNumTer(), p.GetMaxNumAux());
}

// Coefficients of a resident secret, read back through the inverse transform
// of its first pool prime (q - 1 is -1).
template <typename T>
std::vector<int> SecretCoefficients(const UserInterface<T>& client, const Parameter<T>& p, SecretId id) {
  const int N = p.Degree();
  const NPInfo pool = Pool(p);
  // N words for each pool prime; the inverse transform writes the secret's residues into this
  // buffer through dst.
  DeviceVector<T> coeffs(N * pool.GetNumTotal());
  DvView<T> dst = coeffs.View(N * pool.num_aux, 0);
  NTTHandler<T>(p).INTT(dst, pool, client.MainSecretConstView(id, 0), true);
  // The first pool prime; out is read from its block of N words.
  const T q = p.GetPrimeVector(pool)[0];
  std::vector<int> out(N);
  for (int k = 0; k < N; ++k) {
    const T v = coeffs.data()[k];
    // Residues 0, 1 and q - 1 map to 0, 1 and -1; any other residue becomes 99, which no ternary
    // coefficient equals, so the comparisons and digests that follow fail.
    out[k] = v == 0 ? 0 : v == 1 ? 1 : v == q - 1 ? -1 : 99;
  }
  // Every prime must hold the same ternary polynomial.
  const std::vector<T> primes = p.GetPrimeVector(pool);
  // Prime j's coefficients sit at j * N + k; each one must give the same ternary value as the
  // first prime's.
  for (size_t j = 0; j < primes.size(); ++j) {
    for (int k = 0; k < N; ++k) {
      const T v = coeffs.data()[j * N + k];
      const int c = v == 0 ? 0 : v == 1 ? 1 : v == primes[j] - 1 ? -1 : 99;
      EXPECT_EQ(c, out[k]) << "prime " << j << " coefficient " << k;
    }
  }
  // The first prime's reading, already checked against every other prime.
  return out;
}

// Each coefficient becomes one two's-complement byte (-1 becomes 0xff), the bytes are hashed to 16
// SHAKE256 bytes, and each byte is written as two lowercase hex digits, high nibble first, giving
// 32 characters.
std::string DigestHex(const std::vector<int>& c) {
  std::vector<std::uint8_t> bytes;
  for (int v : c) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
  std::uint8_t d[16];
  prng::Shake256(d, sizeof(d), bytes.data(), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : d) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// A 32-bit set whose pool holds `num_main` + 4 primes.
std::unique_ptr<Parameter<unsigned int>> PoolOf(int num_main, RingType ring = RingType::kStandard) {
  auto recipe = testkit::TinyRecipe<unsigned int>(5);
  // The main primes are num_main consecutive entries of the 30-bit prime table starting at index
  // 2, and the two auxiliary primes follow right after them, so no prime appears twice.
  recipe.main = testkit::Take<unsigned int>(testkit::kNttPrimes30, 2, num_main);
  recipe.aux = testkit::Take<unsigned int>(testkit::kNttPrimes30, 2 + num_main, 2);
  recipe.level_config.clear();
  // One level entry for each level from 0 to num_main; with num_main = 3 that is (0, 2), (1, 2),
  // (2, 2), (3, 2).
  for (int m = 0; m <= num_main; ++m) recipe.level_config.emplace_back(m, 2);
  recipe.max_residual_level = num_main;
  recipe.max_log_pq = 1000.0;
  return testkit::Build(recipe, ring);
}

// The secret derivation is frozen: stored secret seeds must re-derive the
// same secrets in every later version. The digests were checked against an
// independent Python reading of the derivation (hashlib SHAKE256 for the pool
// digest and the derived seed, then the position and sign draws). Set
// TAVORIN_PRINT_SECRET_FIXTURES to print the inputs of that check.
TEST(SecretDerivationTest, GoldenCoefficients) {
  struct Row {
    const char* name;
    std::unique_ptr<Parameter<unsigned int>> param;
    const char* digest;
  };
  // PoolOf(n) gives n + 4 primes, so 3, 8 and 9 main primes give the 7-, 12- and 13-prime pools
  // that the row names carry; the last row repeats the 7-prime pool on the conjugate-invariant
  // ring.
  Row rows[] = {
      {"pool_7", PoolOf(3), "aad7122ce07f118d901b49db8fec8d42"},
      {"pool_12_one_digest_pass", PoolOf(8), "6f0d86d7886160b67536f068464d7251"},
      {"pool_13_two_digest_passes", PoolOf(9), "a7ac34999889c99c55c3d50a653cd286"},
      {"pool_7_conjugate_invariant", PoolOf(3, RingType::kConjugateInvariant), "db6ca13ccf398fcff2e44dd08989cb74"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ctx = ClientContext<unsigned int>::Create(*row.param);
    // CountingSeed(0) fixes the secret seed; the next test shows that the seeded flag and the
    // backend do not change the secret.
    UserInterface<unsigned int> client(ctx, false, Backend::kShake128, false, CountingSeed());
    const std::vector<int> c = SecretCoefficients(client, *row.param, row.param->NativeSecretId());
    // Printing happens only when the variable is set, so normal runs stay quiet.
    if (std::getenv("TAVORIN_PRINT_SECRET_FIXTURES") != nullptr) {
      std::string pool;
      for (auto q : row.param->GetPrimeVector(Pool(*row.param))) pool += std::to_string(q) + ",";
      std::string cs;
      for (int v : c) cs += std::to_string(v) + ",";
      std::printf("%s type=%d N=%d id=%d h=%d pool=%s coeffs=%s digest=%s\n", row.name,
                  static_cast<int>(row.param->BootSecret().ring.type), row.param->BootSecret().ring.degree,
                  row.param->NativeSecretId(), row.param->GetDenseHammingWeight(), pool.c_str(), cs.c_str(),
                  DigestHex(c).c_str());
    }
    EXPECT_EQ(DigestHex(c), row.digest);
  }
}


template <typename T>
class ClientTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
// Each typed test below runs once with 32-bit and once with 64-bit words.
TYPED_TEST_SUITE(ClientTest, WordTypes);

// Same secret seed: same coefficients and resident secret, whatever the
// seeded flag and backend; no secret seed: another secret.
TYPED_TEST(ClientTest, SecretDependsOnTheSecretSeedOnly) {
  using T = TypeParam;
  auto p = testkit::Tiny<T>(5);
  auto ctx = ClientContext<T>::Create(*p);
  UserInterface<T> a(ctx, false, Backend::kShake128, false, CountingSeed(7));
  UserInterface<T> b(ctx, true, Backend::kAes256Ctr, false, CountingSeed(7));
  // c has no secret seed, so its secret must differ from a's.
  UserInterface<T> c(ctx, true, Backend::kShake256, false, std::nullopt);
  const SecretId id = p->NativeSecretId();
  // The client reports back the secret seed it was given.
  EXPECT_EQ(b.GetSecretSeed(), CountingSeed(7));
  const DvConstView<T> sa = a.MainSecretConstView(id, 0), sb = b.MainSecretConstView(id, 0);
  // The resident secret holds N words for each prime of the full pool.
  ASSERT_EQ(sa.TotalSize(), p->Degree() * Pool(*p).GetNumTotal());
  // a and b differ in the seeded flag and the backend but share a secret seed, so every word must
  // match.
  EXPECT_TRUE(std::equal(sa.data(), sa.data() + sa.TotalSize(), sb.data()));
  const std::vector<int> ca = SecretCoefficients(a, *p, id);
  EXPECT_NE(ca, SecretCoefficients(c, *p, id));
  int weight = 0;
  for (int v : ca) weight += v != 0;
  // The number of nonzero coefficients must equal the dense Hamming weight.
  EXPECT_EQ(weight, p->GetDenseHammingWeight());
  EXPECT_TRUE(a.HasSecret(id));
  // Only the native secret is resident; the sparse one is absent.
  EXPECT_FALSE(a.HasSecret(p->SparseSecretId()));
  EXPECT_THROW(
      {
        try {
          // The lookup of an absent id fails with std::map::at's own text; the inner catch pins
          // that text and then rethrows, so EXPECT_THROW still sees the exception type.
          a.MainSecretConstView(p->SparseSecretId(), 0);
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "map::at:  key not found");
          throw;
        }
      },
      std::out_of_range);
}

// A chain client keeps the lower client's coefficients at its even positions.
TYPED_TEST(ClientTest, ChainExtendsTheLowerSecret) {
  using T = TypeParam;
  // The lower client is always on the standard ring; each upper ring type is checked against it.
  for (RingType upper_type : {RingType::kStandard, RingType::kConjugateInvariant}) {
    auto lower_p = testkit::Tiny<T>(4, RingType::kStandard);
    auto upper_p = testkit::Tiny<T>(5, upper_type);
    auto lower_ctx = ClientContext<T>::Create(*lower_p);
    auto upper_ctx = ClientContext<T>::Create(*upper_p);
    UserInterface<T> lower(lower_ctx, false, Backend::kShake128, false, CountingSeed(1));
    // Passing &lower makes upper a chain client; its secret seed (2) differs from the lower one's
    // (1), so matching coefficients come from the extension and not from a shared seed.
    UserInterface<T> upper(upper_ctx, false, Backend::kShake128, false, CountingSeed(2), &lower);
    const std::vector<int> lc = SecretCoefficients(lower, *lower_p, lower_p->NativeSecretId());
    const std::vector<int> uc = SecretCoefficients(upper, *upper_p, upper_p->NativeSecretId());
    int weight = 0;
    for (size_t i = 0; i < uc.size(); ++i) {
      weight += uc[i] != 0;
      // Even position i must hold lower coefficient i / 2, for example uc[6] == lc[3]; odd
      // positions are checked only through the total weight.
      if (i % 2 == 0) {
        EXPECT_EQ(uc[i], lc[i / 2]) << i;
      }
    }
    EXPECT_EQ(weight, upper_p->GetDenseHammingWeight());
  }
}

TEST(SecretSamplingTest, ZeroWeightDrawsNothing) {
  prng::Prng a(Backend::kShake256, CountingSeed());
  prng::Prng b(Backend::kShake256, CountingSeed());
  // With weight 0 every one of the 16 coefficients must stay zero.
  auto c = UserInterface<unsigned int>::SampleIndependentSecretCoefficients(16, 0, a);
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i], 0);
  std::uint8_t x[8], y[8];
  a.Squeeze(x, 8);
  b.Squeeze(y, 8);
  // b never sampled, so equal next bytes show that a zero-weight sample consumed no stream output.
  EXPECT_EQ(0, std::memcmp(x, y, 8));
}

// The secret coefficients are placed without writing at secret positions;
// they must be those of the swapping shuffle and direct writes, on many
// seeds and at the realistic dense shape (N = 2^16, h = 2^15).
TEST(SecretSamplingTest, MatchesTheSwappingShuffleAndDirectWrites) {
  const struct {
    int N, h;
  } shapes[] = {{65536, 32768}, {65536, 32}, {2, 1}, {64, 64}, {1024, 512}, {4096, 1000}};
  for (const auto& s : shapes) {
    // Two seeds for each N = 65536 shape, 25 for each smaller one.
    for (int seed = 0; seed < (s.N == 65536 ? 2 : 25); ++seed) {
      // a and b start from the same seed, so both samplers read the same bytes.
      prng::Prng a(Backend::kShake256, CountingSeed(seed)), b(Backend::kShake256, CountingSeed(seed));
      const auto got = UserInterface<unsigned int>::SampleIndependentSecretCoefficients(s.N, s.h, a);
      // The result is copied into an int8 vector so it can be compared with the reference's type;
      // ASSERT stops at the first mismatching seed.
      ASSERT_EQ(std::vector<std::int8_t>(got.begin(), got.end()), testkit::SwappingSecretCoefficients(s.N, s.h, b))
          << s.h << " of " << s.N << ", seed " << seed;
    }
  }
}

TEST(SecretSamplingDeathTest, ValidationMessages) {
  using UI = UserInterface<unsigned int>;
  // Every expected failure text is this prefix followed by the row's message.
  const std::string p = "UserInterface: native secret: ";
  struct Row {
    const char* name;
    int N, h, source_N, source_h;
    std::string message;
  };
  // A source degree and weight of 0 mean the secret is not extended. For weight_must_double, the
  // weight 2 at degree 8 doubles at each step, to 4 at 16 and 8 at 32, so 7 fails.
  const Row rows[] = {
      {"degree_not_power_of_two", 12, 2, 0, 0, "secret degree must be a power of two at least 2"},
      {"degree_one", 1, 0, 0, 0, "secret degree must be a power of two at least 2"},
      {"weight_above_degree", 16, 17, 0, 0, "Hamming weight 17 must be between zero and 16 for degree 16"},
      {"negative_weight", 16, -1, 0, 0, "Hamming weight -1 must be between zero and 16 for degree 16"},
      {"extended_weight_above_half", 16, 9, 8, 2,
       "Hamming weight 9 must be between zero and 8 for degree 16 when extended"},
      {"source_not_below", 16, 8, 16, 2,
       "source degree must be a power of two at least 2 and below the destination degree"},
      {"source_not_power_of_two", 16, 8, 6, 2,
       "source degree must be a power of two at least 2 and below the destination degree"},
      {"weight_must_double", 32, 7, 8, 2,
       "Hamming weight 7 at degree 32 must be at least 8 for source degree 8 with weight 2; native "
       "weights must at least double at every extension"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FAIL(UI::ValidateSecretSampling(p, r.N, r.h, r.source_N, r.source_h), p + r.message);
  }
  // Accepted calls return normally: weight 8 is exactly the doubled minimum from the last row, and
  // weight 0 is accepted when there is no source.
  UI::ValidateSecretSampling(p, 32, 8, 8, 2);
  UI::ValidateSecretSampling(p, 16, 0, 0, 0);
}

}  // namespace
}  // namespace tavorin
