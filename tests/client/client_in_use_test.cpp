// One client used from two threads at once is refused: the second entry ends
// the process with its message, whatever the two calls are, and nothing runs
// concurrently on the client meanwhile. To make the overlap certain, the
// first thread parks inside its call (at its first allocation, which this
// executable's operator new intercepts) until the process ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "death_test.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace {

thread_local bool t_park_at_next_allocation = false;
std::atomic<bool> g_parked{false};

}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (t_park_at_next_allocation) {
    t_park_at_next_allocation = false;
    g_parked.store(true);
    for (;;) pause();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tavorin {
namespace {

using T = unsigned long long;

constexpr const char* kInUse =
    "UserInterface: client already in use by another thread (a client must not be used from two "
    "threads at once)";

struct Fixture {
  std::unique_ptr<Parameter<T>> param = testkit::Tiny<T>(5);
  std::shared_ptr<ClientContext<T>> context = ClientContext<T>::Create(*param);
  UserInterface<T> client{context, true, prng::Backend::kShake128, false, std::nullopt};
  std::vector<double> values = std::vector<double>(param->GetMaxNumSlots(), 0.25);
  Plaintext<T> pt = context->NewPlaintext(NPInfo(0, 0, 0));
  Ciphertext<T> ct = context->NewCiphertext(NPInfo(0, 0, 0), false);

  Fixture() {
    pt.SetSecretId(param->NativeSecretId());
    context->encoder_.EncodeSlots(pt, 1, param->GetScale(1), values, values, 0, 0);
    client.Encrypt(ct, pt);
  }
};

// first runs on a thread that parks inside it; second then runs here.
void Overlap(const std::function<void(Fixture&)>& first, const std::function<void(Fixture&)>& second) {
  Fixture f;
  std::thread([&] {
    t_park_at_next_allocation = true;
    first(f);
  }).detach();
  while (!g_parked.load()) std::this_thread::yield();
  second(f);
  std::_Exit(0);  // not reached when the second call is refused
}

TEST(ClientInUseThreadedDeathTest, SecondEntryFromAnotherThreadEndsWithTheMessage) {
  using Call = std::function<void(Fixture&)>;
  const Call encrypt = [](Fixture& f) { f.client.Encrypt(f.ct, f.pt); };
  const Call encrypt_message = [](Fixture& f) { f.client.EncryptMessage(f.ct, f.values, f.values, 1); };
  const Call decrypt = [](Fixture& f) {
    Plaintext<T> out = f.context->NewPlaintext(NPInfo(0, 0, 0));
    f.client.Decrypt(out, f.ct);
  };
  const Call decrypt_message = [](Fixture& f) {
    std::vector<double> re, im;
    f.client.DecryptMessage(re, im, f.ct);
  };
  const Call sample_error = [](Fixture& f) {
    DeviceVector<T> e(f.param->Degree() * f.ct.GetNP().GetNumTotal());
    f.client.SampleError(e, f.ct.GetNP());
  };
  const Call rotation_key = [](Fixture& f) { f.client.PrepareRotationKey(1, f.param->NativeSecretId(), -1, false, KeyMode::kAmbient); };
  const Call set_mode = [](Fixture& f) { f.client.SetEncodingMode(EncodingMode::kBoostedDeflation); };
  const Call has_secret = [](Fixture& f) { (void)f.client.HasSecret(f.param->NativeSecretId()); };
  const Call evk_map = [](Fixture& f) { (void)f.client.GetEvkMap().size(); };
  const Call mutable_evk_map = [](Fixture& f) { f.client.MutableEvkMap().clear(); };
  const struct {
    const char* name;
    Call first, second;
  } rows[] = {
      {"encrypt_encrypt", encrypt, encrypt},
      {"encrypt_message_decrypt", encrypt_message, decrypt},
      {"decrypt_message_sample_error", decrypt_message, sample_error},
      {"rotation_key_set_encoding_mode", rotation_key, set_mode},
      {"decrypt_has_secret", decrypt, has_secret},
      {"rotation_key_get_evk_map", rotation_key, evk_map},
      {"rotation_key_mutable_evk_map", rotation_key, mutable_evk_map},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FAIL(Overlap(row.first, row.second), kInUse);
  }
}

// Used from one thread after another, the client serves both, also after an
// entry point left by an exception.
TEST(ClientInUseThreadedTest, ThreadsTakingTurnsAreServed) {
  Fixture f;
  Plaintext<T> untagged = f.context->NewPlaintext(NPInfo(0, 0, 0));
  untagged.SetSecretId(f.param->SparseSecretId());  // registered, never made resident
  f.context->encoder_.EncodeSlots(untagged, 0, f.param->GetScale(0), f.values, f.values, 0, 0);
  std::thread([&] { EXPECT_THROW(f.client.Encrypt(f.ct, untagged), std::out_of_range); }).join();
  std::vector<std::vector<double>> decrypted(2);
  for (auto& out : decrypted) {
    std::thread([&] {
      Ciphertext<T> ct = f.context->NewCiphertext(NPInfo(0, 0, 0), false);
      f.client.EncryptMessage(ct, f.values, f.values, 1);
      std::vector<double> im;
      f.client.DecryptMessage(out, im, ct);
    }).join();
  }
  for (const auto& out : decrypted) {
    ASSERT_EQ(out.size(), f.values.size());
    for (double v : out) EXPECT_NEAR(v, 0.25, 1e-6);
  }
}

}  // namespace
}  // namespace tavorin
