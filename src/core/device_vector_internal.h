// Checks shared by the buffer copies, reachable by the tests.
#pragma once

#include <cstddef>

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::detail {

// HostCountToInt returns n as an int; above INT_MAX it fails
// "<who>: source exceeds INT_MAX elements".
int HostCountToInt(std::size_t n, const char* who);

}  // namespace tavorin::detail

#pragma GCC visibility pop
