/*
 * Checks length-delimited protobuf framing. The writer puts the body's byte length, as a varint,
 * before the serialized message. The reader accepts a message only when the whole frame is present
 * and parses. Frame and Parse wrap the two library calls around string streams, so each case is a
 * plain byte string. The tests pin the exact bytes written, the inputs the reader refuses, that
 * the target is cleared before parsing, and that the writer refuses any frame the reader would
 * refuse.
 */
#include "tavorin/proto_framing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tavorin/tavorin.pb.h"

namespace tavorin {
namespace {

using namespace std::string_literals;

std::string Frame(const google::protobuf::MessageLite& m) {
  std::ostringstream out;
  // A write failure is recorded as a test failure, and whatever reached the stream is still
  // returned.
  EXPECT_TRUE(SerializeProtoMessage(m, out));
  return out.str();
}

bool Parse(const std::string& bytes, proto::PlainValues& m) {
  std::istringstream in(bytes);
  return ParseProtoMessage(m, in);
}

TEST(ProtoFramingTest, WritesLengthThenMessage) {
  proto::PlainValues m;
  m.set_parameter_set_id(5);
  m.set_current_level(2);
  m.set_num_aux(1);
  m.set_slot_period(4);
  m.add_real(1.5);
  const std::string body = "\x08\x05\x10\x02\x18\x01\x20\x04\x2a\x08\x00\x00\x00\x00\x00\x00\xf8\x3f"s;
  EXPECT_EQ(Frame(m), "\x12"s + body);
  EXPECT_EQ(Frame(proto::PlainValues()), "\x00"s);

  // A frame of 300 bytes needs a two-byte prefix.
  proto::Plaintext big;
  // The body is 300 bytes: one tag byte, two length bytes because 297 is above 127, and the 297
  // payload bytes; 300 is above 127 too, so the prefix also takes two bytes.
  big.set_mx(std::string(297, 'x'));
  EXPECT_EQ(Frame(big).substr(0, 5), "\xac\x02\x3a\xa9\x02"s);
}

// Reading: each row is the input and whether a message is accepted.
TEST(ProtoFramingTest, ReadsOnlyCompleteFrames) {
  proto::PlainValues ten;  // a message of exactly 10 bytes
  ten.set_parameter_set_id(300);
  ten.set_current_level(2);
  ten.set_num_aux(128);
  ten.set_slot_period(4);
  // The values 300 and 128 each need two varint bytes, so four tag bytes plus values of 2, 1, 2
  // and 1 bytes make 10.
  ASSERT_EQ(ten.ByteSizeLong(), 10u);
  const std::string ten_body = ten.SerializeAsString();

  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"empty_input", "", false},
      {"zero_length_message", "\x00"s, true},
      {"trailing_bytes_ignored", "\x0a"s + ten_body + "\x08\x07"s, true},
      {"length_past_end_of_input", "\x0a"s + ten_body.substr(0, 8), false},
      {"field_cut_by_frame", "\x03\x08\x05\x10"s, false},
      {"zero_tag_inside_frame", "\x03\x08\x05\x00"s, false},
      {"prefix_cut", "\x80"s, false},
      {"malformed_prefix", std::string(11, '\x80'), false},
      {"wrong_wire_type", "\x02\x0d\x05"s, false},
      {"length_at_total_limit", "\x80\x80\x80\x80\x02"s + ten_body, false},
      {"length_above_int_max", "\xff\xff\xff\xff\x0f"s + ten_body, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::PlainValues m;
    // A non-default value set beforehand shows whether a successful parse replaces what was there.
    m.set_parameter_set_id(99);
    EXPECT_EQ(Parse(c.input, m), c.ok);
    if (c.ok) {
      // Success can only leave 0 (the empty message) or 300 (the ten-byte message), so the preset
      // 99 never survives.
      EXPECT_TRUE(m.parameter_set_id() == 0 || m.parameter_set_id() == 300);
    }
  }
  proto::PlainValues m;
  ASSERT_TRUE(Parse("\x0a"s + ten_body + "junk", m));
  EXPECT_EQ(m.SerializeAsString(), ten_body);
  ASSERT_TRUE(Parse("\x00"s, m));
  EXPECT_EQ(m.ByteSizeLong(), 0u);  // cleared before parsing
}

// A frame the reader would refuse is refused by the writer (here one byte over).
TEST(ProtoFramingTest, WriterRefusesFramesAboveTheReadLimit) {
  proto::Plaintext m;
  m.mutable_mx()->resize(kProtoFrameLimit - 7);  // field: 1 tag + 5 length bytes
  ASSERT_EQ(m.ByteSizeLong(), kProtoFrameLimit - 1);
  std::ostringstream out;
  EXPECT_FALSE(SerializeProtoMessage(m, out));  // 5 prefix bytes: one over
  // A refused frame leaves the stream untouched; not even the prefix is written.
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace tavorin
