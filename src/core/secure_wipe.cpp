#include "tavorin/secure_wipe.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "core/isa_internal.h"
#include "core/secure_wipe_internal.h"

// Where the kernel started the process: glibc's record of the main thread's
// stack. Weak, so that a C library without it leaves it null.
extern "C" __attribute__((weak)) void* __libc_stack_end;

namespace tavorin {

void SecureWipe(void* p, std::size_t len) noexcept {
  if (p == nullptr || len == 0) return;
  explicit_bzero(p, len);
}

namespace core_detail {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVORIN_INSTRUMENTED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVORIN_INSTRUMENTED_FRAMES 1
#endif
#endif

// kDeadStackBytes is how far below a scope's owner the stack is wiped at most:
// several times the depth of the library's deepest call, a signal frame
// included. Sanitizers pad every frame, so their builds reach further.
#ifdef TAVORIN_INSTRUMENTED_FRAMES
constexpr std::size_t kDeadStackBytes = std::size_t{64} << 10;
#else
constexpr std::size_t kDeadStackBytes = std::size_t{32} << 10;
#endif
// The wipe zeroes whole 128-byte blocks.
static_assert(kDeadStackBytes % 128 == 0);

thread_local int secret_depth = 0;

// StackRange is the memory [low, high) of a stack. A stack pointer is on it
// when it lies above low and at most at high (at high, all of it is below).
// Empty when the system cannot tell.
struct StackRange {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool Holds(std::uintptr_t sp) const { return sp > low && sp <= high; }
};

std::uintptr_t PageBytes() {
  return static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
}

// Mapped tells whether every page of [from, to) (page-aligned) is mapped. A
// refused call says no, which only makes the wipe smaller.
constexpr std::uintptr_t kProbePages = 256;
bool Mapped(std::uintptr_t from, std::uintptr_t to) {
  const std::uintptr_t page = PageBytes();
  unsigned char resident[kProbePages];
  for (std::uintptr_t at = from; at < to; at += kProbePages * page) {
    if (::mincore(reinterpret_cast<void*>(at), std::min(to - at, kProbePages * page), resident) != 0) return false;
  }
  return true;
}

// MainStackTop is the part of the main thread's stack known from the start:
// from the top of its mapping, right above the executable's name
// (AT_EXECFN), which the kernel copies there first, down to the page of
// __libc_stack_end, where the process started. Empty without that name.
StackRange MainStackTop(std::uintptr_t anchor) {
  const auto name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (name == nullptr) return {};
  const std::uintptr_t page = PageBytes();
  const std::uintptr_t high = (reinterpret_cast<std::uintptr_t>(name) + strlen(name) + 1 + sizeof(void*) + page - 1) &
                              ~(page - 1);
  if (anchor >= high) return {};
  return {anchor & ~(page - 1), high};
}

// LowerMainStack extends the main thread's known range down towards `target`
// as far as its mapping has grown: pages mapped right below the known range
// belong to the stack, since the kernel keeps a gap between a stack and any
// other mapping made without MAP_FIXED. mincore sees pages, not mappings, so
// a part of the stack locked or protected apart changes nothing.
void LowerMainStack(StackRange& range, std::uintptr_t target) {
  const std::uintptr_t page = PageBytes();
  target &= ~(page - 1);
  if (range.low < page || target >= range.low || !Mapped(range.low - page, range.low)) return;
  while (range.low > target) {
    const std::uintptr_t pages = std::min<std::uintptr_t>(kProbePages, (range.low - target) / page);
    if (Mapped(range.low - pages * page, range.low)) {
      range.low -= pages * page;
      continue;
    }
    // The most pages right below it that are mapped: [0, pages) holds it.
    std::uintptr_t mapped = 0, unmapped = pages;
    while (unmapped - mapped > 1) {
      const std::uintptr_t mid = mapped + (unmapped - mapped) / 2;
      (Mapped(range.low - mid * page, range.low) ? mapped : unmapped) = mid;
    }
    range.low -= mapped * page;
    return;
  }
}

// ThreadStack is what a thread knows of the stack it runs on, looked up on
// its first wipe: for the main thread, the part of its growing stack mapping
// seen so far, which LowerMainStack extends as the stack grows; for a thread
// of pthread_create, the stack its attributes give.
struct ThreadStack {
  StackRange range;
  bool main = false;  // the main thread's, and its stack was found
  // BottomReserve, asked of the system once per thread rather than per wipe
  // (a value shared by all threads would be a first use to hand over).
  std::uintptr_t reserve = 0;
};

// LookUpThreadStack finds the stack of the thread wiping below `top`. A
// thread that is the process's first (pid == tid) and runs on the main
// stack's mapping is the main thread. Other threads have the stack their
// attributes give, which for a thread of pthread_create is its own: also
// after fork() from it, which leaves it as the child's only thread (pid ==
// tid too). A first thread without such attributes (none, or glibc's reading
// of the main stack, which holds __libc_stack_end) is the main thread on a
// stack of its caller's, or where mincore is refused; its known range then
// never grows to hold a call there.
ThreadStack LookUpThreadStack(std::uintptr_t top) {
  const auto anchor = &__libc_stack_end != nullptr ? reinterpret_cast<std::uintptr_t>(__libc_stack_end) : 0;
  const bool first = anchor != 0 && ::getpid() == ::gettid();
  ThreadStack main;
  if (first) {
    main.range = MainStackTop(anchor);
    main.main = main.range.high != 0;
    LowerMainStack(main.range, top);
    if (main.range.Holds(top)) return main;
  }
  ThreadStack stack;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
      stack.range.low = reinterpret_cast<std::uintptr_t>(base);
      stack.range.high = stack.range.low + size;
    }
    pthread_attr_destroy(&attr);
  }
  const bool own = stack.range.high != 0 && !stack.range.Holds(anchor);
  return first && !own ? main : stack;
}

