// What pool threads keep in their dead stacks after a job: nothing of a job
// started inside a SecretScope, so that no task of a client leaves its
// secret words or the raw bytes of the client's own stream (its errors) on a
// worker. The calling thread runs a share of every job and is checked too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/secure_wipe_internal.h"
#include "core/worker_pool_internal.h"
#include "dead_stack.h"
#include "prng/prng_internal.h"
#include "tavorin/random.h"
#include "tavorin/user_interface.h"
#include "tavorin/worker_pool.h"
#include "testkit.h"

namespace tavorin {
namespace {

using testkit::StackNeedles;
using testkit::StackResidue;

constexpr int kWorkers = 4;

using testkit::InsecureCounterDevice;
auto& insecure_state = testkit::insecure_device_state;

// OnEveryThread runs task once on each of the kWorkers threads of one job
// (the caller among them): each waits until all have started, spinning, as
// a call would overwrite the region a scan is about to read.
void OnEveryThread(const std::function<void(bool on_caller)>& task) {
  std::atomic<int> started{0};
  const std::thread::id caller = std::this_thread::get_id();
  core_detail::ParallelFor(kWorkers, kWorkers, [&](int, int) {
    started.fetch_add(1);
    while (started.load() < kWorkers) __builtin_ia32_pause();
    task(std::this_thread::get_id() == caller);
  });
}

// PoolResidue: what the pool threads' dead stacks hold (the most any one
// holds; its deepest offset), each scanned below a task of its own.
StackResidue PoolResidue(const StackNeedles& needles) {
  std::vector<StackResidue> found(kWorkers);
  std::atomic<int> next{0};
  OnEveryThread([&](bool on_caller) {
    if (!on_caller) found[static_cast<std::size_t>(next.fetch_add(1))] = testkit::ResidueBelowCaller(needles);
  });
  StackResidue most;
  for (const StackResidue& r : found) {
    if (r.count > most.count) most = r;
  }
  return most;
}

class WorkerPoolWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_detail::SetWorkerCountForTesting(kWorkers);
    prng::detail::SetRandomDeviceForTesting(&InsecureCounterDevice);
  }
  void TearDown() override {
    prng::detail::SetRandomDeviceForTesting(nullptr);
    core_detail::SetWorkerCountForTesting(0);
  }
};

// The positive control: words a task leaves on its thread stay there after
// an ordinary job, and are gone after a job started inside a scope.
TEST_F(WorkerPoolWipeTest, SecretJobsLeaveNothingOnTheirThreads) {
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  const std::vector<std::uint64_t> words = {0x0123456789abcdefULL, 0xfedcba9876543210ULL, 0x5a5a5a5aa5a5a5a5ULL};
  StackNeedles needles;
  needles.AddWords(words.data(), words.size() * sizeof(words[0]));
  const auto plant = [&](bool) { testkit::PlantBelowCaller(words.data(), 3); };
  // A thread's first wipe looks up its stack, in frames deep enough to cover
  // the planted words by themselves: done before, so that only the wipe can.
  {
    const core_detail::SecretScope scope;
    OnEveryThread([](bool) {});
  }

  OnEveryThread(plant);
  EXPECT_GE(PoolResidue(needles).count, 3);
  {
    const core_detail::SecretScope scope;
    OnEveryThread(plant);
  }
  EXPECT_EQ(PoolResidue(needles).count, 0);
}

