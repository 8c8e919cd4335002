// The dead stack below a caller of the entry points that handle secrets.
// After any such call, none of the client's transform-domain secret words,
// its secret seed or the raw bytes of its secret streams may lie in the
// frames the call used. This executable links the shared library and binds
// its symbols lazily, as an application does, so the register saves of the
// lazy binder are part of what is checked. (The pool threads' stacks and
// the client's own stream are checked in worker_pool_wipe_test.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dead_stack.h"
#include "tavorin/random.h"
#include "tavorin/secure_wipe.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

using testkit::ResidueAfter;
using testkit::StackNeedles;
using testkit::StackResidue;

// SeedBytes: a fixed seed whose words look random, so that none of them
// turns up in dead stack by chance.
prng::Seed SeedBytes(std::uint64_t k) {
  prng::Seed s;
  std::uint64_t x = 0x243f6a8885a308d3ULL ^ k;
  for (auto& b : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return s;
}

// AddSecretNeedles: the secret seed, the transform words of every resident
// secret and the first 64 KiB of each secret's stream. 64-bit words are
// needles as they are, 32-bit ones in neighbouring pairs (a single 32-bit
// word could match by chance).
template <typename T>
void AddSecretNeedles(StackNeedles& needles, UserInterface<T>& client, const Parameter<T>& p) {
  needles.AddWords(client.GetSecretSeed().data(), client.GetSecretSeed().size());
  std::vector<SecretId> ids = {p.NativeSecretId()};
  if (p.IsUsingSparseSecretEncapsulation()) {
    client.PrepareMainSecret(p.SparseSecretId());
    ids.push_back(p.SparseSecretId());
  }
  for (SecretId id : ids) {
    const DvConstView<T> s = client.MainSecretConstView(id, 0);
    needles.AddWords(s.data(), static_cast<std::size_t>(s.TotalSize()) * sizeof(T), sizeof(T));
    std::vector<std::uint8_t> stream(std::size_t{1} << 16);
    prng::Prng secret_stream = client.SecretPrng(id);
    secret_stream.Squeeze(stream.data(), stream.size());
    needles.AddWords(stream.data(), stream.size());
  }
}

// Bed is one ring's client with the inputs of every call made beforehand.
template <typename T>
struct Bed {
  explicit Bed(RingType ring)
      : param(testkit::Tiny<T>(7, ring)),
        context(ClientContext<T>::Create(*param)),
        seed(SeedBytes(static_cast<std::uint64_t>(ring) + sizeof(T))),
        client(std::make_unique<UserInterface<T>>(context, true, prng::Backend::kShake256, false, seed)),
        pt(context->NewPlaintext(NPInfo(0, 0, 0))),
        ct(context->NewCiphertext(NPInfo(0, 0, 0), false)),
        fresh(context->NewCiphertext(NPInfo(0, 0, 0), false)),
        decrypted(context->NewPlaintext(NPInfo(0, 0, 0))),
        re(param->GetMaxNumSlots(), 0.25),
        im(param->IsConjugateInvariant() ? 0 : param->GetMaxNumSlots(), -0.5) {
    AddSecretNeedles(needles, *client, *param);
    pt.SetSecretId(param->NativeSecretId());
    context->encoder_.EncodeSlots(pt, param->MaxLevel(), param->GetScale(param->MaxLevel()), re, im, 0, 0);
    client->Encrypt(ct, pt);
  }

  std::unique_ptr<Parameter<T>> param;
  std::shared_ptr<ClientContext<T>> context;
  // Held as the constructor takes it: a prng::Seed argument would become a
  // temporary optional, a copy of the seed in the caller's own frame.
  std::optional<prng::Seed> seed;
  std::unique_ptr<UserInterface<T>> client;
  StackNeedles needles;
  Plaintext<T> pt;
  Ciphertext<T> ct, fresh;
  Plaintext<T> decrypted;
  std::vector<double> re, im, out_re, out_im;
};

template <typename T>
struct Call {
  const char* name;
  std::function<void(Bed<T>&)> run;
  bool standard_ring_only = false;
};

template <typename T>
std::vector<Call<T>> Calls() {
  using UI = UserInterface<T>;
  return {
      {"construction",
       [](Bed<T>& b) { UI c(b.context, true, prng::Backend::kShake256, false, b.seed); }},
      {"construction with the basic keys",
       [](Bed<T>& b) { UI c(b.context, false, prng::Backend::kShake128, true, b.seed); }},
      {"SecretPrng", [](Bed<T>& b) { prng::Prng s = b.client->SecretPrng(b.param->NativeSecretId()); }},
      {"SampleSecretCoefficients",
       [](Bed<T>& b) {
         prng::Prng s = b.client->SecretPrng(b.param->NativeSecretId());
         const SecretDescriptor& d = b.param->GetSecret(b.param->NativeSecretId());
         auto c = UI::SampleSecretCoefficients(d.ring.degree, d.hamming_weight, {}, s);
       }},
      {"PrepareMainSecret", [](Bed<T>& b) { b.client->PrepareMainSecret(b.param->SparseSecretId()); }},
      {"Encrypt", [](Bed<T>& b) { b.client->Encrypt(b.fresh, b.pt); }},
      {"EncryptMessage", [](Bed<T>& b) { b.client->EncryptMessage(b.fresh, b.re, b.im, 1); }},
      {"Decrypt", [](Bed<T>& b) { b.client->Decrypt(b.decrypted, b.ct); }},
      {"DecryptMessage", [](Bed<T>& b) { b.client->DecryptMessage(b.out_re, b.out_im, b.ct); }},
      {"EncryptBoostedDeflation", [](Bed<T>& b) { b.client->EncryptBoostedDeflation(b.fresh, b.re, b.im); },
       true},
      {"DecryptBoostedDeflation", [](Bed<T>& b) { b.client->DecryptBoostedDeflation(b.out_re, b.out_im, b.ct); },
       true},
      {"SampleError",
       [](Bed<T>& b) {
         const NPInfo np = b.param->LevelToNP(b.param->MaxLevel(), 2);
         DeviceVector<T> e(b.param->Degree() * np.GetNumTotal());
         b.client->SampleError(e, np);
       }},
      {"PrepareBasicEvks", [](Bed<T>& b) { b.client->PrepareBasicEvks(); }},
      {"RegenerateSwitchingKeys",
       [](Bed<T>& b) { b.client->RegenerateSwitchingKeys(b.param->NativeSecretId()); }},
      {"PrepareMultiplicationKey",
       [](Bed<T>& b) {
         b.client->PrepareMultiplicationKey(EvkMap<T>::kMultiplicationKeyIndex,
                                            b.param->LevelToNP(b.param->MaxLevel(), 2));
       }},
      {"PrepareConjugationKey",
       [](Bed<T>& b) {
         b.client->PrepareConjugationKey(EvkMap<T>::kConjugationKeyIndex, b.param->LevelToNP(b.param->MaxLevel(), 2));
       },
       true},
      {"PrepareRotationKeyForNP",
       [](Bed<T>& b) { b.client->PrepareRotationKeyForNP(3, 3, b.param->LevelToNP(b.param->MaxLevel(), 2), true); }},
      {"PrepareRotatedMultiplicationKeyForNP",
       [](Bed<T>& b) {
         b.client->PrepareRotatedMultiplicationKeyForNP(EvkMap<T>::RotatedMultiplicationKeyIndex(3), 3,
                                                        b.param->LevelToNP(b.param->MaxLevel(), 2), true);
       }},
      {"PrepareDenseSparseKeys", [](Bed<T>& b) { b.client->PrepareDenseSparseKeys(); }},
      {"PrepareRotationKey",
       [](Bed<T>& b) { b.client->PrepareRotationKey(1, b.param->NativeSecretId(), -1, true, KeyMode::kAmbient); }},
      {"PrepareRotationKey of a request",
       [](Bed<T>& b) {
         EvkRequest request;
         request.AddRequest(2, b.param->MaxLevel(), KeyMode::kLevelSpecific, -1);
         request.RequestMultiplicationKey(1, KeyMode::kLevelSpecific, -1);
         b.client->PrepareRotationKey(request, b.param->NativeSecretId(), true);
       }},
      {"PrepareEvk",
       [](Bed<T>& b) {
         const DvConstView<T> s = b.client->MainSecretConstView(b.param->NativeSecretId(), 0);
         DeviceVector<T> copy(static_cast<int>(s.TotalSize()));
         std::copy(s.data(), s.data() + s.TotalSize(), copy.data());
         b.client->PrepareEvk(5, b.param->LevelToNP(1, 2), copy, copy, b.param->NativeSecretId(),
                              b.param->GetSecret(b.param->NativeSecretId()), "identity");
       }},
      {"Random::SampleWithoutReplacement",
       [](Bed<T>& b) {
         prng::Prng s = b.client->SecretPrng(b.param->NativeSecretId());
         std::vector<int> picks(40);
         Random::SampleWithoutReplacement<int>(picks.data(), 40, 0, b.param->Degree() - 1, s);
       }},
      {"Random::ExtendSecret",
       [](Bed<T>& b) {
         prng::Prng s = b.client->SecretPrng(b.param->NativeSecretId());
         std::vector<std::int8_t> half(static_cast<std::size_t>(b.param->Degree() / 2), 0);
         half[3] = 1;
         half[9] = -1;
         const std::vector<std::int8_t> full = Random::ExtendSecret(std::span<const std::int8_t>(half), 20, s);
       }},
      {"Random::SampleDiscreteNormal",
       [](Bed<T>& b) {
         prng::Prng s = b.client->SecretPrng(b.param->NativeSecretId());
         std::vector<int> e(static_cast<std::size_t>(b.param->Degree()));
         Random::SampleDiscreteNormal<int>(e.data(), b.param->Degree(), {0.0, 3.2, 6.0}, s);
       }},
      // Every draw takes eight fresh stream bytes: the draw is a stream word.
      {"Prng::SampleUniformWord",
       [](Bed<T>& b) {
         prng::Prng s = b.client->SecretPrng(b.param->NativeSecretId());
         static_cast<void>(s.SampleUniformWord<unsigned long long>(~0ULL - 1));
       }},
      {"prng::SampleUniformRange",
       [](Bed<T>& b) {
         prng::Prng s = b.client->SecretPrng(b.param->NativeSecretId());
         std::vector<unsigned long long> words(16);
         prng::SampleUniformRange<unsigned long long>(words.data(), 16, ~0ULL - 1,
                                                      [&](std::uint8_t* out, std::size_t n) { s.Squeeze(out, n); });
         SecureWipe(words.data(), words.size() * sizeof(words[0]));
       }},
  };
}

template <typename T>
class StackWipeTest : public ::testing::Test {};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(StackWipeTest, WordTypes);

// The scan itself: a clear region holds none of a client's needles, and a
// copy of a few of its secret words left in a dead frame is found.
TYPED_TEST(StackWipeTest, ScanFindsOnlyWhatWasLeft) {
  using T = TypeParam;
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  Bed<T> b(RingType::kStandard);
  EXPECT_EQ(ResidueAfter(b.needles, [] {}).count, 0);
  const DvConstView<T> s = b.client->MainSecretConstView(b.param->NativeSecretId(), 0);
  std::vector<std::uint64_t> words(4);
  std::memcpy(words.data(), s.data() + 17, words.size() * sizeof(std::uint64_t));
  const StackResidue planted = ResidueAfter(b.needles, [&] { testkit::PlantBelowCaller(words.data(), 4); });
  EXPECT_GE(planted.count, 4);
  EXPECT_GT(planted.deepest, 0u);
}

TYPED_TEST(StackWipeTest, NoSecretBelowTheCallerAfterAnyCall) {
  using T = TypeParam;
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  for (RingType ring : {RingType::kStandard, RingType::kConjugateInvariant}) {
    Bed<T> b(ring);
    for (const Call<T>& call : Calls<T>()) {
      if (call.standard_ring_only && ring != RingType::kStandard) continue;
      const StackResidue r = ResidueAfter(b.needles, [&] { call.run(b); });
      EXPECT_EQ(r.count, 0) << call.name << " on ring " << static_cast<int>(ring) << ": the deepest "
                            << r.deepest << " bytes below the caller";
    }
  }
}

// A chain: the upper client's secret extends the lower one's, and its
// adjacent-ring keys use both.
TYPED_TEST(StackWipeTest, NoSecretBelowTheCallerInAChain) {
  using T = TypeParam;
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  auto low_param = testkit::Tiny<T>(4);
  auto up_param = testkit::Tiny<T>(5);
  auto low_context = ClientContext<T>::Create(*low_param);
  auto up_context = ClientContext<T>::Create(*up_param);
  const std::optional<prng::Seed> low_seed = SeedBytes(11), up_seed = SeedBytes(12);
  UserInterface<T> low(low_context, false, prng::Backend::kShake128, false, low_seed);
  UserInterface<T> up(up_context, false, prng::Backend::kShake128, false, up_seed, &low);
  StackNeedles needles;
  AddSecretNeedles(needles, low, *low_param);
  AddSecretNeedles(needles, up, *up_param);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"construction on a lower client",
       [&] { UserInterface<T> c(up_context, false, prng::Backend::kShake128, false, up_seed, &low); }},
      {"PrepareAdjacentRingKeys", [&] { up.PrepareAdjacentRingKeys(low); }},
  };
  for (const auto& [name, run] : calls) {
    const StackResidue r = ResidueAfter(needles, run);
    EXPECT_EQ(r.count, 0) << name << ": the deepest " << r.deepest << " bytes below the caller";
  }
}

}  // namespace
}  // namespace tavorin
