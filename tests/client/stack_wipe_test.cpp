// The dead stack below a caller of the entry points that handle secrets.
// After any such call, none of the client's transform-domain secret words,
// its secret seed or the raw bytes of its secret streams may lie in the
// frames the call used. This executable links the shared library and binds
// its symbols lazily, as an application does, so the register saves of the
// lazy binder are part of what is checked. (The pool threads' stacks and
// the client's own stream are checked in worker_pool_wipe_test.)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "dead_stack.h"
#include "death_test.h"
#include "tavorin/random.h"
#include "tavorin/secure_wipe.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

// Where the kernel started the process, as glibc records it.
extern "C" void* __libc_stack_end;

namespace {
// Set, the main thread's attributes cannot be read, as where /proc is missing.
std::atomic<bool> main_attributes_fail{false};
// How often the main thread's attributes were asked for: glibc reads them
// from /proc/self/maps.
std::atomic<int> main_attributes_asked{0};
}  // namespace

// The library's lookup of a thread's stack reaches this definition first.
extern "C" int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
  static const auto next = reinterpret_cast<int (*)(pthread_t, pthread_attr_t*)>(::dlsym(RTLD_NEXT, __func__));
  if (::getpid() == ::gettid()) {
    main_attributes_asked.fetch_add(1);
    if (main_attributes_fail) return ENOENT;
  }
  return next(thread, attr);
}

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

// fork() from a thread leaves that thread as the child's only one (its
// process id and thread id then agree, as the main thread's do), on its own
// stack: the child's calls there are wiped as the thread's were.
TYPED_TEST(StackWipeTest, NoSecretBelowTheCallerInAChildForkedFromAThread) {
  using T = TypeParam;
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  int status = -1;
  std::thread([&status] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      Bed<T> b(RingType::kStandard);
      for (const Call<T>& call : Calls<T>()) {
        if (ResidueAfter(b.needles, [&] { call.run(b); }).count != 0) ::_exit(2);
      }
      ::_exit(0);
    }
    if (pid > 0) ::waitpid(pid, &status, 0);
  }).join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

#if defined(__x86_64__)
// The registers a kernel may leave secret words in, as a test sets and reads
// them: the AVX-512 mask registers and all 32 vector registers.
struct VectorRegisters {
  std::uint16_t k[8];
  std::uint64_t zmm[32][8];
  bool AllZero() const {
    for (std::uint16_t m : k) {
      if (m != 0) return false;
    }
    for (const auto& z : zmm) {
      for (std::uint64_t w : z) {
        if (w != 0) return false;
      }
    }
    return true;
  }
};

#define TAVORIN_EACH_ZMM(op)                                                                                         \
  op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7) op(8) op(9) op(10) op(11) op(12) op(13) op(14) op(15) op(16) op(17) \
      op(18) op(19) op(20) op(21) op(22) op(23) op(24) op(25) op(26) op(27) op(28) op(29) op(30) op(31)
#define TAVORIN_EACH_K(op) op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7)

// FillVectorRegisters sets every bit of each; ReadVectorRegisters stores them.
// Neither is inlined, so that nothing of the caller's runs in between.
__attribute__((target("avx512f"), noinline)) void FillVectorRegisters() {
#define TAVORIN_FILL_ZMM(n) "vpternlogd $0xff, %%zmm" #n ", %%zmm" #n ", %%zmm" #n "\n\t"
#define TAVORIN_FILL_K(n) "kxnorw %%k" #n ", %%k" #n ", %%k" #n "\n\t"
  asm volatile(TAVORIN_EACH_ZMM(TAVORIN_FILL_ZMM) TAVORIN_EACH_K(TAVORIN_FILL_K)::: "memory");
}

__attribute__((target("avx512f"), noinline)) void ReadVectorRegisters(VectorRegisters* r) {
#define TAVORIN_READ_ZMM(n) "vmovdqu64 %%zmm" #n ", " #n "*64+16(%0)\n\t"
#define TAVORIN_READ_K(n) "kmovw %%k" #n ", %%eax\n\tmovw %%ax, " #n "*2(%0)\n\t"
  static_assert(offsetof(VectorRegisters, zmm) == 16);
  asm volatile(TAVORIN_EACH_ZMM(TAVORIN_READ_ZMM) TAVORIN_EACH_K(TAVORIN_READ_K)::"r"(r) : "rax", "memory");
}

// After a call that handled secret words, no vector or mask register holds
// anything; the positive control reads them set around a call that does not
// clear them.
TEST(StackWipeRegisterTest, SecretCallsClearEveryVectorAndMaskRegister) {
  using T = unsigned long long;
  if (!__builtin_cpu_supports("avx512f")) GTEST_SKIP() << "the processor has no AVX-512";
  Bed<T> b(RingType::kStandard);
  VectorRegisters r;
  const std::vector<std::pair<const char*, void (*)(Bed<T>&)>> calls = {
      {"DecryptMessage", [](Bed<T>& b) { b.client->DecryptMessage(b.out_re, b.out_im, b.ct); }},
      {"EncryptMessage", [](Bed<T>& b) { b.client->EncryptMessage(b.fresh, b.re, b.im, 1); }},
  };
  for (const auto& [name, call] : calls) {
    call(b);  // bound and warm
    FillVectorRegisters();
    call(b);
    ReadVectorRegisters(&r);
    EXPECT_TRUE(r.AllZero()) << name;
  }
  FillVectorRegisters();
  ReadVectorRegisters(&r);
  EXPECT_FALSE(r.AllZero());
}
#endif

// How a call gets onto a small stack: as a thread's own stack, the stack of
// a coroutine (which the thread's attributes do not describe), or the
// alternate stack of a signal handler.
enum class Onto { kThread, kCoroutine, kSignalStack };

