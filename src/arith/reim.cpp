// Tables, dispatch and the exported building blocks of the split FFT. The
// kernels live in reim_kernels.inc, compiled here once per instruction set.
#include "tavorin/reim.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "arith/reim_internal.h"
#include "core/isa_internal.h"
#include "tavorin/fail.h"
#include "tavorin/number_theory.h"

namespace tavorin::reim {

namespace portable {
#include "arith/reim_kernels.inc"
}  // namespace portable

// The same kernel source is compiled here for AVX2 with FMA in its own namespace; REIM_OWN_BASE is
// defined only around the vector includes, so the portable copy above is built without it and
// without reim_base_simd.inc.
TAVORIN_TARGET_BEGIN("avx2,fma")
namespace avx2 {
#define REIM_OWN_BASE
#include "arith/reim_kernels.inc"
#include "arith/reim_base_simd.inc"
#undef REIM_OWN_BASE
}  // namespace avx2
TAVORIN_TARGET_END

TAVORIN_TARGET_BEGIN_512("avx512f,avx512vl,avx512dq,fma")
namespace avx512 {
#define REIM_OWN_BASE
#include "arith/reim_kernels.inc"
#include "arith/reim_base_simd.inc"
#undef REIM_OWN_BASE
}  // namespace avx512
TAVORIN_TARGET_END

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Angles are given in turns: Cos(1.0 / 8) is cos(2π/8) = cos(π/4).
double Cos(double turns) { return std::cos(kTwoPi * turns); }
double Sin(double turns) { return std::sin(kTwoPi * turns); }

// For a power of two, the trailing-zero count is log2 M: M = 32 gives 5, odd, and M = 16 gives 4,
// even.
bool IsLog2Odd(int M) { return (__builtin_ctz(static_cast<unsigned>(M)) & 1) != 0; }

// Twiddles of a size are allocated before the size is checked, so a negative
// size stops at the allocation (std::length_error).
std::vector<double> AllocateTwiddles(int m, const char* message) {
  std::vector<double> twiddles(static_cast<std::size_t>(2LL * m));
  // A positive power of two has one bit set, so m & (m - 1) is zero only then: 12 & 11 = 8 fails.
  if (m <= 0 || (m & (m - 1)) != 0) Fail(message);
  return twiddles;
}

std::vector<double> ForwardTwiddles(int m) {
  std::vector<double> t = AllocateTwiddles(m, "ReimFFTTable: m must be a power of two");
  double* tw = t.data();
  // Sizes 2, 4 and 8 take hand-written angles and share their leading entries: m = 8 writes
  // tw[0..7], m = 4 tw[0..3], m = 2 tw[0..1].
  if (m == 2 || m == 4 || m == 8) {
    tw[0] = Cos(1.0 / 8);
    tw[1] = Sin(1.0 / 8);
  }
  if (m == 4 || m == 8) {
    tw[2] = Cos(1.0 / 16);
    tw[3] = Sin(1.0 / 16);
  }
  if (m == 8) {
    tw[4] = Cos(1.0 / 32);
    tw[5] = Cos(5.0 / 32);
    tw[6] = Sin(1.0 / 32);
    tw[7] = Sin(5.0 / 32);
  }
  // From 16 to 2048 the table is filled breadth-first from angle 0.25 turn; larger sizes split
  // recursively down to 2048.
  if (m >= 16 && m <= 2048) FillFwdBfs16(m, 0.25, tw, 0);
  if (m > 2048) FillFwdRec16(m, 0.25, tw, 0);
  return t;
}

std::vector<double> InverseTwiddles(int m) {
  std::vector<double> t = AllocateTwiddles(m, "ReimIFFTTable: m must be a power of two");
  double* tw = t.data();
  if (m == 2) {
    tw[0] = Cos(1.0 / 8);
    tw[1] = -Sin(1.0 / 8);
  }
  if (m == 4) {
    tw[0] = Cos(1.0 / 16);
    tw[1] = -Sin(1.0 / 16);
    tw[2] = Cos(1.0 / 8);
    tw[3] = -Sin(1.0 / 8);
  }
  if (m == 8) {
    tw[0] = Cos(1.0 / 32);
    tw[1] = Cos(5.0 / 32);
    tw[2] = -Sin(1.0 / 32);
    tw[3] = -Sin(5.0 / 32);
    tw[4] = Cos(1.0 / 16);
    tw[5] = -Sin(1.0 / 16);
    tw[6] = Cos(1.0 / 8);
    tw[7] = -Sin(1.0 / 8);
  }
  if (m >= 16 && m <= 2048) FillBfs16(m, 0.25, tw, 0);
  if (m > 2048) FillRec16(m, 0.25, tw, 0);
  return t;
}

// perm[j] = bitrev_L((5^j mod 4m - 1) / 4): the position of the point
// zeta^(5^j). Called once m is known to be a power of two.
std::vector<int> SlotPermutation(int m) {
  // 5 * b is taken in 64 bits so it cannot overflow before the reduction mod 4m. With m = 4, b
  // runs 1, 5, 9, 13, (b - 1) / 4 gives 0, 1, 2, 3, and reversal over log_m = 2 bits gives perm =
  // {0, 2, 1, 3}.
  const int log_m = __builtin_ctz(static_cast<unsigned>(m));
  const std::uint64_t order = 4 * static_cast<std::uint64_t>(m);
  std::vector<int> perm(static_cast<std::size_t>(m));
  std::uint64_t b = 1;
  for (int j = 0; j < m; ++j) {
    perm[j] = static_cast<int>(BitReverseInt<int>(static_cast<unsigned>((b - 1) / 4), log_m));
    b = 5 * b % order;
  }
  return perm;
}

// Three kernel choices with the CPU features each needs: portable with none, AVX2 with FMA, and
// AVX-512 F, VL and DQ with FMA; every Pick call below lists its builds in this same order.
constinit core_detail::KernelChoice<internal::Isa, 3> kernels({
    {},
    {core_detail::kCpuAvx2, core_detail::kCpuFma},
    {core_detail::kCpuAvx512F, core_detail::kCpuAvx512Vl, core_detail::kCpuAvx512Dq, core_detail::kCpuFma},
});

}  // namespace

