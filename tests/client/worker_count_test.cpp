// Keys, ciphertexts and decoded values do not depend on the worker count:
// with the same random streams, 2, 3 and 8 workers give word for word what
// one worker gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/worker_pool_internal.h"
#include "prng/prng_internal.h"
#include "tavorin/client_ops.h"
#include "tavorin/random.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

using testkit::InsecureCounterDevice;
// The counter device's state; setting it rewinds the device, so later clients and fresh seeds draw
// the same bytes again.
auto& insecure_state = testkit::insecure_device_state;

// Byte 0 is k and the last byte is 0x5A; all other bytes are zero, so different k give different
// seeds.
prng::Seed FixedSeed(int k) {
  prng::Seed s{};
  s[0] = static_cast<std::uint8_t>(k);
  s[31] = 0x5A;
  return s;
}

// Everything one run makes, as raw words (doubles by their bits).
template <typename T>
struct Outputs {
  // Keyed by a ring tag (0 for planner keys, 1 for promotion and descent keys, 2 for
  // conjugate-invariant keys, as set in RunAll) and the key index; the ordered map makes the
  // comparison between runs independent of insertion order.
  std::map<std::pair<int, int>, std::vector<T>> keys;  // (ring, index) -> rows B, A, seeds
  std::vector<std::vector<T>> ciphertexts;
  // The bit patterns of each decrypted real and imaginary vector, two per encrypted level.
  std::vector<std::vector<std::uint64_t>> decoded;
};

// For each of the key's digits: the B row, the A row, then the stored seed's bytes if there is
// one, each byte widened to a word.
template <typename T>
std::vector<T> KeyWords(const EvaluationKey<T>& key) {
  std::vector<T> w;
  for (int r = 0; r < key.GetBeta(); ++r) {
    w.insert(w.end(), key.Bx(r).data(), key.Bx(r).data() + key.Bx(r).size());
    w.insert(w.end(), key.Ax(r).data(), key.Ax(r).data() + key.Ax(r).size());
    const auto& seed = key.GetSeeds()[static_cast<std::size_t>(r)];
    if (seed) w.insert(w.end(), seed->seed.begin(), seed->seed.end());
  }
  return w;
}

template <typename T>
void TakeKeys(Outputs<T>& out, int ring, const UserInterface<T>& ui) {
  // A later key with the same ring tag and index replaces an earlier one in out.keys.
  for (const auto& [index, key] : ui.GetEvkMap()) out.keys[{ring, index.index}] = KeyWords(key);
}

std::vector<std::uint64_t> Bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> b(v.size());
  // Doubles are compared by their bit patterns, so -0.0 and 0.0 count as different and NaNs
  // compare equal to themselves.
  std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}

// One run: a seeded client's planner set (rotations, conjugation,
// multiplication, a rotated multiplication), an unseeded client's encrypted
// and decrypted batch, an upper client's promotion and descent keys over a
// ring of half the degree, and a conjugate-invariant client's keys.
// The middle sets at N = 2^14 (both word types): large enough for every
// split to use several threads.
template <typename T>
std::unique_ptr<Parameter<T>> Ring14(RingType type) {
  auto recipe = testkit::MiddleRecipe<T>();
  recipe.log_degree = 14;
  return testkit::Build(recipe, type);
}