const std::function<void()>* running = nullptr;

// A stack of the caller's size carved out of one mapping: the stack, a guard
// page below it, and below that a filled region that stands for the memory a
// small stack may sit on (on glibc, another thread's stack).
class SmallStack {
 public:
  static constexpr std::size_t kBelowBytes = std::size_t{64} << 10;
  static constexpr unsigned char kFill = 0xA5;

  explicit SmallStack(std::size_t bytes) : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), bytes_(bytes) {
    void* p = ::mmap(nullptr, kBelowBytes + page_ + bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) ADD_FAILURE() << "mmap";
    base_ = static_cast<unsigned char*>(p);
    std::memset(base_, kFill, kBelowBytes);
    if (::mprotect(Guard(), page_, PROT_NONE) != 0) ADD_FAILURE() << "mprotect";
  }
  ~SmallStack() { ::munmap(base_, kBelowBytes + page_ + bytes_); }
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  unsigned char* Guard() const { return base_ + kBelowBytes; }
  unsigned char* Low() const { return Guard() + page_; }
  // RoomBelow: the bytes between `p`, on this stack, and its guard page.
  std::size_t RoomBelow(const void* p) const {
    return static_cast<std::size_t>(static_cast<const unsigned char*>(p) - Low());
  }
  bool InGuard(const void* p) const {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= Guard() && b < Low();
  }
  // BelowIntact: nothing below the guard page was written. Safe in a signal
  // handler.
  bool BelowIntact() const {
    for (std::size_t i = 0; i < kBelowBytes; ++i) {
      if (base_[i] != kFill) return false;
    }
    return true;
  }

  // Run runs fn on this stack, `onto` it, from a thread of its own, and
  // waits for it; false when no such thread could start. A fault ends the
  // process (see OnFault).
  bool Run(Onto onto, const std::function<void()>& fn) {
    running = &fn;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (onto == Onto::kThread && pthread_attr_setstack(&attr, Low(), bytes_) != 0) return false;
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, onto == Onto::kThread      ? &SmallStack::OnThread
                                                        : onto == Onto::kCoroutine ? &SmallStack::OnCoroutine
                                                                                   : &SmallStack::OnSignalStack,
                                        this) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    return started;
  }

 private:
  // SignalStack makes `ss` the thread's signal stack for its lifetime; the
  // one it replaces comes back after (a sanitizer frees its own at thread
  // exit).
  class SignalStack {
   public:
    explicit SignalStack(const stack_t& ss) { sigaltstack(&ss, &old_); }
    ~SignalStack() { sigaltstack(&old_, nullptr); }

   private:
    stack_t old_{};
  };
  // The fault handler runs on a stack of its own where the small one is
  // spent (not thread_local: static TLS comes out of a small thread stack).
  static stack_t FaultStack() {
    static unsigned char fault_stack[64 << 10];
    return {fault_stack, 0, sizeof fault_stack};
  }
  static void* OnThread(void*) {
    const SignalStack fault(FaultStack());
    (*running)();
    return nullptr;
  }
  static void* OnCoroutine(void* self) {
    const SignalStack fault(FaultStack());
    const auto* s = static_cast<SmallStack*>(self);
    ucontext_t back, co;
    getcontext(&co);
    co.uc_stack = {s->Low(), 0, s->bytes_};
    co.uc_link = &back;
    makecontext(&co, [] { (*running)(); }, 0);
    swapcontext(&back, &co);
    return nullptr;
  }
  // A fault on the signal stack cannot be handled: the process dies of it.
  static void* OnSignalStack(void* self) {
    const auto* s = static_cast<SmallStack*>(self);
    const SignalStack small({s->Low(), 0, s->bytes_});
    struct sigaction action {};
    action.sa_handler = [](int) { (*running)(); };
    action.sa_flags = SA_ONSTACK;
    ::sigaction(SIGUSR1, &action, nullptr);
    ::raise(SIGUSR1);
    return nullptr;
  }

  std::size_t page_;
  std::size_t bytes_;
  unsigned char* base_ = nullptr;
};

// How a process that ran a call on a small stack ended.
enum SmallStackExit : int {
  kReturned = 0,        // the call returned; nothing below the guard changed
  kStoppedAtGuard = 3,  // it overflowed into the guard page and no further
  kWroteBelow = 4,      // memory below the guard page changed
  kFaultedElsewhere = 5,
  kNotStarted = 6,
  kNoSignals = 7,  // too few signals arrived to show anything
};

const SmallStack* faulting_stack = nullptr;

void OnFault(int, siginfo_t* info, void*) {
  if (!faulting_stack->BelowIntact()) ::_exit(kWroteBelow);
  ::_exit(faulting_stack->InGuard(info->si_addr) ? kStoppedAtGuard : kFaultedElsewhere);
}

