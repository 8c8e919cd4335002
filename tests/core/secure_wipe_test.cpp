// The registers the end of a secret scope clears, on each form of the wipe:
// the SSE one, the AVX one (every processor with AVX and without AVX-512) and
// the AVX-512 one. A processor runs the forms up to its own, so each row runs
// where the processor has what it names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/secure_wipe_internal.h"
#include "dead_stack.h"

#if defined(__x86_64__)

namespace tavorin::core_detail {
namespace {

// Registers as a test sets and reads them: the AVX-512 mask registers and the
// 32 vector registers, 64 bytes each (of which SSE has 16 bytes of the first
// 16, AVX 32 bytes).
struct Registers {
  std::uint16_t k[8];
  std::uint8_t v[32][64];
};

enum class Width { kSse, kAvx, kAvx512 };

#define TAVORIN_EACH_16(op) \
  op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7) op(8) op(9) op(10) op(11) op(12) op(13) op(14) op(15)
#define TAVORIN_EACH_UPPER_16(op) \
  op(16) op(17) op(18) op(19) op(20) op(21) op(22) op(23) op(24) op(25) op(26) op(27) op(28) op(29) op(30) op(31)
#define TAVORIN_EACH_K(op) op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7)

// Fill sets every bit of the registers `width` has; Read stores them. Neither
// is inlined, so that nothing of the caller's runs in between.
__attribute__((noinline)) void FillSse() {
#define TAVORIN_FILL_XMM(n) "pcmpeqd %%xmm" #n ", %%xmm" #n "\n\t"
  asm volatile(TAVORIN_EACH_16(TAVORIN_FILL_XMM)::: "memory");
}
__attribute__((target("avx"), noinline)) void FillAvx() {
#define TAVORIN_FILL_YMM(n) "vcmpps $15, %%ymm" #n ", %%ymm" #n ", %%ymm" #n "\n\t"
  asm volatile(TAVORIN_EACH_16(TAVORIN_FILL_YMM)::: "memory");
}
__attribute__((target("avx512f"), noinline)) void FillAvx512() {
#define TAVORIN_FILL_ZMM(n) "vpternlogd $0xff, %%zmm" #n ", %%zmm" #n ", %%zmm" #n "\n\t"
#define TAVORIN_FILL_K(n) "kxnorw %%k" #n ", %%k" #n ", %%k" #n "\n\t"
  asm volatile(TAVORIN_EACH_16(TAVORIN_FILL_ZMM) TAVORIN_EACH_UPPER_16(TAVORIN_FILL_ZMM)
                   TAVORIN_EACH_K(TAVORIN_FILL_K)::: "memory");
}

static_assert(offsetof(Registers, v) == 16);
__attribute__((noinline)) void ReadSse(Registers* r) {
#define TAVORIN_READ_XMM(n) "movdqu %%xmm" #n ", " #n "*64+16(%0)\n\t"
  asm volatile(TAVORIN_EACH_16(TAVORIN_READ_XMM)::"r"(r) : "memory");
}
__attribute__((target("avx"), noinline)) void ReadAvx(Registers* r) {
#define TAVORIN_READ_YMM(n) "vmovdqu %%ymm" #n ", " #n "*64+16(%0)\n\t"
  asm volatile(TAVORIN_EACH_16(TAVORIN_READ_YMM)::"r"(r) : "memory");
}
__attribute__((target("avx512f"), noinline)) void ReadAvx512(Registers* r) {
#define TAVORIN_READ_ZMM(n) "vmovdqu64 %%zmm" #n ", " #n "*64+16(%0)\n\t"
#define TAVORIN_READ_K(n) "kmovw %%k" #n ", %%eax\n\tmovw %%ax, " #n "*2(%0)\n\t"
  asm volatile(TAVORIN_EACH_16(TAVORIN_READ_ZMM) TAVORIN_EACH_UPPER_16(TAVORIN_READ_ZMM)
                   TAVORIN_EACH_K(TAVORIN_READ_K)::"r"(r)
               : "rax", "memory");
}

// The widest registers this processor has.
Width Widest() {
  if (__builtin_cpu_supports("avx512f")) return Width::kAvx512;
  return __builtin_cpu_supports("avx") ? Width::kAvx : Width::kSse;
}

// FillEndRead fills this processor's registers, ends a secret scope unless
// `wipe` is false, and reads them back.
__attribute__((noinline)) void FillEndRead(bool wipe, Registers* r) {
  const Width widest = Widest();
  *r = {};
  if (widest == Width::kAvx512) {
    FillAvx512();
  } else if (widest == Width::kAvx) {
    FillAvx();
  } else {
    FillSse();
  }
  if (wipe) {
    EnterSecretScope();
    LeaveSecretScope();
  }
  if (widest == Width::kAvx512) {
    ReadAvx512(r);
  } else if (widest == Width::kAvx) {
    ReadAvx(r);
  } else {
    ReadSse(r);
  }
}

// Count and Bytes: how many vector registers a processor of `width` has, and
// how many bytes of each.
int Count(Width width) { return width == Width::kAvx512 ? 32 : 16; }
int Bytes(Width width) { return width == Width::kAvx512 ? 64 : width == Width::kAvx ? 32 : 16; }

// Zero tells whether the part of `r` that a processor of `width` has is clear.
bool Zero(const Registers& r, Width width) {
  for (int i = 0; i < Count(width); ++i) {
    for (int b = 0; b < Bytes(width); ++b) {
      if (r.v[i][b] != 0) return false;
    }
  }
  if (width == Width::kAvx512) {
    for (std::uint16_t m : r.k) {
      if (m != 0) return false;
    }
  }
  return true;
}

// Kept tells whether every part of `r` that this processor has beyond what a
// processor of `width` has still holds what Fill set: only that form ran,
// since a legacy SSE write keeps the upper lanes and vzeroall the registers
// above the 16th.
bool Kept(const Registers& r, Width width) {
  const Width widest = Widest();
  for (int i = 0; i < Count(widest); ++i) {
    for (int b = i < Count(width) ? Bytes(width) : 0; b < Bytes(widest); ++b) {
      if (r.v[i][b] != 0xff) return false;
    }
  }
  if (widest == Width::kAvx512 && width != Width::kAvx512) {
    for (std::uint16_t m : r.k) {
      if (m != 0xffff) return false;
    }
  }
  return true;
}

// Each form clears its processor's registers; on a wider processor it leaves
// the rest alone, which shows that form, and no wider one, ran.
TEST(SecureWipeRegisterTest, EachFormClearsTheRegistersOfItsProcessor) {
  const struct {
    const char* name;
    Width width;
    std::uint32_t registers;  // as LimitWipeRegistersForTesting takes them
  } forms[] = {
      {"SSE", Width::kSse, 0},
      {"AVX", Width::kAvx, 1},
      {"AVX-512", Width::kAvx512, 3},
  };
  // The thread's first wipe looks its stack up, through C library calls that
  // may use the wider registers themselves.
  EnterSecretScope();
  LeaveSecretScope();
  Registers r;
  for (const auto& form : forms) {
    if (form.width > Widest()) continue;
    SCOPED_TRACE(form.name);
    LimitWipeRegistersForTesting(form.registers);
    FillEndRead(true, &r);
    LimitWipeRegistersForTesting(~std::uint32_t{0});
    EXPECT_TRUE(Zero(r, form.width));
    EXPECT_TRUE(Kept(r, form.width));
  }
  FillEndRead(false, &r);
  EXPECT_FALSE(Zero(r, Width::kSse));
  EXPECT_TRUE(Kept(r, Width::kSse));
  if (Widest() == Width::kSse) GTEST_SKIP() << "the processor has no AVX: only the SSE form was tried";
}

}  // namespace
}  // namespace tavorin::core_detail

