// Range-checked helpers of the protobuf conversion.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <climits>
#include <cstdint>
#include <compare>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "tavorin/fail.h"
#include "tavorin/payload.h"
#include "tavorin/tavorin.pb.h"
#include "tavorin/wire_tag.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin {

// CheckProtoByteCount fails unless `count` words of T fit a bytes field.
template <typename T>
void CheckProtoByteCount(std::size_t count) {
  if (count >= (std::size_t{1} << 31) / sizeof(T)) Fail("ToProtoBytes: vector too large for a protobuf bytes field");
}

// ToProtoBytes is the memory image of a word list (little-endian words).
template <typename V>
std::string ToProtoBytes(const V& words) {
  using T = typename V::value_type;
  CheckProtoByteCount<T>(words.size());
  return std::string(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(T));
}

// LeWords reads the words of a byte image one by one (through memcpy, so the
// bytes need no alignment), letting a vector be built from them without being
// zero-filled first.
template <typename T>
class LeWords {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  LeWords() = default;
  explicit LeWords(const char* p) : p_(p) {}
  T operator*() const {
    T v;
    std::memcpy(&v, p_, sizeof v);
    return v;
  }
  T operator[](difference_type i) const { return *(*this + i); }
  LeWords& operator++() {
    p_ += sizeof(T);
    return *this;
  }
  LeWords operator++(int) {
    LeWords old = *this;
    ++*this;
    return old;
  }
  LeWords& operator--() {
    p_ -= sizeof(T);
    return *this;
  }
  LeWords operator--(int) {
    LeWords old = *this;
    --*this;
    return old;
  }
  LeWords& operator+=(difference_type n) {
    p_ += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  LeWords& operator-=(difference_type n) { return *this += -n; }
  friend LeWords operator+(LeWords a, difference_type n) { return a += n; }
  friend LeWords operator+(difference_type n, LeWords a) { return a += n; }
  friend LeWords operator-(LeWords a, difference_type n) { return a -= n; }
  friend difference_type operator-(LeWords a, LeWords b) {
    return (a.p_ - b.p_) / static_cast<difference_type>(sizeof(T));
  }
  friend auto operator<=>(LeWords a, LeWords b) = default;

 private:
  const char* p_ = nullptr;
};

// ProtoWordCount is the number of words of T in `size` bytes of a bytes field,
// at most `ceiling`.
template <typename T>
std::size_t ProtoWordCount(std::size_t size, std::uint32_t ceiling) {
  if (size % sizeof(T) != 0) Fail("FromProtoBytes: byte length isn't a multiple of sizeof(word)");
  const std::size_t count = size / sizeof(T);
  if (count > ceiling) Fail("FromProtoBytes: element count exceeds ceiling");
  return count;
}

// FromProtoBytes fills `out` with the words of `bytes`, at most `ceiling` words.
template <typename V>
void FromProtoBytes(V& out, const std::string& bytes, std::uint32_t ceiling) {
  using T = typename V::value_type;
  ProtoWordCount<T>(bytes.size(), ceiling);
  out.assign(LeWords<T>(bytes.data()), LeWords<T>(bytes.data() + bytes.size()));
}

// NarrowCast fails with "FromProto: <name> out of range" unless `value` fits To.
template <typename To, typename From>
To NarrowCast(From value, const char* name) {
  bool ok = true;
  if constexpr (std::is_same_v<To, std::uint8_t>) {
    ok = static_cast<std::uint32_t>(value) < 256;
  } else if constexpr (std::is_same_v<To, std::int8_t>) {
    ok = static_cast<long long>(value) >= -128 && static_cast<long long>(value) <= 127;
  } else if constexpr (std::is_same_v<To, std::uint16_t>) {
    ok = static_cast<std::uint32_t>(value) < 65536;
  } else {
    static_assert(std::is_same_v<To, std::uint32_t>);
  }
  if (!ok) Fail(std::string("FromProto: ") + name + " out of range");
  return static_cast<To>(value);
}

// ToNarrowVector copies a repeated field of at most 255 entries, narrowing each.
template <typename List>
List ToNarrowVector(const google::protobuf::RepeatedField<std::uint32_t>& field, const char* name) {
  using To = typename List::value_type;
  if (field.size() > 255) Fail(std::string(name) + ": entry count exceeds Cereal's 1-byte count cap");
  List out;
  out.reserve(field.size());
  for (std::uint32_t v : field) out.push_back(NarrowCast<To>(v, name));
  return out;
}

// UnpackLevelConfigBytes reads (num_main, num_ter) byte pairs.
template <typename List>
List UnpackLevelConfigBytes(const std::string& bytes) {
  if (bytes.size() % 2 != 0) Fail("UnpackLevelConfigBytes: byte length isn't a multiple of 2");
  if (bytes.size() >= 512) Fail("UnpackLevelConfigBytes: entry count exceeds Cereal's 1-byte count cap");
  List out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    out.emplace_back(static_cast<std::uint8_t>(bytes[i]), static_cast<std::uint8_t>(bytes[i + 1]));
  }
  return out;
}