// CatchFaults ends the process with where a fault hit, on a signal stack of
// the faulting thread's own (see SmallStack).
void CatchFaults(const SmallStack& stack) {
  faulting_stack = &stack;
  struct sigaction action {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigaction(SIGSEGV, &action, nullptr);
  ::sigaction(SIGBUS, &action, nullptr);
}

// RunOnSmallStackAndExit runs `call` of a fresh bed on a `bytes`-byte stack,
// `onto` it, and ends the process with how it went.
template <typename T>
[[noreturn]] void RunOnSmallStackAndExit(Onto onto, std::size_t bytes, const std::function<void(Bed<T>&)>& call) {
  Bed<T> b(RingType::kStandard);
  SmallStack stack(bytes);
  CatchFaults(stack);
  if (!stack.Run(onto, [&] { call(b); })) ::_exit(kNotStarted);
  ::_exit(stack.BelowIntact() ? kReturned : kWroteBelow);
}

// The scans on a stack smaller than the wipe's reach below an entry point,
// a thread's or a signal handler's, down to 16 KiB: the wipe, cut to fit,
// still leaves nothing of what the calls used, and nothing below the guard
// page changes.
TYPED_TEST(StackWipeTest, NoSecretBelowTheCallerOnASmallStack) {
  using T = TypeParam;
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  Bed<T> b(RingType::kStandard);
  const DvConstView<T> s = b.client->MainSecretConstView(b.param->NativeSecretId(), 0);
  std::vector<std::uint64_t> words(4);
  std::memcpy(words.data(), s.data() + 17, words.size() * sizeof(std::uint64_t));
  const std::vector<Call<T>> calls = Calls<T>();
  // Sanitizers' frames outgrow 16 KiB.
  std::vector<std::size_t> sizes = {testkit::kSmallStackBytes};
  if (testkit::kSmallStackBytes <= std::size_t{32} << 10) sizes.push_back(std::size_t{16} << 10);
  for (std::size_t bytes : sizes) {
    for (Onto onto : {Onto::kThread, Onto::kSignalStack}) {
      SCOPED_TRACE(std::string(onto == Onto::kThread ? "thread, " : "signal stack, ") + std::to_string(bytes >> 10) +
                   " KiB");
      SmallStack stack(bytes);
      StackResidue planted;
      std::vector<StackResidue> left;
      const bool ran = stack.Run(onto, [&] {
        // Down to 2 KiB above the guard page: the scan's own frames lie between.
        const std::size_t depth = stack.RoomBelow(__builtin_frame_address(0)) - 2048;
        planted = ResidueAfter(b.needles, [&] { testkit::PlantBelowCaller(words.data(), 4); }, depth);
        for (const Call<T>& call : calls) left.push_back(ResidueAfter(b.needles, [&] { call.run(b); }, depth));
      });
      ASSERT_TRUE(ran);
      EXPECT_GE(planted.count, 4);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(left[i].count, 0) << calls[i].name << ": the deepest " << left[i].deepest
                                    << " bytes below the caller";
      }
      EXPECT_TRUE(stack.BelowIntact());
    }
  }
}

template <typename T>
class SmallStackDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(SmallStackDeathTest, WordTypes);

// A call on a stack smaller than the wipe's reach: the wipe stays on that
// stack (on a coroutine's, whose bounds it does not know, it wipes none of
// it). A getter, which handles nothing secret, always returns; a decryption
// returns, or overflows into the guard page, never past it.
TYPED_TEST(SmallStackDeathTest, CallsNeverWriteBelowTheGuardPage) {
  using T = TypeParam;
  const auto returned = ::testing::ExitedWithCode(kReturned);
  const auto stopped = [](int status) {
    return WIFEXITED(status) && (WEXITSTATUS(status) == kReturned || WEXITSTATUS(status) == kStoppedAtGuard);
  };
  const std::function<void(Bed<T>&)> getter = [](Bed<T>& b) {
    if (b.client->GetEncodingMode() != EncodingMode::kSlots) ::_exit(kFaultedElsewhere);
  };
  const std::function<void(Bed<T>&)> decryption = [](Bed<T>& b) {
    b.client->DecryptMessage(b.out_re, b.out_im, b.ct);
  };
  const struct {
    const char* name;
    Onto onto;
    std::size_t kib;
  } stacks[] = {
      {"thread", Onto::kThread, 16},       {"thread", Onto::kThread, 24},
      {"thread", Onto::kThread, 32},       {"coroutine", Onto::kCoroutine, 24},
      {"signal stack", Onto::kSignalStack, 32},
  };
  for (const auto& s : stacks) {
    SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(s.kib) + " KiB");
    EXPECT_EXIT(RunOnSmallStackAndExit<T>(s.onto, s.kib << 10, getter), returned, "");
    EXPECT_EXIT(RunOnSmallStackAndExit<T>(s.onto, s.kib << 10, decryption), stopped, "");
  }
}

std::atomic<int> signals_handled{0};
std::atomic<bool> target_ready{false}, target_done{false}, sender_stopped{false};
pthread_t target_thread;

// UseAKiB is a handler's modest use of the stack it runs on.
void UseAKiB(int) {
  volatile unsigned char scratch[1024];
  for (std::size_t i = 0; i < sizeof scratch; ++i) scratch[i] = static_cast<unsigned char>(i);
  signals_handled.fetch_add(1, std::memory_order_relaxed);
}

