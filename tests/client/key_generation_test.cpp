// Key-switching keys checked against an independent reading of their rows:
// B_i + A_i*s_enc - [digit i]*P*s_target, taken back to coefficients and
// centred, must be one small vector (the row's error) on every prime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/client_ops.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/switching_key.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

using U128 = unsigned __int128;

// Checks that the client's key-switching keys satisfy their row identity, working from secrets it
// reads back and rebuilds on its own. Each fixture is built from a parameter set, a context and a
// client seeded with the fixed seed below. The client's secrets are read back as signed
// coefficients. The expected encryption and target secrets are then rebuilt independently, by a
// negacyclic automorphism on coefficients or a pointwise square in the transform domain, and
// passed with each key to CheckRows. Further tests cover digit counts, replacement of a key under
// the same index, re-expansion of seeded rows, adoption of keys as automorphism keys, and the
// exact failure messages for bad requests.
prng::Seed FixedSeed() {
  prng::Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(7 * i + 1);
  return s;
}

// Square-and-multiply modular power in 128-bit arithmetic: operands stay below q < 2^64, so every
// product fits before it is reduced.
template <typename T>
T PowModQ(U128 b, U128 e, T q) {
  // Starting from 1 % q makes the result 0 when q is 1, not 1.
  U128 r = 1 % q;
  b %= q;
  while (e) {
    if (e & 1) r = r * b % q;
    b = b * b % q;
    e >>= 1;
  }
  return static_cast<T>(r);
}

// Montgomery product a*b/R mod q, from first principles.
template <typename T>
T Mont(T a, T b, T q) {
  // Caches R^-1 for the last modulus seen on this thread, so repeated calls on one prime skip the
  // modular exponentiation; a call with a different q recomputes it.
  static thread_local T last_q = 0;
  static thread_local T r_inv = 0;
  if (q != last_q) {
    // R is 2^(bits of T), e.g. 2^32 for unsigned int; its inverse comes from raising R mod q to q
    // - 2, which is the inverse by Fermat's little theorem because q is prime.
    r_inv = PowModQ<T>((static_cast<U128>(1) << (8 * sizeof(T))) % q, q - 2, q);
    last_q = q;
  }
  // a*b < 2^128, and after reduction (a*b mod q)*r_inv also fits, so neither product overflows;
  // Mont(x*R mod q, y) equals x*y mod q.
  return static_cast<T>(static_cast<U128>(a) * b % q * r_inv % q);
}

// Members are destroyed in reverse order, so the client goes first and the parameter set, which
// the context was created from, goes last.
template <typename T>
struct Fixture {
  std::unique_ptr<Parameter<T>> param;
  std::shared_ptr<ClientContext<T>> context;
  std::unique_ptr<UserInterface<T>> client;
};

// seeded and basic are passed straight to the client; the tests show seeded decides whether rows
// keep their seeds and basic whether the basic keys exist right after construction.
template <typename T>
Fixture<T> Make(std::unique_ptr<Parameter<T>> param, bool seeded, bool basic) {
  Fixture<T> f;
  f.param = std::move(param);
  f.context = ClientContext<T>::Create(*f.param);
  f.client = std::make_unique<UserInterface<T>>(f.context, seeded, prng::Backend::kShake128, basic,
                                                FixedSeed());
  return f;
}

// The ternary coefficients of a resident secret.
template <typename T>
std::vector<int> Coefficients(const Fixture<T>& f, SecretId id) {
  const Parameter<T>& p = *f.param;
  const int N = p.Degree();
  const NPInfo pool(p.GetMaxNumMain(), p.GetMaxNumTer(), p.GetMaxNumAux());
  DeviceVector<T> c(N * pool.GetNumTotal());
  DvView<T> dst = c.View(N * pool.num_aux, 0);
  f.context->ntt_handler_.INTT(dst, pool, f.client->MainSecretConstView(id, 0), true);
  const T q = p.GetPrimeVector(pool)[0];
  std::vector<int> out(N);
  // Centring maps residues above q/2 to negatives, e.g. q - 1 becomes -1, so the result is -1, 0
  // or 1 per coefficient.
  for (int k = 0; k < N; ++k) out[k] = c.data()[k] > q / 2 ? -static_cast<int>(q - c.data()[k]) : static_cast<int>(c.data()[k]);
  return out;
}

