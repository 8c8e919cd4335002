#include "tavorin/proto_framing.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <climits>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace tavorin {

void SilenceProtobufLog() {
  [[maybe_unused]] static const bool silenced = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
}

namespace {

constexpr int kMaxVarintBytes = 10;

int VarintSize(std::uint32_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// ReadVarint32 reads the frame prefix byte by byte (the payload stays in the
// stream). Like the protobuf runtime it accepts up to ten bytes and keeps the
// low 32 bits.
bool ReadVarint32(std::streambuf& buf, std::uint32_t& value, int& bytes) {
  std::uint64_t v = 0;
  for (bytes = 1; bytes <= kMaxVarintBytes; ++bytes) {
    const int c = buf.sbumpc();
    if (c == std::char_traits<char>::eof()) return false;
    if (bytes <= 5) v |= static_cast<std::uint64_t>(c & 0x7F) << (7 * (bytes - 1));
    if ((c & 0x80) == 0) {
      value = static_cast<std::uint32_t>(v);
      return true;
    }
  }
  return false;
}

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
  // The reader refuses frames above its limit, so the writer refuses them too.
  if (size >= kProtoFrameLimit || size + VarintSize(static_cast<std::uint32_t>(size)) > kProtoFrameLimit) {
    return false;
  }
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
  std::uint32_t length = 0;
  int prefix = 0;
  if (!ReadVarint32(*buf, length, prefix)) return false;
  if (length > static_cast<std::uint32_t>(INT_MAX) || length > kProtoFrameLimit - prefix) return false;
  const std::string_view area = GetArea(*buf);
  if (area.size() >= length) {
    // The frame is in the stream's buffer: parse it in place. protobuf then
    // sizes every field against the frame; read through a stream, a field
    // declaring more than the input holds would reserve up to 50 MB first.
    return message.ParseFromArray(area.data(), static_cast<int>(length));
  }
  std::string frame;
  if (!ReadExactly(*buf, length, frame)) return false;
  // ParseFromArray succeeds only when the message ends exactly at the frame's
  // end: a zero tag or a field cut off inside the frame fails.
  return message.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
}

}  // namespace tavorin