// RunUnderSignalsAndExit makes thousands of calls that wipe on a thread with
// a `bytes`-byte stack while another thread signals it without pause, and
// ends the process with how it went.
template <typename T>
[[noreturn]] void RunUnderSignalsAndExit(std::size_t bytes) {
  constexpr int kCalls = 4000, kSignals = 2000;
  Bed<T> b(RingType::kStandard);
  SmallStack stack(bytes);
  CatchFaults(stack);
  // On the stack the signal interrupts, not on a signal stack.
  struct sigaction use{};
  use.sa_handler = UseAKiB;
  ::sigaction(SIGUSR2, &use, nullptr);
  std::thread sender([] {
    while (!target_ready.load()) sched_yield();
    while (!target_done.load()) pthread_kill(target_thread, SIGUSR2);
    sender_stopped.store(true);
  });
  const SecretId id = b.param->NativeSecretId();
  const auto start = std::chrono::steady_clock::now();
  const bool ran = stack.Run(Onto::kThread, [&] {
    target_thread = pthread_self();
    target_ready.store(true);
    // However the threads are scheduled, as many signals arrive as calls.
    for (int calls = 0; calls < kCalls || (signals_handled.load() < kSignals &&
                                           std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
         ++calls) {
      static_cast<void>(b.client->MainSecretConstView(id, 0));
    }
    target_done.store(true);
    // No signal may be sent to the thread once it has ended.
    while (!sender_stopped.load()) sched_yield();
  });
  if (!ran) {
    target_ready.store(true);
    target_done.store(true);
  }
  sender.join();
  if (!ran) ::_exit(kNotStarted);
  if (!stack.BelowIntact()) ::_exit(kWroteBelow);
  ::_exit(signals_handled.load() < kSignals ? kNoSignals : kReturned);
}

// A signal may arrive at any moment of the wipe, also when the stack pointer
// is at its lowest; its frame and its handler's use of the stack must still
// fit above the guard page.
TYPED_TEST(SmallStackDeathTest, SignalsDuringTheWipeFindRoomAboveTheGuardPage) {
  for (std::size_t kib : {16, 24, 32}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    EXPECT_EXIT(RunUnderSignalsAndExit<TypeParam>(kib << 10), ::testing::ExitedWithCode(kReturned),
                testing::ExactStderr(""));
  }
}

// How the main thread's attributes are made unreadable: /proc hidden under an
// empty file system in a mount namespace of the process's own, also with no
// limit on the stack's size (no limit bounds it then), or the lookup failed
// through the definition at the top.
enum class Unreadable { kNoProc, kNoProcNoLimit, kLookupFails };

bool HideProc() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// CanHideProc tells whether this process may make a mount namespace, tried
// in a child of its own.
bool CanHideProc() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(HideProc() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How a scan of the main thread's dead stack ended.
enum UnreadableExit : int {
  kClean = 0,
  kSecretLeft = 2,
  kControlMissed = 3,
  kAttributesRead = 4,  // the attributes could be read after all
  kNotArranged = 5,     // /proc could not be hidden, or the limit not lifted
  kErrnoChanged = 6,
  kNarrowWipe = 7,  // the wipe zeroed less than the 32 KiB it reaches
  kWiped = 8,       // with mincore refused, the stack was wiped after all
};

// ScanWithoutAttributesAndExit makes the main thread's attributes unreadable,
// runs every call on it and scans below it, and ends the process with how it
// went.
template <typename T>
[[noreturn]] void ScanWithoutAttributesAndExit(Unreadable how) {
  if (how != Unreadable::kLookupFails && !HideProc()) ::_exit(kNotArranged);
  const rlimit no_limit{RLIM_INFINITY, RLIM_INFINITY};
  if (how == Unreadable::kNoProcNoLimit && ::setrlimit(RLIMIT_STACK, &no_limit) != 0) ::_exit(kNotArranged);
  main_attributes_fail = how == Unreadable::kLookupFails;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) ::_exit(kAttributesRead);
  Bed<T> b(RingType::kStandard);
  const DvConstView<T> s = b.client->MainSecretConstView(b.param->NativeSecretId(), 0);
  std::vector<std::uint64_t> words(4);
  std::memcpy(words.data(), s.data() + 17, words.size() * sizeof(std::uint64_t));
  if (ResidueAfter(b.needles, [&] { testkit::PlantBelowCaller(words.data(), 4); }).count < 4) {
    ::_exit(kControlMissed);
  }
  for (const Call<T>& call : Calls<T>()) {
    if (ResidueAfter(b.needles, [&] { call.run(b); }).count != 0) ::_exit(kSecretLeft);
  }
  ::_exit(kClean);
}

template <typename T>
class UnreadableAttributesDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(UnreadableAttributesDeathTest, WordTypes);

// Where the main thread's stack cannot be looked up the usual way, it is
// still wiped: no secret word is left below the caller of any call.
TYPED_TEST(UnreadableAttributesDeathTest, TheMainThreadIsStillWiped) {
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  rlimit limit{};
  const bool can_hide = CanHideProc();
  const bool can_lift = ::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_max == RLIM_INFINITY;
  const struct {
    const char* name;
    Unreadable how;
    bool possible;
  } cases[] = {
      {"no /proc", Unreadable::kNoProc, can_hide},
      {"no /proc, no stack limit", Unreadable::kNoProcNoLimit, can_hide && can_lift},
      {"the lookup fails", Unreadable::kLookupFails, true},
  };
  for (const auto& c : cases) {
    if (!c.possible) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(ScanWithoutAttributesAndExit<TypeParam>(c.how), ::testing::ExitedWithCode(kClean),
                testing::ExactStderr(""));
  }
  if (!can_hide || !can_lift) GTEST_SKIP() << "no mount namespace or no unlimited stack here: some rows not tried";
}

// SignalRoomBytes is what a signal arriving at the wipe's lowest stack
// pointer needs below it, as the system states it: the red zone the kernel
// skips, the frame it pushes (sysconf's _SC_MINSIGSTKSZ, which grows with the
// processor's register state) and a page for its handler.
std::size_t SignalRoomBytes() {
  return 128 + static_cast<std::size_t>(::sysconf(_SC_MINSIGSTKSZ)) + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The wipe ends at its bound, not at the end of its last 4 KiB step: the room
// a signal needs at the bottom of a thread's stack or of a signal stack keeps
// what it held, wherever the call starts.
TYPED_TEST(StackWipeTest, TheWipeEndsAtTheReserve) {
  using T = TypeParam;
  Bed<T> b(RingType::kStandard);
  const SecretId id = b.param->NativeSecretId();
  const std::size_t room = SignalRoomBytes();
  for (Onto onto : {Onto::kThread, Onto::kSignalStack}) {
    SCOPED_TRACE(onto == Onto::kThread ? "thread" : "signal stack");
    SmallStack stack(testkit::kSmallStackBytes);
    std::vector<std::size_t> changed;
    const bool ran = stack.Run(onto, [&] {
      std::memset(stack.Low(), 0x5A, room);
      for (std::size_t shift = 0; shift < 4096; shift += 512) {
        testkit::AtDepth(shift + 64, [&] { static_cast<void>(b.client->MainSecretConstView(id, 0)); });
        const auto* low = stack.Low();
        changed.push_back(static_cast<std::size_t>(std::count_if(low, low + room, [](unsigned char c) {
          return c != 0x5A;
        })));
      }
    });
    ASSERT_TRUE(ran);
    for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_EQ(changed[i], 0u) << "shifted by " << 512 * i;
  }
}

// How a stack of the caller's own is laid out in its memory: 64 KiB filled
// below, the stack, a page filled above; nothing outside the stack may change.
class ForeignStack {
 public:
  static constexpr std::size_t kBelow = std::size_t{64} << 10, kStack = std::size_t{16} << 10, kAbove = 4096;
  static constexpr unsigned char kFill = 0xC3;
  explicit ForeignStack(unsigned char* memory) : memory_(memory) {
    std::memset(memory_, kFill, kBelow);
    std::memset(memory_ + kBelow + kStack, kFill, kAbove);
  }
  static constexpr std::size_t Bytes() { return kBelow + kStack + kAbove; }
  unsigned char* Low() const { return memory_ + kBelow; }
  bool OutsideIntact() const {
    const auto kept = [](const unsigned char* p, std::size_t n) {
      return std::all_of(p, p + n, [](unsigned char c) { return c == kFill; });
    };
    return kept(memory_, kBelow) && kept(memory_ + kBelow + kStack, kAbove);
  }

 private:
  unsigned char* memory_;
};

const std::function<void()>* on_foreign_stack = nullptr;

// Where the main thread finds a stack of its caller's making: a signal stack
// in the heap, or a coroutine's stack in a mapping of its own.
enum class Foreign { kHeapSignalStack, kMappedCoroutine };

// OnSignalStackAt and AsCoroutineAt run *on_foreign_stack on the `bytes` at
// `low`, as a signal stack or as a coroutine's stack; false if they cannot.
__attribute__((noinline)) bool OnSignalStackAt(unsigned char* low, std::size_t bytes) {
  const stack_t ss{low, 0, bytes};
  stack_t old{};
  struct sigaction action {};
  action.sa_handler = [](int) { (*on_foreign_stack)(); };
  action.sa_flags = SA_ONSTACK;
  if (::sigaltstack(&ss, &old) != 0 || ::sigaction(SIGUSR1, &action, nullptr) != 0) return false;
  ::raise(SIGUSR1);
  ::sigaltstack(&old, nullptr);
  return true;
}

__attribute__((noinline)) bool AsCoroutineAt(unsigned char* low, std::size_t bytes) {
  ucontext_t back, co;
  if (getcontext(&co) != 0) return false;
  co.uc_stack = {low, 0, bytes};
  co.uc_link = &back;
  makecontext(&co, [] { (*on_foreign_stack)(); }, 0);
  return swapcontext(&back, &co) == 0;
}

// RunOnForeignStackAndExit makes the main thread's first secret calls (the
// stack is looked up then, before the heap grows), then a secret call on a
// stack of the caller's, and ends the process with how it went.
template <typename T>
[[noreturn]] void RunOnForeignStackAndExit(bool hide_proc, Foreign where) {
  if (hide_proc && !HideProc()) ::_exit(kNotStarted);
  Bed<T> b(RingType::kStandard);
  const SecretId id = b.param->NativeSecretId();
  const std::function<void()> call = [&] { prng::Prng secret = b.client->SecretPrng(id); };
  on_foreign_stack = &call;
  unsigned char* memory = nullptr;
  std::vector<std::unique_ptr<unsigned char[]>> heap;
  if (where == Foreign::kHeapSignalStack) {
    // Below the threshold where malloc maps a block of its own: the heap
    // grows for it.
    for (int i = 0; i < 8; ++i) heap.emplace_back(new unsigned char[ForeignStack::Bytes()]);
    memory = heap.back().get();
  } else {
    void* p = ::mmap(nullptr, ForeignStack::Bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) ::_exit(kNotStarted);
    memory = static_cast<unsigned char*>(p);
  }
  const ForeignStack stack(memory);
  if (!(where == Foreign::kHeapSignalStack ? OnSignalStackAt : AsCoroutineAt)(stack.Low(), ForeignStack::kStack)) {
    ::_exit(kNotStarted);
  }
  ::_exit(stack.OutsideIntact() ? kReturned : kWroteBelow);
}

// LiftStackLimit lifts the limit on the stack's size for its lifetime, so
// that death tests start without one (the kernel then lays out the heap and
// the mappings below the stack differently).
class LiftStackLimit {
 public:
  LiftStackLimit() : lifted_(::getrlimit(RLIMIT_STACK, &old_) == 0 && old_.rlim_max == RLIM_INFINITY) {
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    lifted_ = lifted_ && ::setrlimit(RLIMIT_STACK, &none) == 0;
  }
  ~LiftStackLimit() {
    if (lifted_) ::setrlimit(RLIMIT_STACK, &old_);
  }
  LiftStackLimit(const LiftStackLimit&) = delete;
  LiftStackLimit& operator=(const LiftStackLimit&) = delete;
  bool lifted() const { return lifted_; }

 private:
  rlimit old_{};
  bool lifted_;
};

// A secret call on the main thread, on a stack the caller made, in a process
// started without a stack limit, with /proc and without: nothing outside that
// stack changes.
TYPED_TEST(SmallStackDeathTest, ForeignStacksOfTheMainThreadKeepTheirSurroundings) {
  const bool can_hide = CanHideProc();
  const LiftStackLimit no_limit;
  if (!no_limit.lifted()) GTEST_SKIP() << "the stack limit cannot be lifted here";
  const struct {
    const char* name;
    Foreign where;
  } stacks[] = {{"heap signal stack", Foreign::kHeapSignalStack}, {"mapped coroutine", Foreign::kMappedCoroutine}};
  for (bool hide_proc : {false, true}) {
    if (hide_proc && !can_hide) continue;
    for (const auto& s : stacks) {
      SCOPED_TRACE(std::string(s.name) + (hide_proc ? ", no /proc" : ""));
      // (AddressSanitizer warns of the coroutine; a report of its own would
      // change the exit status.)
      EXPECT_EXIT(RunOnForeignStackAndExit<TypeParam>(hide_proc, s.where), ::testing::ExitedWithCode(kReturned), "");
    }
  }
  if (!can_hide) GTEST_SKIP() << "no mount namespace here: the rows without /proc not tried";
}

// StackMappingTop is the end of the [stack] line of /proc/self/maps, 0 if none.
std::uintptr_t StackMappingTop() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  char line[512];
  std::uintptr_t top = 0;
  while (top == 0 && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long low = 0, high = 0;
    if (std::strstr(line, "[stack]") != nullptr && std::sscanf(line, "%lx-%lx", &low, &high) == 2) top = high;
  }
  std::fclose(maps);
  return top;
}

// Descend runs fn with the stack pointer near `target`, below the caller,
// touching each page on the way down as the stack grows.
__attribute__((noinline)) void Descend(std::uintptr_t target, const std::function<void()>& fn) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::size_t bytes = here - target;
  volatile unsigned char* room = static_cast<unsigned char*>(__builtin_alloca(bytes));
  for (std::size_t at = bytes; at >= 1024; at -= 1024) room[at - 1024] = 0;
  fn();
}

