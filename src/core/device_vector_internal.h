// Checks shared by the buffer copies, reachable by the tests.
#pragma once

#include <cstddef>

namespace tavorin::detail {

// HostCountToInt returns n as an int; above INT_MAX it fails
// "<who>: source exceeds INT_MAX elements".
int HostCountToInt(std::size_t n, const char* who);

}  // namespace tavorin::detail
