/*
 * Implements AES-128 and AES-256 block encryption and counter-mode keystreams, with a bitsliced
 * software cipher and a dispatch to hardware kernels. AesExpandKey fills the round keys;
 * AesEncryptBlock and AesCtrBlocks consult ActiveAesImpl on each call and either hand off to the
 * AES-NI or VAES kernels or bitslice the keys and encrypt four blocks at a time. AesCtrKeystream
 * buffers one block so Squeeze can hand out any byte count while sending whole blocks straight to
 * AesCtrBlocks. The DRBG constructors key a stream from a seed, Aes128CtrDrbg first folding the
 * seed's two 16-byte halves into one key. Keys, counters and buffers are wiped with SecureWipe
 * once out of use.
 */
#include "tavorin/aes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/isa_internal.h"
#include "prng/aes_internal.h"
#include "tavorin/secure_wipe.h"

namespace tavorin::prng {
namespace detail {
namespace {

// The software cipher is bitsliced: four blocks (64 bytes) are held as eight
// 64-bit planes, plane k carrying bit k of every byte, byte p of the state
// at bit p (p = 16 * block + 4 * column + row). Every step is a fixed
// sequence of logic operations, so timing depends on neither key nor data.
using Planes = std::uint64_t[8];

// Three delta swaps exchange off-diagonal 1x1, then 2x2, then 4x4 sub-blocks of the 8x8 bit matrix
// whose row j is byte j; the shifts of 7, 14 and 28 are the distances between the bits each stage
// exchanges.
inline std::uint64_t Transpose8x8(std::uint64_t x) {
  // Bit 8j + k moves to bit 8k + j.
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x ^= t ^ (t << 28);
  return x;
}

// Reads 64 bytes. After the transpose, gathering byte k of each t[m] into byte m of plane k puts
// bit k of input byte 8m + j at bit 8m + j of plane k, which is the layout described above.
void Bitslice(const std::uint8_t* in, Planes q) {
  std::uint64_t t[8];
  for (int m = 0; m < 8; ++m) {
    std::memcpy(&t[m], in + 8 * m, 8);
    t[m] = Transpose8x8(t[m]);  // byte k of t[m]: bit k of bytes 8m .. 8m + 7
  }
  for (int k = 0; k < 8; ++k) {
    std::uint64_t plane = 0;
    for (int m = 0; m < 8; ++m) plane |= ((t[m] >> (8 * k)) & 0xFF) << (8 * m);
    q[k] = plane;
  }
}

// Runs Bitslice backwards: byte m of every plane is regathered into t, then transposed back into
// output bytes 8m .. 8m + 7.
void Unbitslice(const Planes q, std::uint8_t* out) {
  for (int m = 0; m < 8; ++m) {
    std::uint64_t t = 0;
    for (int k = 0; k < 8; ++k) t |= ((q[k] >> (8 * m)) & 0xFF) << (8 * k);
    t = Transpose8x8(t);
    std::memcpy(out + 8 * m, &t, 8);
  }
}

// GfReduce folds c[8 .. 14] back with x^8 = x^4 + x^3 + x + 1.
#define TAVORIN_UNROLL _Pragma("GCC unroll 16")

// k runs downward because folding c[k] also lands on c[k - 4], up to c[10], which must be folded
// in turn; e.g. c[14] feeds c[10], reduced when k reaches 10. Each plane is one coefficient, so
// all 64 bytes are reduced at once.
__attribute__((always_inline)) inline void GfReduce(std::uint64_t c[15], Planes out) {
  TAVORIN_UNROLL
  for (int k = 14; k >= 8; --k) {
    c[k - 8] ^= c[k];
    c[k - 7] ^= c[k];
    c[k - 5] ^= c[k];
    c[k - 4] ^= c[k];
  }
  TAVORIN_UNROLL
  for (int k = 0; k < 8; ++k) out[k] = c[k];
}

// Schoolbook carry-less product: planes i and j AND into coefficient i + j, giving 15 coefficients
// up to degree 14, then reduced. Inputs are copied and out written only by GfReduce, so out may
// alias a or b, as the x^252 step does.
__attribute__((always_inline)) inline void GfMul(const Planes a, const Planes b, Planes out) {
  std::uint64_t x[8], y[8];
  std::memcpy(x, a, sizeof(x));
  std::memcpy(y, b, sizeof(y));
  std::uint64_t c[15] = {};
  TAVORIN_UNROLL
  for (int i = 0; i < 8; ++i) {
    TAVORIN_UNROLL
    for (int j = 0; j < 8; ++j) c[i + j] ^= x[i] & y[j];
  }
  GfReduce(c, out);
}

// Squaring over GF(2) has no cross terms, so coefficient i just moves to 2i before reduction.
__attribute__((always_inline)) inline void GfSquare(const Planes a, Planes out) {
  std::uint64_t c[15] = {};
  TAVORIN_UNROLL
  for (int i = 0; i < 8; ++i) c[2 * i] = a[i];
  GfReduce(c, out);
}

// SubBytes: the inverse x^254 (0 for 0), then the affine map with 0x63.
void SubBytesPlanes(Planes q) {
  // The chain x^2, x^3, x^6, x^12, x^15, four squarings to x^240, then times x^12 and x^2 reaches
  // x^254, the inverse of every nonzero byte since x^255 = 1, and 0 for 0.
  Planes x2, x3, x6, x12, x15, y, inv;
  GfSquare(q, x2);
  GfMul(x2, q, x3);
  GfSquare(x3, x6);
  GfSquare(x6, x12);
  GfMul(x12, x3, x15);
  GfSquare(x15, y);  // x^30
  GfSquare(y, y);    // x^60
  GfSquare(y, y);    // x^120
  GfSquare(y, y);    // x^240
  GfMul(y, x12, y);  // x^252
  GfMul(y, x2, inv);
  // Output bit i is the XOR of input bits i, i+4, i+5, i+6 and i+7 mod 8. The constant is then
  // added by complementing planes, which flips that bit in all 64 bytes; planes 0, 1, 5 and 6 are
  // the set bits of 0x63.
  for (int i = 0; i < 8; ++i) {
    q[i] = inv[i] ^ inv[(i + 4) & 7] ^ inv[(i + 5) & 7] ^ inv[(i + 6) & 7] ^ inv[(i + 7) & 7];
  }
  q[0] = ~q[0];
  q[1] = ~q[1];
  q[5] = ~q[5];
  q[6] = ~q[6];
}

// Rotr16 rotates every 16-bit group (one block's 16 bytes) right by s bits.
inline std::uint64_t Rotr16(std::uint64_t x, int s) {
  // lo keeps the bits that stay inside their 16-bit group after the right shift, hi those that
  // wrap round from the group's top.
  const std::uint64_t lo = 0x0001000100010001ULL * (0xFFFFu >> s);
  const std::uint64_t hi = 0x0001000100010001ULL * ((0xFFFFu << (16 - s)) & 0xFFFFu);
  return ((x >> s) & lo) | ((x << (16 - s)) & hi);
}

// ShiftRows: row r (bits p with p mod 4 = r) takes the byte r columns on.
void ShiftRowsPlanes(Planes q) {
  // Byte p of a block is column p / 4, row p mod 4, so taking the byte r columns on means bit p
  // takes bit p + 4r within its group: a right rotation by 4r. E.g. row 1 of column 3, bit 13,
  // takes bit 1, row 1 of column 0.
  constexpr std::uint64_t kRow = 0x1111111111111111ULL;
  for (int k = 0; k < 8; ++k) {
    const std::uint64_t x = q[k];
    q[k] = (x & kRow) | (Rotr16(x, 4) & (kRow << 1)) | (Rotr16(x, 8) & (kRow << 2)) | (Rotr16(x, 12) & (kRow << 3));
  }
}

// RotNibble moves the byte of row r + s (mod 4) of each column to row r.
inline std::uint64_t RotNibble(std::uint64_t x, int s) {
  // Each nibble of a plane is one column's four rows, so the rotation stays inside the column.
  const std::uint64_t lo = 0x1111111111111111ULL * (0xFu >> s);
  const std::uint64_t hi = 0x1111111111111111ULL * ((0xFu << (4 - s)) & 0xFu);
  return ((x >> s) & lo) | ((x << (4 - s)) & hi);
}

// MixColumns: out_r = 2 (a_r + a_{r+1}) + a_{r+1} + a_{r+2} + a_{r+3}.
void MixColumnsPlanes(Planes q) {
  // Doubling t is done across planes: multiplying by x moves plane k to k + 1, and plane 7's
  // overflow folds back into planes 0, 1, 3 and 4 as x^8 = x^4 + x^3 + x + 1, which is why t[7]
  // appears in exactly those outputs.
  Planes t, rest;
  for (int k = 0; k < 8; ++k) {
    const std::uint64_t r1 = RotNibble(q[k], 1);
    t[k] = q[k] ^ r1;
    rest[k] = r1 ^ RotNibble(q[k], 2) ^ RotNibble(q[k], 3);
  }
  q[0] = t[7] ^ rest[0];
  q[1] = t[0] ^ t[7] ^ rest[1];
  q[2] = t[1] ^ rest[2];
  q[3] = t[2] ^ t[7] ^ rest[3];
  q[4] = t[3] ^ t[7] ^ rest[4];
  q[5] = t[4] ^ rest[5];
  q[6] = t[5] ^ rest[6];
  q[7] = t[6] ^ rest[7];
}

// BitslicedKeys holds each round key repeated for the four blocks, as planes.
struct BitslicedKeys {
  // Room for 14 rounds plus the initial key, the most AesExpandKey produces (nk = 8).
  std::uint64_t planes[15][8];
  int rounds;