// ScanBelowTheFirstMappingAndExit makes the main thread's first secret calls
// (its stack is looked up then), goes 1 MiB further down than the stack has
// been, and scans below the calls made there: first a light call's, close to
// the new bottom of the stack, then every call's. It ends the process with
// how it went.
template <typename T>
[[noreturn]] void ScanBelowTheFirstMappingAndExit(bool hide_proc) {
  if (hide_proc && !HideProc()) ::_exit(kNotArranged);
  Bed<T> b(RingType::kStandard);
  const DvConstView<T> s = b.client->MainSecretConstView(b.param->NativeSecretId(), 0);
  std::vector<std::uint64_t> words(4);
  std::memcpy(words.data(), s.data() + 17, words.size() * sizeof(std::uint64_t));
  const std::vector<Call<T>> calls = Calls<T>();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  Descend(here - (std::uintptr_t{1} << 20), [&] {
    const Call<T>& light = *std::find_if(calls.begin(), calls.end(), [](const Call<T>& c) {
      return std::string_view(c.name) == "Prng::SampleUniformWord";
    });
    if (ResidueAfter(b.needles, [&] { light.run(b); }, std::size_t{48} << 10).count != 0) ::_exit(kSecretLeft);
    if (ResidueAfter(b.needles, [&] { testkit::PlantBelowCaller(words.data(), 4); }).count < 4) {
      ::_exit(kControlMissed);
    }
    for (const Call<T>& call : calls) {
      if (ResidueAfter(b.needles, [&] { call.run(b); }).count != 0) ::_exit(kSecretLeft);
    }
  });
  ::_exit(kClean);
}

