#include "tavorin/proto_framing.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <typeinfo>

#include "tavorin/tavorin.pb.h"
#include "wire/proto_wire_internal.h"

namespace tavorin {

void SilenceProtobufLog() {
  [[maybe_unused]] static const bool silenced = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
}

namespace {

using wire_detail::ReadVarint;

// GetArea is the unread part of buf's get area, which streambuf keeps
// protected: the member pointers are taken through a class that may name them.
struct GetAreaAccess : std::streambuf {
  using std::streambuf::egptr;
  using std::streambuf::gptr;
};
std::string_view GetArea(std::streambuf& buf) {
  char* (std::streambuf::*const gptr)() const = &GetAreaAccess::gptr;
  char* (std::streambuf::*const egptr)() const = &GetAreaAccess::egptr;
  const char* begin = (buf.*gptr)();
  if (begin == nullptr) return {};
  return {begin, static_cast<std::size_t>((buf.*egptr)() - begin)};
}

// protobuf reads a length-delimited field up to the limit of the message
// that holds it, and the limit of a message field is its declared length,
// never checked against the message around it: a nested message declaring
// more than its parent holds lets a field inside it reserve up to 50 MB
// before the input runs out. LengthsFit first checks that every
// length-delimited field ends inside its message, following every message
// field of the schema (Nested); each input it refuses, protobuf refuses too.
struct Nested {
  int field;
  const Nested* inner;  // the nested message's own message fields
};
constexpr Nested kEnd{0, nullptr};
constexpr Nested kFlat[] = {kEnd};  // NPInfo, SeedInfo, Parameter, PlainValues
constexpr Nested kAxWire[] = {{proto::AxWire::kSeedFieldNumber, kFlat}, kEnd};
constexpr Nested kEvkPart[] = {{proto::EvkPart::kAxFieldNumber, kAxWire}, kEnd};
constexpr Nested kCiphertext[] = {
    {proto::Ciphertext::kNpFieldNumber, kFlat}, {proto::Ciphertext::kAxFieldNumber, kAxWire}, kEnd};
constexpr Nested kPlaintext[] = {{proto::Plaintext::kNpFieldNumber, kFlat}, kEnd};
constexpr Nested kEvaluationKey[] = {
    {proto::EvaluationKey::kNpFieldNumber, kFlat}, {proto::EvaluationKey::kPartsFieldNumber, kEvkPart}, kEnd};
constexpr Nested kSparseToDenseKey[] = {
    {proto::SparseToDenseKey::kNpFieldNumber, kFlat}, {proto::SparseToDenseKey::kAxPartsFieldNumber, kAxWire}, kEnd};

const Nested* NestedOf(const google::protobuf::MessageLite& message) {
  const std::type_info& type = typeid(message);
  if (type == typeid(proto::Ciphertext)) return kCiphertext;
  if (type == typeid(proto::Plaintext)) return kPlaintext;
  if (type == typeid(proto::EvaluationKey)) return kEvaluationKey;
  if (type == typeid(proto::SparseToDenseKey)) return kSparseToDenseKey;
  return kFlat;
}

// LengthsFit walks the fields of the message in [p, end); inside a group
// (group_field > 0) it stops at the group's end tag.
bool LengthsFit(const std::uint8_t*& p, const std::uint8_t* end, const Nested* nested, int depth,
                int group_field) {
  if (depth > wire_detail::kProtoRecursionLimit) return false;
  while (p < end) {
    std::uint64_t tag = 0, value = 0;
    int bytes = 0;
    if (!ReadVarint(p, end, tag, bytes) || tag > 0xFFFFFFFFu || (tag >> 3) == 0) return false;
    const int field = static_cast<int>(tag >> 3);
    switch (tag & 7) {
      case wire_detail::kVarintField:
        if (!ReadVarint(p, end, value, bytes)) return false;
        break;
      case wire_detail::kFixed64Field:
        if (end - p < 8) return false;
        p += 8;
        break;
      case wire_detail::kFixed32Field:
        if (end - p < 4) return false;
        p += 4;
        break;
      case wire_detail::kLengthDelimitedField: {
        if (!ReadVarint(p, end, value, bytes) || value > static_cast<std::uint64_t>(end - p)) return false;
        const std::uint8_t* inner_end = p + value;
        for (const Nested* n = nested; n->inner != nullptr; ++n) {
          const std::uint8_t* q = p;
          if (n->field == field && !LengthsFit(q, inner_end, n->inner, depth + 1, 0)) return false;
        }
        p = inner_end;
        break;
      }
      case wire_detail::kGroupStartField:  // an unknown group: its fields count against this message
        if (!LengthsFit(p, end, kFlat, depth + 1, field)) return false;
        break;
      case wire_detail::kGroupEndField:
        return field == group_field;
      default:
        return false;
    }
  }
  return group_field == 0;
}
bool LengthsFit(const std::uint8_t* p, const std::uint8_t* end, const Nested* nested, int depth) {
  return LengthsFit(p, end, nested, depth, 0);
}

// ReadExactly grows `out` as bytes arrive, so a prefix that promises more than
// the input holds never allocates more than about twice what is there.
bool ReadExactly(std::streambuf& buf, std::size_t n, std::string& out) {
  constexpr std::size_t kFirstChunk = std::size_t{1} << 16;
  out.clear();
  while (out.size() < n) {
    const std::size_t have = out.size();
    const std::size_t step = std::min(n - have, std::max(kFirstChunk, have));
    out.resize(have + step);
    const std::streamsize got = buf.sgetn(out.data() + have, static_cast<std::streamsize>(step));
    if (got != static_cast<std::streamsize>(step)) return false;
  }
  return true;
}

}  // namespace

bool SerializeProtoMessage(const google::protobuf::MessageLite& message, std::ostream& out) {
  SilenceProtobufLog();
  const std::size_t size = message.ByteSizeLong();
  if (!wire_detail::FrameFits(size)) return false;
  {
    // Serialized through a small block buffer straight into the stream.
    google::protobuf::io::OstreamOutputStream zero_copy(&out);
    google::protobuf::io::CodedOutputStream coded(&zero_copy);
    coded.WriteVarint32(static_cast<std::uint32_t>(size));
    if (!message.SerializeToCodedStream(&coded)) return false;
  }
  return static_cast<bool>(out);
}

bool ParseProtoMessage(google::protobuf::MessageLite& message, std::istream& in) {
  SilenceProtobufLog();
  message.Clear();
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return false;
  // The prefix is read byte by byte: the message stays in the stream.
  std::uint32_t length = 0;
  int prefix = 0;
  if (!wire_detail::ReadFramePrefix([buf] { return buf->sbumpc(); }, length, prefix)) return false;
  // A frame already in the stream's buffer is parsed in place.
  std::string_view frame = GetArea(*buf);
  std::string copy;
  if (frame.size() >= length) {
    frame = frame.substr(0, length);
  } else {
    if (!ReadExactly(*buf, length, copy)) return false;
    frame = copy;
  }
  // ParseFromArray succeeds only when the message ends exactly at the frame's
  // end: a zero tag or a field cut off inside the frame fails.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(frame.data());
  return LengthsFit(begin, begin + frame.size(), NestedOf(message), 0) &&
         message.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
}

}  // namespace tavorin
