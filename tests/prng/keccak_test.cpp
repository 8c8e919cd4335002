/*
 * Tests SHAKE128 and SHAKE256 and the Keccak-f[1600] permutations beneath them. Known-answer
 * outputs are produced both by the one-shot functions and by an absorb followed by squeezes of
 * uneven sizes, and the two must agree byte for byte. Other tests read the state directly to check
 * the padding byte, the output position and that a zero-length squeeze changes nothing. The
 * multi-way and BMI permutations, where the CPU has them, run side by side with the scalar one on
 * pseudo-random states, and a death test checks that absorbing a whole rate block in one call
 * fails.
 */
#include "tavorin/keccak.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "death_test.h"
#include "prng/keccak_internal.h"
#include "prng/stream_test_util.h"

namespace tavorin::prng {
namespace {

using ::tavorin::testing::FromHex;
using ::tavorin::testing::ToHex;
using ::tavorin::testing::UnevenPieces;

// Bytes (7i + 3) mod 256, that is 3, 10, 17, ..., a fixed non-zero filler for the rate - 1 cases.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((7 * i + 3) % 256);
  return v;
}

// 1021 output bytes span several rate blocks of either variant and end inside one, and 989 is 1021
// - 32.
struct ShakeCase {
  const char* name;
  int bits;  // 128 or 256
  std::vector<std::uint8_t> input;
  const char* first32;         // bytes 0 .. 31 of the output
  const char* last32_of_1021;  // bytes 989 .. 1020
};

// Empty and "abc": the FIPS 202 example values; rate - 1 bytes (the padding
// bytes 0x1F and 0x80 meet): computed once with Python's hashlib.
const ShakeCase kShakeCases[] = {
    {"shake128_empty", 128, {}, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26",
     "64e331d70c378c0641f2d9b6fd7c090df5a74604a1324ba0cc5c447b2dca644a"},
    {"shake128_abc", 128, {'a', 'b', 'c'}, "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8",
     "a057202a6cfe2237dfde3a2839f18f6b960cdc4787a02bce73ea04615eabefce"},
    {"shake128_167_bytes", 128, Pattern(167), "bb961bb015521037905f9baf69ce60dd3ba73f6ead09a559c8d8a85e10753bca",
     "2cb55b8dddd9663b6c6e385130988926d7676100246f8061127135253ce938b5"},
    {"shake256_empty", 256, {}, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f",
     "2fe4eff4182a49beeec8e4b1fdaff1bec8a4267aec571011272f0c36555077c0"},
    {"shake256_abc", 256, {'a', 'b', 'c'}, "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739",
     "dfd1e666a4b37f64d405bb6b040d9640ba423e8a7a7fc2a13c75e3b842a4713b"},
    {"shake256_135_bytes", 256, Pattern(135), "0213fc98352f009fafdf8ee1ea36391485a85aa6f6c07a5cd81266d21eb17f9a",
     "9ce1cf8b1396697f09b8dab9944abff0b44fb90126f5a54a8ee94a73132910ca"},
};

TEST(ShakeTest, KnownAnswersAtOnceAndInPieces) {
  for (const ShakeCase& c : kShakeCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> once(1021);
    (c.bits == 128 ? Shake128 : Shake256)(once.data(), once.size(), c.input.data(), c.input.size());
    EXPECT_EQ(ToHex(once.data(), 32), c.first32);
    EXPECT_EQ(ToHex(once.data() + 989, 32), c.last32_of_1021);

    // After the absorb, pieces of UnevenPieces sizes cross the rate boundary at varied offsets and
    // must still join into the one-shot output.
    KeccakState state;
    (c.bits == 128 ? Shake128Absorb : Shake256Absorb)(&state, c.input.data(), c.input.size());
    std::vector<std::uint8_t> pieces(once.size());
    std::size_t at = 0;
    for (std::size_t n : UnevenPieces(pieces.size())) {
      (c.bits == 128 ? Shake128Squeeze : Shake256Squeeze)(pieces.data() + at, n, &state);
      at += n;
    }
    EXPECT_EQ(pieces, once);
  }
}

TEST(ShakeTest, ZeroLengthSqueezeLeavesTheStreamAlone) {
  KeccakState a, b;
  Shake128Absorb(&a, nullptr, 0);
  Shake128Absorb(&b, nullptr, 0);
  Shake128Squeeze(nullptr, 0, &a);
  // Position equals the SHAKE128 rate of 168 after absorbing; the zero-length squeeze must not
  // move it, and the 200 bytes that follow must match those of b, which never had one.
  EXPECT_EQ(a.position, 168u);
  std::uint8_t x[200], y[200];
  Shake128Squeeze(x, sizeof(x), &a);
  Shake128Squeeze(y, sizeof(y), &b);
  EXPECT_EQ(0, std::memcmp(x, y, sizeof(x)));
}

TEST(ShakeTest, AbsorbOfRateMinusOnePutsBothPaddingBitsInTheLastByte) {
  const std::vector<std::uint8_t> zeros(167, 0);
  KeccakState state;
  Shake128Absorb(&state, zeros.data(), zeros.size());
  // The check expects the padded block still unpermuted in the state: 167 zero bytes, then 0x1F
  // and 0x80 combined into 0x9F at byte 167, the last byte of the 168-byte rate.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(state.lanes);
  EXPECT_EQ(bytes[167], 0x9F);
  EXPECT_EQ(state.position, 168u);
  // Absorbing again into the same state must start from cleared lanes: byte 167, set by the
  // previous absorb, reads zero, and the padding now sits at byte 135, the last of the 136-byte
  // SHAKE256 rate.
  Shake256Absorb(&state, zeros.data(), 135);
  EXPECT_EQ(bytes[135], 0x9F);
  EXPECT_EQ(bytes[167], 0x00);
  EXPECT_EQ(state.position, 136u);
}

// The multi-state forms permute each way exactly as the scalar permutation
// does; distinct states per way catch a lane mix-up.
TEST(KeccakMultiTest, EachWayMatchesScalar) {
  using detail::KeccakImpl;
  for (KeccakImpl impl : {KeccakImpl::kScalar, KeccakImpl::kAvx2, KeccakImpl::kAvx512}) {
    // Implementations above the best one this CPU supports are skipped, relying on the order
    // kScalar < kAvx2 < kAvx512.
    if (static_cast<int>(impl) > static_cast<int>(detail::BestKeccakImpl())) continue;
    const int ways = detail::KeccakWays(impl);
    SCOPED_TRACE(ways);
    // multi interleaves the states lane by lane, lane i of way j at index i * ways + j, so a
    // mixed-up way or lane picks up another state's value; x is an xorshift generator giving each
    // lane its own pseudo-random value.
    std::vector<std::uint64_t> multi(25 * ways);
    std::vector<std::vector<std::uint64_t>> single(ways, std::vector<std::uint64_t>(25));
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (int j = 0; j < ways; ++j) {
      for (int i = 0; i < 25; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        single[j][i] = multi[i * ways + j] = x;
      }
    }
    // Three permutations in a row compare the output of one call used as the input of the next,
    // not just a single call.
    for (int round = 0; round < 3; ++round) {
      detail::KeccakF1600Multi(impl, multi.data());
      for (auto& s : single) KeccakF1600(s.data());
    }
    for (int j = 0; j < ways; ++j) {
      for (int i = 0; i < 25; ++i) EXPECT_EQ(multi[i * ways + j], single[j][i]) << "way " << j << " lane " << i;
    }
  }
}

TEST(KeccakMultiTest, ScalarFormsAgree) {
  // The BMI form needs BMI1 and BMI2; without them there is nothing to compare against the
  // baseline.
  if (!detail::HasBmi()) GTEST_SKIP() << "no BMI1/BMI2";
  std::uint64_t a[25], b[25];
  for (int i = 0; i < 25; ++i) a[i] = b[i] = 0x0123456789ABCDEFULL * (i + 1);
  for (int round = 0; round < 3; ++round) {
    detail::KeccakF1600Baseline(a);
    detail::KeccakF1600Bmi(b);
  }
  EXPECT_EQ(0, std::memcmp(a, b, sizeof(a)));
}

TEST(ShakeDeathTest, AbsorbRefusesAFullBlock) {
  const std::vector<std::uint8_t> input(168, 1);
  KeccakState state;
  // 168 and 136 are exactly the two rates, the smallest input lengths the absorb must reject.
  EXPECT_FAIL(Shake128Absorb(&state, input.data(), 168), "KeccakAbsorb: input_len must be smaller than rate");
  EXPECT_FAIL(Shake256Absorb(&state, input.data(), 136), "KeccakAbsorb: input_len must be smaller than rate");
}

}  // namespace
}  // namespace tavorin::prng
