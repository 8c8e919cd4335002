// Checks shared by the buffer copies, reachable by the tests, and the
// huge-page advice for large fresh buffers.
#pragma once

#include <cstddef>

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::detail {

// HostCountToInt returns n as an int; above INT_MAX it fails
// "<who>: source exceeds INT_MAX elements".
int HostCountToInt(std::size_t n, const char* who);

// kHugePageBytes is the size of a huge page.
inline constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;

// AdviseHugePages asks the kernel to back the whole huge pages inside the
// `bytes` at p with huge pages. Given before a fresh buffer is first written,
// it lets a large buffer fault in one huge page at a time instead of 512 small
// ones. Only advice: nothing changes when it is refused.
void AdviseHugePages(void* p, std::size_t bytes);

}  // namespace tavorin::detail

#pragma GCC visibility pop