// Below where the main thread's stack mapping ended when it was first looked
// up, the wipe follows the stack as it grows, with /proc and without.
TYPED_TEST(UnreadableAttributesDeathTest, TheWipeFollowsTheMainThreadsStackDown) {
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  const bool can_hide = CanHideProc();
  for (bool hide_proc : {false, true}) {
    if (hide_proc && !can_hide) continue;
    SCOPED_TRACE(hide_proc ? "no /proc" : "/proc");
    EXPECT_EXIT(ScanBelowTheFirstMappingAndExit<TypeParam>(hide_proc), ::testing::ExitedWithCode(kClean),
                testing::ExactStderr(""));
  }
  if (!can_hide) GTEST_SKIP() << "no mount namespace here: the row without /proc not tried";
}

// RefuseMincore makes mincore fail with `error` for the rest of the process,
// as a seccomp filter of a sandbox may.
bool RefuseMincore(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_mincore, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What a process does to its main thread's stack: after the first secret
// calls, it locks one page of it, or makes its part from __libc_stack_end
// down executable (what glibc does when a library that needs an executable
// stack is loaded), either of which splits the stack's mapping; or it
// refuses mincore from the start.
enum class Disturbance { kLockedPage, kExecutable, kMincoreRefused };

// CallBelowADisturbedStackAndExit disturbs the main thread's stack `how`,
// goes 256 KiB further down than the stack has been, and makes secret calls
// there, errno set beforehand; it ends the process with how it went.
template <typename T>
[[noreturn]] void CallBelowADisturbedStackAndExit(Disturbance how, bool hide_proc) {
  if (hide_proc && !HideProc()) ::_exit(kNotArranged);
  if (how == Disturbance::kMincoreRefused && !RefuseMincore(ENOSYS)) ::_exit(kNotArranged);
  main_attributes_asked = 0;  // (a sanitizer's runtime may ask as the process starts)
  Bed<T> b(RingType::kStandard);
  const std::vector<Call<T>> calls = Calls<T>();
  const std::function<void()> light = [&] {
    std::find_if(calls.begin(), calls.end(), [](const Call<T>& c) {
      return std::string_view(c.name) == "Prng::SampleUniformWord";
    })->run(b);
  };
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  errno = EDOM;
  light();
  if (errno != EDOM) ::_exit(kErrnoChanged);
  Descend(here - (std::uintptr_t{256} << 10), [&] {
    if (how == Disturbance::kLockedPage &&
        ::mlock(reinterpret_cast<void*>((here - (std::uintptr_t{128} << 10)) & ~(page - 1)), page) != 0) {
      ::_exit(kNotArranged);
    }
    const auto start = reinterpret_cast<std::uintptr_t>(__libc_stack_end) & ~(page - 1);
    if (how == Disturbance::kExecutable &&
        ::mprotect(reinterpret_cast<void*>(start), page, PROT_READ | PROT_WRITE | PROT_EXEC | PROT_GROWSDOWN) != 0) {
      ::_exit(kNotArranged);
    }
    errno = EDOM;
    const std::size_t zeroed = testkit::ZeroedAfter(light, std::size_t{64} << 10);
    if (errno != EDOM) ::_exit(kErrnoChanged);
    // Where mincore is refused, only the registers are cleared.
    if (how == Disturbance::kMincoreRefused) ::_exit(zeroed < 4096 ? kClean : kWiped);
    if (zeroed < std::size_t{30} << 10) ::_exit(kNarrowWipe);
    for (const Call<T>& call : calls) {
      if (ResidueAfter(b.needles, [&] { call.run(b); }).count != 0) ::_exit(kSecretLeft);
    }
  });
  // The stack was known without glibc's reading of /proc/self/maps.
  ::_exit(main_attributes_asked.load() == 0 ? kClean : kAttributesRead);
}

template <typename T>
class MainStackDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(MainStackDeathTest, WordTypes);

// Whatever splits the main thread's stack mapping after the first secret
// call, a call far below still has its 32 KiB wiped and leaves no secret
// word, with /proc and without, and the main thread's attributes are never
// asked for; where mincore is refused, the registers alone are cleared.
// errno stays as the caller set it in every case.
TYPED_TEST(MainStackDeathTest, TheWipeIgnoresHowTheStackIsMapped) {
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  const bool can_hide = CanHideProc();
  const struct {
    const char* name;
    Disturbance how;
    bool hide_proc;
  } cases[] = {
      {"a locked page", Disturbance::kLockedPage, false},
      {"a locked page, no /proc", Disturbance::kLockedPage, true},
      {"an executable stack", Disturbance::kExecutable, false},
      {"an executable stack, no /proc", Disturbance::kExecutable, true},
      {"mincore refused", Disturbance::kMincoreRefused, false},
  };
  for (const auto& c : cases) {
    if (c.hide_proc && !can_hide) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(CallBelowADisturbedStackAndExit<TypeParam>(c.how, c.hide_proc), ::testing::ExitedWithCode(kClean),
                testing::ExactStderr(""));
  }
  if (!can_hide) GTEST_SKIP() << "no mount namespace here: the rows without /proc not tried";
}

// FirstCallOnACoroutineAndExit makes the main thread's first secret call on a
// coroutine's stack, then scans below every call made on its own stack, and
// ends the process with how it went.
template <typename T>
[[noreturn]] void FirstCallOnACoroutineAndExit(bool hide_proc) {
  if (hide_proc && !HideProc()) ::_exit(kNotArranged);
  constexpr std::size_t kBytes = std::size_t{256} << 10;
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) ::_exit(kNotArranged);
  auto param = testkit::Tiny<T>(5);
  auto context = ClientContext<T>::Create(*param);
  const std::function<void()> construct = [&] {
    UserInterface<T> c(context, true, prng::Backend::kShake256, false, std::nullopt);
  };
  on_foreign_stack = &construct;
  if (!AsCoroutineAt(static_cast<unsigned char*>(p), kBytes)) ::_exit(kNotArranged);
  Bed<T> b(RingType::kStandard);
  for (const Call<T>& call : Calls<T>()) {
    if (ResidueAfter(b.needles, [&] { call.run(b); }).count != 0) ::_exit(kSecretLeft);
  }
  ::_exit(kClean);
}

