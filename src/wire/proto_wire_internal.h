// The protobuf wire format where this library reads or writes it by hand (the
// framing, and the one-pass message paths): varints, wire types and the
// frame's length prefix, each written once.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "tavorin/proto_framing.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::wire_detail {

// The wire type in a field tag's low three bits.
enum ProtoWireType : std::uint32_t {
  kVarintField = 0,
  kFixed64Field = 1,
  kLengthDelimitedField = 2,
  kGroupStartField = 3,
  kGroupEndField = 4,
  kFixed32Field = 5,
};

inline constexpr int kMaxVarintBytes = 10;

// The protobuf runtime's bound on nested messages and groups.
inline constexpr int kProtoRecursionLimit = 100;

// VarintSize is the number of bytes of v as a varint.
constexpr std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// ReadVarint reads one varint of at most ten bytes, each from next() (a byte,
// or a negative value at the end of the input): its value modulo 2^64 and how
// many bytes it took. False when the input ends inside it or it runs longer.
template <class Next>
bool ReadVarint(Next&& next, std::uint64_t& value, int& bytes) {
  value = 0;
  for (bytes = 1; bytes <= kMaxVarintBytes; ++bytes) {
    const int c = next();
    if (c < 0) return false;
    value |= static_cast<std::uint64_t>(c & 0x7f) << (7 * (bytes - 1));
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

// The same over the bytes [p, end); p steps past what was read.
inline bool ReadVarint(const unsigned char*& p, const unsigned char* end, std::uint64_t& value, int& bytes) {
  return ReadVarint([&]() -> int { return p == end ? -1 : *p++; }, value, bytes);
}

// FrameFits: a message of `size` bytes fits one frame, prefix included, that
// the framing reader accepts; the writers refuse any other.
constexpr bool FrameFits(std::size_t size) {
  return size < kProtoFrameLimit && size + VarintSize(size) <= kProtoFrameLimit;
}

// ReadFramePrefix reads a frame's length prefix as the protobuf runtime does
// (up to ten bytes, the low 32 bits kept) and accepts a length the parser can
// take that keeps the frame within kProtoFrameLimit.
template <class Next>
bool ReadFramePrefix(Next&& next, std::uint32_t& length, int& bytes) {
  std::uint64_t value = 0;
  if (!ReadVarint(next, value, bytes)) return false;
  length = static_cast<std::uint32_t>(value);
  return length <= static_cast<std::uint32_t>(INT_MAX) &&
         length <= kProtoFrameLimit - static_cast<std::uint32_t>(bytes);
}

}  // namespace tavorin::wire_detail

#pragma GCC visibility pop
