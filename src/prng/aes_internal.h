// Block-cipher kernels behind Aes128 / Aes256 and the counter-mode streams,
// with the switch that selects the implementation (all give the same bytes).
#pragma once

#include <cstddef>
#include <cstdint>

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::prng::detail {

enum class AesImpl : int {
  kSoftware = 0,  // constant-time, no table look-ups
  kAesNi = 1,     // one block per instruction, eight in flight
  kVaes = 2,      // four blocks per instruction (AVX-512)
};

// BestAesImpl is what this CPU supports best; ActiveAesImpl is what runs.
AesImpl BestAesImpl();
AesImpl ActiveAesImpl();
// SetAesImpl forces an implementation (tests compare them); it must be one the
// CPU supports. Not synchronised with running streams.
void SetAesImpl(AesImpl impl);

// AesExpandKey writes the 4 * (rounds + 1) round-key words of a key of nk
// 32-bit words (4 or 8), in FIPS 197 byte order.
void AesExpandKey(const std::uint8_t* key, int nk, int rounds, std::uint8_t* round_keys);

void AesEncryptBlock(const std::uint8_t* round_keys, int rounds, const std::uint8_t* in,
                     std::uint8_t* out);

// AesCtrBlocks writes E(counter), E(counter + 1), ... for nblocks blocks and
// advances the big-endian counter block by nblocks.
void AesCtrBlocks(const std::uint8_t* round_keys, int rounds, std::uint8_t* counter,
                  std::uint8_t* out, std::size_t nblocks);

// The kernels of each implementation (the hardware ones only where supported).
void AesEncryptBlockSoftware(const std::uint8_t* round_keys, int rounds, const std::uint8_t* in,
                             std::uint8_t* out);
void AesEncryptBlockAesNi(const std::uint8_t* round_keys, int rounds, const std::uint8_t* in,
                          std::uint8_t* out);
void AesCtrBlocksAesNi(const std::uint8_t* round_keys, int rounds, std::uint8_t* counter,
                       std::uint8_t* out, std::size_t nblocks);
void AesCtrBlocksVaes(const std::uint8_t* round_keys, int rounds, std::uint8_t* counter,
                      std::uint8_t* out, std::size_t nblocks);

// IncrementCounterBlock adds 1 to the big-endian 128-bit block, wrapping.
void IncrementCounterBlock(std::uint8_t* counter);

}  // namespace tavorin::prng::detail

#pragma GCC visibility pop