// The main thread whose first secret call runs on a stack of its caller's
// still finds its own stack for the calls made there afterwards, with /proc
// and without.
TYPED_TEST(MainStackDeathTest, AFirstCallElsewhereLeavesTheMainStackKnown) {
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  const bool can_hide = CanHideProc();
  for (bool hide_proc : {false, true}) {
    if (hide_proc && !can_hide) continue;
    SCOPED_TRACE(hide_proc ? "no /proc" : "/proc");
    // (AddressSanitizer warns of the coroutine; a report of its own would
    // change the exit status.)
    EXPECT_EXIT(FirstCallOnACoroutineAndExit<TypeParam>(hide_proc), ::testing::ExitedWithCode(kClean), "");
  }
  if (!can_hide) GTEST_SKIP() << "no mount namespace here: the row without /proc not tried";
}

// FillDeadStack and DeadStackHolds write and check `bytes` of dead stack at
// p, below the caller, byte by byte: no library call, and no sanitizer check
// of memory that belongs to no frame.
__attribute__((noinline, no_sanitize("address"))) void FillDeadStack(unsigned char* p, std::size_t bytes,
                                                                     unsigned char value) {
  volatile unsigned char* v = p;
  for (std::size_t i = 0; i < bytes; ++i) v[i] = value;
}

__attribute__((noinline, no_sanitize("address"))) bool DeadStackHolds(const unsigned char* p, std::size_t bytes,
                                                                      unsigned char value) {
  const volatile unsigned char* v = p;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (v[i] != value) return false;
  }
  return true;
}

