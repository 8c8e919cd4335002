// The dead stack below a caller of the entry points that handle secrets.
// After any such call, none of the client's transform-domain secret words,
// its secret seed or the raw bytes of its secret streams may lie in the
// frames the call used. This executable links the shared library and binds
// its symbols lazily, as an application does, so the register saves of the
// lazy binder are part of what is checked. (The pool threads' stacks and
// the client's own stream are checked in worker_pool_wipe_test.)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dead_stack.h"
#include "death_test.h"
#include "tavorin/random.h"
#include "tavorin/secure_wipe.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace {
// Set, the main thread's attributes cannot be read, as where /proc is missing.
std::atomic<bool> main_attributes_fail{false};
}  // namespace

// The library's lookup of a thread's stack reaches this definition first.
extern "C" int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
  static const auto next = reinterpret_cast<int (*)(pthread_t, pthread_attr_t*)>(::dlsym(RTLD_NEXT, __func__));
  if (main_attributes_fail && ::getpid() == ::gettid()) return ENOENT;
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
// a thread's or a signal handler's: the wipe, cut to fit, still leaves
// nothing of what the calls used, and nothing below the guard page changes.
TYPED_TEST(StackWipeTest, NoSecretBelowTheCallerOnASmallStack) {
  using T = TypeParam;
  if (!testkit::FramesOnThreadStack()) GTEST_SKIP() << testkit::kFramesOffStackReason;
  Bed<T> b(RingType::kStandard);
  const DvConstView<T> s = b.client->MainSecretConstView(b.param->NativeSecretId(), 0);
  std::vector<std::uint64_t> words(4);
  std::memcpy(words.data(), s.data() + 17, words.size() * sizeof(std::uint64_t));
  const std::vector<Call<T>> calls = Calls<T>();
  for (Onto onto : {Onto::kThread, Onto::kSignalStack}) {
    SCOPED_TRACE(onto == Onto::kThread ? "thread" : "signal stack");
    SmallStack stack(testkit::kSmallStackBytes);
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
      EXPECT_EQ(left[i].count, 0) << calls[i].name << ": the deepest " << left[i].deepest << " bytes below the caller";
    }
    EXPECT_TRUE(stack.BelowIntact());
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
// empty file system in a mount namespace of the process's own, or the lookup
// failed through the definition at the top, also with no limit on the stack's
// size (the stack is then bounded by nothing below it).
enum class Unreadable { kNoProc, kLookupFails, kLookupFailsNoLimit };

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

// How a scan without the main thread's attributes ended.
enum UnreadableExit : int {
  kClean = 0,
  kSecretLeft = 2,
  kControlMissed = 3,
  kAttributesRead = 4,  // the attributes could be read after all
  kNotArranged = 5,     // /proc could not be hidden, or the limit not lifted
};

// ScanWithoutAttributesAndExit makes the main thread's attributes unreadable,
// runs every call on it and scans below it, and ends the process with how it
// went.
template <typename T>
[[noreturn]] void ScanWithoutAttributesAndExit(Unreadable how) {
  if (how == Unreadable::kNoProc && !HideProc()) ::_exit(kNotArranged);
  const rlimit no_limit{RLIM_INFINITY, RLIM_INFINITY};
  if (how == Unreadable::kLookupFailsNoLimit && ::setrlimit(RLIMIT_STACK, &no_limit) != 0) ::_exit(kNotArranged);
  main_attributes_fail = how != Unreadable::kNoProc;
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
      {"the lookup fails", Unreadable::kLookupFails, true},
      {"the lookup fails, no stack limit", Unreadable::kLookupFailsNoLimit, can_lift},
  };
  for (const auto& c : cases) {
    if (!c.possible) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(ScanWithoutAttributesAndExit<TypeParam>(c.how), ::testing::ExitedWithCode(kClean),
                testing::ExactStderr(""));
  }
  if (!can_hide || !can_lift) GTEST_SKIP() << "no mount namespace or no unlimited stack here: some rows not tried";
}

}  // namespace
}  // namespace tavorin
