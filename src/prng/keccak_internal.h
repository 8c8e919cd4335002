// Sponge helpers shared by the SHAKE functions, the expanders and the
// multi-state permutation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavorin/keccak.h"

namespace tavorin::prng::detail {

extern const std::uint64_t kKeccakRoundConstants[24];

// KeccakAbsorbBlock pads a single block of `rate` bytes (SHAKE domain byte 0x1F).
void KeccakAbsorbBlock(KeccakState* state, const std::uint8_t* input, std::size_t input_len,
                       std::size_t rate);
void KeccakSqueeze(std::uint8_t* out, std::size_t len, KeccakState* state, std::size_t rate);

}  // namespace tavorin::prng::detail
