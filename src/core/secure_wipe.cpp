#include "tavorin/secure_wipe.h"

#include <string.h>

namespace tavorin {

void SecureWipe(void* p, std::size_t len) noexcept {
  if (p == nullptr || len == 0) return;
  explicit_bzero(p, len);
}

}  // namespace tavorin