// X^k -> X^(k*g mod 2N), negated when k*g mod 2N >= N.
std::vector<int> Automorphism(const std::vector<int>& c, long long g) {
  const long long N = static_cast<long long>(c.size());
  std::vector<int> out(c.size(), 0);
  for (long long k = 0; k < N; ++k) {
    const long long t = k * g % (2 * N);
    if (t < N) out[t] += c[k];
    else out[t - N] -= c[k];
  }
  return out;
}

// A polynomial with integer coefficients in the transform domain over np.
template <typename T>
std::vector<T> Transform(const Fixture<T>& f, const std::vector<int>& c, const NPInfo& np) {
  const int N = f.param->Degree();
  const std::vector<T> primes = f.param->GetPrimeVector(np);
  DeviceVector<T> buf(N * np.GetNumTotal());
  for (size_t j = 0; j < primes.size(); ++j)
    for (int k = 0; k < N; ++k) {
      // C++ % keeps the sign of the dividend, so -1 % q is -1, and the next line adds q to bring
      // it into [0, q).
      const long long v = c[k] % static_cast<long long>(primes[j]);
      buf.data()[j * N + k] = static_cast<T>(v < 0 ? v + static_cast<long long>(primes[j]) : v);
    }
  DvView<T> view = buf.View(N * np.num_aux, 0);
  f.context->ntt_handler_.NTT(view, np, view, true);
  return std::vector<T>(buf.data(), buf.data() + buf.size());
}

// CheckRows: every row i satisfies B_i + A_i*enc = e_i + P*target on digit
// i's primes (every Q prime for a row-0 sum) and e_i elsewhere, e_i being one
// small non-zero integer vector on all primes.
template <typename T>
void CheckRows(const Fixture<T>& f, const EvaluationKey<T>& key, const std::vector<T>& enc,
               const std::vector<T>& target, bool row0_summed) {
  const NPInfo np = key.GetNP();
  const int N = f.param->Degree();
  const int num_q = np.GetNumQ();
  const int a = np.num_aux;
  const int beta = key.GetBeta();
  // The digit count is ceil(num_q / num_aux), e.g. 5 Q primes with 2 aux primes gives 3 digits.
  ASSERT_EQ(beta, (num_q + a - 1) / a);
  const std::vector<T> primes = f.param->GetPrimeVector(np);
  std::vector<T> p_mod(primes.size());
  // p_mod[j] is P, the product of the aux primes, reduced modulo prime j; the aux primes follow
  // the num_q Q primes in the prime vector.
  for (size_t j = 0; j < primes.size(); ++j) {
    U128 x = 1;
    for (int i = 0; i < a; ++i) x = x * primes[num_q + i] % primes[j];
    p_mod[j] = static_cast<T>(x);
  }
  for (int row = 0; row < beta; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    DeviceVector<T> d(N * np.GetNumTotal());
    for (int j = 0; j < np.GetNumTotal(); ++j) {
      // Digit i covers Q primes a*i through a*i + a - 1; for a summed row 0, every Q prime carries
      // the P*target term.
      const bool digit = j < num_q && (j / a == row || (row == 0 && row0_summed));
      const T q = primes[j];
      for (int k = 0; k < N; ++k) {
        const size_t w = static_cast<size_t>(j) * N + k;
        // Sums B and A*enc per slot; each term is below q, so even after the subtraction below the
        // sum stays under 3q in 128 bits.
        U128 v = static_cast<U128>(key.Bx(row).data()[w]) + Mont(key.Ax(row).data()[w], enc[w], q);
        // Subtracts P*target by adding its complement q - (P*target mod q), which keeps the value
        // unsigned.
        if (digit) v += q - static_cast<T>(static_cast<U128>(p_mod[j]) * target[w] % q);
        d.data()[w] = static_cast<T>(v % q);
      }
    }
    DvView<T> view = d.View(N * a, 0);
    // Back in coefficients, a correct row leaves only its error vector.
    f.context->ntt_handler_.INTT(view, np, view, true);
    // A summed row 0 may combine up to beta row errors, so its bound is scaled by beta.
    const int bound = row0_summed && row == 0 ? 19 * beta : 19;
    bool nonzero = false;
    for (int k = 0; k < N; ++k) {
      long long e0 = 0;
      // The centred value must match across all primes, so the residues describe a single small
      // integer; a row with a wrong identity on any prime gives unrelated residues there.
      for (int j = 0; j < np.GetNumTotal(); ++j) {
        const T q = primes[j];
        const T v = d.data()[static_cast<size_t>(j) * N + k];
        const long long e = v > q / 2 ? -static_cast<long long>(q - v) : static_cast<long long>(v);
        if (j == 0) e0 = e;
        ASSERT_EQ(e, e0) << "coefficient " << k << " prime " << j;
      }
      ASSERT_LE(std::llabs(e0), bound);
      nonzero |= e0 != 0;
    }
    // An all-zero result would mean no error was added to the row, which this test rejects.
    EXPECT_TRUE(nonzero);
  }
}

