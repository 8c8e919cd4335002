// The 32-byte seed of a pseudo-random stream and the name of the stream type.
#pragma once

#include <array>
#include <cstdint>

namespace tavorin::prng {

// Seed is the 32 bytes from which every stream of this library is keyed.
using Seed = std::array<std::uint8_t, 32>;
static_assert(sizeof(Seed) == 32);

// Backend names the stream a seed is expanded with. Values outside 0..3 are
// invalid; readers of stored backends check the range.
enum class Backend : int {
  kShake128 = 0,
  kShake256 = 1,
  kAes128Ctr = 2,
  kAes256Ctr = 3,
};

// SeedInfo names the stream from which a uniform polynomial was expanded; it
// travels in place of that polynomial in seeded messages.
struct SeedInfo {
  Seed seed{};
  Backend backend = Backend::kShake128;

  friend bool operator==(const SeedInfo&, const SeedInfo&) = default;
};

}  // namespace tavorin::prng