template <typename T>
Outputs<T> RunAll(int workers) {
  // Rewinding the device first gives each run the same device bytes, so only the worker count
  // differs between runs.
  insecure_state = 1234;
  core_detail::SetWorkerCountForTesting(workers);
  Outputs<T> out;

  auto param = Ring14<T>(RingType::kStandard);
  auto context = ClientContext<T>::Create(*param);
  // Seeded, with the AES-128-CTR backend and basic keys prepared at construction; the requests
  // below add to those keys.
  UserInterface<T> seeded(context, true, prng::Backend::kAes128Ctr, true, FixedSeed(1));
  EvkRequest request;
  const int top = param->MaxLevel();
  for (int r : {1, 7}) request.AddRequest(r, top, KeyMode::kDefaultKey, -1);
  request.AddRequest(4, 1, KeyMode::kLevelSpecific, -1);
  request.RequestConjugationKey(1, KeyMode::kLevelSpecific, -1);
  request.RequestMultiplicationKey(1, KeyMode::kLevelSpecific, -1);
  request.RequestRotatedMultiplicationKey(3, top, KeyMode::kDefaultKey, -1);
  // All the requested keys are made in one call and then recorded under ring tag 0.
  seeded.PrepareRotationKey(request, param->NativeSecretId(), false);
  TakeKeys(out, 0, seeded);

  UserInterface<T> plain(context, false, prng::Backend::kShake256, false, FixedSeed(2));
  for (int level : {0, top / 2, top}) {
    std::vector<double> re(64), im(64);
    for (int i = 0; i < 64; ++i) {
      // The values depend on the level, so the three ciphertexts encrypt different messages.
      re[static_cast<std::size_t>(i)] = 0.25 * i - 3.0 * level;
      im[static_cast<std::size_t>(i)] = 1.0 / (i + 1);
    }
    Ciphertext<T> ct = context->NewCiphertext(NPInfo(0, 0, 0), false);
    plain.EncryptMessage(ct, re, im, level);
    std::vector<T> words(ct.Bx().data(), ct.Bx().data() + ct.Bx().size());
    words.insert(words.end(), ct.Ax().data(), ct.Ax().data() + ct.Ax().size());
    out.ciphertexts.push_back(words);
    // Decryption overwrites re and im; their bit patterns record the decoded result.
    plain.DecryptMessage(re, im, ct);
    out.decoded.push_back(Bits(re));
    out.decoded.push_back(Bits(im));
  }

  auto lower_recipe = testkit::MiddleRecipe<T>();
  lower_recipe.log_degree = 13;
  lower_recipe.max_log_pq = 1000.0;  // room for the descent keys' P*Q at the small degree
  auto lower_param = testkit::Build(lower_recipe, RingType::kStandard);
  auto lower_context = ClientContext<T>::Create(*lower_param);
  UserInterface<T> lower(lower_context, false, prng::Backend::kShake128, false, FixedSeed(3));
  // upper uses the degree 2^14 context and lower the degree 2^13 one, so the adjacent-ring keys
  // connect rings whose degrees differ by a factor of two.
  UserInterface<T> upper(context, true, prng::Backend::kShake128, false, FixedSeed(4), &lower);
  upper.PrepareAdjacentRingKeys(lower);
  TakeKeys(out, 1, upper);

  auto ci_param = Ring14<T>(RingType::kConjugateInvariant);
  auto ci_context = ClientContext<T>::Create(*ci_param);
  UserInterface<T> ci(ci_context, false, prng::Backend::kShake128, false, FixedSeed(5));
  ci.PrepareRotationKey(5, ci_param->NativeSecretId(), -1, false, KeyMode::kDefaultKey);
  TakeKeys(out, 2, ci);

  // Puts back the worker setting that TearDown also restores.
  core_detail::SetWorkerCountForTesting(0);
  return out;
}

template <typename T>
class WorkerCountThreadedTest : public ::testing::Test {
 protected:
  // Every test in the suite draws device randomness from the counter device; TearDown removes it
  // and resets the worker count, even after a failed assertion.
  void SetUp() override { prng::detail::SetRandomDeviceForTesting(&InsecureCounterDevice); }
  void TearDown() override {
    prng::detail::SetRandomDeviceForTesting(nullptr);
    core_detail::SetWorkerCountForTesting(0);
  }
};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(WorkerCountThreadedTest, WordTypes);

