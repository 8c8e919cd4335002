/*
 * Implements single-block SHAKE128 and SHAKE256 over Keccak-f[1600]. Absorbing XORs the input and
 * its padding into zeroed lanes. Squeezing copies rate bytes at a time out of the lanes and
 * permutes whenever a block is spent. KeccakState::position records how far output has reached in
 * the current block; position equal to the rate means the next squeeze permutes first. The
 * permutation is chosen per call between a baseline scalar form and a BMI1/BMI2 form built from
 * the same body.
 */
#include "tavorin/keccak.h"

#include <bit>
#include <cstring>

#include "core/isa_internal.h"
#include "prng/keccak_internal.h"
#include "tavorin/fail.h"
#include "tavorin/secure_wipe.h"

namespace tavorin::prng {

// Squeezing copies state bytes straight out of the lanes.
static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian bytes");

namespace detail {

// The iota-step constants of Keccak-f[1600], one for each of its 24 rounds; the vector forms read
// them too.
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
  // The input and the 0x1F byte must both fit in one block; at input_len == rate - 1, the 0x1F and
  // 0x80 fall on the same byte and combine to 0x9F.
  if (input_len >= rate) Fail(message);
  // Zeroing first makes each call start a fresh sponge, discarding any earlier state.
  std::memset(state->lanes, 0, sizeof(state->lanes));
  auto* bytes = reinterpret_cast<std::uint8_t*>(state->lanes);
  for (std::size_t i = 0; i < input_len; ++i) bytes[i] ^= input[i];
  bytes[input_len] ^= 0x1F;
  bytes[rate - 1] ^= 0x80;
  // Marks the block as spent, so the first squeeze permutes before it copies anything.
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
          // Leaving position at the rate defers the next permutation to the next call. For
          // example, with rate 168 and len 336 the code permutes, copies 168 bytes, permutes,
          // copies 168 bytes and returns with position 168.
          state->position = static_cast<std::uint32_t>(rate);
          return;
        }
        KeccakF1600(state->lanes);
      }
    }
    // Serves the rest of the current block. For example, with position 64, rate 168 and len 200,
    // this takes 104 bytes; the loop then permutes and takes the other 96.
    const std::size_t take = std::min(len, rate - state->position);
    std::memcpy(out, bytes + state->position, take);
    state->position += static_cast<std::uint32_t>(take);
    out += take;
    len -= take;
  }
}

}  // namespace detail

namespace detail {

void KeccakF1600Baseline(std::uint64_t lanes[25]) {
#include "prng/keccak_scalar_body.inc"
}

// With BMI1/BMI2 the chi step is one andn and rotations are non-destructive.
__attribute__((target("bmi,bmi2"))) void KeccakF1600Bmi(std::uint64_t lanes[25]) {
#include "prng/keccak_scalar_body.inc"
}

namespace {

enum class ScalarForm { kBaseline, kBmi };
constinit core_detail::KernelChoice<ScalarForm, 2> scalar_forms({{}, {core_detail::kCpuBmi, core_detail::kCpuBmi2}});

}  // namespace

bool HasBmi() { return scalar_forms.Runs(ScalarForm::kBmi); }

}  // namespace detail

void KeccakF1600(std::uint64_t lanes[25]) {
  // scalar_forms lists no CPU need for the baseline and BMI1 plus BMI2 for the other form. Both
  // forms include keccak_scalar_body.inc.
  detail::scalar_forms.Pick(detail::KeccakF1600Baseline, detail::KeccakF1600Bmi)(lanes);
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
  // The state lives on the stack and is wiped afterwards. The input must be shorter than the rate,
  // or KeccakAbsorbBlock fails.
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
