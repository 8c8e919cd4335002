#include "tavorin/secure_wipe.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/isa_internal.h"
#include "core/secure_wipe_internal.h"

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

// StackRange is the calling thread's stack as its attributes give it: the
// addresses in [low, high), looked up on the thread's first wipe. Empty when
// the system cannot tell.
struct StackRange {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool Holds(std::uintptr_t sp) const { return sp > low && sp <= high; }
};

StackRange ThreadStack() {
  StackRange range;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return range;
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0) {
    range.low = reinterpret_cast<std::uintptr_t>(base);
    range.high = range.low + size;
  }
  pthread_attr_destroy(&attr);
  return range;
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

thread_local std::optional<StackRange> thread_stack;

// DeadStackBytes is how much of the stack below `top` the wipe may zero: what
// lies between it and a page above the lowest address of the stack holding
// it, at most kDeadStackBytes, in whole 128-byte blocks. On a stack that
// neither the thread's attributes nor its signal stack describe, nothing.
std::size_t DeadStackBytes(std::uintptr_t top) {
  if (!thread_stack) thread_stack = ThreadStack();
  StackRange range = *thread_stack;
  if (!range.Holds(top)) range = AlternateStack();
  if (!range.Holds(top)) return 0;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t room = top - range.low;
  if (room <= page) return 0;
  return std::min<std::uintptr_t>(room - page, kDeadStackBytes) & ~std::uintptr_t{127};
}

}  // namespace
}  // namespace core_detail
}  // namespace tavorin

#if defined(__x86_64__)

// What the wipe does, decided in C++ below its own frame: the bytes to zero,
// and the vector registers this processor has (bit 0 AVX, bit 1 AVX-512F).
struct TavorinWipePlan {
  std::uint64_t bytes;
  std::uint64_t registers;
};

extern "C" __attribute__((visibility("hidden"), used)) TavorinWipePlan tavorin_wipe_plan(
    std::uintptr_t top) noexcept {
  using namespace tavorin::core_detail;
  return {DeadStackBytes(top), (CpuHas(std::uint32_t{1} << kCpuAvx) ? 1u : 0u) |
                                   (CpuHas(std::uint32_t{1} << kCpuAvx512F) ? 2u : 0u)};
}

// tavorin_wipe_dead_stack zeroes the dead stack below its return address (the
// frames its caller's calls used lay there) and clears every vector register,
// the AVX-512 mask registers and the integer registers a callee may clobber:
// words a kernel left in them would otherwise reach the stack with the next
// register save. Written in assembly so that it saves none of the registers a
// callee must preserve: those still hold the caller's values, maybe secret
// ones (a word it is about to return), and a save would put them above the
// wiped region. The plan's own frame lies below, in what is then zeroed. The
// registers are cleared first, so that a signal frame pushed into the region
// while it is zeroed holds none of their old contents. The stores run from
// the top down, page by page, so that even a wrong bound stops at the guard
// page below the stack instead of writing past it.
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
  movups %xmm0, -16(%rsp)
  movups %xmm0, -32(%rsp)
  movups %xmm0, -48(%rsp)
  movups %xmm0, -64(%rsp)
  movq %rsp, %rcx
  andq $-64, %rcx
  movq %rcx, %r8
  subq %rax, %r8
  xorl %eax, %eax
  xorl %esi, %esi
  xorl %edi, %edi
  xorl %r9d, %r9d
  xorl %r10d, %r10d
  xorl %r11d, %r11d
  cmpq %r8, %rcx
  jbe 6f
  testb $1, %dl
  jz 5f
4:
  subq $128, %rcx
  vmovdqa %ymm0, 96(%rcx)
  vmovdqa %ymm0, 64(%rcx)
  vmovdqa %ymm0, 32(%rcx)
  vmovdqa %ymm0, (%rcx)
  cmpq %r8, %rcx
  ja 4b
  jmp 6f
5:
  subq $128, %rcx
  movaps %xmm0, 112(%rcx)
  movaps %xmm0, 96(%rcx)
  movaps %xmm0, 80(%rcx)
  movaps %xmm0, 64(%rcx)
  movaps %xmm0, 48(%rcx)
  movaps %xmm0, 32(%rcx)
  movaps %xmm0, 16(%rcx)
  movaps %xmm0, (%rcx)
  cmpq %r8, %rcx
  ja 5b
6:
  xorl %ecx, %ecx
  xorl %edx, %edx
  xorl %r8d, %r8d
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
