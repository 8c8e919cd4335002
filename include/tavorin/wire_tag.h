// The six-byte tag in front of every message: which payload encoding follows,
// what kind of payload it is, and the caller's 32-bit request index.
//
// Layout: byte 0 serializer, byte 1 kind, bytes 2..5 index (little-endian),
// then the payload up to the end of the message. No length, magic or checksum.
// These functions serve the send and receive functions of the wire layer.
#pragma once

#include <cstdint>
#include <string>

namespace tavorin {

// WireSerializer is the payload encoding, carried in byte 0.
enum class WireSerializer : std::uint8_t {
  kCereal = 0,  // portable binary archive
  kProto = 1,   // one length-delimited protobuf-lite message
};

// WireKind is the payload kind, carried in byte 1.
enum class WireKind : std::uint8_t {
  kParameter = 0,
  kCiphertext = 1,
  kPlaintext = 2,
  kPlainValues = 3,
  kEvaluationKey = 4,
  kSparseToDenseKey = 5,
};

inline constexpr std::size_t kWireTagBytes = 6;

struct WireTag {
  WireSerializer serializer;
  WireKind kind;
  std::uint32_t index;
};

struct UnwrappedWire {
  std::uint32_t index;
  std::string payload;
};

// WrapWireTag returns the tag followed by `payload` unchanged.
std::string WrapWireTag(WireSerializer serializer, WireKind kind, std::uint32_t index,
                        const std::string& payload);

// ParseWireTag reads and checks the tag of `message`; the payload is not looked at.
WireTag ParseWireTag(const std::string& message);

// UnwrapWireTag checks the tag against the expected serializer and kind and
// returns the index with a copy of the payload (possibly empty).
UnwrappedWire UnwrapWireTag(WireSerializer serializer, WireKind kind, const std::string& message);

}  // namespace tavorin
