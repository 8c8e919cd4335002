// The identity of a ring: its type and its degree.
#pragma once

#include <compare>
#include <cstdint>

namespace tavorin {

// RingType selects the ring: kStandard is Z[X]/(X^N + 1) with N/2 complex
// slots (roots of unity of order M = 2N); kConjugateInvariant is its real
// subring with N real slots (M = 4N). Other values are accepted and behave as
// kStandard wherever a test asks for the conjugate-invariant ring.
enum class RingType : int {
  kStandard = 0,
  kConjugateInvariant = 1,
};

// RingId names a ring by type and degree. It is ordered by type, then degree
// (both as signed 32-bit integers), and travels as one 64-bit value: the
// degree in the upper 32 bits, the type in the lower 32 bits.
struct RingId {
  RingType type = RingType::kStandard;
  std::int32_t degree = 0;

  friend constexpr auto operator<=>(const RingId&, const RingId&) = default;

  constexpr unsigned long long Packed() const {
    return (static_cast<unsigned long long>(static_cast<std::uint32_t>(degree)) << 32) |
           static_cast<std::uint32_t>(static_cast<int>(type));
  }
  static constexpr RingId FromPacked(unsigned long long v) {
    return RingId{static_cast<RingType>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))),
                  static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32))};
  }
};

}  // namespace tavorin