namespace wire_detail {

// The failures of each kind's writer and reader, which the one-pass paths
// share, by WireKind.
struct ProtoFailures {
  const char* write;
  const char* read;
};
inline constexpr ProtoFailures kProtoFailures[] = {
    {"SerializeParameterProto: failed to serialize", "DeserializeParameterProto: failed to parse"},
    {"SerializeCiphertextProto: failed to serialize", "DeserializeCiphertextProto: failed to parse"},
    {"SerializePlaintextProto: failed to serialize", "DeserializePlaintextProto: failed to parse"},
    {"SerializePlainValuesProto: failed to serialize", "DeserializePlainValuesProto: failed to parse"},
    {"SerializeEvaluationKeyProto: failed to serialize", "DeserializeEvaluationKeyProto: failed to parse"},
    {"SerializeSparseToDenseKeyProto: failed to serialize", "DeserializeSparseToDenseKeyProto: failed to parse"},
};
constexpr const ProtoFailures& ProtoFailuresOf(WireKind kind) { return kProtoFailures[static_cast<int>(kind)]; }

}  // namespace wire_detail

// The conversions split at the polynomial words, so that a message written or
// read in one pass makes the same checks in the same order: each *Head makes
// those before the first word field (ToProto) or the checks of the fields
// before it (FromProto).
namespace wire_detail {

template <typename T>
void ToProtoHead(const CiphertextWire<T>& wire, proto::Ciphertext& m);  // fields 1 to 12
template <typename T>
void ToProtoHead(const PlaintextWire<T>& wire, proto::Plaintext& m);  // 1 to 6
template <typename T>
void ToProtoHead(const EvaluationKeyWire<T>& wire, proto::EvaluationKey& m);  // 1 to 6, and the part count
template <typename T>
void ToProtoHead(const SparseToDenseKeyWire<T>& wire, proto::SparseToDenseKey& m);  // 1 to 4

template <typename T>
void FromProtoHead(const proto::Ciphertext& m, CiphertextWire<T>& wire);
template <typename T>
void FromProtoHead(const proto::Plaintext& m, PlaintextWire<T>& wire);
// `parts` is the number of parts the message holds.
template <typename T>
void FromProtoHead(const proto::EvaluationKey& m, std::size_t parts, EvaluationKeyWire<T>& wire);
template <typename T>
void FromProtoHead(const proto::SparseToDenseKey& m, SparseToDenseKeyWire<T>& wire);
// CheckSparseToDenseParts fails when a key holds 256 or more a-parts.
void CheckSparseToDenseParts(std::size_t parts);

// AxFromProto converts an a-part held as its oneof case, its seed, and the
// byte size of its words; it returns the word count (0 with a seed).
template <typename T>
std::size_t AxFromProto(proto::AxWire::PayloadCase which, const proto::SeedInfo& seed, std::size_t ax_size,
                        AxWire<T>& wire);

}  // namespace wire_detail

}  // namespace tavorin

#pragma GCC visibility pop