// The rows of a resident secret that a layout reads: its Q part, then the
// pool's first aux primes.
template <typename T>
std::vector<T> Resident(const Fixture<T>& f, SecretId id, const NPInfo& np) {
  const Parameter<T>& p = *f.param;
  const int N = p.Degree();
  const DvConstView<T> all = f.client->MainSecretConstView(id, 0);
  std::vector<T> out;
  const T* q_part = all.data() + static_cast<long long>(p.GetMaxNumTer() - np.num_ter) * N;
  out.insert(out.end(), q_part, q_part + static_cast<long long>(np.GetNumQ()) * N);
  const T* aux = all.data() + static_cast<long long>(p.GetMaxNumQ()) * N;
  out.insert(out.end(), aux, aux + static_cast<long long>(np.num_aux) * N);
  return out;
}

// Pointwise products in the transform domain are polynomial products, so this yields s*s; prime w
// / N is chosen per block of N slots.
template <typename T>
std::vector<T> Square(const Fixture<T>& f, const std::vector<T>& s, const NPInfo& np) {
  const std::vector<T> primes = f.param->GetPrimeVector(np);
  const int N = f.param->Degree();
  std::vector<T> out(s.size());
  for (size_t w = 0; w < s.size(); ++w) out[w] = Mont(s[w], s[w], primes[w / N]);
  return out;
}

// Looks the key up by its index paired with the native secret id.
template <typename T>
const EvaluationKey<T>& KeyAt(const Fixture<T>& f, int index) {
  return f.client->GetEvkMap().GetEvk(EvkIndex{index, f.param->NativeSecretId()});
}

// The basic keys at construction, on the 64-bit middle set (N = 2^14).
TEST(KeyGenerationTest, BasicKeysAtConstructionSatisfyTheRowIdentity) {
  // The conjugate-invariant ring has no conjugation key, hence 3 basic keys instead of 4.
  for (RingType ring : {RingType::kStandard, RingType::kConjugateInvariant}) {
    SCOPED_TRACE(static_cast<int>(ring));
    auto f = Make<unsigned long long>(testkit::Middle<unsigned long long>(ring), false, true);
    const auto& p = *f.param;
    const SecretId native = p.NativeSecretId();
    const bool ci = ring == RingType::kConjugateInvariant;
    EXPECT_EQ(f.client->GetEvkMap().size(), ci ? 3u : 4u);
    EXPECT_TRUE(f.client->HasMultiplicationKey(native));
    const std::vector<int> s = Coefficients(f, native);

    // Multiplication key: encrypted under s with target s*s, in the default layout for the native
    // secret.
    const auto& mult = KeyAt(f, EvkMap<unsigned long long>::kMultiplicationKeyIndex);
    const NPInfo np = mult.GetNP();
    const KeySwitchConfig c = p.DefaultKeySwitchConfigForMain(p.DefaultKeyMaxMain(native), native);
    EXPECT_EQ(np.num_main, c.num_main);
    EXPECT_EQ(np.num_ter, c.num_ter);
    EXPECT_EQ(np.num_aux, c.num_aux);
    const std::vector<unsigned long long> s_np = Transform(f, s, np);
    CheckRows(f, mult, s_np, Square(f, s_np, np), false);
    EXPECT_EQ(mult.GetSecretId(), native);
    EXPECT_EQ(mult.GetSecretAction(), 1u);

    if (!ci) {
      const auto& conj = KeyAt(f, EvkMap<unsigned long long>::kConjugationKeyIndex);
      // g = 2N - 1 maps X^k to -X^(N-k), so the encryption secret is s(X^-1) and the target is s.
      CheckRows(f, conj, Transform(f, Automorphism(s, 2 * p.Degree() - 1), np), s_np, false);
    }
    const SecretId sparse = p.SparseSecretId();
    const std::vector<int> s_sp = Coefficients(f, sparse);
    const auto& d2s = f.client->GetDenseToSparseKey();
    EXPECT_EQ(d2s.GetBeta(), 1);
    // Dense-to-sparse key: encrypted under the sparse secret with the dense s as target, using a
    // single digit.
    CheckRows(f, d2s, Transform(f, s_sp, d2s.GetNP()), Transform(f, s, d2s.GetNP()), false);
    const auto& s2d = f.client->GetSparseToDenseKey();
    ASSERT_GT(s2d.GetBeta(), 1);
    // Sparse-to-dense key: several digits, with row 0 checked as a sum over all Q primes.
    CheckRows(f, s2d, Transform(f, s, s2d.GetNP()), Transform(f, s_sp, s2d.GetNP()), true);
  }
}

