/*
 * Checks the split-layout complex FFT and inverse FFT against naive extended-precision sums over
 * powers of a primitive 4m-th root of unity zeta. A vector of m complex values is stored as m real
 * parts followed by m imaginary parts, so position p reads x[p] and x[m+p]. Forward output
 * position p must hold u evaluated at zeta^(1 + 4*rev(p)). The inverse is unnormalized, so a round
 * trip returns m*u. The tests also cover table validation, the twiddle prefix, the slot
 * permutation, and bit-for-bit agreement across instruction sets. The instruction-set test pins a
 * backend and resets it to automatic afterwards.
 */
#include "tavorin/reim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "arith/reim_internal.h"
#include "death_test.h"

namespace tavorin::reim {
namespace {

using Cx = std::complex<long double>;

// Reverses the low `bits` bits of x and ignores higher bits, so Rev(1, 3) = 4 and Rev(3, 3) = 6.
// With bits = 0 the result is 0.
unsigned Rev(unsigned x, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1u) << (bits - 1 - i);
  return r;
}

// Counts trailing zeros, so the result is exact only for powers of two: 8 gives 3 and 1 gives 0. m
// must be nonzero because ctz of zero is undefined.
int Log2(int m) { return __builtin_ctz(static_cast<unsigned>(m)); }

// Returns 2m uniform values in [-1, 1). The first m are real parts and the last m imaginary parts,
// matching the transforms' split layout. Seeding per call makes each size reproducible.
std::vector<double> RandomValues(int m, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(2 * static_cast<std::size_t>(m));
  for (double& x : v) x = dist(rng);
  return v;
}

// Sums in long double so the tolerance itself carries no significant rounding error at large m.
double Norm2(const std::vector<double>& v) {
  long double s = 0;
  for (double x : v) s += static_cast<long double>(x) * x;
  return static_cast<double>(std::sqrt(s));
}

// Powers of zeta = exp(2*pi*i / 4m) in extended precision, indexed mod 4m.
std::vector<Cx> ZetaPowers(int m) {
  const long double two_pi = 6.283185307179586476925286766559L;
  // Callers reduce exponents with the mask order - 1, which equals mod 4m only because m is a
  // power of two.
  const std::uint64_t order = 4 * static_cast<std::uint64_t>(m);
  std::vector<Cx> z(order);
  for (std::uint64_t t = 0; t < order; ++t) {
    // The angle is 2*pi*t/(4m); for m = 2 and t = 1 it is pi/4.
    const long double a = two_pi * static_cast<long double>(t) / static_cast<long double>(order);
    z[t] = Cx(std::cos(a), std::sin(a));
  }
  return z;
}

// acc += (xr + i*xi) * (wr + i*ws) without the library's NaN-aware product.
void MulAdd(Cx& acc, long double xr, long double xi, long double wr, long double ws) {
  // ws is the multiplier's imaginary part; callers pass it negated to multiply by the conjugate,
  // i.e. by zeta^(-t).
  acc = Cx(acc.real() + (xr * wr - xi * ws), acc.imag() + (xr * ws + xi * wr));
}

// Forward at exponent e: sum_k u_k * zeta^(k*e), the naive polynomial value.
Cx Forward(const std::vector<double>& u, int m, const std::vector<Cx>& z, std::uint64_t e) {
  const std::uint64_t order = 4 * static_cast<std::uint64_t>(m);
  Cx sum = 0;
  std::uint64_t t = 0;
  for (int k = 0; k < m; ++k) {
    MulAdd(sum, u[k], u[m + k], z[t].real(), z[t].imag());
    // Steps t through k*e mod 4m without a multiplication; for m = 2 and e = 5, t runs 0, then 5 &
    // 7 = 5.
    t = (t + e) & (order - 1);
  }
  return sum;
}

// Inverse at every k: sum_p v_p * zeta^(-k * (1 + 4 bitrev(p))).
std::vector<Cx> Inverse(const std::vector<double>& v, int m, const std::vector<Cx>& z) {
  const std::uint64_t order = 4 * static_cast<std::uint64_t>(m);
  std::vector<Cx> out(m);
  for (int p = 0; p < m; ++p) {
    // Uses the same exponent the forward transform puts at position p. Pairing each input position
    // with the conjugate of that root is what makes inverse(forward(u)) equal m*u.
    const std::uint64_t e = 1 + 4 * static_cast<std::uint64_t>(Rev(p, Log2(m)));
    std::uint64_t t = 0;
    for (int k = 0; k < m; ++k) {
      MulAdd(out[k], v[p], v[m + p], z[t].real(), -z[t].imag());
      t = (t + e) & (order - 1);
    }
  }
  return out;
}

// The inverse at one k only.
Cx InverseAt(const std::vector<double>& v, int m, const std::vector<Cx>& z, int k) {
  const std::uint64_t order = 4 * static_cast<std::uint64_t>(m);
  Cx sum = 0;
  for (int p = 0; p < m; ++p) {
    const std::uint64_t e = 1 + 4 * static_cast<std::uint64_t>(Rev(p, Log2(m)));
    // The product k*e is formed in 64 bits and then masked; for m = 4, p = 1 gives Rev = 2 and e =
    // 9, so k = 3 reads z[27 & 15] = z[11].
    const Cx w = z[static_cast<std::uint64_t>(k) * e & (order - 1)];
    MulAdd(sum, v[p], v[m + p], w.real(), -w.imag());
  }
  return sum;
}

long double Distance(const std::vector<double>& x, int m, int p, Cx want) {
  // Complex distance between the value at position p and the expected value.
  return std::abs(Cx(x[p], x[m + p]) - want);
}

// The error of a double FFT grows like eps * log2(m) * |u|_2; the factor 4
// leaves room without hiding a wrong twiddle (an error of order |u|).
double Tolerance(int m, const std::vector<double>& u) {
  // For m = 1024, L = 10, so the bound is 4 * 1.2e-16 * 11 * |u| = 5.28e-15 * |u|.
  return 4 * 1.2e-16 * (Log2(m) + 1) * Norm2(u);
}

TEST(ReimTableDeathTest, RejectsSizesThatAreNotPowersOfTwo) {
  // Zero and every non-power of two must be rejected by both table constructors with their own
  // messages.
  for (int m : {0, 3, 6, 12, 1000}) {
    SCOPED_TRACE(m);
    EXPECT_FAIL(ReimFFTTable{m}, "ReimFFTTable: m must be a power of two");
    EXPECT_FAIL(ReimIFFTTable{m}, "ReimIFFTTable: m must be a power of two");
  }
}

TEST(ReimTableTest, NegativeSizeStopsAtTheAllocation) {
  // Negative sizes are expected to throw std::length_error rather than reach the power-of-two
  // check.
  EXPECT_THROW(ReimFFTTable{-4}, std::length_error);
  EXPECT_THROW(ReimIFFTTable{-1}, std::length_error);
}

TEST(ReimTableTest, FillsTheDocumentedTwiddlePrefix) {
  const struct {
    int m, filled;
  } cases[] = {{1, 0},       {2, 2},       {4, 4},       {8, 8},     {16, 16},
               {32, 34},     {64, 68},     {128, 138},   {256, 276}, {512, 554},
               {1024, 1108}, {2048, 2218}, {4096, 4438}, {8192, 8878}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m);
    const ReimFFTTable fwd(c.m);
    const ReimIFFTTable inv(c.m);
    // Both table kinds must hold 2m doubles, of which only the expected prefix may contain nonzero
    // values.
    for (const std::vector<double>* tw : {&fwd.twiddles, &inv.twiddles}) {
      ASSERT_EQ(tw->size(), 2u * c.m);
      int last = -1;
      // Zeros inside the prefix are tolerated; only the tail after the last nonzero entry is
      // measured. For m = 1 no entry is nonzero, so last stays -1 and the count is 0.
      for (int i = 0; i < 2 * c.m; ++i)
        if ((*tw)[i] != 0.0) last = i;
      EXPECT_EQ(last + 1, c.filled);
    }
  }
}

