/*
 * Checks the signed-residue reduction kernels. Each kernel takes magnitudes and sign masks and
 * writes the residue of plus or minus each magnitude modulo a prime p, given a mu near
 * floor(2^64/p). A fixed table of boundary magnitudes, random batches compared with the exact
 * remainder, and empty batches go through every kernel the CPU supports and through the public
 * dispatching functions. The 32-bit-output paths only get primes below 2^32, and the Lo52 entry
 * points only get magnitudes below 2^52. Two more tests check that the reported backend names
 * equal the widest detected instruction set, both in a fresh process and under concurrent calls.
 */
#include "tavorin/crt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/crt_internal.h"

namespace tavorin::crt {
namespace {

using u64 = unsigned long long;

// Computes floor(2^64 / p) in 128-bit arithmetic. For p = 3 that is 6148914691236517205, and for
// any p of at least 2 the quotient fits in 64 bits.
u64 ExactMu(u64 p) { return static_cast<u64>((static_cast<unsigned __int128>(1) << 64) / p); }

// For each prime the rows cover 0, 1, p-1, p, p+1, 2p-1, 2^52-1 (the largest magnitude the Lo52
// paths are given), two bit patterns and 2^64-1. For p = 998244353, 0x3b800000 is p-1, so +x
// reduces to p-1 and -x reduces to 1.
struct ReduceCase {
  u64 p, magnitude, positive, negative;  // residues of +magnitude and -magnitude
};

// Residues from Python's x % p and (-x) % p.
const ReduceCase kCases[] = {
    {998244353ULL, 0x0ULL, 0ULL, 0ULL},
    {998244353ULL, 0x1ULL, 1ULL, 998244352ULL},
    {998244353ULL, 0x3b800000ULL, 998244352ULL, 1ULL},
    {998244353ULL, 0x3b800001ULL, 0ULL, 0ULL},
    {998244353ULL, 0x3b800002ULL, 1ULL, 998244352ULL},
    {998244353ULL, 0x77000001ULL, 998244352ULL, 1ULL},
    {998244353ULL, 0xfffffffffffffULL, 263923935ULL, 734320418ULL},
    {998244353ULL, 0x123456789abcdef0ULL, 208251760ULL, 789992593ULL},
    {998244353ULL, 0xfedcba9876543210ULL, 919036174ULL, 79208179ULL},
    {998244353ULL, 0xffffffffffffffffULL, 932051909ULL, 66192444ULL},
    {2147483647ULL, 0x0ULL, 0ULL, 0ULL},
    {2147483647ULL, 0x1ULL, 1ULL, 2147483646ULL},
    {2147483647ULL, 0x7ffffffeULL, 2147483646ULL, 1ULL},
    {2147483647ULL, 0x7fffffffULL, 0ULL, 0ULL},
    {2147483647ULL, 0x80000000ULL, 1ULL, 2147483646ULL},
    {2147483647ULL, 0xfffffffdULL, 2147483646ULL, 1ULL},
    {2147483647ULL, 0xfffffffffffffULL, 2097151ULL, 2145386496ULL},
    {2147483647ULL, 0x123456789abcdef0ULL, 1059425249ULL, 1088058398ULL},
    {2147483647ULL, 0xfedcba9876543210ULL, 1947051844ULL, 200431803ULL},
    {2147483647ULL, 0xffffffffffffffffULL, 3ULL, 2147483644ULL},
    {576460752355065857ULL, 0x0ULL, 0ULL, 0ULL},
    {576460752355065857ULL, 0x1ULL, 1ULL, 576460752355065856ULL},
    {576460752355065857ULL, 0x800000003140000ULL, 576460752355065856ULL, 1ULL},
    {576460752355065857ULL, 0x800000003140001ULL, 0ULL, 0ULL},
    {576460752355065857ULL, 0x800000003140002ULL, 1ULL, 576460752355065856ULL},
    {576460752355065857ULL, 0x1000000006280001ULL, 576460752355065856ULL, 1ULL},
    {576460752355065857ULL, 0xfffffffffffffULL, 4503599627370495ULL, 571957152727695362ULL},
    {576460752355065857ULL, 0x123456789abcdef0ULL, 158846962753658606ULL, 417613789601407251ULL},
    {576460752355065857ULL, 0xfedcba9876543210ULL, 494475221486023153ULL, 81985530869042704ULL},
    {576460752355065857ULL, 0xffffffffffffffffULL, 576460750702510048ULL, 1652555809ULL},
    {9223372036854775783ULL, 0x0ULL, 0ULL, 0ULL},
    {9223372036854775783ULL, 0x1ULL, 1ULL, 9223372036854775782ULL},
    {9223372036854775783ULL, 0x7fffffffffffffe6ULL, 9223372036854775782ULL, 1ULL},
    {9223372036854775783ULL, 0x7fffffffffffffe7ULL, 0ULL, 0ULL},
    {9223372036854775783ULL, 0x7fffffffffffffe8ULL, 1ULL, 9223372036854775782ULL},
    {9223372036854775783ULL, 0xffffffffffffffcdULL, 9223372036854775782ULL, 1ULL},
    {9223372036854775783ULL, 0xfffffffffffffULL, 4503599627370495ULL, 9218868437227405288ULL},
    {9223372036854775783ULL, 0x123456789abcdef0ULL, 1311768467463790320ULL, 7911603569390985463ULL},
    {9223372036854775783ULL, 0xfedcba9876543210ULL, 9141386507638288937ULL, 81985529216486846ULL},
    {9223372036854775783ULL, 0xffffffffffffffffULL, 49ULL, 9223372036854775734ULL},
};

// Runs every row through `reduce` as one batch of eight (a full vector), with
// mu exact and exact - 1, both signs and sign masks of one or many bits.
template <typename W, typename Reduce>
void ExpectTable(Reduce reduce, bool lo52_only) {
  for (const auto& c : kCases) {
    // A 32-bit output cannot hold residues of primes at or above 2^32, so those rows are skipped
    // when W is four bytes. The Lo52 entry points are given only magnitudes below 2^52.
    if (sizeof(W) == 4 && c.p >= (1ULL << 32)) continue;
    if (lo52_only && c.magnitude >= (1ULL << 52)) continue;
    u64 mags[8];
    for (u64& m : mags) m = c.magnitude;
    // Any nonzero mask means negative, whatever its bits: all ones, only bit 0, only the top bit,
    // only bit 1 or only bit 16.
    const u64 signs[8] = {0, ~0ULL, 1, 0x8000000000000000ULL, 0, 2, 0, 0x10000};
    u64 want[8];
    for (int i = 0; i < 8; ++i) want[i] = signs[i] ? c.negative : c.positive;
    // Both mu = floor(2^64/p) and one less must give the exact residue, so a kernel may not depend
    // on mu being exact.
    for (u64 mu : {ExactMu(c.p), ExactMu(c.p) - 1}) {
      // Outputs start at 1, so a lane left unwritten shows up on every row whose expected residue
      // is not 1.
      W out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
      reduce(out, mags, signs, 8, c.p, mu);
      for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], want[i]) << "p=" << c.p << " x=" << c.magnitude << " sign=" << signs[i]
                                   << " mu=" << mu;
      }
    }
  }
}