template <typename T>
class KeyGenerationTyped : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(KeyGenerationTyped, WordTypes);

// The rotated secret is the encryption secret: phi_{S-r}(s), g = 5^(S-r).
TYPED_TEST(KeyGenerationTyped, RotationKeysAgainstACoefficientAutomorphism) {
  using T = TypeParam;
  // Every rotation request uses the layout at the maximum level with 2 aux primes.
  auto f = Make<T>(testkit::Tiny<T>(5), false, false);
  const auto& p = *f.param;
  const SecretId native = p.NativeSecretId();
  const int S = p.GetMaxNumSlots();
  const long long two_n = 2LL * p.Degree();
  const std::vector<int> s = Coefficients(f, native);
  const NPInfo np = p.LevelToNP(p.MaxLevel(), 2);
  for (int r : {1, 5, S - 1}) {
    SCOPED_TRACE(r);
    f.client->PrepareRotationKeyForNP(r, r, np, false);
    long long g = 1;
    // Builds 5^(S-r) mod 2N step by step so the value never exceeds 2N; for r = S - 1 it is just
    // 5.
    for (int i = 0; i < S - r; ++i) g = g * 5 % two_n;
    const auto& key = KeyAt(f, r);
    CheckRows(f, key, Transform(f, Automorphism(s, g), np), Transform(f, s, np), false);
  }
  // Rotated multiplication: phi_{S-r}(s) against s*s.
  f.client->PrepareRotatedMultiplicationKeyForNP(EvkMap<T>::RotatedMultiplicationKeyIndex(5), 5, np, false);
  long long g = 1;
  for (int i = 0; i < S - 5; ++i) g = g * 5 % two_n;
  const std::vector<T> s_np = Transform(f, s, np);
  // Rotated multiplication with index 5: the encryption secret is rotated the same way and the
  // target is s*s.
  CheckRows(f, KeyAt(f, EvkMap<T>::RotatedMultiplicationKeyIndex(5)),
            Transform(f, Automorphism(s, g), np), Square(f, s_np, np), false);
}