// CallNearTheLimitAndExit hides /proc, makes RLIMIT_STACK end the stack 128
// KiB below here, grows the stack down to that lowest address, and makes
// secret calls `above` bytes over it, and ends the process with how it went:
// the room for a signal above the lowest address keeps what it held.
template <typename T>
[[noreturn]] void CallNearTheLimitAndExit(std::size_t above) {
  const std::uintptr_t top = StackMappingTop();
  if (top == 0 || !HideProc()) ::_exit(kNotStarted);
  Bed<T> b(RingType::kStandard);
  const SecretId id = b.param->NativeSecretId();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t lowest = (here - (std::uintptr_t{128} << 10)) & ~(page - 1);
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(kNotStarted);
  limit.rlim_cur = top - lowest;
  if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(kNotStarted);
  // The stack mapped to its lowest page: only the limit keeps the wipe above
  // it, clear of the reserve that a signal's frame would need.
  Descend(lowest + 256, [] {});
  const std::size_t room = SignalRoomBytes();
  auto* bottom = reinterpret_cast<unsigned char*>(lowest);
  Descend(lowest + above, [&] {
    FillDeadStack(bottom, room, 0x5A);
    for (int calls = 0; calls < 16; ++calls) static_cast<void>(b.client->MainSecretConstView(id, 0));
    if (!DeadStackHolds(bottom, room, 0x5A)) ::_exit(kWroteBelow);
  });
  ::_exit(kReturned);
}

// Without /proc the main thread's stack is bounded from the top of its
// mapping, above the arguments and the environment, not from where the
// process started: with a large environment, calls just above the lowest
// address the limit allows still return, and leave room below for a signal.
// Each row runs a few times, as the kernel pads the top of the stack at
// random.
TYPED_TEST(SmallStackDeathTest, WithoutProcTheMainThreadStaysAboveItsLimit) {
  if (!CanHideProc()) GTEST_SKIP() << "no mount namespace here";
  ::setenv("TAVORIN_TEST_PADDING", std::string(12000, 'x').c_str(), 1);
  // Sanitizers pad every frame: their calls need more room above the reserve.
  const std::size_t padding = testkit::kSmallStackBytes > std::size_t{32} << 10 ? std::size_t{16} << 10 : 0;
  for (std::size_t above : {9000, 10500, 12000}) {
    SCOPED_TRACE(std::to_string(above) + " bytes above the limit");
    for (int run = 0; run < 4; ++run) {
      EXPECT_EXIT(CallNearTheLimitAndExit<TypeParam>(above + padding), ::testing::ExitedWithCode(kReturned),
                  testing::ExactStderr(""));
    }
  }
  ::unsetenv("TAVORIN_TEST_PADDING");
}

#if defined(__x86_64__)
// Chain is the frames the unwinder finds, by their canonical frame address.
struct Chain {
  std::uintptr_t cfa[128];
  int n = 0;
  bool Has(std::uintptr_t frame) const { return std::find(cfa, cfa + n, frame) != cfa + n; }
};

_Unwind_Reason_Code AddFrame(_Unwind_Context* context, void* chain) {
  auto* c = static_cast<Chain*>(chain);
  if (c->n == 128) return _URC_END_OF_STACK;
  c->cfa[c->n++] = _Unwind_GetCFA(context);
  return _URC_NO_REASON;
}

// What the samples saw: the frames from the sampling function up, and how
// many samples were taken inside the wipe and reached all of them.
Chain sampler_frames;
std::atomic<std::uintptr_t> inside_below{0};
std::atomic<int> samples_inside{0}, samples_whole{0};

// OnSample is a profiler's handler: a sample whose stack pointer lies deeper
// than any frame of the call is inside the wipe.
void OnSample(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]) >= inside_below.load()) return;
  Chain chain;
  _Unwind_Backtrace(AddFrame, &chain);
  bool whole = true;
  for (int i = 1; i < sampler_frames.n; ++i) whole = whole && chain.Has(sampler_frames.cfa[i]);
  samples_inside.fetch_add(1);
  if (whole) samples_whole.fetch_add(1);
}

__attribute__((noinline)) void RecordFrames(Chain* chain) { _Unwind_Backtrace(AddFrame, chain); }

// SampleSecretCalls makes calls that wipe while another thread signals this
// one without pause, until enough samples fell inside a wipe.
template <typename T>
__attribute__((noinline)) void SampleSecretCalls(Bed<T>& b) {
  RecordFrames(&sampler_frames);  // [0] is RecordFrames, [1] this function
  inside_below.store(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - 8192);
  const pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) pthread_kill(self, SIGPROF);
  });
  const SecretId id = b.param->NativeSecretId();
  const auto start = std::chrono::steady_clock::now();
  while (samples_inside.load() < 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    static_cast<void>(b.client->MainSecretConstView(id, 0));
  }
  done.store(true);
  sender.join();
}

// A profiler's sample taken while the wipe zeroes, its stack pointer far
// below its frame's base, unwinds through it to the caller's frames.
TEST(StackWipeUnwindTest, SamplesInsideTheWipeUnwindToTheCaller) {
  Bed<unsigned long long> b(RingType::kStandard);
  struct sigaction action {}, old {};
  action.sa_sigaction = OnSample;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  ASSERT_EQ(::sigaction(SIGPROF, &action, &old), 0);
  SampleSecretCalls(b);
  // A signal still pending goes to the handler, not to the default action.
  ::sigaction(SIGPROF, &old, nullptr);
  EXPECT_GT(sampler_frames.n, 2);
  EXPECT_GE(samples_inside.load(), 200);
  EXPECT_EQ(samples_whole.load(), samples_inside.load());
}
#endif

}  // namespace
}  // namespace tavorin