namespace internal {

// IsaSupported checks this CPU against a choice's feature list; SetIsaForTesting pins the choice
// through PinIsa.
bool IsaSupported(Isa isa) { return core_detail::RunsIsa(kernels, isa); }

void SetIsaForTesting(Isa isa) { core_detail::PinIsa(kernels, isa); }

}  // namespace internal

// Reads j's bits in reverse as a binary fraction: j = 1 gives 0.5, j = 2 gives 0.25, j = 3 gives
// 0.75, and j = 6 (binary 110) gives binary 0.011, which is 0.375.
double FracRevBits(unsigned j) {
  if (j == 0) return 0.0;
  if (j == 1) return 0.5;
  return FracRevBits(j >> 1) * 0.5 + ((j & 1) != 0 ? 0.5 : 0.0);
}

// Writes the forward twiddles of a size-M block at tw[pos] and returns the position after them. An
// odd log2 M first spends one radix-2 angle and halves the block; each radix-4 level then quarters
// x and writes four values per group, stopping after block 64, and the 16-point leaves close it.
// For M = 256: one group at block 256, four at block 64, then 16 leaf groups of 16 values.
int FillFwdBfs16(int M, double x, double* tw, int pos) {
  int block = M;
  if (IsLog2Odd(M)) {
    x *= 0.5;
    tw[pos++] = Cos(x);
    tw[pos++] = Sin(x);
    block = M / 2;
  }
  if (block > 16) {
    for (;;) {
      x *= 0.25;
      for (int g = 0; g < M / block; ++g) {
        const double d = x + FracRevBits(g) * 0.25;
        tw[pos++] = Cos(2 * d);
        tw[pos++] = Sin(2 * d);
        tw[pos++] = Cos(d);
        tw[pos++] = Sin(d);
      }
      if (block == 64) break;
      block /= 4;
    }
  }
  for (int g = 0; g < M / 16; ++g) {
    const double d = x + FracRevBits(g);
    const double inner[4] = {d * 0.0625, d * 0.0625 + 0.125, d * 0.0625 + 0.0625,
                             d * 0.0625 + 0.1875};
    tw[pos++] = Cos(d * 0.5);
    tw[pos++] = Sin(d * 0.5);
    tw[pos++] = Cos(d * 0.25);
    tw[pos++] = Sin(d * 0.25);
    tw[pos++] = Cos(d * 0.125);
    tw[pos++] = Sin(d * 0.125);
    tw[pos++] = Cos(d * 0.125 + 0.125);
    tw[pos++] = Sin(d * 0.125 + 0.125);
    for (double a : inner) tw[pos++] = Cos(a);
    for (double a : inner) tw[pos++] = Sin(a);
  }
  return pos;
}

// Depth first: above 2048 it writes the split's radix-2 angle, recurses on the first half, then
// moves x by half a turn and loops for the second half. M = 4096, x = 0.25 writes the pair at
// 0.125, fills the first 2048 at 0.125 and the second at 0.625.
int FillFwdRec16(int M, double x, double* tw, int pos) {
  while (M > 2048) {
    x *= 0.5;
    tw[pos++] = Cos(x);
    tw[pos++] = Sin(x);
    M /= 2;
    pos = FillFwdRec16(M, x, tw, pos);
    x += 0.5;
  }
  return FillFwdBfs16(M, x, tw, pos);
}

