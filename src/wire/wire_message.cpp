// Helpers shared by the one-pass writers and readers of both encodings.
#include <sys/mman.h>

#include <cstdint>

#include "wire/wire_message_internal.h"
#include "wire/wire_message_sinks_internal.h"

namespace tavorin::wire_detail {

void AdviseHugePages(std::string& out) {
#ifdef MADV_HUGEPAGE
  // Blocks this large lie above glibc's largest mmap threshold and get a
  // mapping of their own, so the advice reaches only this message's pages.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  constexpr std::size_t kLarge = std::size_t{32} << 20;
  if (out.capacity() < kLarge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + out.capacity()) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
#else
  (void)out;
#endif
}

Payload PayloadOf(const std::string& message) {
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  return {data + kWireTagBytes, data + message.size()};
}

}  // namespace tavorin::wire_detail