  BitslicedKeys(const std::uint8_t* round_keys, int r) : rounds(r) {
    std::uint8_t four[64];
    for (int i = 0; i <= rounds; ++i) {
      // The 16-byte round key fills all four block slots, so one XOR with its planes keys every
      // block.
      for (int b = 0; b < 4; ++b) std::memcpy(four + 16 * b, round_keys + 16 * i, 16);
      Bitslice(four, planes[i]);
    }
    SecureWipe(four, sizeof(four));
  }
  ~BitslicedKeys() { SecureWipe(planes, sizeof(planes)); }

  // Encrypt4 encrypts the four blocks of `in` (64 bytes) into `out`.
  void Encrypt4(const std::uint8_t* in, std::uint8_t* out) const {
    // in and out may be the same buffer: all of in is bitsliced before out is written. The last
    // round skips MixColumns, matching the hardware kernels' aesenclast.
    Planes q;
    Bitslice(in, q);
    for (int k = 0; k < 8; ++k) q[k] ^= planes[0][k];
    for (int round = 1; round <= rounds; ++round) {
      SubBytesPlanes(q);
      ShiftRowsPlanes(q);
      if (round != rounds) MixColumnsPlanes(q);
      for (int k = 0; k < 8; ++k) q[k] ^= planes[round][k];
    }
    Unbitslice(q, out);
    SecureWipe(q, sizeof(q));
  }
};

// SubWord for the key schedule: the same S-box on the four bytes of w.
std::uint32_t SubWord(std::uint32_t w) {
  // Only bytes 0 .. 3 of the four-block buffer carry w; the other bytes are zero and their output
  // is discarded.
  std::uint8_t bytes[64] = {};
  std::memcpy(bytes, &w, 4);
  Planes q;
  Bitslice(bytes, q);
  SubBytesPlanes(q);
  Unbitslice(q, bytes);
  std::uint32_t r;
  std::memcpy(&r, bytes, 4);
  SecureWipe(bytes, sizeof(bytes));
  SecureWipe(q, sizeof(q));
  return r;
}

// One entry per AesImpl value in order (software, AES-NI, VAES), listing the CPU features each
// requires; software requires none.
constinit core_detail::KernelChoice<AesImpl, 3> impls({
    {},
    {core_detail::kCpuAes, core_detail::kCpuSse41},
    {core_detail::kCpuVaes, core_detail::kCpuAvx512F, core_detail::kCpuAvx512Bw, core_detail::kCpuAes},
});

}  // namespace

AesImpl BestAesImpl() { return impls.Best(); }

AesImpl ActiveAesImpl() { return impls.Active(); }

void SetAesImpl(AesImpl impl) { impls.Pin(impl); }

void AesExpandKey(const std::uint8_t* key, int nk, int rounds, std::uint8_t* round_keys) {
  // Word i is word i - nk XOR a transform of word i - 1; total words are 4 * (rounds + 1), 44 for
  // AES-128 and 60 for AES-256.
  const int total = 4 * (rounds + 1);
  std::memcpy(round_keys, key, 4 * static_cast<std::size_t>(nk));
  std::uint8_t rcon = 0x01;
  for (int i = nk; i < total; ++i) {
    std::uint32_t t;
    std::memcpy(&t, round_keys + 4 * (i - 1), 4);
    if (i % nk == 0) {
      // On a little-endian host, rotr by 8 moves memory byte 1 into byte 0, which rotates the
      // word's bytes, and rcon lands on byte 0.
      t = SubWord(std::rotr(t, 8)) ^ rcon;
      // rcon doubles in the same field: shift left, and if the top bit was set XOR in 0x1B, the
      // bits of x^4 + x^3 + x + 1; e.g. 0x80 becomes 0x1B.
      rcon = static_cast<std::uint8_t>((rcon << 1) ^ ((rcon >> 7) * 0x1B));
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    std::uint32_t w;
    std::memcpy(&w, round_keys + 4 * (i - nk), 4);
    w ^= t;
    std::memcpy(round_keys + 4 * i, &w, 4);
  }
}

void AesEncryptBlockSoftware(const std::uint8_t* round_keys, int rounds, const std::uint8_t* in,
                             std::uint8_t* out) {
  // One block is padded into a zeroed four-block buffer and only the first output kept; the keys
  // are bitsliced again on every call.
  const BitslicedKeys keys(round_keys, rounds);
  std::uint8_t four[64] = {};
  std::memcpy(four, in, 16);
  keys.Encrypt4(four, four);
  std::memcpy(out, four, 16);
  SecureWipe(four, sizeof(four));
}

void IncrementCounterBlock(std::uint8_t* counter) {
  // Byte 15 is least significant; the carry stops at the first byte that does not wrap to 0, and
  // all 0xFF wraps to all zero.
  for (int i = 15; i >= 0; --i) {
    if (++counter[i] != 0) break;
  }
}

void AesEncryptBlock(const std::uint8_t* round_keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out) {
  // Both hardware choices, AES-NI and VAES, use the AES-NI single-block kernel.
  if (ActiveAesImpl() == AesImpl::kSoftware) {
    AesEncryptBlockSoftware(round_keys, rounds, in, out);
  } else {
    AesEncryptBlockAesNi(round_keys, rounds, in, out);
  }
}

void AesCtrBlocks(const std::uint8_t* round_keys, int rounds, std::uint8_t* counter,
                  std::uint8_t* out, std::size_t nblocks) {
  switch (ActiveAesImpl()) {
    case AesImpl::kVaes:
      AesCtrBlocksVaes(round_keys, rounds, counter, out, nblocks);
      return;
    case AesImpl::kAesNi:
      AesCtrBlocksAesNi(round_keys, rounds, counter, out, nblocks);
      return;
    case AesImpl::kSoftware:
      break;
  }
  // Software path, four blocks per pass. A short last group, e.g. 2 of nblocks = 6, still encrypts
  // all four slots, but only its n outputs are copied and the counter advances only n.
  const BitslicedKeys keys(round_keys, rounds);
  std::uint8_t four[64] = {};
  for (std::size_t b = 0; b < nblocks; b += 4) {
    const std::size_t n = std::min<std::size_t>(4, nblocks - b);
    for (std::size_t j = 0; j < n; ++j) {
      std::memcpy(four + 16 * j, counter, 16);
      IncrementCounterBlock(counter);
    }
    keys.Encrypt4(four, four);
    std::memcpy(out + 16 * b, four, 16 * n);
  }
  SecureWipe(four, sizeof(four));
}

}  // namespace detail

// AES-128 takes nk = 4 key words, AES-256 below nk = 8.
Aes128::Aes128(const std::uint8_t* key) { detail::AesExpandKey(key, 4, kRounds, round_keys_); }
Aes128::~Aes128() { SecureWipe(round_keys_, sizeof(round_keys_)); }
void Aes128::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  detail::AesEncryptBlock(round_keys_, kRounds, in, out);
}

Aes256::Aes256(const std::uint8_t* key) { detail::AesExpandKey(key, 8, kRounds, round_keys_); }
Aes256::~Aes256() { SecureWipe(round_keys_, sizeof(round_keys_)); }
void Aes256::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
  detail::AesEncryptBlock(round_keys_, kRounds, in, out);
}

