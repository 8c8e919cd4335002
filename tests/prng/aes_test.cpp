/*
 * Checks the AES block ciphers, the CTR keystream and the two CTR DRBGs against fixed known
 * answers, once for each implementation the processor supports. A value-parameterized fixture
 * forces the internal implementation switch before each test and restores the best one afterwards,
 * so every test body runs unchanged on the software, AES-NI and VAES code. Keystreams are read
 * both in one squeeze and in uneven pieces, which exercises how a partial block left over from one
 * call is used by the next. A last test compares the forced implementation with direct calls into
 * the software key expansion and block encryption over pseudo-random keys.
 */
#include "tavorin/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "prng/aes_internal.h"
#include "prng/stream_test_util.h"

namespace tavorin::prng {
namespace {

using detail::AesImpl;
using ::tavorin::testing::FromHex;
using ::tavorin::testing::ToHex;
using ::tavorin::testing::UnevenPieces;

// Every test runs once per implementation this CPU supports, forced through
// the internal switch, so the hardware and software ciphers meet the same
// answers.
class AesTest : public ::testing::TestWithParam<AesImpl> {
 protected:
  void SetUp() override {
    // The comparison relies on the enum order kSoftware < kAesNi < kVaes, with BestAesImpl the
    // highest one this CPU runs; anything above it is skipped rather than forced.
    if (static_cast<int>(GetParam()) > static_cast<int>(detail::BestAesImpl())) {
      GTEST_SKIP() << "not supported by this CPU";
    }
    detail::SetAesImpl(GetParam());
  }
  // Puts the best implementation back after each test, so the next parameter or suite does not
  // inherit the one forced here.
  void TearDown() override { detail::SetAesImpl(detail::BestAesImpl()); }
};

// Gives each instantiation a readable suffix such as Impls/AesTest.EncryptBlockKnownAnswers/aesni;
// the trailing return covers values outside the three enumerators.
std::string ImplName(const ::testing::TestParamInfo<AesImpl>& info) {
  switch (info.param) {
    case AesImpl::kSoftware:
      return "software";
    case AesImpl::kAesNi:
      return "aesni";
    case AesImpl::kVaes:
      return "vaes";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Impls, AesTest,
                         ::testing::Values(AesImpl::kSoftware, AesImpl::kAesNi, AesImpl::kVaes), ImplName);

// All fields are hex strings; the key length alone decides between AES-128 and AES-256.
struct BlockCase {
  const char* name;
  const char* key;
  const char* plaintext;
  const char* ciphertext;
};

// FIPS 197 Appendix C.1 and C.3, and the all-zero key and block.
const BlockCase kBlockCases[] = {
    {"fips197_c1_aes128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"fips197_c3_aes256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"zero_aes128", "00000000000000000000000000000000", "00000000000000000000000000000000",
     "66e94bd4ef8a2c3b884cfa59ca342b2e"},
    {"zero_aes256", "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "dc95c078a2408989ad48a21492842087"},
};

TEST_P(AesTest, EncryptBlockKnownAnswers) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.name);
    const auto key = FromHex(c.key);
    auto block = FromHex(c.plaintext);
    std::uint8_t out[16];
    // A 16-byte key selects AES-128; anything else is taken as the 32-byte AES-256 key.
    if (key.size() == 16) {
      const Aes128 aes(key.data());
      aes.EncryptBlock(block.data(), out);
      EXPECT_EQ(ToHex(out, 16), c.ciphertext);
      // Encrypting with the same buffer as input and output must give the same ciphertext; block
      // is overwritten here and checked after the branch.
      aes.EncryptBlock(block.data(), block.data());  // in place
    } else {
      const Aes256 aes(key.data());
      aes.EncryptBlock(block.data(), out);
      EXPECT_EQ(ToHex(out, 16), c.ciphertext);
      aes.EncryptBlock(block.data(), block.data());
    }
    EXPECT_EQ(ToHex(block), c.ciphertext);
  }
}

// The two 32-byte windows cover the first two blocks and the last two blocks of a 64-block
// keystream.
struct CtrCase {
  const char* name;
  int key_bits;
  const char* counter;
  const char* first32;  // of a 1024-byte keystream
  const char* last32;
};

// AES-CTR keystreams of the key (seed 00 .. 1f halves XORed, or the seed
// itself) from counters whose increments carry across the middle of the block
// and wrap the whole block; computed once with Python's cryptography package.
const CtrCase kCtrCases[] = {
    {"aes128_carry_into_byte7", 128, "0000000000000001fffffffffffffff0",
     "e880a1a83de123a0a807e4d0ef18fad5641bf5691cb6b0da1b4c76883e5ce97f",
     "d41a0770f6710be6656f1b43c0a863b7600aafd43aebd64cb2ce24e8e28a2eb5"},
    {"aes128_wrap_to_zero", 128, "ffffffffffffffffffffffffffffffff",
     "88aaea75aa6386601abc063d227173b61e9f9ea8200f057179ca2c657452d8a8",
     "ac1bf620aacdaf999967606db8c367e165d95ac96f5eaf6087c371be1f399014"},
    {"aes256_carry_into_byte7", 256, "0000000000000001fffffffffffffff0",
     "fb81dd15d6c685694aaebdadbc9fea8b0dfd87c4b80170142c1be7c95f520de1",
     "fd1df1f42abaa2a461a21dca4459f3c7717591d2ef9645d162a6406023de22bb"},
    {"aes256_wrap_to_zero", 256, "ffffffffffffffffffffffffffffffff",
     "e999e41d4ca770da5387117b5d8f57eef29000b62a499fd0a9f39a6add2e7780",
     "1acddd70f39012f1c6d99d4b3810be38e856214cf94ec7c0c1700264062c1db1"},
};

// Bytes 0, 1, ..., 31, the seed every known answer here is derived from.
std::vector<std::uint8_t> Seed0To31() {
  std::vector<std::uint8_t> s(32);
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Two streams with the same cipher and counter must agree: the first squeezes all 1024 bytes at
// once and is checked at bytes 0..31 and 992..1023 (992 = 1024 - 32), the second squeezes the same
// total in UnevenPieces sizes, so leftover keystream bytes must carry over correctly between
// calls.
template <typename Cipher>
void CheckCtr(const CtrCase& c, const Cipher& cipher) {
  const auto counter = FromHex(c.counter);
  aes_detail::AesCtrKeystream<Cipher> once(cipher, counter.data());
  std::vector<std::uint8_t> a(1024);
  once.Squeeze(a.data(), a.size());
  EXPECT_EQ(ToHex(a.data(), 32), c.first32);
  EXPECT_EQ(ToHex(a.data() + 992, 32), c.last32);

  aes_detail::AesCtrKeystream<Cipher> pieces(cipher, counter.data());
  std::vector<std::uint8_t> b(a.size());
  std::size_t at = 0;
  for (std::size_t n : UnevenPieces(b.size())) {
    pieces.Squeeze(b.data() + at, n);
    at += n;
  }
  EXPECT_EQ(a, b);
}

TEST_P(AesTest, CounterModeKnownAnswersAtOnceAndInPieces) {
  const auto seed = Seed0To31();
  for (const CtrCase& c : kCtrCases) {
    SCOPED_TRACE(c.name);
    if (c.key_bits == 128) {
      // Fold reduces the 32-byte seed to the 16-byte AES-128 key, while AES-256 below takes the
      // seed unchanged.
      const auto key = Aes128CtrDrbg::Fold(seed.data());
      CheckCtr(c, Aes128(key.data()));
    } else {
      CheckCtr(c, Aes256(seed.data()));
    }
  }
}

// The counter block is one big-endian 128-bit integer: the block after
// counter k is E(k + 1), checked against single-block encryptions.
TEST_P(AesTest, CounterIncrementCarries) {
  const struct {
    const char* name;
    const char* counter;
    const char* next;
  } cases[] = {
      {"last_byte", "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e10"},
      {"carry_into_byte14", "000000000000000000000000000000ff", "00000000000000000000000000000100"},
      {"carry_across_halves", "00000000000000ffffffffffffffffff", "00000000000001000000000000000000"},
      {"sixteen_ff_wrap", "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
  };
  // One fixed AES-128 key is enough here, since only the counter handling is under test.
  const Aes128 aes(FromHex("2b7e151628aed2a6abf7158809cf4f3c").data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aes_detail::AesCtrKeystream<Aes128> stream(aes, FromHex(c.counter).data());
    std::uint8_t got[32];
    // Squeezing 32 bytes yields two keystream blocks, which must equal E(counter) followed by
    // E(next); in sixteen_ff_wrap the all-ff counter wraps to all zeros.
    stream.Squeeze(got, 32);
    std::uint8_t want[32];
    aes.EncryptBlock(FromHex(c.counter).data(), want);
    aes.EncryptBlock(FromHex(c.next).data(), want + 16);
    EXPECT_EQ(ToHex(got, 32), ToHex(want, 32));
  }
}

TEST_P(AesTest, DrbgKeysAndZeroCounter) {
  // Equal seed halves fold to the all-zero AES-128 key.
  std::vector<std::uint8_t> seed(32);
  // Byte i and byte i + 16 both get 0xA5 ^ i, so XORing the halves gives zero, and the first block
  // E_0(0) equals the zero_aes128 ciphertext in kBlockCases.
  for (int i = 0; i < 16; ++i) seed[i] = seed[i + 16] = static_cast<std::uint8_t>(0xA5 ^ i);
  Aes128CtrDrbg folded(seed.data());
  std::uint8_t block[16];
  folded.Squeeze(block, 16);
  EXPECT_EQ(ToHex(block, 16), "66e94bd4ef8a2c3b884cfa59ca342b2e");

  // AES-256 uses the seed as its key: the first block is E_seed(0).
  const auto seed2 = Seed0To31();
  Aes256CtrDrbg drbg(seed2.data());
  drbg.Squeeze(block, 16);
  std::uint8_t zero[16] = {};
  std::uint8_t want[16];
  Aes256(seed2.data()).EncryptBlock(zero, want);
  EXPECT_EQ(ToHex(block, 16), ToHex(want, 16));
}

// Many keys and blocks: the forced implementation agrees with the software one.
TEST_P(AesTest, AgreesWithSoftwareOnManyKeys) {
  std::uint8_t key[32], block[16];
  // x is a 32-bit linear congruential generator and each byte takes its top 8 bits; the fixed
  // start makes the 64 trials identical on every run.
  std::uint32_t x = 12345;
  for (int trial = 0; trial < 64; ++trial) {
    for (auto& b : key) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    for (auto& b : block) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    std::uint8_t rk[240], want[16], got[16];
    // The software reference expands the 8-word key over 14 rounds into 15 round keys of 16 bytes,
    // filling rk's 240 bytes.
    detail::AesExpandKey(key, 8, 14, rk);
    detail::AesEncryptBlockSoftware(rk, 14, block, want);
    Aes256(key).EncryptBlock(block, got);
    EXPECT_EQ(ToHex(got, 16), ToHex(want, 16));
    // The same buffer serves AES-128: its first 4 words are expanded over 10 rounds.
    detail::AesExpandKey(key, 4, 10, rk);
    detail::AesEncryptBlockSoftware(rk, 10, block, want);
    Aes128(key).EncryptBlock(block, got);
    EXPECT_EQ(ToHex(got, 16), ToHex(want, 16));
  }
}

}  // namespace
}  // namespace tavorin::prng
