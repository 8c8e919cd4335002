/*
 * Tests the client encryption kernels and the adjacent-ring maps against independent formulas, and
 * checks the failure messages for mismatched inputs. Kernel tests run for 32- and 64-bit words:
 * random limb-major polynomials go through Encrypt, EncryptZero, AddEvkPart and seeded sampling.
 * The results are compared with a 128-bit Montgomery formula. Map tests build coefficient vectors
 * and move them into the NTT domain with each context's handler via ToNtt. They then compare the
 * embedding and extraction outputs word for word against the spread or even-coefficient vectors.
 * The remaining tests cover ring, level, format, slot and prime-basis mismatches.
 */
#include "tavorin/client_context.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "death_test.h"
#include "tavorin/client_ops.h"
#include "testkit.h"

namespace tavorin {
namespace {

// The fixture is empty and only carries the word type into each typed test.
template <typename T>
class ClientOpsTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(ClientOpsTest, WordTypes);

// x * 2^-w mod q, computed with 128-bit arithmetic apart from the kernels.
template <typename T>
T DivR(unsigned __int128 x, T q) {
  constexpr int w = 8 * sizeof(T);
  // 2^w mod q is formed as (2^(w-1) mod q) * 2 mod q.
  const unsigned __int128 r_mod_q = (static_cast<unsigned __int128>(1) << (w - 1)) % q * 2 % q;
  // Find r^-1 by Fermat (q prime).
  unsigned __int128 inv = 1, base = r_mod_q;
  for (unsigned __int128 e = q - 2; e > 0; e >>= 1) {
    if (e & 1) inv = inv * base % q;
    base = base * base % q;
  }
  // x is reduced first so that multiplying by inv, which is below q, stays within 128 bits.
  return static_cast<T>(x % q * inv % q);
}

// The kernels against an independent formula on random words, with the
// secret read through an aux offset: B = m + e - A*s*2^-w mod q per word.
TYPED_TEST(ClientOpsTest, KernelsMatchTheFormula) {
  using T = TypeParam;
  auto p = testkit::Tiny<T>(3);
  const int N = p->Degree();
  const NPInfo np(2, 1, 2);  // 3 Q limbs, 2 aux limbs
  const std::vector<T> primes = p->GetPrimeVector(np);
  const int k = np.GetNumTotal();
  // The kernels take the inverse-prime words as signed words of the same width, so they are
  // reinterpreted here.
  std::vector<typename ClientOps<T>::SignedWord> inv(k);
  const T* pinv = p->GetInvPrimesPtr(np);
  for (int j = 0; j < k; ++j) inv[j] = static_cast<typename ClientOps<T>::SignedWord>(pinv[j]);
  std::mt19937_64 gen(5);
  // Limb j occupies words j*N through j*N + N - 1, and each value is reduced by that limb's prime.
  auto random_poly = [&](int limbs, const std::vector<T>& q) {
    std::vector<T> v(static_cast<size_t>(N) * limbs);
    for (int j = 0; j < limbs; ++j)
      for (int i = 0; i < N; ++i) v[j * N + i] = static_cast<T>(gen() % q[j]);
    return v;
  };
  const std::vector<T> a = random_poly(k, primes), m = random_poly(k, primes), e = random_poly(k, primes);
  // A secret with two spare limbs between its Q part and its aux part.
  const int gap = 2 * N;
  std::vector<T> s_q = random_poly(3, primes);
  // The secret has k + 2 limbs: 3 Q limbs, two zero limbs, then 2 aux limbs starting at 3N + gap.
  // Passing gap as the offset makes the kernel skip the zero limbs for limbs past num_q = 3.
  std::vector<T> s(static_cast<size_t>(N) * (k + 2), 0);
  std::copy(s_q.begin(), s_q.end(), s.begin());
  std::vector<T> aux_primes(primes.begin() + 3, primes.end());
  const std::vector<T> s_aux = random_poly(2, aux_primes);
  std::copy(s_aux.begin(), s_aux.end(), s.begin() + 3 * N + gap);

  ClientOps<T> ops(*p);
  std::vector<T> b(a.size()), b0(a.size()), acc(a.size());
  std::vector<T> a_copy = a;
  OutputPtrList<T, 2> out;
  out.ptrs[0] = b.data();
  // The second output holds a copy of a, which must still equal a after Encrypt.
  out.ptrs[1] = a_copy.data();
  const int n = N * k;
  ops.Encrypt(out, primes.data(), inv.data(), 3, {s.data(), gap}, {m.data(), 0}, {e.data(), 0}, n);
  for (int j = 0; j < k; ++j) {
    const T q = primes[j];
    for (int i = 0; i < N; ++i) {
      const int idx = j * N + i;
      const T sv = j < 3 ? s[idx] : s[idx + gap];
      const T as = DivR<T>(static_cast<unsigned __int128>(a[idx]) * sv, q);
      // Adding q before subtracting as keeps the sum non-negative; it stays below 3q.
      const T want = static_cast<T>((static_cast<unsigned __int128>(m[idx]) + e[idx] + q - as) % q);
      ASSERT_EQ(b[idx], want) << j << " " << i;
    }
  }
  EXPECT_EQ(a_copy, a);
  // Encrypt with m = e = 0 equals EncryptZero with e = 0.
  const std::vector<T> zero(a.size(), 0);
  // Still writes into b, while EncryptZero below writes into b0.
  ops.Encrypt(out, primes.data(), inv.data(), 3, {s.data(), gap}, {zero.data(), 0}, {zero.data(), 0}, n);
  out.ptrs[0] = b0.data();
  ops.EncryptZero(out, primes.data(), inv.data(), 3, {s.data(), gap}, {zero.data(), 0}, n);
  EXPECT_EQ(b, b0);
  // num_q = 0 reads every limb through the aux offset.
  ops.EncryptZero(out, primes.data(), inv.data(), 0, {s.data(), 0}, {e.data(), 0}, n);
  out.ptrs[0] = b.data();
  ops.EncryptZero(out, primes.data(), inv.data(), k, {s.data(), 0}, {e.data(), 0}, n);
  EXPECT_EQ(b, b0);
  // AddEvkPart with f = R mod q adds x itself.
  std::vector<T> f(k);
  for (int j = 0; j < k; ++j) {
    constexpr int w = 8 * sizeof(T);
    // f_j is R mod q_j, so the Montgomery product e*f/R is e itself, and acc must become m + e.
    f[j] = static_cast<T>((static_cast<unsigned __int128>(1) << (w - 1)) % primes[j] * 2 % primes[j]);
  }
  acc = m;
  ops.AddEvkPart(acc.data(), primes.data(), inv.data(), e.data(), f.data(), n);
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < N; ++i)
      ASSERT_EQ(acc[j * N + i], static_cast<T>((static_cast<unsigned __int128>(m[j * N + i]) + e[j * N + i]) % primes[j]));
  // Seed expansion is deterministic and depends on the backend.
  prng::Seed seed{};
  std::vector<T> x(a.size()), y(a.size()), z(a.size());
  // The same seed and backend must give identical output, and switching to the other backend must
  // change it.
  ops.SampleSeededPolynomial(x.data(), primes.data(), k, N, seed, prng::Backend::kShake128);
  ops.SampleSeededPolynomial(y.data(), primes.data(), k, N, seed, prng::Backend::kShake128);
  ops.SampleSeededPolynomial(z.data(), primes.data(), k, N, seed, prng::Backend::kShake256);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
}

TEST(ClientOpsDeathTest, OutputPtrListNeedsTwoViews) {
  std::vector<unsigned int> buf(8);
  // Both one and three views must be rejected for a list of two pointers.
  for (int count : {1, 3}) {
    std::vector<DvView<unsigned int>> views(count, DvView<unsigned int>(buf.data(), 8, 0));
    EXPECT_FAIL((OutputPtrList<unsigned int, 2>(views)), "OutputPtrList size mismatch");
  }
}

template <typename T>
std::vector<T> RandomCoeffs(const std::vector<T>& primes, int N, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<T> v(primes.size() * N);
  for (size_t j = 0; j < primes.size(); ++j)
    for (int i = 0; i < N; ++i) v[j * N + i] = static_cast<T>(gen() % primes[j]);
  return v;
}

template <typename T>
void ToNtt(const ClientContext<T>& ctx, const NPInfo& np, const std::vector<T>& coeffs, DeviceVector<T>& out) {
  std::copy(coeffs.begin(), coeffs.end(), out.data());
  DvView<T> v = out.View(0, 0);
  ctx.ntt_handler_.NTT(v, np, v, true);
}

template <typename T>
class AdjacentRingTest : public ::testing::Test {};
TYPED_TEST_SUITE(AdjacentRingTest, WordTypes);

// Embedding is p(X) -> p(Y^2) and extraction keeps the even coefficients,
// both checked through the coefficient domain of each ring.
TYPED_TEST(AdjacentRingTest, MapsMatchTheCoefficientMaps) {
  using T = TypeParam;
  // The lower ring has degree 2^4 and the upper 2^5, so the two are adjacent.
  auto lp = testkit::Tiny<T>(4), up = testkit::Tiny<T>(5);
  auto lower = ClientContext<T>::Create(*lp), upper = ClientContext<T>::Create(*up);
  const NPInfo np = lp->LevelToNP(2, 0);
  const std::vector<T> primes = lp->GetPrimeVector(np);
  const int nl = lp->Degree(), nu = up->Degree();

  Ciphertext<T> low = lower->NewCiphertext(np, false);
  const std::vector<T> lb = RandomCoeffs(primes, nl, 1), la = RandomCoeffs(primes, nl, 2);
  ToNtt(*lower, np, lb, low.MutableBx());
  ToNtt(*lower, np, la, low.MutableAx());
  low.SetScale(3.0);
  low.SetNumSlots(4);
  low.SetSecretId(lp->NativeSecretId());
  Ciphertext<T> up_ct = upper->EmbedFromLowerRing(*lower, low);
  // The embedded ciphertext has no secret id set but keeps its scale, slot count and level.
  EXPECT_EQ(up_ct.GetSecretId(), -1);
  EXPECT_EQ(up_ct.GetScale(), 3.0);
  EXPECT_EQ(up_ct.GetNumSlots(), 4);
  EXPECT_EQ(up->NPToLevel(up_ct.GetNP()), 2);
  for (int poly = 0; poly < 2; ++poly) {
    const std::vector<T>& src = poly == 0 ? lb : la;
    std::vector<T> spread(primes.size() * nu, 0);
    for (size_t j = 0; j < primes.size(); ++j)
      for (int i = 0; i < nl; ++i) spread[j * nu + 2 * i] = src[j * nl + i];
    DeviceVector<T> want(static_cast<int>(spread.size()));
    ToNtt(*upper, np, spread, want);
    const DeviceVector<T>& got = poly == 0 ? up_ct.Bx() : up_ct.Ax();
    EXPECT_TRUE(std::equal(want.data(), want.data() + want.size(), got.data())) << poly;
  }

  Ciphertext<T> high = upper->NewCiphertext(np, false);
  const std::vector<T> ub = RandomCoeffs(primes, nu, 3), ua = RandomCoeffs(primes, nu, 4);
  ToNtt(*upper, np, ub, high.MutableBx());
  ToNtt(*upper, np, ua, high.MutableAx());
  high.SetNumSlots(8);
  Ciphertext<T> down = lower->ExtractFromUpperRing(*upper, high);
  for (int poly = 0; poly < 2; ++poly) {
    const std::vector<T>& src = poly == 0 ? ub : ua;
    std::vector<T> even(primes.size() * nl);
    for (size_t j = 0; j < primes.size(); ++j)
      for (int i = 0; i < nl; ++i) even[j * nl + i] = src[j * nu + 2 * i];
    DeviceVector<T> want(static_cast<int>(even.size()));
    ToNtt(*lower, np, even, want);
    const DeviceVector<T>& got = poly == 0 ? down.Bx() : down.Ax();
    EXPECT_TRUE(std::equal(want.data(), want.data() + want.size(), got.data())) << poly;
  }
}

TEST(AdjacentRingDeathTest, Messages) {
  using T = unsigned long long;
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto lp = testkit::Tiny<T>(4), up = testkit::Tiny<T>(5), up2 = testkit::Tiny<T>(7);
  auto ci = testkit::Tiny<T>(5, RingType::kConjugateInvariant);
  auto lower = ClientContext<T>::Create(*lp), upper = ClientContext<T>::Create(*up);
  auto far = ClientContext<T>::Create(*up2), upper_ci = ClientContext<T>::Create(*ci);
  Ciphertext<T> low = lower->NewCiphertext(lp->LevelToNP(1, 0), false);
  Ciphertext<T> high = upper->NewCiphertext(up->LevelToNP(1, 0), false);
  // The wrong direction is rejected: a lower context cannot embed from an upper one.
  EXPECT_FAIL(lower->EmbedFromLowerRing(*upper, high), "EmbedFromLowerRing requires adjacent rings");
  // Degree 2^7 is not adjacent to degree 2^4.
  EXPECT_FAIL(far->EmbedFromLowerRing(*lower, low), "EmbedFromLowerRing requires adjacent rings");
  EXPECT_FAIL(upper->ExtractFromUpperRing(*lower, low), "ExtractFromUpperRing requires adjacent rings");
  Ciphertext<T> high_ci = upper_ci->NewCiphertext(ci->LevelToNP(1, 0), false);
  EXPECT_FAIL(lower->ExtractFromUpperRing(*upper_ci, high_ci), "ExtractFromUpperRing requires adjacent rings");
  // Level -1 is not a residual level, so the map refuses it.
  Ciphertext<T> short_base = lower->NewCiphertext(lp->LevelToNP(-1, 0), false);
  EXPECT_FAIL(upper->EmbedFromLowerRing(*lower, short_base), "Adjacent ring maps require a residual source level");
  // A source carrying an aux limb is reported as a prime-pool mismatch.
  Ciphertext<T> with_aux = lower->NewCiphertext(NPInfo(1, 2, 1), false);
  EXPECT_FAIL(upper->EmbedFromLowerRing(*lower, with_aux),
              "Adjacent ring map source and destination do not share the same prime pool");
  Ciphertext<T> coeff = lower->NewCiphertext(lp->LevelToNP(1, 0), false);
  coeff.SetFormat(PolynomialFormat::kCoeff);
  EXPECT_FAIL(upper->EmbedFromLowerRing(*lower, coeff), "Evaluator requires an NTT/Montgomery ciphertext");
  Ciphertext<T> wide = upper->NewCiphertext(up->LevelToNP(1, 0), false);
  // Sixteen slots are rejected for the degree-16 lower ring, while eight passed in the typed test
  // above.
  wide.SetNumSlots(16);
  EXPECT_FAIL(lower->ExtractFromUpperRing(*upper, wide),
              "Adjacent ring map destination cannot hold the source slot count");
  // Built directly with degree 64, so its ring differs from the lower context's degree-16 ring.
  Ciphertext<T> other_ring(lp->LevelToNP(1, 0), false, 64, RingType::kStandard);
  EXPECT_FAIL(lower->AssertCiphertextCompatible(other_ring, false), "Object ring does not match context ring");
}

// An equal-valued basis passes; a basis giving other primes fails.
TEST(ClientContextDeathTest, ForeignBasis) {
  using T = unsigned long long;
  auto p = testkit::Tiny<T>(5), twin = testkit::Tiny<T>(5);
  auto recipe = testkit::TinyRecipe<T>(5);
  recipe.main = testkit::Take<T>(testkit::kNttPrimes40, 3, 3);
  auto other = testkit::Build(recipe, RingType::kStandard);
  auto ctx = ClientContext<T>::Create(*p);
  Ciphertext<T> ct(p->LevelToNP(2, 0), false, 32, RingType::kStandard);
  // The twin comes from the same recipe, so its primes are equal even though it is a distinct
  // object, and the check passes.
  ct.BindParameters(*twin);
  ctx->AssertCiphertextCompatible(ct, true);
  ct.BindParameters(*other);
  EXPECT_FAIL(ctx->AssertCiphertextCompatible(ct, false), "Ciphertext prime basis does not match context parameters");
  // Log degree 5 gives degree 32.
  EXPECT_EQ(ctx->GetRingId(), (RingId{RingType::kStandard, 32}));
  // New ciphertexts share the context's basis parameters, while new plaintexts are bound to none.
  EXPECT_EQ(ctx->NewCiphertext(NPInfo(1, 1, 0), false).GetParameters().get(), p->GetBasisParameters().get());
  EXPECT_EQ(ctx->NewPlaintext(NPInfo(1, 1, 0)).GetParameters(), nullptr);
}

}  // namespace
}  // namespace tavorin