// AlternateStack is the signal stack the thread is running on, if it is.
StackRange AlternateStack() {
  StackRange range;
  stack_t ss;
  if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_ONSTACK) != 0) {
    range.low = reinterpret_cast<std::uintptr_t>(ss.ss_sp);
    range.high = range.low + ss.ss_size;
  }
  return range;
}

thread_local std::optional<ThreadStack> thread_stack;

// KeptErrno puts errno back as it was when it was made.
class KeptErrno {
 public:
  KeptErrno() : saved_(errno) {}
  ~KeptErrno() { errno = saved_; }
  KeptErrno(const KeptErrno&) = delete;
  KeptErrno& operator=(const KeptErrno&) = delete;

 private:
  int saved_;
};

// BottomReserve is what the wipe leaves untouched at the bottom of a stack:
// the stack pointer goes down as far as it wipes, so a signal arriving then
// needs room below it for the red zone the kernel skips, its frame
// (_SC_MINSIGSTKSZ, which grows with the processor's register state, and at
// least the 2,048 bytes of older kernels) and a page for its handler. (The C
// library's MINSIGSTKSZ may stand for the far larger SIGSTKSZ.)
std::uintptr_t BottomReserve() {
  long frame = 2048;
#ifdef _SC_MINSIGSTKSZ
  frame = std::max(frame, sysconf(_SC_MINSIGSTKSZ));
#endif
  return PageBytes() + static_cast<std::uintptr_t>(frame) + 128;
}

// Below returns how much of [low, aligned) the wipe zeroes: whole 128-byte
// blocks from `aligned`, at most kDeadStackBytes.
std::size_t Below(std::uintptr_t aligned, std::uintptr_t low) {
  if (aligned <= low) return 0;
  return std::min<std::uintptr_t>(aligned - low, kDeadStackBytes) & ~std::uintptr_t{127};
}

// MainStackBytes is the wipe's size on the main thread where it reaches the
// bottom of the known range, or starts below it: the range is lowered to
// what is mapped, and the wipe stays above the lowest address RLIMIT_STACK
// lets the stack reach by the reserve. (The kernel grows the stack for a
// signal frame pushed below its mapping.)
std::size_t MainStackBytes(ThreadStack& stack, std::uintptr_t top, std::uintptr_t aligned,
                           std::uintptr_t reserve) {
  rlimit limit;
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
  std::uintptr_t floor = reserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < stack.range.high) {
    floor += stack.range.high - limit.rlim_cur;
  }
  if (aligned <= floor) return 0;
  const std::uintptr_t want = std::max(aligned - std::min<std::uintptr_t>(aligned, kDeadStackBytes), floor);
  // Looked at with room to spare, so that calls about as deep find it known.
  const std::uintptr_t spare = kDeadStackBytes + reserve;
  LowerMainStack(stack.range, want > spare ? want - spare : 0);
  if (!stack.range.Holds(top)) return 0;
  return Below(aligned, std::max(want, stack.range.low));
}

