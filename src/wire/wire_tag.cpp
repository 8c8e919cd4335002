/*
 * Builds and reads the six-byte tag that precedes a message: a serializer byte, a kind byte, then
 * the index as four bytes, lowest first. WrapWireTag prefixes a payload with it, ParseWireTag
 * checks and decodes it, and UnwrapWireTag also requires the expected serializer and kind.
 */
#include "tavorin/wire_tag.h"

#include "tavorin/fail.h"
#include "wire/wire_tag_internal.h"

namespace tavorin {

namespace wire_detail {

void AppendTag(std::string& out, WireSerializer serializer, WireKind kind, std::uint32_t index) {
  out.push_back(static_cast<char>(serializer));
  out.push_back(static_cast<char>(kind));
  // Low byte first: index 0x01020304 gives bytes 04 03 02 01, which ParseWireTag's shifts
  // reassemble.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((index >> shift) & 0xFF));
}

}  // namespace wire_detail

std::string WrapWireTag(WireSerializer serializer, WireKind kind, std::uint32_t index,
                        const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + kWireTagBytes);
  wire_detail::AppendTag(out, serializer, kind, index);
  out.append(payload);
  return out;
}

WireTag ParseWireTag(const std::string& message) {
  if (message.size() < kWireTagBytes) Fail("ParseWireTag: input too short for a wire tag");
  // Bytes as unsigned: a signed char would let 0x80..0xFF through the range checks.
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(message[i])); };
  // Only serializer bytes 0 and 1 and kind bytes 0 to 5 pass.
  if (byte(0) >= 2) Fail("ParseWireTag: invalid serializer byte");
  if (byte(1) >= 6) Fail("ParseWireTag: invalid kind byte");
  const std::uint32_t index = byte(2) | (byte(3) << 8) | (byte(4) << 16) | (byte(5) << 24);
  return {static_cast<WireSerializer>(byte(0)), static_cast<WireKind>(byte(1)), index};
}

UnwrappedWire UnwrapWireTag(WireSerializer serializer, WireKind kind, const std::string& message) {
  const WireTag tag = ParseWireTag(message);
  if (tag.serializer != serializer) Fail("UnwrapWireTag: serializer doesn't match");
  if (tag.kind != kind) Fail("UnwrapWireTag: wire kind doesn't match");
  // A message of exactly six bytes yields an empty payload.
  return {tag.index, message.substr(kWireTagBytes)};
}

}  // namespace tavorin
