/*
 * Tests the wire tag: a six-byte header of a serializer byte, a kind byte and a four-byte
 * little-endian index, followed by the payload. ParseWireTag reads this header, WrapWireTag
 * prepends it to a payload, and UnwrapWireTag parses a message, checks that its serializer and
 * kind match, and returns the index and payload.
 */
#include "tavorin/wire_tag.h"

#include <gtest/gtest.h>

#include <string>

#include "death_test.h"

namespace tavorin {
namespace {

using namespace std::string_literals;

// One row per byte string: either the tag it parses to or the failure it ends in.
struct TagCase {
  const char* name;
  std::string message;
  const char* error;  // nullptr: parses
  // The expected serializer, kind and index are compared only when error is nullptr, so failing
  // rows leave them zero.
  unsigned serializer;
  unsigned kind;
  std::uint32_t index;
};

// Fewer than six bytes fails, and the serializer is checked before the kind. The index is
// little-endian, so 80 90 a0 b0 reads as 0xb0a09080. Bytes after the first six never change the
// tag.
const TagCase kTagCases[] = {
    {"five_bytes", "\x00\x01\x00\x00\x00"s, "ParseWireTag: input too short for a wire tag", 0, 0, 0},
    {"empty", ""s, "ParseWireTag: input too short for a wire tag", 0, 0, 0},
    {"six_bytes_empty_payload", "\x01\x05\x00\x00\x00\x00"s, nullptr, 1, 5, 0},
    {"bad_serializer_before_bad_kind", "\x02\x09\x00\x00\x00\x00"s, "ParseWireTag: invalid serializer byte", 0, 0, 0},
    {"serializer_high_bit", "\x80\x00\x00\x00\x00\x00"s, "ParseWireTag: invalid serializer byte", 0, 0, 0},
    {"bad_kind", "\x00\x06\x00\x00\x00\x00"s, "ParseWireTag: invalid kind byte", 0, 0, 0},
    {"kind_high_bit", "\x00\xff\x00\x00\x00\x00"s, "ParseWireTag: invalid kind byte", 0, 0, 0},
    {"index_one", "\x00\x01\x01\x00\x00\x00payload"s, nullptr, 0, 1, 1},
    {"index_256", "\x00\x01\x00\x01\x00\x00"s, nullptr, 0, 1, 256},
    {"index_bytes_above_0x7f", "\x01\x03\x80\x90\xa0\xb0"s, nullptr, 1, 3, 0xb0a09080u},
    {"index_max", "\x00\x02\xff\xff\xff\xff"s, nullptr, 0, 2, 0xffffffffu},
};

TEST(WireTagDeathTest, ParsesTable) {
  for (const TagCase& c : kTagCases) {
    SCOPED_TRACE(c.name);
    if (c.error != nullptr) {
      // The continue keeps failing rows from reaching the parse below.
      EXPECT_FAIL(ParseWireTag(c.message), c.error);
      continue;
    }
    const WireTag tag = ParseWireTag(c.message);
    EXPECT_EQ(static_cast<unsigned>(tag.serializer), c.serializer);
    EXPECT_EQ(static_cast<unsigned>(tag.kind), c.kind);
    EXPECT_EQ(tag.index, c.index);
  }
}

TEST(WireTagTest, WrapWritesLittleEndianIndexAndRoundTrips) {
  const std::string payload = "\x00\xff\x00 tail"s;
  // Serializer 1, kind 1 and index 1 give 01 01 01 00 00 00. The payload follows unchanged,
  // embedded NULs included.
  EXPECT_EQ(WrapWireTag(WireSerializer::kProto, WireKind::kCiphertext, 1, payload),
            "\x01\x01\x01\x00\x00\x00"s + payload);
  EXPECT_EQ(WrapWireTag(WireSerializer::kCereal, WireKind::kPlainValues, 256, ""),
            "\x00\x03\x00\x01\x00\x00"s);
  for (std::uint32_t index : {0u, 1u, 256u, 0x80808080u, 0xffffffffu}) {
    const std::string message = WrapWireTag(WireSerializer::kCereal, WireKind::kEvaluationKey, index, payload);
    const UnwrappedWire got = UnwrapWireTag(WireSerializer::kCereal, WireKind::kEvaluationKey, message);
    EXPECT_EQ(got.index, index);
    EXPECT_EQ(got.payload, payload);
  }
  // A message holding only a tag unwraps to an empty payload.
  EXPECT_EQ(UnwrapWireTag(WireSerializer::kProto, WireKind::kSparseToDenseKey, "\x01\x05\x07\x00\x00\x00"s).payload,
            "");
}

TEST(WireTagDeathTest, UnwrapChecksSerializerThenKind) {
  const std::string message = WrapWireTag(WireSerializer::kCereal, WireKind::kCiphertext, 3, "x");
  // Both serializer and kind differ here, yet only the serializer mismatch is reported.
  EXPECT_FAIL(UnwrapWireTag(WireSerializer::kProto, WireKind::kPlaintext, message),
              "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(UnwrapWireTag(WireSerializer::kCereal, WireKind::kPlaintext, message),
              "UnwrapWireTag: wire kind doesn't match");
  // Input too short fails with ParseWireTag's message, so unwrapping parses the tag before it
  // compares anything.
  EXPECT_FAIL(UnwrapWireTag(WireSerializer::kCereal, WireKind::kCiphertext, "\x00\x01"s),
              "ParseWireTag: input too short for a wire tag");
}

}  // namespace
}  // namespace tavorin