// DeadStackBytes is how much of the stack below `top` the wipe may zero, in
// whole 128-byte blocks from `top` rounded down to 64 bytes: at most
// kDeadStackBytes, and never into the reserve at the bottom of the stack
// holding it. A thread's range holds nothing but its stack, so a top inside
// it is on that stack; elsewhere the signal stack is asked, and on the main
// thread whether its stack has grown. On a stack that none of these
// describes, nothing. errno is left as the caller's own calls left it.
std::size_t DeadStackBytes(std::uintptr_t top) {
  const KeptErrno kept;
  if (!thread_stack) {
    thread_stack = LookUpThreadStack(top);
    thread_stack->reserve = BottomReserve();
  }
  ThreadStack& stack = *thread_stack;
  const std::uintptr_t reserve = stack.reserve;
  const std::uintptr_t aligned = top & ~std::uintptr_t{63};
  if (stack.range.Holds(top)) {
    const std::uintptr_t floor = stack.range.low + reserve;
    if (aligned >= floor + kDeadStackBytes || !stack.main) return Below(aligned, floor);
  } else if (const StackRange alternate = AlternateStack(); alternate.Holds(top)) {
    return Below(aligned, alternate.low + reserve);
  }
  return stack.main ? MainStackBytes(stack, top, aligned, reserve) : 0;
}

}  // namespace
}  // namespace core_detail
}  // namespace tavorin

#if defined(__x86_64__)

namespace tavorin::core_detail {
namespace {
std::atomic<std::uint32_t> wipe_registers_for_testing{~std::uint32_t{0}};
}  // namespace
void LimitWipeRegistersForTesting(std::uint32_t registers) { wipe_registers_for_testing.store(registers); }
}  // namespace tavorin::core_detail

// What the wipe does, decided in C++ below its own frame: the bytes to zero,
// and the vector registers this processor has (bit 0 AVX, bit 1 AVX-512F).
struct TavorinWipePlan {
  std::uint64_t bytes;
  std::uint64_t registers;
};

extern "C" __attribute__((visibility("hidden"), used)) TavorinWipePlan tavorin_wipe_plan(
    std::uintptr_t top) noexcept {
  using namespace tavorin::core_detail;
  const std::uint32_t registers = (CpuHas(std::uint32_t{1} << kCpuAvx) ? 1u : 0u) |
                                  (CpuHas(std::uint32_t{1} << kCpuAvx512F) ? 2u : 0u);
  return {DeadStackBytes(top), registers & wipe_registers_for_testing.load(std::memory_order_relaxed)};
}

