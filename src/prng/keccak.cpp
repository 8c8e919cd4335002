#include "tavorin/keccak.h"

#include <bit>
#include <cstring>

#include "tavorin/fail.h"
#include "tavorin/secure_wipe.h"
#include "prng/keccak_internal.h"

namespace tavorin::prng {

// Squeezing copies state bytes straight out of the lanes.
static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian bytes");

namespace detail {

const std::uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

void KeccakAbsorbBlock(KeccakState* state, const std::uint8_t* input, std::size_t input_len,
                       std::size_t rate) {
  const std::string message = "KeccakAbsorb: input_len must be smaller than rate";
  if (input_len >= rate) Fail(message);
  std::memset(state->lanes, 0, sizeof(state->lanes));
  auto* bytes = reinterpret_cast<std::uint8_t*>(state->lanes);
  for (std::size_t i = 0; i < input_len; ++i) bytes[i] ^= input[i];
  bytes[input_len] ^= 0x1F;
  bytes[rate - 1] ^= 0x80;
  state->position = static_cast<std::uint32_t>(rate);
}

void KeccakSqueeze(std::uint8_t* out, std::size_t len, KeccakState* state, std::size_t rate) {
  if (len == 0) return;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(state->lanes);
  while (len > 0) {
    if (state->position == rate) {
      KeccakF1600(state->lanes);
      state->position = 0;
      // Whole blocks go straight to the output.
      while (len >= rate) {
        std::memcpy(out, bytes, rate);
        out += rate;
        len -= rate;
        if (len == 0) {
          state->position = static_cast<std::uint32_t>(rate);
          return;
        }
        KeccakF1600(state->lanes);
      }
    }
    const std::size_t take = std::min(len, rate - state->position);
    std::memcpy(out, bytes + state->position, take);
    state->position += static_cast<std::uint32_t>(take);
    out += take;
    len -= take;
  }
}

}  // namespace detail

void KeccakF1600(std::uint64_t lanes[25]) {
#define K_VEC std::uint64_t
#define K_XOR(a, b) ((a) ^ (b))
#define K_XOR5(a, b, c, d, e) ((a) ^ (b) ^ (c) ^ (d) ^ (e))
#define K_ROL(a, n) std::rotl<std::uint64_t>((a), (n))
#define K_CHI(a, b, c) ((a) ^ (~(b) & (c)))
#define K_IOTA(a, round) ((a) ^ detail::kKeccakRoundConstants[round])
  std::uint64_t a0 = lanes[0], a1 = lanes[1], a2 = lanes[2], a3 = lanes[3], a4 = lanes[4];
  std::uint64_t a5 = lanes[5], a6 = lanes[6], a7 = lanes[7], a8 = lanes[8], a9 = lanes[9];
  std::uint64_t a10 = lanes[10], a11 = lanes[11], a12 = lanes[12], a13 = lanes[13], a14 = lanes[14];
  std::uint64_t a15 = lanes[15], a16 = lanes[16], a17 = lanes[17], a18 = lanes[18], a19 = lanes[19];
  std::uint64_t a20 = lanes[20], a21 = lanes[21], a22 = lanes[22], a23 = lanes[23], a24 = lanes[24];
  for (int rc = 0; rc < 24; ++rc) {
#include "prng/keccak_round.inc"
  }
  lanes[0] = a0, lanes[1] = a1, lanes[2] = a2, lanes[3] = a3, lanes[4] = a4;
  lanes[5] = a5, lanes[6] = a6, lanes[7] = a7, lanes[8] = a8, lanes[9] = a9;
  lanes[10] = a10, lanes[11] = a11, lanes[12] = a12, lanes[13] = a13, lanes[14] = a14;
  lanes[15] = a15, lanes[16] = a16, lanes[17] = a17, lanes[18] = a18, lanes[19] = a19;
  lanes[20] = a20, lanes[21] = a21, lanes[22] = a22, lanes[23] = a23, lanes[24] = a24;
#undef K_VEC
#undef K_XOR
#undef K_XOR5
#undef K_ROL
#undef K_CHI
#undef K_IOTA
}

void Shake128Absorb(KeccakState* state, const std::uint8_t* input, std::size_t input_len) {
  detail::KeccakAbsorbBlock(state, input, input_len, kShake128Rate);
}
void Shake256Absorb(KeccakState* state, const std::uint8_t* input, std::size_t input_len) {
  detail::KeccakAbsorbBlock(state, input, input_len, kShake256Rate);
}
void Shake128Squeeze(std::uint8_t* out, std::size_t len, KeccakState* state) {
  detail::KeccakSqueeze(out, len, state, kShake128Rate);
}
void Shake256Squeeze(std::uint8_t* out, std::size_t len, KeccakState* state) {
  detail::KeccakSqueeze(out, len, state, kShake256Rate);
}

void Shake128(std::uint8_t* out, std::size_t out_len, const std::uint8_t* input, std::size_t input_len) {
  KeccakState state;
  Shake128Absorb(&state, input, input_len);
  Shake128Squeeze(out, out_len, &state);
  SecureWipe(&state, sizeof(state));
}
void Shake256(std::uint8_t* out, std::size_t out_len, const std::uint8_t* input, std::size_t input_len) {
  KeccakState state;
  Shake256Absorb(&state, input, input_len);
  Shake256Squeeze(out, out_len, &state);
  SecureWipe(&state, sizeof(state));
}

}  // namespace tavorin::prng
