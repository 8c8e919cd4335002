#include "tavorin/aes.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "prng/aes_internal.h"
#include "tavorin/secure_wipe.h"

namespace tavorin::prng {
namespace detail {
namespace {

// The software cipher works on eight bytes at once in a 64-bit word. The
// S-box is the GF(2^8) inverse (x^254) followed by the affine map, computed
// with masks and shifts only, so no table is indexed by key or data.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

inline std::uint64_t Xtime8(std::uint64_t a) {
  return ((a & 0x7F7F7F7F7F7F7F7FULL) << 1) ^ (((a >> 7) & kOnes) * 0x1B);
}

inline std::uint64_t GfMul8(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & kOnes) * 0xFF);
    a = Xtime8(a);
  }
  return r;
}

inline std::uint64_t RotlBytes(std::uint64_t x, int k) {
  const std::uint64_t hi = kOnes * ((0xFFu << k) & 0xFFu);
  const std::uint64_t lo = kOnes * ((1u << k) - 1);
  return ((x << k) & hi) | ((x >> (8 - k)) & lo);
}

std::uint64_t SubBytes8(std::uint64_t x) {
  const std::uint64_t x2 = GfMul8(x, x);
  const std::uint64_t x3 = GfMul8(x2, x);
  const std::uint64_t x6 = GfMul8(x3, x3);
  const std::uint64_t x12 = GfMul8(x6, x6);
  const std::uint64_t x15 = GfMul8(x12, x3);
  std::uint64_t y = GfMul8(x15, x15);  // x^30
  y = GfMul8(y, y);                    // x^60
  y = GfMul8(y, y);                    // x^120
  y = GfMul8(y, y);                    // x^240
  y = GfMul8(y, x12);                  // x^252
  const std::uint64_t inv = GfMul8(y, x2);  // x^254, and 0 for 0
  return inv ^ RotlBytes(inv, 1) ^ RotlBytes(inv, 2) ^ RotlBytes(inv, 3) ^ RotlBytes(inv, 4) ^
         (kOnes * 0x63);
}

inline std::uint32_t Xtime32(std::uint32_t a) {
  return ((a & 0x7F7F7F7Fu) << 1) ^ (((a >> 7) & 0x01010101u) * 0x1B);
}

std::atomic<int>& ActiveImplSlot() {
  static std::atomic<int> slot{static_cast<int>(BestAesImpl())};
  return slot;
}

}  // namespace

AesImpl BestAesImpl() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("vaes") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("aes")) {
    return AesImpl::kVaes;
  }
  if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1")) return AesImpl::kAesNi;
  return AesImpl::kSoftware;
}

AesImpl ActiveAesImpl() { return static_cast<AesImpl>(ActiveImplSlot().load(std::memory_order_relaxed)); }

void SetAesImpl(AesImpl impl) { ActiveImplSlot().store(static_cast<int>(impl), std::memory_order_relaxed); }

void AesExpandKey(const std::uint8_t* key, int nk, int rounds, std::uint8_t* round_keys) {
  const int total = 4 * (rounds + 1);
  std::memcpy(round_keys, key, 4 * static_cast<std::size_t>(nk));
  std::uint8_t rcon = 0x01;
  for (int i = nk; i < total; ++i) {
    std::uint32_t t;
    std::memcpy(&t, round_keys + 4 * (i - 1), 4);
    if (i % nk == 0) {
      t = static_cast<std::uint32_t>(SubBytes8(std::rotr(t, 8))) ^ rcon;
      rcon = static_cast<std::uint8_t>((rcon << 1) ^ ((rcon >> 7) * 0x1B));
    } else if (nk > 6 && i % nk == 4) {
      t = static_cast<std::uint32_t>(SubBytes8(t));
    }
    std::uint32_t w;
    std::memcpy(&w, round_keys + 4 * (i - nk), 4);
    w ^= t;
    std::memcpy(round_keys + 4 * i, &w, 4);
  }
}

void AesEncryptBlockSoftware(const std::uint8_t* round_keys, int rounds, const std::uint8_t* in,
                             std::uint8_t* out) {
  // Column c is the little-endian word of state bytes 4c .. 4c + 3 (row r at bits 8r).
  std::uint8_t s[16];
  std::uint8_t t[16];
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ round_keys[i];
  for (int round = 1; round <= rounds; ++round) {
    std::uint64_t half[2];
    std::memcpy(half, s, 16);
    half[0] = SubBytes8(half[0]);
    half[1] = SubBytes8(half[1]);
    std::memcpy(s, half, 16);
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) t[4 * c + r] = s[4 * ((c + r) & 3) + r];
    }
    std::uint32_t col[4];
    std::memcpy(col, t, 16);
    if (round != rounds) {
      for (auto& w : col) {
        const std::uint32_t r1 = std::rotr(w, 8);
        w = Xtime32(w ^ r1) ^ r1 ^ std::rotr(w, 16) ^ std::rotr(w, 24);
      }
    }
    std::uint32_t key[4];
    std::memcpy(key, round_keys + 16 * round, 16);
    for (int c = 0; c < 4; ++c) col[c] ^= key[c];
    std::memcpy(s, col, 16);
  }
  std::memcpy(out, s, 16);
  SecureWipe(s, sizeof(s));
  SecureWipe(t, sizeof(t));
}

void IncrementCounterBlock(std::uint8_t* counter) {
  for (int i = 15; i >= 0; --i) {
    if (++counter[i] != 0) break;
  }
}

void AesEncryptBlock(const std::uint8_t* round_keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out) {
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
  for (std::size_t b = 0; b < nblocks; ++b) {
    AesEncryptBlockSoftware(round_keys, rounds, counter, out + 16 * b);
    IncrementCounterBlock(counter);
  }
}

}  // namespace detail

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

template <typename Cipher>
AesCtrKeystream<Cipher>::AesCtrKeystream(const std::uint8_t* key)
    : cipher_(key), counter_{}, buffer_{}, position_(16) {}

template <typename Cipher>
AesCtrKeystream<Cipher>::AesCtrKeystream(const Cipher& cipher, const std::uint8_t* counter)
    : cipher_(cipher), buffer_{}, position_(16) {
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

std::array<std::uint8_t, 16> Aes128CtrDrbg::Fold(const std::uint8_t* seed) {
  std::array<std::uint8_t, 16> key;
  for (int i = 0; i < 16; ++i) key[i] = seed[i] ^ seed[i + 16];
  return key;
}

namespace {
aes_detail::AesCtrKeystream<Aes128> FoldedStream(const std::uint8_t* seed) {
  std::array<std::uint8_t, 16> key = Aes128CtrDrbg::Fold(seed);
  aes_detail::AesCtrKeystream<Aes128> stream(key.data());
  SecureWipe(key.data(), key.size());
  return stream;
}
}  // namespace

Aes128CtrDrbg::Aes128CtrDrbg(const std::uint8_t* seed) : stream_(FoldedStream(seed)) {}

Aes256CtrDrbg::Aes256CtrDrbg(const std::uint8_t* seed) : stream_(seed) {}

}  // namespace tavorin::prng
