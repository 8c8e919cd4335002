// Length-delimited framing of one protobuf-lite message on a byte stream: a
// varint32 byte count, then the message.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <iosfwd>

namespace tavorin {

// kProtoFrameLimit bounds a frame, prefix included, on both sides.
inline constexpr std::uint32_t kProtoFrameLimit = 536870912;  // 512 MiB

// SerializeProtoMessage writes `message` as one frame. It returns false, writing
// nothing, when the frame would exceed kProtoFrameLimit, and false when the
// stream fails.
bool SerializeProtoMessage(const google::protobuf::MessageLite& message, std::ostream& out);

// ParseProtoMessage reads one frame into `message` (cleared first). It returns
// false when the prefix is missing or malformed, declares more than
// kProtoFrameLimit, points past the end of the input, or when the message does
// not parse or does not end exactly at the end of the frame. Bytes after the
// frame are not examined; the stream's position after it is unspecified.
bool ParseProtoMessage(google::protobuf::MessageLite& message, std::istream& in);

// SilenceProtobufLog stops the protobuf runtime's own log lines on standard
// error, so a failure shows only this library's message. Called by the framing
// functions; idempotent.
void SilenceProtobufLog();

}  // namespace tavorin