TEST(ReimTableTest, SlotPermutation) {
  EXPECT_EQ(ReimFFTTable(1).perm, (std::vector<int>{0}));
  // For m = 4, 5^j mod 16 runs 1, 5, 9, 13, halving after subtracting 1 gives 0, 2, 4, 6, and
  // 3-bit reversal gives 0, 2, 1, 3.
  EXPECT_EQ(ReimFFTTable(4).perm, (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(ReimIFFTTable(8).perm, (std::vector<int>{0, 4, 3, 7, 1, 5, 2, 6}));
  // perm[j] is the reversal over L + 1 bits of (5^j mod 4m - 1) / 2.
  for (int m = 1; m <= (1 << 16); m *= 2) {
    const ReimFFTTable fwd(m);
    // The forward and inverse tables must agree on the permutation for every size.
    ASSERT_EQ(fwd.perm, ReimIFFTTable(m).perm);
    const std::uint64_t order = 4 * static_cast<std::uint64_t>(m);
    std::uint64_t five_j = 1;
    for (int j = 0; j < m; ++j) {
      ASSERT_EQ(fwd.perm[j],
                static_cast<int>(Rev(static_cast<unsigned>((five_j - 1) / 2), Log2(m) + 1)))
          << "m=" << m << " j=" << j;
      // Both factors stay below 4m <= 2^18, so the product cannot overflow 64 bits.
      five_j = five_j * 5 % order;
    }
  }
}

// Every size up to 8192 against the definitions, at every position; the sizes
// cover the fixed kernels, both breadth-first parities and the halving regime.
TEST(ReimFftTest, MatchesTheNaiveTransforms) {
  for (int m = 1; m <= 8192; m *= 2) {
    SCOPED_TRACE(m);
    const int L = Log2(m);
    const std::vector<Cx> z = ZetaPowers(m);
    const ReimFFTTable fwd(m);
    const ReimIFFTTable inv(m);

    const std::vector<double> u = RandomValues(m, 1000 + m);
    std::vector<double> f = u;
    ReimFFTExecute(fwd, f.data());
    const double tol = Tolerance(m, u);
    long double worst = 0;
    for (int p = 0; p < m; ++p) {
      // For m = 4 and p = 1, Rev gives 2, so the expected value is u at zeta^9.
      const Cx want = Forward(u, m, z, 1 + 4 * static_cast<std::uint64_t>(Rev(p, L)));
      worst = std::max(worst, Distance(f, m, p, want));
    }
    EXPECT_LE(worst, tol) << "forward";

    // Slot j sits at perm[j] and holds u(zeta^(5^j)).
    std::uint64_t five_j = 1;
    worst = 0;
    for (int j = 0; j < m; ++j) {
      // Because 5^j is 1 mod 4, (5^j - 1)/2 is even, and reversing it over L + 1 bits equals
      // reversing (5^j - 1)/4 over L bits. Position perm[j] therefore has exponent exactly 5^j,
      // consistent with the check above.
      worst = std::max(worst, Distance(f, m, fwd.perm[j], Forward(u, m, z, five_j)));
      five_j = five_j * 5 % (4 * static_cast<std::uint64_t>(m));
    }
    EXPECT_LE(worst, tol) << "slots";

    const std::vector<double> v = RandomValues(m, 2000 + m);
    std::vector<double> g = v;
    ReimIFFTExecute(inv, g.data());
    // The reference has no 1/m factor, which is why the round trip below compares against m*u.
    const std::vector<Cx> want_g = Inverse(v, m, z);
    worst = 0;
    for (int k = 0; k < m; ++k) worst = std::max(worst, Distance(g, m, k, want_g[k]));
    EXPECT_LE(worst, Tolerance(m, v)) << "inverse";

    // inverse(forward(u)) = m * u.
    ReimIFFTExecute(inv, f.data());
    worst = 0;
    for (int k = 0; k < 2 * m; ++k)
      worst = std::max(worst, std::abs(f[k] - static_cast<long double>(m) * u[k]));
    // The tolerance is scaled by m because the unnormalized inverse scales magnitudes, and so
    // errors, by m.
    EXPECT_LE(worst, m * tol) << "round trip";
  }
}

// Large sizes: a few dozen positions each against the definitions.
TEST(ReimFftTest, SpotChecksLargeSizes) {
  // A full naive comparison costs m^2 multiply-adds per transform, so these sizes check 24 random
  // positions instead.
  for (int m : {1 << 14, 1 << 15, 1 << 16}) {
    SCOPED_TRACE(m);
    const std::vector<Cx> z = ZetaPowers(m);
    const std::vector<double> u = RandomValues(m, 3000 + m);
    std::vector<double> f = u, g = u;
    ReimFFTExecute(ReimFFTTable(m), f.data());
    ReimIFFTExecute(ReimIFFTTable(m), g.data());
    const double tol = Tolerance(m, u);
    // Seeding with m keeps the sampled positions the same across runs.
    std::mt19937 rng(m);
    for (int i = 0; i < 24; ++i) {
      const int p = static_cast<int>(rng() % m);
      const std::uint64_t e = 1 + 4 * static_cast<std::uint64_t>(Rev(p, Log2(m)));
      EXPECT_LE(Distance(f, m, p, Forward(u, m, z, e)), tol) << "forward " << p;
      // g is the inverse transform of u itself, so InverseAt is also evaluated on u.
      EXPECT_LE(Distance(g, m, p, InverseAt(u, m, z, p)), tol) << "inverse " << p;
    }
  }
}

// Every instruction set the processor offers gives the portable bits.
TEST(ReimFftTest, InstructionSetsAgreeBitForBit) {
  using internal::Isa;
  for (int m = 1; m <= (1 << 16); m *= 2) {
    SCOPED_TRACE(m);
    const ReimFFTTable fwd(m);
    const ReimIFFTTable inv(m);
    const std::vector<double> u = RandomValues(m, 4000 + m);
    // The portable backend produces the reference. Each supported instruction set must reproduce
    // it byte for byte, which memcmp checks, including signed zeros.
    internal::SetIsaForTesting(Isa::kPortable);
    std::vector<double> want_f = u, want_i = u;
    ReimFFTExecute(fwd, want_f.data());
    ReimIFFTExecute(inv, want_i.data());
    for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
      // Unsupported instruction sets are skipped without failing.
      if (!internal::IsaSupported(isa)) continue;
      internal::SetIsaForTesting(isa);
      std::vector<double> f = u, g = u;
      ReimFFTExecute(fwd, f.data());
      ReimIFFTExecute(inv, g.data());
      EXPECT_EQ(std::memcmp(f.data(), want_f.data(), f.size() * sizeof(double)), 0)
          << "forward, isa " << static_cast<int>(isa);
      EXPECT_EQ(std::memcmp(g.data(), want_i.data(), g.size() * sizeof(double)), 0)
          << "inverse, isa " << static_cast<int>(isa);
    }
    // Restores automatic selection so later tests do not run on the last backend tried.
    internal::SetIsaForTesting(Isa::kAuto);
  }
}

TEST(ReimFftTest, SizeOneLeavesTheValue) {
  std::vector<double> x = {0.25, -3.5};
  // At m = 1 the only root power used is zeta^0 = 1 and the scale factor m is 1, so both
  // transforms must leave the pair unchanged exactly.
  ReimFFTExecute(ReimFFTTable(1), x.data());
  ReimIFFTExecute(ReimIFFTTable(1), x.data());
  EXPECT_EQ(x, (std::vector<double>{0.25, -3.5}));
  EXPECT_EQ(ReimBackendName(), "scalar");
}

}  // namespace
}  // namespace tavorin::reim
