/*
 * Tests the Prng facade over its four backends and the rejection sampler SampleUniformRange. Known
 * 4 KiB prefixes fix each backend's stream for one seed, read at once and in uneven pieces, and a
 * move test shows that the stream position travels with the object while a moved-from object
 * writes nothing. SampleUniformWord is checked for byte order and for bound zero.
 * SampleUniformRange is driven by a scripted byte source that records every squeeze length, so the
 * bytes per attempt, the masking and each rejection are visible case by case.
 */
#include "tavorin/prng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "death_test.h"
#include "prng/stream_test_util.h"

namespace tavorin::prng {
namespace {

using ::tavorin::testing::FromHex;
using ::tavorin::testing::ToHex;
using ::tavorin::testing::UnevenPieces;

// Two copies of a Prng would hand out the same stream, so the type must be move-only; both
// expander kinds take 32-byte seeds.
static_assert(!std::is_copy_constructible_v<Prng> && !std::is_copy_assignable_v<Prng>);
static_assert(ShakeExpander<Shake128Ops>::kSeedBytes == 32 && AesCtrDrbgExpander<Aes256CtrDrbg>::kSeedBytes == 32);

Seed Seed0To31() {
  Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// The first 4 KiB of each backend's stream for the seed 00 .. 1f: SHAKE128 /
// SHAKE256 of the seed, AES-128-CTR under the XOR of the seed halves and
// AES-256-CTR under the seed, both from a zero counter; computed once with
// Python's hashlib and cryptography.
const struct {
  Backend backend;
  const char* first32;
  const char* last32;
} kStreamCases[] = {
    {Backend::kShake128, "066a361dc675f856cecdc02b25218a10cec0cecf79859ec0fec3d409e5847a92",
     "a81709d29333b2e80a80a32ad803a21b00c089ec685ff35453625bd3e4901a0d"},
    {Backend::kShake256, "69f07c8840ce80024db30939882c3d5bbc9c98b3e31e4513ebd2ca9b4503cdd3",
     "dcf44ac065fc7732c76683a4647e2ae610eb3c14a1e2d58a79822dc23952ad7e"},
    {Backend::kAes128Ctr, "1e9f9ea8200f057179ca2c657452d8a872bb26da0b75e25cb12896ecb2e9d728",
     "de8bc4d640c01c73b1d0f2f99bcd2ed91a7f56268f59f45cfe83377e3fef2497"},
    {Backend::kAes256Ctr, "f29000b62a499fd0a9f39a6add2e7780f05d76ae4ab99fe5a6f69b3148c2363d",
     "9ccdfde31ad7c2f56c559df6d317f13809b7d48ec01dec5932da28c489659e9a"},
};

TEST(PrngTest, SqueezeIsTheBackendStream) {
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(static_cast<int>(c.backend));
    Prng once(c.backend, Seed0To31());
    std::vector<std::uint8_t> a(4096);
    once.Squeeze(a.data(), a.size());
    EXPECT_EQ(ToHex(a.data(), 32), c.first32);
    // 4064 = 4096 - 32, the last 32 bytes. The AES rows begin with the same 16 bytes as the second
    // block of the wrap_to_zero CTR answers in the AES test, where the counter has just wrapped to
    // zero.
    EXPECT_EQ(ToHex(a.data() + 4064, 32), c.last32);

    Prng pieces(c.backend, Seed0To31());
    std::vector<std::uint8_t> b(a.size());
    std::size_t at = 0;
    for (std::size_t n : UnevenPieces(b.size())) {
      pieces.Squeeze(b.data() + at, n);
      at += n;
    }
    EXPECT_EQ(a, b);
  }
}

TEST(PrngTest, MoveContinuesTheStreamAndEmptiesTheSource) {
  std::vector<std::uint8_t> want(60), got(60);
  Prng(Backend::kAes256Ctr, Seed0To31()).Squeeze(want.data(), want.size());
  Prng a(Backend::kAes256Ctr, Seed0To31());
  a.Squeeze(got.data(), 20);
  // Move construction, then move assignment over a SHAKE128 Prng: the three 20-byte parts must
  // join into the first 60 bytes of a fresh AES-256 stream, so the position moves with the object
  // and the replaced backend leaves no trace.
  Prng b(std::move(a));
  b.Squeeze(got.data() + 20, 20);
  Prng c(Backend::kShake128, Seed0To31());
  c = std::move(b);
  c.Squeeze(got.data() + 40, 20);
  EXPECT_EQ(got, want);

  // The moved-from ones are empty: they cannot hand out the stream again.
  std::vector<std::uint8_t> untouched(20, 0);
  // A moved-from Prng must write nothing, so the buffer stays all zero.
  a.Squeeze(untouched.data(), 20);  // NOLINT(bugprone-use-after-move)
  b.Squeeze(untouched.data(), 20);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(20, 0));
}

TEST(PrngTest, UniformWordOfBoundZeroConsumesNothing) {
  for (const auto& c : kStreamCases) {
    Prng prng(c.backend, Seed0To31());
    // Bound 0 has a single possible result, 0, and draws no bytes: the next 32 bytes still equal
    // the stream's first 32.
    EXPECT_EQ(prng.SampleUniformWord<unsigned int>(0), 0u);
    EXPECT_EQ(prng.SampleUniformWord<unsigned long long>(0), 0u);
    std::uint8_t first[32];
    prng.Squeeze(first, 32);
    EXPECT_EQ(ToHex(first, 32), c.first32);
  }
}

TEST(PrngTest, UniformWordReadsTheStreamLittleEndian) {
  // The first SHAKE128 bytes are 06 6a 36 1d c6 75 f8 56: with bound 2^32 - 1
  // the word is 0x1d366a06, never rejected; with 2^64 - 2 it is 0x56f875c61d366a06.
  Prng a(Backend::kShake128, Seed0To31());
  // Both bounds keep a full-width mask, so the first attempt reads exactly 4 or 8 bytes, lowest
  // byte first.
  EXPECT_EQ(a.SampleUniformWord<unsigned int>(0xFFFFFFFFu), 0x1d366a06u);
  Prng b(Backend::kShake128, Seed0To31());
  EXPECT_EQ(b.SampleUniformWord<unsigned long long>(~0ULL - 1), 0x56f875c61d366a06ULL);
}

TEST(PrngDeathTest, UnknownBackend) {
  for (int backend : {4, -1}) {
    // 4 is one past the four listed backends and -1 is below them; both must end in Fail.
    EXPECT_FAIL(Prng(static_cast<Backend>(backend), Seed0To31()), "Prng: unknown backend :(");
  }
}

// A scripted stream that records the length of every squeeze.
struct Recorder {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
  std::vector<std::size_t> lengths;
  // The returned closure captures this, so the Recorder must outlive every call; bytes.at throws
  // once the script runs out, which fails the test instead of reading past the end.
  std::function<void(std::uint8_t*, std::size_t)> Fn() {
    return [this](std::uint8_t* out, std::size_t n) {
      lengths.push_back(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = bytes.at(at++);
    };
  }
};

template <typename T>
struct RangeCase {
  const char* name;
  int count;
  T bound;
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> lengths;
  std::vector<T> out;
};

template <typename T>
void CheckRange(const RangeCase<T>& c) {
  SCOPED_TRACE(c.name);
  Recorder rec{c.bytes, 0, {}};
  // One extra slot holding 77 catches any write past count.
  std::vector<T> out(c.count + 1, T{77});
  SampleUniformRange<T>(out.data(), c.count, c.bound, rec.Fn());
  EXPECT_EQ(rec.lengths, c.lengths);
  // Every scripted byte must be used, so a case lists exactly the bytes its attempts read.
  EXPECT_EQ(rec.at, c.bytes.size());
  // std::max keeps a negative count from forming a reversed range.
  EXPECT_EQ(std::vector<T>(out.begin(), out.begin() + std::max(c.count, 0)), c.out);
  EXPECT_EQ(out.back(), T{77});  // nothing past count
}

TEST(SampleUniformRangeTest, BytesPerAttemptFollowTheBound) {
  // Bound 256 reads two bytes and keeps 9 bits: 01 ff gives 0xff01, masked to 0x101 = 257 > 256
  // and rejected, then 00 01 gives 0x100 = 256. Bound 5 keeps 3 bits of one byte: 0x07 gives 7
  // (rejected), 0x0d gives 5, 0x06 gives 6 (rejected), 0xfa gives 2.
  const RangeCase<unsigned int> cases32[] = {
      {"count_0", 0, 100, {}, {}, {}},
      {"bound_0_zero_length_squeezes", 3, 0, {}, {0, 0, 0}, {0, 0, 0}},
      {"bound_255_one_byte_never_rejects", 3, 255, {0xff, 0x00, 0x80}, {1, 1, 1}, {255, 0, 128}},
      {"bound_256_two_bytes_nine_bits", 1, 256, {0x01, 0xff, 0x00, 0x01}, {2, 2}, {256}},
      {"bound_5_rejects_with_fresh_bytes", 2, 5, {0x07, 0x0d, 0x06, 0xfa}, {1, 1, 1, 1}, {5, 2}},
      {"full_width_never_rejects", 1, 0xFFFFFFFFu, {0xff, 0xff, 0xff, 0xff}, {4}, {0xFFFFFFFFu}},
  };
  for (const auto& c : cases32) CheckRange(c);
  // Bound 2^64 - 2 rejects the all-ff word 2^64 - 1 and accepts fe ff ... ff, the bound itself.
  // Bound 2^40 reads 6 bytes and keeps 41 bits: the first word's top byte 03 leaves bit 40 set,
  // giving 2^40 + 0x0504030201 > 2^40, and the second word's 02 clears it.
  const RangeCase<unsigned long long> cases64[] = {
      {"bound_2p64_minus_2_full_mask", 1, ~0ULL - 1,
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       {8, 8}, {~0ULL - 1}},
      {"full_width_never_rejects", 1, ~0ULL, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {8}, {~0ULL}},
      {"bound_2p40_six_bytes_41_bits", 1, 1ULL << 40,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x02}, {6, 6}, {0x0005'04030201ULL}},
  };
  for (const auto& c : cases64) CheckRange(c);
}

}  // namespace
}  // namespace tavorin::prng
