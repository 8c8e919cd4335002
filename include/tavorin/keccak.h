// Keccak-f[1600] and the SHAKE128 / SHAKE256 extendable-output functions of
// FIPS 202, restricted to single-block inputs (every caller stays below the rate).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavorin::prng {

// KeccakState is the 200-byte sponge state as 25 little-endian lanes (state
// byte k is byte k mod 8 of lane k / 8), then the number of bytes of the
// current output block already handed out.
struct KeccakState {
  std::uint64_t lanes[25];
  std::uint32_t position;
};

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

// KeccakF1600 applies the 24-round permutation to the 25 lanes in place.
void KeccakF1600(std::uint64_t lanes[25]);

// Shake128Absorb / Shake256Absorb start `state` afresh with the padded
// `input`; input_len must be below the rate (168 / 136), else Fail. No
// permutation runs until the first squeeze.
void Shake128Absorb(KeccakState* state, const std::uint8_t* input, std::size_t input_len);
void Shake256Absorb(KeccakState* state, const std::uint8_t* input, std::size_t input_len);

// Shake128Squeeze / Shake256Squeeze write the next `len` bytes of the stream.
// Squeezing in pieces gives the same bytes as squeezing at once.
void Shake128Squeeze(std::uint8_t* out, std::size_t len, KeccakState* state);
void Shake256Squeeze(std::uint8_t* out, std::size_t len, KeccakState* state);

// Shake128 / Shake256 write the first out_len bytes of SHAKE(input), for an
// input shorter than the rate. The local state is wiped before returning.
void Shake128(std::uint8_t* out, std::size_t out_len, const std::uint8_t* input, std::size_t input_len);
void Shake256(std::uint8_t* out, std::size_t out_len, const std::uint8_t* input, std::size_t input_len);

}  // namespace tavorin::prng