TYPED_TEST(KeyGenerationTyped, DigitSplitReplacementAndTightestKey) {
  using T = TypeParam;
  auto f = Make<T>(testkit::Tiny<T>(4), false, false);
  const auto& p = *f.param;
  const std::vector<int> s = Coefficients(f, p.NativeSecretId());
  // numQ = 5 with 2 aux primes: digits of 2, 2 and 1 primes.
  const NPInfo np(3, 2, 2);
  // Layout (3, 2, 2): 5 Q primes in digits of 2, 2 and 1 primes.
  f.client->PrepareMultiplicationKey(EvkMap<T>::kMultiplicationKeyIndex, np);
  const auto& key = KeyAt(f, EvkMap<T>::kMultiplicationKeyIndex);
  EXPECT_EQ(key.GetBeta(), 3);
  const std::vector<T> s_np = Transform(f, s, np);
  CheckRows(f, key, s_np, Square(f, s_np, np), false);
  // Copies B row 0 so it can be compared after the key is prepared again under the same index.
  const std::vector<T> before(key.Bx(0).data(), key.Bx(0).data() + key.Bx(0).size());
  f.client->PrepareMultiplicationKey(EvkMap<T>::kMultiplicationKeyIndex, np);
  // The second preparation replaces the entry instead of adding one, and its fresh randomness
  // changes B.
  EXPECT_EQ(f.client->GetEvkMap().size(), 1u);
  const auto& again = KeyAt(f, EvkMap<T>::kMultiplicationKeyIndex);
  EXPECT_NE(std::vector<T>(again.Bx(0).data(), again.Bx(0).data() + again.Bx(0).size()), before);
  // numQ = 4 with 2 aux primes: two digits.
  f.client->PrepareConjugationKey(EvkMap<T>::kConjugationKeyIndex, NPInfo(2, 2, 2));
  // Layout (2, 2, 2): 4 Q primes with 2 aux primes make exactly 2 digits.
  EXPECT_EQ(KeyAt(f, EvkMap<T>::kConjugationKeyIndex).GetBeta(), 2);
}

TYPED_TEST(KeyGenerationTyped, SeededRowsReExpandFromTheirSeeds) {
  using T = TypeParam;
  for (bool seeded : {false, true}) {
    auto f = Make<T>(testkit::Tiny<T>(7), seeded, true);
    for (const auto& [index, key] : f.client->GetEvkMap()) {
      SCOPED_TRACE(index.index);
      const NPInfo np = key.GetNP();
      const std::vector<T> primes = f.param->GetPrimeVector(np);
      // Only a sparse-to-dense key with more than one digit has a summed row 0; its seeds are then
      // the pre-sum seeds.
      const bool summed = index.index == EvkMap<T>::kSparseToDenseKeyIndex && key.GetBeta() > 1;
      const auto& seeds = summed ? key.GetPreSumSeeds() : key.GetSeeds();
      // Unseeded keys keep no row seeds and no pre-sum seeds.
      if (!seeded) {
        for (const auto& s : key.GetSeeds()) EXPECT_FALSE(s.has_value());
        EXPECT_TRUE(key.GetPreSumSeeds().empty());
        continue;
      }
      ASSERT_EQ(seeds.size(), static_cast<size_t>(key.GetBeta()));
      if (summed) {
        // The summed row 0 is not a single sample, so it keeps no seed of its own.
        EXPECT_FALSE(key.GetSeeds()[0].has_value());
      }
      ClientOps<T> ops(*f.param);
      // Row 0 of a summed key is skipped because its A cannot be re-expanded from one seed.
      for (int r = summed ? 1 : 0; r < key.GetBeta(); ++r) {
        ASSERT_TRUE(seeds[r].has_value());
        EXPECT_EQ(seeds[r]->backend, prng::Backend::kShake128);
        std::vector<T> a(key.Ax(r).size());
        // Re-expanding each seed over all primes of the layout must reproduce A exactly.
        ops.SampleSeededPolynomial(a.data(), primes.data(), np.GetNumTotal(), f.param->Degree(),
                                   seeds[r]->seed, seeds[r]->backend);
        EXPECT_EQ(a, std::vector<T>(key.Ax(r).data(), key.Ax(r).data() + key.Ax(r).size()));
        // Each later row must use a seed different from row 0's.
        if (r > 0) {
          EXPECT_NE(seeds[r]->seed, seeds[0]->seed);
        }
      }
    }
  }
}

