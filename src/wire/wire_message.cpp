// Helpers shared by the one-pass writers and readers of both encodings.
#include "core/device_vector_internal.h"
#include "wire/wire_message_internal.h"
#include "wire/wire_message_sinks_internal.h"

namespace tavorin::wire_detail {

void AdviseHugePages(std::string& out) {
  // Blocks this large lie above glibc's largest mmap threshold and get a
  // mapping of their own, so the advice reaches only this message's pages.
  constexpr std::size_t kLarge = std::size_t{32} << 20;
  if (out.capacity() >= kLarge) detail::AdviseHugePages(out.data(), out.capacity());
}

Payload PayloadOf(const std::string& message) {
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  return {data + kWireTagBytes, data + message.size()};
}

}  // namespace tavorin::wire_detail