namespace aes_detail {

// position_ 16 marks the buffer empty, so the first Squeeze generates a block; this constructor
// starts the counter at zero.
template <typename Cipher>
AesCtrKeystream<Cipher>::AesCtrKeystream(const std::uint8_t* key)
    : cipher_(key), counter_{}, buffer_{}, position_(16) {}

template <typename Cipher>
AesCtrKeystream<Cipher>::AesCtrKeystream(const Cipher& cipher, const std::uint8_t* counter)
    : cipher_(cipher), buffer_{}, position_(16) {
  // The caller's 16-byte block becomes the starting counter; the cipher's round keys are taken
  // from the given cipher.
  std::memcpy(counter_, counter, 16);
}

template <typename Cipher>
AesCtrKeystream<Cipher>::~AesCtrKeystream() {
  SecureWipe(counter_, sizeof(counter_));
  SecureWipe(buffer_, sizeof(buffer_));
}

template <typename Cipher>
void AesCtrKeystream<Cipher>::IncrementCounter() {
  detail::IncrementCounterBlock(counter_);
}

template <typename Cipher>
void AesCtrKeystream<Cipher>::Squeeze(std::uint8_t* out, std::size_t len) {
  if (len == 0) return;
  while (len > 0) {
    if (position_ == 16) {
      if (len >= 16) {
        const std::size_t blocks = len / 16;
        detail::AesCtrBlocks(cipher_.RoundKeys(), Cipher::kRounds, counter_, out, blocks);
        out += 16 * blocks;
        len -= 16 * blocks;
        continue;
      }
      cipher_.EncryptBlock(counter_, buffer_);
      IncrementCounter();
      position_ = 0;
    }
    const std::size_t take = std::min<std::size_t>(16 - position_, len);
    std::memcpy(out, buffer_ + position_, take);
    position_ += take;
    out += take;
    len -= take;
  }
}

template class AesCtrKeystream<Aes128>;
template class AesCtrKeystream<Aes256>;

}  // namespace aes_detail

// Reads 32 seed bytes and XORs the two halves into one AES-128 key.
std::array<std::uint8_t, 16> Aes128CtrDrbg::Fold(const std::uint8_t* seed) {
  std::array<std::uint8_t, 16> key;
  for (int i = 0; i < 16; ++i) key[i] = seed[i] ^ seed[i + 16];
  return key;
}

namespace {
aes_detail::AesCtrKeystream<Aes128> FoldedStream(const std::uint8_t* seed) {
  // The folded key is wiped once the stream has expanded it into round keys.
  std::array<std::uint8_t, 16> key = Aes128CtrDrbg::Fold(seed);
  aes_detail::AesCtrKeystream<Aes128> stream(key.data());
  SecureWipe(key.data(), key.size());
  return stream;
}
}  // namespace

Aes128CtrDrbg::Aes128CtrDrbg(const std::uint8_t* seed) : stream_(FoldedStream(seed)) {}

// The seed goes to stream_ unchanged, with no folding.
Aes256CtrDrbg::Aes256CtrDrbg(const std::uint8_t* seed) : stream_(seed) {}

}  // namespace tavorin::prng