// Every kernel this CPU runs, called directly, next to the public functions.
struct Kernels {
  const char* name;
  detail::ReduceKernel<unsigned int> w32;
  detail::ReduceKernel<u64> w64;
};

// Scalar is always listed. The AVX2 and AVX-512 kernels are added only when detected at run time,
// so calling them directly never runs an unsupported instruction.
std::vector<Kernels> AvailableKernels() {
  std::vector<Kernels> k = {{"scalar", detail::ReduceScalar<unsigned int>, detail::ReduceScalar<u64>}};
  if (detail::HasAvx2()) {
    k.push_back({"avx2", detail::ReduceAvx2<unsigned int>, detail::ReduceAvx2<u64>});
  }
  if (detail::HasAvx512()) {
    k.push_back({"avx512", detail::ReduceAvx512<unsigned int>, detail::ReduceAvx512<u64>});
  }
  return k;
}

// This is the name the dispatcher is expected to pick: AVX-512 over AVX2 over scalar.
const char* ExpectedBackendName() {
  return detail::HasAvx512() ? "avx512" : detail::HasAvx2() ? "avx2" : "scalar";
}

TEST(CrtTest, ReducesTheTableOnEveryPath) {
  for (const auto& k : AvailableKernels()) {
    SCOPED_TRACE(k.name);
    ExpectTable<unsigned int>(k.w32, false);
    ExpectTable<u64>(k.w64, false);
  }
  // The public entry points go through dispatch, and the Lo52 ones get only the rows below 2^52.
  ExpectTable<unsigned int>(ReducePrimeU32, false);
  ExpectTable<u64>(ReducePrimeU64, false);
  ExpectTable<unsigned int>(ReducePrimeU32Lo52, true);
  ExpectTable<u64>(ReducePrimeU64Lo52, true);
}

