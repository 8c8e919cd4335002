// Sampling on top of a Prng (distinct positions, secret extension, rounded
// Gaussians) and the process-wide source of fresh seeds.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "tavorin/prng.h"
#include "tavorin/seed.h"

namespace tavorin {

// RandomDevice draws from the kernel's random source (getrandom), safe from
// any number of threads at once. A failed read throws std::system_error; it
// never yields predictable bytes.
class RandomDevice {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();
};

// DiscreteNormalParams: the Gaussian is clamped to
// [-tail_factor * standard_deviation, tail_factor * standard_deviation]
// before the mean is added and the value rounded.
struct DiscreteNormalParams {
  double mean;
  double standard_deviation;
  double tail_factor;
};

namespace random_detail {

// SeedFromDraws fills a seed from four uniform 64-bit draws of gen, word k at
// bytes 8k .. 8k + 7, little-endian.
template <typename Urbg>
prng::Seed SeedFromDraws(Urbg& gen) {
  prng::Seed seed;
  std::uniform_int_distribution<unsigned long long> word(0, std::numeric_limits<unsigned long long>::max());
  for (int k = 0; k < 4; ++k) {
    const unsigned long long w = word(gen);
    for (int b = 0; b < 8; ++b) seed[8 * k + b] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  return seed;
}

}  // namespace random_detail

class Random {
 public:
  Random() = delete;

  // gen_ is the library's one source of true randomness, shared by the process.
  static RandomDevice gen_;

  // FreshSeed is four draws of gen_ (see SeedFromDraws).
  static prng::Seed FreshSeed() { return random_detail::SeedFromDraws(gen_); }

  // SampleWithoutReplacement writes count distinct values of [lo, hi] drawn by
  // a partial Fisher-Yates shuffle of lo .. hi, replayed without a memory
  // access or branch that depends on the draws (count^2 / 2 vector lane
  // steps). Fewer than count values ends the process with "Invalid length"
  // (no newline).
  template <typename Int>
  static void SampleWithoutReplacement(Int* out, int count, int lo, int hi, prng::Prng& prng);

  // ExtendSecret embeds the ternary secret s of degree N into degree 2N: s at
  // the even positions and add_weight new +-1 coefficients at distinct odd
  // positions (all positions drawn first, then one sign byte each), placed by
  // a pass over every position. The result holds secret coefficients: move it
  // into a wiping buffer.
  template <typename P>
  static std::vector<std::int8_t> ExtendSecret(std::span<const std::int8_t> s, int add_weight, P& prng);

  // SampleDiscreteNormal writes n rounded, clamped Gaussian integers (the
  // cosine half of Box-Muller on two 64-bit stream words per value). The
  // conversions, the clamp and the rounding are branch-free; std::log and
  // std::cos are not constant time, and no equal-output form of them is.
  template <typename Int>
  static void SampleDiscreteNormal(Int* out, int n, const DiscreteNormalParams& params, prng::Prng& prng);
};

extern template void Random::SampleWithoutReplacement<int>(int*, int, int, int, prng::Prng&);
extern template std::vector<std::int8_t> Random::ExtendSecret<prng::Prng>(std::span<const std::int8_t>, int,
                                                                           prng::Prng&);
extern template void Random::SampleDiscreteNormal<int>(int*, int, const DiscreteNormalParams&, prng::Prng&);

}  // namespace tavorin
