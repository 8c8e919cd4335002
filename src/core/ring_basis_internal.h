// Ring and Galois-element checks shared by the key types.
#pragma once

#include <string_view>

#include "tavorin/container.h"
#include "tavorin/ring_id.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::key_types_internal {

// ValidateRing accepts the standard ring of a power-of-two degree in [2, 2^30).
void ValidateRing(RingId ring);

// ValidateAction checks the ring, then that g is odd and below 2N; the failure
// names the checked value by `name`.
void ValidateAction(GaloisElement g, RingId ring, std::string_view name);

}  // namespace tavorin::key_types_internal

#pragma GCC visibility pop