// Rotation keys adopt as automorphism keys of p = 5^r mod 2N (encrypted under
// s(X^(p^-1))), the conjugation key with p = 2N - 1.
TEST(KeyGenerationTest, RotationAndConjugationKeysAdoptAsAutomorphismKeys) {
  using T = unsigned long long;
  auto f = Make<T>(testkit::Tiny<T>(5), true, false);
  const auto& p = *f.param;
  const SecretId native = p.NativeSecretId();
  const long long two_n = 2LL * p.Degree();
  const NPInfo np = p.LevelToNP(p.MaxLevel(), 2);
  f.client->PrepareConjugationKey(EvkMap<T>::kConjugationKeyIndex, np);
  for (int r : {1, 5, p.GetMaxNumSlots() - 1}) f.client->PrepareRotationKeyForNP(r, r, np, false);
  struct Row {
    int index;
    long long p;
  };
  // Conjugation is the automorphism X -> X^(2N-1).
  std::vector<Row> rows = {{EvkMap<T>::kConjugationKeyIndex, two_n - 1}};
  for (int r : {1, 5, p.GetMaxNumSlots() - 1}) {
    long long g = 1;
    // Rotation r corresponds to the Galois element 5^r mod 2N.
    for (int i = 0; i < r; ++i) g = g * 5 % two_n;
    rows.push_back({r, g});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    // Searches odd candidates only, since p is odd and so is its inverse mod 2N; e.g. with 2N = 8
    // and p = 7 it tries 1, 3 and 5, then stops at 7.
    long long inv = 1;
    while (inv * row.p % two_n != 1) inv += 2;
    // Moves the key out of the map, leaving a moved-from entry behind.
    EvaluationKey<T> key = std::move(f.client->MutableEvkMap().at(EvkIndex{row.index, native}));
    // Wraps the key as a switching key from s(X^inv) to s in NTT format over the same layout.
    SwitchingKey<T> sk(KeySwitchLayout<T>(p, np, np.num_aux, PolynomialFormat::kNTT),
                       SecretExpr(native, 1), SecretExpr(native, static_cast<GaloisElement>(inv)),
                       std::move(key));
    // Adopting the switching key with element p runs Validate, and the digit count must stay at 3.
    AutomorphismKey<T> ak = TakeAutomorphismKey(std::move(sk), static_cast<GaloisElement>(row.p));
    ak.Validate();
    EXPECT_EQ(ak.switching_key.storage.GetBeta(), 3);
  }
}

// The pre-sum seeds follow the row-seed rules.
TEST(KeyGenerationTest, PreSumSeedsFollowTheSeedRules) {
  auto f = Make<unsigned long long>(testkit::Tiny<unsigned long long>(7), true, true);
  EvkMap<unsigned long long>& map = f.client->MutableEvkMap();
  // Sparse-to-dense on a seeded client is the key that carries pre-sum seeds.
  auto& key = map.at(EvkIndex{EvkMap<unsigned long long>::kSparseToDenseKeyIndex, f.param->NativeSecretId()});
  ASSERT_FALSE(key.GetPreSumSeeds().empty());
  EvaluationKey<unsigned long long> moved(std::move(key));
  EXPECT_FALSE(moved.GetPreSumSeeds().empty());
  // Moving the key transfers the pre-sum seeds and leaves the source with none.
  EXPECT_TRUE(key.GetPreSumSeeds().empty());
  for (auto& s : moved.MutableSeeds()) s.reset();
  // Clearing the row seeds is not enough: ModifyNP still refuses while pre-sum seeds remain.
  EXPECT_FAIL(moved.ModifyNP(moved.GetNP()), "ModifyNP: seed_ must be cleared before resizing ax_");
  // Switching to coefficient format drops the pre-sum seeds, after which ModifyNP succeeds.
  moved.SetFormat(PolynomialFormat::kCoeff);
  EXPECT_TRUE(moved.GetPreSumSeeds().empty());
  moved.ModifyNP(moved.GetNP());
}

TEST(KeyGenerationTest, TightestKeyAndNPForEvk) {
  auto f = Make<unsigned long long>(testkit::Tiny<unsigned long long>(5), false, false);
  const auto& p = *f.param;
  // Level -1 gives the layout built with the SSE aux count, and level 0 uses the default aux
  // count.
  EXPECT_EQ(f.client->GetNPForEvk(-1).GetNumTotal(), p.LevelToNP(-1, p.GetSSENumAux()).GetNumTotal());
  const NPInfo np0 = f.client->GetNPForEvk(0);
  EXPECT_EQ(np0.num_aux, p.DefaultNumAux());
  ::testing::internal::CaptureStdout();
  // Stdout is captured around both preparations, and the output must contain the expected line.
  f.client->PrepareMultiplicationKey(EvkMap<unsigned long long>::kMultiplicationKeyIndex, NPInfo(3, 2, 2));
  EvkRequest none;
  f.client->PrepareRotationKey(none, p.NativeSecretId(), false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("key -22222222)\n"), std::string::npos) << out;
  // Keys prepared for the native secret never add a multiplication key for the sparse secret.
  EXPECT_FALSE(f.client->HasMultiplicationKey(p.SparseSecretId()));
}

