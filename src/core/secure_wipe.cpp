#include "tavorin/secure_wipe.h"

#include <string.h>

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

// kDeadStackBytes is how far below a scope's owner the stack is wiped:
// several times the depth of the library's deepest call, a signal frame
// included. Sanitizers pad every frame, so their builds reach further.
#ifdef TAVORIN_INSTRUMENTED_FRAMES
constexpr std::size_t kDeadStackBytes = std::size_t{64} << 10;
#else
constexpr std::size_t kDeadStackBytes = std::size_t{32} << 10;
#endif

thread_local int secret_depth = 0;

#if defined(__x86_64__)
__attribute__((target("avx"))) void ClearAvxRegisters() noexcept {
  asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
               "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// The sixteen registers only AVX-512 has, which vzeroall leaves alone.
__attribute__((target("avx512f"))) void ClearAvx512Registers() noexcept {
  asm volatile(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
            "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

void ClearSseRegisters() noexcept {
  asm volatile(
      "xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\txorps %%xmm2, %%xmm2\n\txorps %%xmm3, %%xmm3\n\t"
      "xorps %%xmm4, %%xmm4\n\txorps %%xmm5, %%xmm5\n\txorps %%xmm6, %%xmm6\n\txorps %%xmm7, %%xmm7\n\t"
      "xorps %%xmm8, %%xmm8\n\txorps %%xmm9, %%xmm9\n\txorps %%xmm10, %%xmm10\n\txorps %%xmm11, %%xmm11\n\t"
      "xorps %%xmm12, %%xmm12\n\txorps %%xmm13, %%xmm13\n\txorps %%xmm14, %%xmm14\n\txorps %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
            "xmm12", "xmm13", "xmm14", "xmm15");
}
#endif

// The vector registers this CPU has, found when the library is loaded, so
// that the wipe reads them without a guard (see WipeDeadStack).
struct VectorRegisters {
  bool avx = false;
  bool avx512 = false;
};

VectorRegisters FindVectorRegisters() {
  VectorRegisters r;
#if defined(__x86_64__)
  r.avx = CpuHas(std::uint32_t{1} << kCpuAvx);
  r.avx512 = CpuHas(std::uint32_t{1} << kCpuAvx512F);
#endif
  return r;
}

const VectorRegisters kVectorRegisters = FindVectorRegisters();

// WipeDeadStack zeroes its own frame, kDeadStackBytes placed right below its
// caller's (the frames the caller's calls used lay there), then every vector
// register and the integer registers a callee may clobber: words a kernel
// left in them would otherwise reach the stack with the next register save.
// A caller keeps nothing in any of them across a call. It saves none of the
// registers a callee must preserve, nor does anything it calls: those still
// hold the caller's values, maybe secret ones (a word it is about to return),
// and a save would put them above the wiped frame. Not instrumented, so that
// the frame is the thread's own stack and not a sanitizer's stand-in.
__attribute__((noinline, no_sanitize("address"))) void WipeDeadStack() noexcept {
  unsigned char frame[kDeadStackBytes];
  SecureWipe(frame, sizeof frame);
#if defined(__x86_64__)
  if (kVectorRegisters.avx) {
    ClearAvxRegisters();
  } else {
    ClearSseRegisters();
  }
  if (kVectorRegisters.avx512) ClearAvx512Registers();
  asm volatile(
      "xorl %%eax, %%eax\n\txorl %%ecx, %%ecx\n\txorl %%edx, %%edx\n\txorl %%esi, %%esi\n\t"
      "xorl %%edi, %%edi\n\txorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t"
      "xorl %%r11d, %%r11d" ::
          : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "cc");
#endif
}

}  // namespace

void EnterSecretScope() noexcept { ++secret_depth; }

void LeaveSecretScope() noexcept {
  if (--secret_depth == 0) WipeDeadStack();
}

bool InSecretScope() noexcept { return secret_depth > 0; }

SecretScope::SecretScope() noexcept { EnterSecretScope(); }

SecretScope::~SecretScope() { LeaveSecretScope(); }

}  // namespace core_detail
}  // namespace tavorin
