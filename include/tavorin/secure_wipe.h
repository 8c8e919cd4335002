// The one home of wiping: zeroes memory that held secret material.
#pragma once

#include <cstddef>

namespace tavorin {

// SecureWipe overwrites `len` bytes at `p` with zeros through a call the
// optimiser cannot elide, even right before the memory is freed.
void SecureWipe(void* p, std::size_t len) noexcept;

}  // namespace tavorin