TEST(KeyGenerationDeathTest, Failures) {
  auto f = Make<unsigned long long>(testkit::Tiny<unsigned long long>(5), false, false);
  const auto& p = *f.param;
  const int S = p.GetMaxNumSlots();
  const NPInfo np = p.LevelToNP(p.MaxLevel(), 2);
  // Index 0 and index S are both rejected, as is S for a rotated multiplication key.
  EXPECT_FAIL(f.client->PrepareRotationKeyForNP(0, 0, np, false), "Invalid rotation index 0");
  EXPECT_FAIL(f.client->PrepareRotationKeyForNP(S, S, np, true),
              "Invalid rotation index " + std::to_string(S));
  EXPECT_FAIL(f.client->PrepareRotatedMultiplicationKeyForNP(1, S, np, true),
              "Invalid rotation index " + std::to_string(S));
  // The sparse secret is not accepted as a handle here.
  EXPECT_FAIL(f.client->RegenerateSwitchingKeys(p.SparseSecretId()),
              "RegenerateSwitchingKeys: unknown secret handle");
  DeviceVector<unsigned long long> wrong(7);
  DeviceVector<unsigned long long> right(p.Degree() * np.GetNumTotal());
  // A 7-word buffer does not match Degree() times the layout's prime count, so either secret
  // argument fails its size check.
  EXPECT_FAIL(f.client->PrepareEvk(1, np, wrong, right, p.NativeSecretId(), p.BootSecret(), "x"),
              "PrepareEvk: encryption secret is not sized correctly");
  EXPECT_FAIL(f.client->PrepareEvk(1, np, right, wrong, p.NativeSecretId(), p.BootSecret(), "x"),
              "PrepareEvk: target secret is not sized correctly");
  // A layout with 0 aux primes is rejected before any key is made.
  EXPECT_FAIL(f.client->PrepareEvk(1, NPInfo(3, 2, 0), right, right, p.NativeSecretId(), p.BootSecret(), "x"),
              "PrepareEvk: key layout has no aux primes");
  // Nothing half-made was left behind.
  EXPECT_TRUE(f.client->GetEvkMap().empty());
}

// A ring whose budget cannot hold the sparse-to-dense key, and a set whose
// short base has no Q primes (dense-to-sparse layout without aux primes).
TEST(KeyGenerationDeathTest, BasicKeysOnSetsThatCannotHoldThem) {
  auto small = testkit::MiddleRecipe<unsigned long long>();
  // At degree 2^13, the sparse-to-dense key's modulus goes over the secret's budget and
  // construction must fail with this message.
  small.log_degree = 13;
  auto p = testkit::Build(small, RingType::kStandard);
  auto context = ClientContext<unsigned long long>::Create(*p);
  EXPECT_FAIL(UserInterface<unsigned long long>(context, false, prng::Backend::kShake128, true, FixedSeed()),
              "KSK modulus too large: key for sparse-to-dense on N13 at level 5 uses logPQ = "
              "420.00 bits > budget 216.25 bits of its N13 encryption secret (h = 4096) "
              "(num_q = 7, num_aux = 2, beta = 4)");
  auto flat = testkit::TinyRecipe<unsigned long long>(5);
  // Making the additional base equal to the first level's base leaves the dense-to-sparse layout
  // with no aux primes.
  flat.additional_base = flat.level_config[0];
  auto q = testkit::Build(flat, RingType::kStandard);
  auto context2 = ClientContext<unsigned long long>::Create(*q);
  EXPECT_FAIL(UserInterface<unsigned long long>(context2, false, prng::Backend::kShake128, true, FixedSeed()),
              "PrepareEvk: key layout has no aux primes");
}

}  // namespace
}  // namespace tavorin