// The forward layout in reverse order: the 16-point leaves first, then radix-4 levels as s grows,
// and the radix-2 angle of an odd log2 M last, with every sine negated. d = 16x/M, so M = 64 and x
// = 0.25 start at 0.0625.
int FillBfs16(int M, double x, double* tw, int pos) {
  double d = 16.0 * x / M;
  for (int g = 0; g < M / 16; ++g) {
    const double gp = d + FracRevBits(g);
    const double h = gp / 16;
    const double inner[4] = {h, h + 0.125, h + 0.0625, h + 0.1875};
    for (double a : inner) tw[pos++] = Cos(a);
    for (double a : inner) tw[pos++] = -Sin(a);
    const double outer[4] = {gp / 8, gp / 8 + 0.125, gp / 4, gp / 2};
    for (double a : outer) {
      tw[pos++] = Cos(a);
      tw[pos++] = -Sin(a);
    }
  }
  for (int s = 16; s < M / 2;) {
    s *= 4;
    for (int g = 0; g < M / s; ++g) {
      const double h = d + FracRevBits(g) * 0.25;
      tw[pos++] = Cos(h);
      tw[pos++] = -Sin(h);
      tw[pos++] = Cos(2 * h);
      tw[pos++] = -Sin(2 * h);
    }
    d *= 4;
  }
  if (IsLog2Odd(M)) {
    tw[pos++] = Cos(d);
    tw[pos++] = -Sin(d);
  }
  return pos;
}

// Reverses FillFwdRec16's order: both halves first, the split's radix-2 angle after them.
int FillRec16(int M, double x, double* tw, int pos) {
  if (M <= 2048) return FillBfs16(M, x, tw, pos);
  const double half = x * 0.5;
  pos = FillRec16(M / 2, half, tw, pos);
  pos = FillRec16(M / 2, half + 0.5, tw, pos);
  tw[pos++] = Cos(half);
  tw[pos++] = -Sin(half);
  return pos;
}

// These exported entry points always call the portable build, whatever kernels has chosen; each
// returns the position after the twiddles it read.
int FftBfs16(int M, double* re, double* im, const double* tw, int pos) {
  return portable::FwdBfs(M, re, im, tw, pos);
}
int FftRec16(int M, double* re, double* im, const double* tw, int pos) {
  return portable::FwdRec(M, re, im, tw, pos);
}
int IfftBfs16(int M, double* re, double* im, const double* tw, int pos) {
  return portable::InvBfs(M, re, im, tw, pos);
}
int IfftRec16(int M, double* re, double* im, const double* tw, int pos) {
  return portable::InvRec(M, re, im, tw, pos);
}

// InverseTwiddles rejects a size that is not a power of two, which SlotPermutation assumes.
ReimIFFTTable::ReimIFFTTable(int m_in)
    : m(m_in), twiddles(InverseTwiddles(m_in)), perm(SlotPermutation(m_in)) {}

ReimFFTTable::ReimFFTTable(int m_in)
    : m(m_in), twiddles(ForwardTwiddles(m_in)), perm(SlotPermutation(m_in)) {}

// data holds m real parts followed by m imaginary parts, transformed in place by the build kernels
// picks.
void ReimFFTExecute(const ReimFFTTable& table, double* data) {
  double* re = data;
  double* im = data + table.m;
  const double* tw = table.twiddles.data();
  kernels.Pick(portable::Forward, avx2::Forward, avx512::Forward)(table.m, re, im, tw);
}

void ReimIFFTExecute(const ReimIFFTTable& table, double* data) {
  double* re = data;
  double* im = data + table.m;
  const double* tw = table.twiddles.data();
  kernels.Pick(portable::Inverse, avx2::Inverse, avx512::Inverse)(table.m, re, im, tw);
}

// Returns a fixed name without consulting kernels.
std::string ReimBackendName() { return "scalar"; }

void Fft2(double* re, double* im, const double* tw) { portable::Fwd2(re, im, tw); }
void Fft4(double* re, double* im, const double* tw) { portable::Fwd4(re, im, tw); }
void Fft8(double* re, double* im, const double* tw) { portable::Fwd8(re, im, tw); }
void Fft16(double* re, double* im, const double* tw) { portable::Fwd16(re, im, tw); }
void Ifft2(double* re, double* im, const double* tw) { portable::Inv2(re, im, tw); }
void Ifft4(double* re, double* im, const double* tw) { portable::Inv4(re, im, tw); }
void Ifft8(double* re, double* im, const double* tw) { portable::Inv8(re, im, tw); }
void Ifft16(double* re, double* im, const double* tw) { portable::Inv16(re, im, tw); }

void FwdTwiddlePassScalar(int h, double* re, double* im, const double* tw) {
  portable::FwdPass(h, re, im, tw);
}
void InvTwiddlePassScalar(int h, double* re, double* im, const double* tw) {
  portable::InvPass(h, re, im, tw);
}
void FwdBitwiddleScalar(int q, double* re, double* im, const double* tw) {
  portable::FwdRadix4(q, re, im, tw);
}
void InvBitwiddleScalar(int q, double* re, double* im, const double* tw) {
  portable::InvRadix4(q, re, im, tw);
}
int BaseLoopFwdScalar(int M, double* re, double* im, const double* tw, int position) {
  return portable::BaseFwd(M, re, im, tw, position);
}
int BaseLoopScalar(int M, double* re, double* im, const double* tw, int position) {
  return portable::BaseInv(M, re, im, tw, position);
}

}  // namespace tavorin::reim