// A client on a ring large enough to use the pool, its streams replayable:
// the secret streams from the client, its own stream (seeded first, from the
// device) replayed from the device's state.
struct PoolClient {
  PoolClient() {
    param = testkit::Middle<T>();
    context = ClientContext<T>::Create(*param);
    insecure_state = kDeviceState;
    client = std::make_unique<UserInterface<T>>(context, true, prng::Backend::kAes256Ctr, false, secret_seed);
    insecure_state = kDeviceState;
    const prng::Seed stream_seed = DeviceSeed();
    // A client given no secret seed draws one next.
    const prng::Seed fresh_secret_seed = DeviceSeed();
    needles.AddWords(fresh_secret_seed.data(), fresh_secret_seed.size());
    // Enough of the client's stream for every error the calls below draw.
    std::vector<std::uint8_t> stream(std::size_t{12} << 20);
    prng::Prng(prng::Backend::kAes256Ctr, stream_seed).Squeeze(stream.data(), stream.size());
    needles.AddWords(stream.data(), stream.size());
    needles.AddWords(secret_seed->data(), secret_seed->size());
    client->PrepareMainSecret(param->SparseSecretId());
    for (SecretId id : {param->NativeSecretId(), param->SparseSecretId()}) {
      const DvConstView<T> s = client->MainSecretConstView(id, 0);
      needles.AddWords(s.data(), static_cast<std::size_t>(s.TotalSize()) * sizeof(T));
      std::vector<std::uint8_t> secret_stream(std::size_t{1} << 16);
      client->SecretPrng(id).Squeeze(secret_stream.data(), secret_stream.size());
      needles.AddWords(secret_stream.data(), secret_stream.size());
    }
  }

  // DeviceSeed is the next fresh seed of the device.
  static prng::Seed DeviceSeed() {
    prng::Seed seed;
    for (int k = 0; k < 4; ++k) {
      const std::uint64_t w = InsecureCounterDevice();
      for (int b = 0; b < 8; ++b) seed[8 * k + b] = static_cast<std::uint8_t>(w >> (8 * b));
    }
    return seed;
  }

  using T = unsigned long long;
  static constexpr std::uint64_t kDeviceState = 77;
  std::unique_ptr<Parameter<T>> param;
  std::shared_ptr<ClientContext<T>> context;
  const std::optional<prng::Seed> secret_seed = prng::Seed{0x3c, 0x91, 0x0e, 0x57, 0xd2, 0x68, 0xaf, 0x14};
  std::unique_ptr<UserInterface<T>> client;
  StackNeedles needles;
};

TEST_F(WorkerPoolWipeTest, NoSecretOnAnyThreadAfterAClientCall) {
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  PoolClient c;
  using T = PoolClient::T;
  const Parameter<T>& p = *c.param;
  std::vector<double> re(p.GetMaxNumSlots(), 0.125), im(p.GetMaxNumSlots(), 0.5), out_re, out_im;
  Ciphertext<T> ct = c.context->NewCiphertext(NPInfo(0, 0, 0), false);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      // The same device state: the same stream as the needles'.
      {"construction with the basic keys",
       [&] {
         insecure_state = PoolClient::kDeviceState;
         UserInterface<T> twin(c.context, true, prng::Backend::kAes256Ctr, true, c.secret_seed);
       }},
      {"construction with a fresh secret seed",
       [&] {
         insecure_state = PoolClient::kDeviceState;
         UserInterface<T> fresh(c.context, true, prng::Backend::kAes256Ctr, false, std::nullopt);
       }},
      {"EncryptMessage", [&] { c.client->EncryptMessage(ct, re, im, p.MaxLevel()); }},
      {"DecryptMessage", [&] { c.client->DecryptMessage(out_re, out_im, ct); }},
      {"SampleError",
       [&] {
         const NPInfo np = p.LevelToNP(p.MaxLevel(), 2);
         DeviceVector<T> e(p.Degree() * np.GetNumTotal());
         c.client->SampleError(e, np);
       }},
      {"PrepareBasicEvks", [&] { c.client->PrepareBasicEvks(); }},
      {"PrepareRotationKey",
       [&] { c.client->PrepareRotationKey(3, p.NativeSecretId(), -1, true, KeyMode::kLevelSpecific); }},
  };
  for (const auto& [name, run] : calls) {
    const StackResidue caller = testkit::ResidueAfter(c.needles, run);
    EXPECT_EQ(caller.count, 0) << name << ": the deepest " << caller.deepest << " bytes below the caller";
    const StackResidue pool = PoolResidue(c.needles);
    EXPECT_EQ(pool.count, 0) << name << ": the deepest " << pool.deepest << " bytes below a pool task";
  }
}

}  // namespace
}  // namespace tavorin