TYPED_TEST(WorkerCountThreadedTest, SameWordsForAnyWorkerCount) {
  const Outputs<TypeParam> one = RunAll<TypeParam>(1);
  // Requiring at least 9 keys keeps an empty or partial key map from passing the comparisons
  // below.
  ASSERT_GE(one.keys.size(), 9u);
  for (int workers : {2, 3, 8}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    const Outputs<TypeParam> many = RunAll<TypeParam>(workers);
    ASSERT_EQ(many.keys.size(), one.keys.size());
    // Every key from the one-worker run must exist under the same ring tag and index and match it
    // word for word.
    for (const auto& [id, words] : one.keys) {
      const auto it = many.keys.find(id);
      ASSERT_NE(it, many.keys.end()) << "ring " << id.first << " key " << id.second;
      EXPECT_TRUE(it->second == words) << "ring " << id.first << " key " << id.second;
    }
    // The ciphertexts and decoded bits are compared in level order (0, top / 2, top).
    EXPECT_TRUE(many.ciphertexts == one.ciphertexts);
    EXPECT_TRUE(many.decoded == one.decoded);
  }
}

// The digit-by-digit serial key builder, through the public kernels: digit
// i draws its seed, expands A_i, samples its error from the client stream,
// then B_i = e_i - A_i*s_enc and B_i += P*s_target on the digit's primes.
// A twin client (same device stream, same secret seed) replays it.
TYPED_TEST(WorkerCountThreadedTest, MatchesTheDigitByDigitSerialBuilder) {
  using T = TypeParam;
  using Signed = typename ClientOps<T>::SignedWord;
  auto param = Ring14<T>(RingType::kStandard);
  auto context = ClientContext<T>::Create(*param);
  insecure_state = 99;
  UserInterface<T> client(context, true, prng::Backend::kShake128, false, FixedSeed(6));
  // The state is rewound before each client, so the twin draws the same device bytes as client
  // and, with the same secret seed, holds the same secret.
  insecure_state = 99;
  UserInterface<T> twin(context, true, prng::Backend::kShake128, false, FixedSeed(6));

  const NPInfo np = client.GetNPForEvk(param->MaxLevel());
  const int S = param->GetMaxNumSlots();
  core_detail::SetWorkerCountForTesting(8);
  // The state just before the key build; it is restored at 454, so that the replay's FreshSeed
  // calls return the key's seeds in the same order.
  const std::uint64_t state = insecure_state;
  client.PrepareRotationKeyForNP(3, 3, np, true);
  const EvaluationKey<T>& key = client.GetEvkMap().GetEvk(EvkIndex{3, param->NativeSecretId()});
  // The replay below runs with one worker and must still match the key built with eight.
  core_detail::SetWorkerCountForTesting(1);

  const int N = param->Degree();
  const int num_q = np.GetNumQ(), a = np.num_aux, total = np.GetNumTotal();
  // The number of digits is num_q divided by the auxiliary count, rounded up; with num_q = 5 and a
  // = 2 it is 3.
  const int beta = (num_q + a - 1) / a;
  const SecretId id = param->NativeSecretId();
  DeviceVector<T> enc(N * total);
  std::vector<DvView<T>> enc_out = {enc.View(N * a, 0)};
  // enc holds the secret permuted with S - 3 on the np pool: the s_enc that each digit's
  // EncryptZero multiplies by.
  context->element_wise_handler_.Permute(enc_out, np, S - 3,
                                         {twin.MainSecretConstView(id, param->GetMaxNumTer() - np.num_ter)});
  const DvConstView<T> s = twin.MainSecretConstView(id, param->GetMaxNumTer() - np.num_ter);
  const std::vector<T> primes = param->GetPrimeVector(np);
  const T* aux = primes.data() + num_q;
  std::vector<T> p_mod_q(static_cast<std::size_t>(num_q));
  for (int j = 0; j < num_q; ++j) {
    unsigned __int128 x = 1;
    // P mod q_j, the product of the auxiliary primes reduced after each factor; the 128-bit
    // intermediate keeps the products exact.
    for (int k = 0; k < a; ++k) x = x * aux[k] % primes[static_cast<std::size_t>(j)];
    // P is multiplied by 2^w, where w is the word width (32 or 64), and reduced again; x < q_j, so
    // x << w still fits in 128 bits.
    p_mod_q[static_cast<std::size_t>(j)] = static_cast<T>((x << (8 * sizeof(T))) % primes[static_cast<std::size_t>(j)]);
  }
  const ClientOps<T> ops(*param);
  const auto* inverses = reinterpret_cast<const Signed*>(param->GetInvPrimesPtr(np));
  insecure_state = state;
  for (int i = 0; i < beta; ++i) {
    SCOPED_TRACE(i);
    // Digit i's seed is the i-th fresh seed since the rewound state, and it must match the seed
    // the key stored.
    const prng::Seed seed = Random::FreshSeed();
    ASSERT_TRUE(key.GetSeeds()[static_cast<std::size_t>(i)].has_value());
    EXPECT_EQ(key.GetSeeds()[static_cast<std::size_t>(i)]->seed, seed);
    DeviceVector<T> A(N * total), B(N * total);
    twin.SampleRandomPolynomial(A, np, seed, prng::Backend::kShake128);
    // B starts as the digit's error, drawn from the twin's stream.
    twin.SampleError(B, np);
    std::vector<DvView<T>> rows = {B.View(0, 0), A.View(0, 0)};
    // Writes both rows: A stays as sampled and B becomes e - A * s_enc over the whole pool.
    ops.EncryptZero(OutputPtrList<T, 2>(rows), param->GetPrimesPtr(np), inverses, num_q,
                    InputPtrList<T, 1>{enc.data(), 0}, InputPtrList<T, 1>{B.data(), 0}, N * total);
    // Digit i covers primes i * a onward, at most a of them; with num_q = 5 and a = 2, digit 2 has
    // first = 4 and count = 1.
    const int first = i * a, count = std::min(a, num_q - first);
    ops.AddEvkPart(B.data() + static_cast<long long>(first) * N, param->GetPrimesPtr(np) + first, inverses + first,
                   s.data() + static_cast<long long>(first) * N, p_mod_q.data() + first, N * count);
    EXPECT_TRUE(std::equal(A.data(), A.data() + A.size(), key.Ax(i).data()));
    EXPECT_TRUE(std::equal(B.data(), B.data() + B.size(), key.Bx(i).data()));
  }

  // Encrypt likewise: A from the fresh seed, the error, then B = m + e - A*s.
  Plaintext<T> pt = context->NewPlaintext(NPInfo(0, 0, 0));
  pt.SetSecretId(id);
  const int level = param->MaxLevel();
  // 32 slots of 1.5 - 0.5i, encoded at the top level with that level's scale.
  context->encoder_.EncodeSlots(pt, level, param->GetScale(level), std::vector<double>(32, 1.5),
                                std::vector<double>(32, -0.5), 0, 0);
  Ciphertext<T> ct = context->NewCiphertext(NPInfo(0, 0, 0), false);
  core_detail::SetWorkerCountForTesting(8);
  const std::uint64_t before = insecure_state;
  client.Encrypt(ct, pt);
  core_detail::SetWorkerCountForTesting(1);
  // Rewinds to the state before Encrypt so that the twin's fresh seed is the one the ciphertext's
  // A came from.
  insecure_state = before;
  const NPInfo ct_np = pt.GetNP();
  const int n = N * ct_np.GetNumTotal();
  DeviceVector<T> A(n), B(n);
  twin.SampleRandomPolynomial(A, ct_np, Random::FreshSeed(), prng::Backend::kShake128);
  twin.SampleError(B, ct_np);
  std::vector<DvView<T>> views = {B.View(0, 0), A.View(0, 0)};
  ops.Encrypt(OutputPtrList<T, 2>(views), param->GetPrimesPtr(ct_np),
              reinterpret_cast<const Signed*>(param->GetInvPrimesPtr(ct_np)), ct_np.GetNumQ(),
              InputPtrList<T, 1>{twin.MainSecretConstView(id, param->GetMaxNumTer() - ct_np.num_ter).data(),
                                 (param->GetMaxNumMain() - ct_np.num_main) * N},
              InputPtrList<T, 1>{pt.ConstView(0).data(), 0}, InputPtrList<T, 1>{B.data(), 0}, n);
  // Both rows must match word for word over the ciphertext's n words.
  EXPECT_TRUE(std::equal(A.data(), A.data() + n, ct.Ax().data()));
  EXPECT_TRUE(std::equal(B.data(), B.data() + n, ct.Bx().data()));
}

}  // namespace
}  // namespace tavorin
