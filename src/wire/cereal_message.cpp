// Portable binary messages written and scanned in one pass: the byte-order
// flag (1: little-endian), then the record's fields as cereal_fields_internal.h
// lists them, run by the archives below.
#include <cstring>
#include <type_traits>
#include <utility>

#include "wire/cereal_fields_internal.h"
#include "wire/wire_message_internal.h"
#include "wire/wire_message_sinks_internal.h"

namespace tavorin::wire_detail {

namespace {

template <typename U>
struct IsBinaryData : std::false_type {};
template <typename P>
struct IsBinaryData<cereal::BinaryData<P>> : std::true_type {};

// Archived runs a value that has a form of its own through the save, load or
// serialize found for it.
template <class Ar, typename U>
void Archived(Ar& ar, U& v) {
  if constexpr (kLoading<Ar> && requires { load(ar, v); }) {
    load(ar, v);
  } else if constexpr (!kLoading<Ar> && requires { save(ar, std::as_const(v)); }) {
    save(ar, std::as_const(v));
  } else {
    serialize(ar, v);
  }
}

// Writer writes the fields into a byte sink: a SizeSink to size the message,
// then a StringSink to write it in place.
template <class Sink>
class Writer {
 public:
  using is_loading = std::false_type;
  using takes_runs = void;

  explicit Writer(Sink& sink) : sink_(sink) {}

  template <typename... U>
  void operator()(U&&... values) {
    (One(values), ...);
  }

 private:
  template <typename U>
  void One(const U& v) {
    if constexpr (std::is_arithmetic_v<U>) {
      static_assert(!std::is_same_v<U, bool>, "bools travel as CheckedBool");
      sink_.Put(v);
    } else if constexpr (IsBinaryData<U>::value) {
      sink_.Raw(v.data, static_cast<std::size_t>(v.size));
    } else {
      Archived(*this, const_cast<U&>(v));
    }
  }

  Sink& sink_;
};

// Scanner reads a payload in place: words stay in the message as runs, and
// input that ends early throws Short, which sends the message to the record
// reader and its exception.
class Scanner {
 public:
  using is_loading = std::true_type;
  using takes_runs = void;
  struct Short {};

  explicit Scanner(Payload in) : p_(in.begin), end_(in.end) {}

  template <typename... U>
  void operator()(U&&... values) {
    (One(values), ...);
  }

  // Take returns the next n bytes of the payload and steps past them.
  const unsigned char* Take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) throw Short{};
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }

 private:
  template <typename U>
  void One(U& v) {
    if constexpr (std::is_arithmetic_v<U>) {
      static_assert(!std::is_same_v<U, bool>, "bools travel as CheckedBool");
      std::memcpy(&v, Take(sizeof(U)), sizeof(U));
    } else if constexpr (IsBinaryData<U>::value) {
      std::memcpy(v.data, Take(static_cast<std::size_t>(v.size)), static_cast<std::size_t>(v.size));
    } else {
      Archived(*this, v);
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

constexpr std::uint8_t kLittleEndianFlag = 1;

}  // namespace

template <class Record>
std::string WriteCereal(std::uint32_t index, const Record& head, const Runs<Record>& runs) {
  // The writer only reads the record and the runs.
  Record& w = const_cast<Record&>(head);
  Runs<Record>& r = const_cast<Runs<Record>&>(runs);
  return BuildMessage(WireSerializer::kCereal, WireRecord<Record>::kKind, index, [&](auto& sink) {
    Writer ar(sink);
    ar(kLittleEndianFlag);
    Fields(ar, w, r);
  });
}

template <class Record>
bool ScanCereal(Payload in, Record& head, Runs<Record>& runs) {
  Scanner ar(in);
  try {
    std::uint8_t flag = 0;
    ar(flag);
    if (flag != kLittleEndianFlag) return false;  // the record reader swaps
    Fields(ar, head, runs);
  } catch (const Scanner::Short&) {
    return false;
  }
  return true;
}

#define TAVORIN_CEREAL_MESSAGE_INSTANTIATE(Record)                                     \
  template std::string WriteCereal(std::uint32_t, const Record&, const Runs<Record>&); \
  template bool ScanCereal(Payload, Record&, Runs<Record>&);
TAVORIN_WIRE_RECORDS(TAVORIN_CEREAL_MESSAGE_INSTANTIATE)
#undef TAVORIN_CEREAL_MESSAGE_INSTANTIATE

}  // namespace tavorin::wire_detail
