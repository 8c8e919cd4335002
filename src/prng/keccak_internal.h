// Sponge helpers shared by the SHAKE functions, the expanders and the
// multi-state permutation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavorin/keccak.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::prng::detail {

extern const std::uint64_t kKeccakRoundConstants[24];

// KeccakAbsorbBlock pads a single block of `rate` bytes (SHAKE domain byte 0x1F).
void KeccakAbsorbBlock(KeccakState* state, const std::uint8_t* input, std::size_t input_len,
                       std::size_t rate);
void KeccakSqueeze(std::uint8_t* out, std::size_t len, KeccakState* state, std::size_t rate);

// The two scalar forms behind KeccakF1600 (the second needs BMI1/BMI2).
void KeccakF1600Baseline(std::uint64_t lanes[25]);
void KeccakF1600Bmi(std::uint64_t lanes[25]);
bool HasBmi();

// The permutation of several independent states (the expansion's task
// streams); all forms give the same bytes as the scalar one.
enum class KeccakImpl : int { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };
KeccakImpl BestKeccakImpl();
KeccakImpl ActiveKeccakImpl();
// SetKeccakImpl forces a form the CPU supports (tests compare them).
void SetKeccakImpl(KeccakImpl impl);
// KeccakWays is the number of states a form permutes at once: 1, 4 or 8.
int KeccakWays(KeccakImpl impl);
// KeccakF1600Multi permutes KeccakWays(impl) states stored lane-major:
// lanes[i * ways + j] is lane i of state j.
void KeccakF1600Multi(KeccakImpl impl, std::uint64_t* lanes);

}  // namespace tavorin::prng::detail

#pragma GCC visibility pop