// Random batches against the 128-bit remainder, with mu exact, exact - 1 and
// much smaller (then up to a few thousand correction steps on magnitudes that
// stay within 2^12 of p). The batch length leaves a tail after the vectors.
TEST(CrtTest, RandomBatchesMatchTheRemainder) {
  // The fixed seed makes a failing batch reproducible.
  std::mt19937_64 rng(11);
  const u64 primes[] = {998244353ULL, 2147483647ULL, 576460752355065857ULL,
                        9223372036854775783ULL, 3ULL};
  // 1003 = 125 × 8 + 3, so three elements fall past the last full eight-lane vector.
  const int n = 1003;
  std::vector<u64> mags(n), signs(n), out(n), want(n);
  std::vector<unsigned int> out32(n);
  for (u64 p : primes) {
    for (int shrink : {0, 1, 2}) {
      // With shrink 2, mu is a fifth of the exact value, which forces many correction steps per
      // element.
      const u64 mu = shrink == 0 ? ExactMu(p) : shrink == 1 ? ExactMu(p) - 1 : ExactMu(p) / 5;
      const int p_bits = 64 - std::countl_zero(p);
      for (int i = 0; i < n; ++i) {
        // Widths cycle through 1..64 bits. With the small mu they are capped at p_bits + 12, so
        // for p = 3 (two bits) no magnitude exceeds 14 bits.
        const int bits = shrink == 2 ? std::min(1 + i % 64, p_bits + 12) : 1 + i % 64;
        // A 64-bit width takes the raw draw, because shifting 1ULL by 64 would be undefined.
        mags[i] = bits == 64 ? rng() : rng() & ((1ULL << bits) - 1);
        signs[i] = rng() & 1 ? ~0ULL : 0;
        want[i] = mags[i] % p;
        // The negative residue is p - r, except that r = 0 stays 0 rather than becoming p.
        if (signs[i] != 0 && want[i] != 0) want[i] = p - want[i];
      }
      for (const auto& k : AvailableKernels()) {
        SCOPED_TRACE(k.name);
        k.w64(out.data(), mags.data(), signs.data(), n, p, mu);
        for (int i = 0; i < n; ++i) {
          // ASSERT stops at the first mismatching lane instead of reporting up to 1003 failures.
          ASSERT_EQ(out[i], want[i]) << "p=" << p << " x=" << mags[i] << " mu=" << mu;
        }
        if (p < (1ULL << 32)) {
          k.w32(out32.data(), mags.data(), signs.data(), n, p, mu);
          for (int i = 0; i < n; ++i) ASSERT_EQ(out32[i], want[i]) << "p=" << p << " i=" << i;
        }
      }
      ReducePrimeU64(out.data(), mags.data(), signs.data(), n, p, mu);
      EXPECT_EQ(out, want);
    }
  }
}

TEST(CrtTest, EmptyBatchWritesNothing) {
  u64 out = 42;
  const u64 one = 1;
  // Neither a zero count nor a negative count writes to out, so it keeps 42.
  ReducePrimeU64(&out, &one, &one, 0, 7, ExactMu(7));
  ReducePrimeU64(&out, &one, &one, -5, 7, ExactMu(7));
  EXPECT_EQ(out, 42u);
}

// Each death-test child is a fresh process: the names are there before any
// reduction has run. The widest vector kernel the CPU has runs both paths.
TEST(CrtBackendDeathTest, NamesBeforeAnyReduction) {
  // The child exits with 2 on a mismatch, and the test also requires it to print nothing, matching
  // ^$.
  EXPECT_EXIT(
      {
        const bool ok = std::strcmp(ActiveBackendName(), ExpectedBackendName()) == 0 &&
                        std::strcmp(ActiveBackendNameLo52(), ExpectedBackendName()) == 0;
        std::exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(CrtThreaded, ConcurrentFirstUseSeesACompleteRecord) {
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Eight threads spin on go so that their calls overlap as closely as possible.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      // Because s = t & 1, odd threads reduce a negative value through the full path and even
      // threads reduce a positive one through Lo52.
      const u64 x = 1000 + t, s = t & 1;
      u64 out = 0;
      if (t % 2) {
        ReducePrimeU64(&out, &x, &s, 1, 7, ExactMu(7));
      } else {
        ReducePrimeU64Lo52(&out, &x, &s, 1, 7, ExactMu(7));
      }
      // The outer % 7 maps 7 back to 0 when x is a multiple of 7. For t = 3, x = 1003 ≡ 2, so want
      // is 5.
      const u64 want = s ? (7 - x % 7) % 7 : x % 7;
      // Each thread also reads both backend names right after its own call, and bad counts the
      // threads that saw a wrong residue or a wrong name.
      if (out != want || std::strcmp(ActiveBackendName(), ExpectedBackendName()) != 0 ||
          std::strcmp(ActiveBackendNameLo52(), ExpectedBackendName()) != 0) {
        ++bad;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tavorin::crt
