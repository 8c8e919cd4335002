// AES-128 and AES-256 block encryption (FIPS 197) and the counter-mode
// keystreams keyed from a 32-byte seed. The block cipher runs on the CPU's AES
// instructions when present, else on a constant-time software form; both give
// the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavorin::prng {

// Aes128 holds the 11 round keys (176 bytes) of a 16-byte key; they are wiped
// when the object is destroyed.
class Aes128 {
 public:
  static constexpr int kRounds = 10;
  static constexpr std::size_t kKeyBytes = 16;

  explicit Aes128(const std::uint8_t* key);
  Aes128(const Aes128&) = default;
  Aes128& operator=(const Aes128&) = default;
  ~Aes128();

  // EncryptBlock encrypts 16 bytes; in and out may coincide.
  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  const std::uint8_t* RoundKeys() const { return round_keys_; }

 private:
  std::uint8_t round_keys_[16 * (kRounds + 1)];
};

// Aes256 holds the 15 round keys (240 bytes) of a 32-byte key.
class Aes256 {
 public:
  static constexpr int kRounds = 14;
  static constexpr std::size_t kKeyBytes = 32;

  explicit Aes256(const std::uint8_t* key);
  Aes256(const Aes256&) = default;
  Aes256& operator=(const Aes256&) = default;
  ~Aes256();

  void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;
  const std::uint8_t* RoundKeys() const { return round_keys_; }

 private:
  std::uint8_t round_keys_[16 * (kRounds + 1)];
};

namespace aes_detail {

// AesCtrKeystream is the keystream E(ctr), E(ctr + 1), ... where the 16-byte
// counter block is one big-endian 128-bit integer that wraps silently.
template <typename Cipher>
class AesCtrKeystream {
 public:
  // The cipher of `key`, the counter block zero, the buffer empty.
  explicit AesCtrKeystream(const std::uint8_t* key);
  // A copy of an expanded cipher and the 16-byte block `counter`.
  AesCtrKeystream(const Cipher& cipher, const std::uint8_t* counter);
  AesCtrKeystream(const AesCtrKeystream&) = default;
  AesCtrKeystream& operator=(const AesCtrKeystream&) = default;
  ~AesCtrKeystream();

  // Squeeze writes the next len keystream bytes; whole blocks are produced
  // several at a time straight into `out`.
  void Squeeze(std::uint8_t* out, std::size_t len);
  void IncrementCounter();
  const Cipher& GetCipher() const { return cipher_; }

 private:
  Cipher cipher_;
  std::uint8_t counter_[16];
  std::uint8_t buffer_[16];
  std::uint64_t position_;  // into buffer_; 16 means empty
};

extern template class AesCtrKeystream<Aes128>;
extern template class AesCtrKeystream<Aes256>;

}  // namespace aes_detail

// Aes128CtrDrbg is the AES-128 counter-mode keystream from a zero counter under
// the key Fold(seed). Despite the name it has no update, reseed or derivation.
class Aes128CtrDrbg {
 public:
  using Cipher = Aes128;
  explicit Aes128CtrDrbg(const std::uint8_t* seed);
  // Fold returns the key key[i] = seed[i] ^ seed[i + 16], i < 16; the caller
  // wipes it.
  static std::array<std::uint8_t, 16> Fold(const std::uint8_t* seed);
  void Squeeze(std::uint8_t* out, std::size_t len) { stream_.Squeeze(out, len); }
  const Aes128& GetCipher() const { return stream_.GetCipher(); }

 private:
  aes_detail::AesCtrKeystream<Aes128> stream_;
};

// Aes256CtrDrbg is the AES-256 counter-mode keystream from a zero counter with
// the 32 seed bytes as the key.
class Aes256CtrDrbg {
 public:
  using Cipher = Aes256;
  explicit Aes256CtrDrbg(const std::uint8_t* seed);
  void Squeeze(std::uint8_t* out, std::size_t len) { stream_.Squeeze(out, len); }
  const Aes256& GetCipher() const { return stream_.GetCipher(); }

 private:
  aes_detail::AesCtrKeystream<Aes256> stream_;
};

}  // namespace tavorin::prng
