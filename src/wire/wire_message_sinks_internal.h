// The byte sinks of the one-pass writers: a writer runs its fields once into a
// SizeSink to learn the message's exact size, then once into a StringSink over
// a message reserved at that size, so every byte is written once, in place.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tavorin/wire_tag.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::wire_detail {

static_assert(std::endian::native == std::endian::little,
              "messages are written as the memory image of little-endian words");

class SizeSink {
 public:
  void Raw(const void*, std::size_t n) { size_ += n; }
  template <typename U>
  void Put(U) {
    size_ += sizeof(U);
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Raw(const void* data, std::size_t n) { out_.append(static_cast<const char*>(data), n); }
  template <typename U>
  void Put(U v) {
    char bytes[sizeof(U)];
    std::memcpy(bytes, &v, sizeof(U));
    out_.append(bytes, sizeof(U));
  }

 private:
  std::string& out_;
};

// AppendTag appends the six tag bytes.
inline void AppendTag(std::string& out, WireSerializer serializer, WireKind kind, std::uint32_t index) {
  const char tag[kWireTagBytes] = {static_cast<char>(serializer),         static_cast<char>(kind),
                                   static_cast<char>(index & 0xff),       static_cast<char>((index >> 8) & 0xff),
                                   static_cast<char>((index >> 16) & 0xff), static_cast<char>((index >> 24) & 0xff)};
  out.append(tag, kWireTagBytes);
}

// AdviseHugePages asks for huge pages behind a large message's buffer, before
// it is written. Such a buffer is new memory on every call (the allocator maps
// it afresh), so every page of it faults on first touch, and huge pages make
// those faults 512 times fewer. Smaller messages reuse the allocator's memory
// and are left alone.
void AdviseHugePages(std::string& out);

// BuildMessage returns the tag followed by what `fields(sink)` writes, in one
// allocation of the exact size.
template <typename Fields>
std::string BuildMessage(WireSerializer serializer, WireKind kind, std::uint32_t index, Fields&& fields) {
  SizeSink size;
  fields(size);
  std::string out;
  out.reserve(kWireTagBytes + size.size());
  AdviseHugePages(out);
  AppendTag(out, serializer, kind, index);
  StringSink sink(out);
  fields(sink);
  return out;
}

}  // namespace tavorin::wire_detail

#pragma GCC visibility pop