// tavorin_test_scope_holding(values) enters and leaves a secret scope with
// rbx, rbp and r12-r15 holding values[0..5], as a caller's secret words may:
// the wipe saves none of them, but the plan it calls first does, right below
// its return address, in the bytes above the first 64-byte boundary that the
// wipe's blocks start from.
extern "C" void tavorin_test_scope_holding(const std::uint64_t* values);
asm(R"(
  .pushsection .text
  .p2align 4
  .type tavorin_test_scope_holding, @function
tavorin_test_scope_holding:
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  movq (%rdi), %rbx
  movq 8(%rdi), %rbp
  movq 16(%rdi), %r12
  movq 24(%rdi), %r13
  movq 32(%rdi), %r14
  movq 40(%rdi), %r15
  call _ZN7tavorin11core_detail16EnterSecretScopeEv@PLT
  call _ZN7tavorin11core_detail16LeaveSecretScopeEv@PLT
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  ret
  .size tavorin_test_scope_holding, .-tavorin_test_scope_holding
  .popsection
)");

namespace tavorin::core_detail {
namespace {

// Words in the registers a callee must preserve reach the stack below the
// scope's end only in the wipe's own frames: none is left there, wherever
// the return address lies against the wipe's 64-byte blocks.
TEST(SecureWipeStackTest, NoCalleeSavedRegisterIsLeftBelowTheReturnAddress) {
  if (testkit::kInstrumentedFrames) {
    GTEST_SKIP() << "sanitizers keep a frame of the scope's end above the wipe, which saves these registers";
  }
  static const std::uint64_t values[6] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                          0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f};
  testkit::StackNeedles needles;
  for (std::uint64_t v : values) needles.Add(v);
  for (std::size_t shift = 0; shift < 64; shift += 16) {
    const testkit::StackResidue left = testkit::ResidueAfter(
        needles, [&] { testkit::AtDepth(64 + shift, [] { tavorin_test_scope_holding(values); }); });
    EXPECT_EQ(left.count, 0) << "shifted by " << shift << ": the deepest " << left.deepest << " bytes below";
  }
}

}  // namespace
}  // namespace tavorin::core_detail

#endif