// tavorin_wipe_dead_stack zeroes the dead stack below its return address (the
// frames its caller's calls used lay there) and clears every vector register,
// the AVX-512 mask registers and the integer registers a callee may clobber:
// words a kernel left in them would otherwise reach the stack with the next
// register save. Written in assembly so that it saves none of the registers a
// callee must preserve: those still hold the caller's values, maybe secret
// ones (a word it is about to return), and a save would put them above the
// wiped region. The plan's own frame lies below, in what is then zeroed. The
// registers are cleared first, so that a signal frame pushed meanwhile holds
// none of their old contents, though it holds the callee-saved ones: pushed
// below the step being zeroed, it is zeroed with the next step, but one
// pushed during the last step lands below the region and stays.
//
// It zeroes only memory above the stack pointer, as any frame does: the
// stack pointer goes down in steps of 4 KiB from the top rounded down to 64
// bytes (the last step shorter, never past the end), and each step is zeroed
// once the stack pointer is at its bottom, so that tools that map or check
// the stack by the stack pointer (valgrind, the kernel's stack growth) see an
// ordinary deep frame, and a wrong bound stops at the guard page. r11 keeps
// the entry stack pointer, which the unwind information names as the frame's
// base meanwhile.
asm(R"(
  .pushsection .text
  .p2align 4
  .type tavorin_wipe_dead_stack, @function
  .hidden tavorin_wipe_dead_stack
tavorin_wipe_dead_stack:
  .cfi_startproc
  movq %rsp, %rdi
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  call tavorin_wipe_plan
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  movq %rsp, %r11
  .cfi_def_cfa_register %r11
  testb $1, %dl
  jz 1f
  vzeroall
  jmp 2f
1:
  xorps %xmm0, %xmm0
  xorps %xmm1, %xmm1
  xorps %xmm2, %xmm2
  xorps %xmm3, %xmm3
  xorps %xmm4, %xmm4
  xorps %xmm5, %xmm5
  xorps %xmm6, %xmm6
  xorps %xmm7, %xmm7
  xorps %xmm8, %xmm8
  xorps %xmm9, %xmm9
  xorps %xmm10, %xmm10
  xorps %xmm11, %xmm11
  xorps %xmm12, %xmm12
  xorps %xmm13, %xmm13
  xorps %xmm14, %xmm14
  xorps %xmm15, %xmm15
2:
  testb $2, %dl
  jz 3f
  vpxord %zmm16, %zmm16, %zmm16
  vpxord %zmm17, %zmm17, %zmm17
  vpxord %zmm18, %zmm18, %zmm18
  vpxord %zmm19, %zmm19, %zmm19
  vpxord %zmm20, %zmm20, %zmm20
  vpxord %zmm21, %zmm21, %zmm21
  vpxord %zmm22, %zmm22, %zmm22
  vpxord %zmm23, %zmm23, %zmm23
  vpxord %zmm24, %zmm24, %zmm24
  vpxord %zmm25, %zmm25, %zmm25
  vpxord %zmm26, %zmm26, %zmm26
  vpxord %zmm27, %zmm27, %zmm27
  vpxord %zmm28, %zmm28, %zmm28
  vpxord %zmm29, %zmm29, %zmm29
  vpxord %zmm30, %zmm30, %zmm30
  vpxord %zmm31, %zmm31, %zmm31
  kxorw %k0, %k0, %k0
  kxorw %k1, %k1, %k1
  kxorw %k2, %k2, %k2
  kxorw %k3, %k3, %k3
  kxorw %k4, %k4, %k4
  kxorw %k5, %k5, %k5
  kxorw %k6, %k6, %k6
  kxorw %k7, %k7, %k7
3:
  # rcx: how far down the stack is zeroed; r8: where the wipe ends; r9: the
  # bottom of the page being zeroed, where the stack pointer then is.
  movq %rsp, %rcx
  andq $-64, %rcx
  movq %rcx, %r8
  subq %rax, %r8
  xorl %eax, %eax
  xorl %esi, %esi
  xorl %edi, %edi
  xorl %r10d, %r10d
  cmpq %r8, %rcx
  jbe 9f
4:
  leaq -4096(%rcx), %r9
  cmpq %r8, %r9
  cmovbq %r8, %r9
  movq %r9, %rsp
  testb $1, %dl
  jz 6f
5:
  subq $128, %rcx
  vmovdqa %ymm0, 96(%rcx)
  vmovdqa %ymm0, 64(%rcx)
  vmovdqa %ymm0, 32(%rcx)
  vmovdqa %ymm0, (%rcx)
  cmpq %r9, %rcx
  ja 5b
  jmp 7f
6:
  subq $128, %rcx
  movaps %xmm0, 112(%rcx)
  movaps %xmm0, 96(%rcx)
  movaps %xmm0, 80(%rcx)
  movaps %xmm0, 64(%rcx)
  movaps %xmm0, 48(%rcx)
  movaps %xmm0, 32(%rcx)
  movaps %xmm0, 16(%rcx)
  movaps %xmm0, (%rcx)
  cmpq %r9, %rcx
  ja 6b
7:
  cmpq %r8, %rcx
  ja 4b
  # The bytes between the return address and the first 64-byte boundary.
  movups %xmm0, -16(%r11)
  movups %xmm0, -32(%r11)
  movups %xmm0, -48(%r11)
  movups %xmm0, -64(%r11)
  movq %r11, %rsp
9:
  .cfi_def_cfa_register %rsp
  xorl %ecx, %ecx
  xorl %edx, %edx
  xorl %r8d, %r8d
  xorl %r9d, %r9d
  xorl %r11d, %r11d
  ret
  .cfi_endproc
  .size tavorin_wipe_dead_stack, .-tavorin_wipe_dead_stack
  .popsection
)");

extern "C" __attribute__((visibility("hidden"))) void tavorin_wipe_dead_stack() noexcept;

namespace tavorin::core_detail {
namespace {
void WipeDeadStack() noexcept { tavorin_wipe_dead_stack(); }
}  // namespace
}  // namespace tavorin::core_detail

#else

namespace tavorin::core_detail {
namespace {
// Without the assembly form: the dead stack below a frame of its own, sized
// by the same bound; the registers are left as they are.
__attribute__((noinline)) void WipeDeadStack() noexcept {
  const std::size_t bytes = DeadStackBytes(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  if (bytes == 0) return;
  SecureWipe(__builtin_alloca(bytes), bytes);
}
}  // namespace
}  // namespace tavorin::core_detail

#endif

namespace tavorin::core_detail {

void EnterSecretScope() noexcept { ++secret_depth; }

void LeaveSecretScope() noexcept {
  if (--secret_depth == 0) WipeDeadStack();
}

bool InSecretScope() noexcept { return secret_depth > 0; }

SecretScope::SecretScope() noexcept { EnterSecretScope(); }

SecretScope::~SecretScope() { LeaveSecretScope(); }

}  // namespace tavorin::core_detail
