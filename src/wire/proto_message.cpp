// Protobuf messages written and read in one pass.
//
// Writing: the runtime serializes the fields before the polynomial words (a
// message with only those fields set), and the word fields, which have the
// highest numbers and are written last by any serializer, are appended by
// hand with their tags and lengths, the words copied once from the container.
//
// Reading: the message is walked in place with the wire format's rules. The
// word fields are left where they are as runs; every other field is handed,
// as it stands, to the runtime, which parses and merges it exactly as it
// would in the whole message. A seed sub-message is merged by the runtime too.
#include <climits>
#include <cstring>
#include <string>

#include "tavorin/fail.h"
#include "tavorin/proto_encoding.h"
#include "tavorin/proto_framing.h"
#include "wire/proto_encoding_internal.h"
#include "wire/wire_message_internal.h"
#include "wire/wire_message_sinks_internal.h"

namespace tavorin::wire_detail {
namespace {

// ---- Writing ----

constexpr int kLengthDelimited = 2;

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

template <class S>
void PutVarint(S& s, std::uint64_t v) {
  unsigned char bytes[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    bytes[n++] = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<unsigned char>(v);
  s.Raw(bytes, n);
}

std::uint32_t Tag(int field) { return static_cast<std::uint32_t>(field) << 3 | kLengthDelimited; }

// FieldSize is the size of a length-delimited field of `n` bytes.
std::size_t FieldSize(int field, std::size_t n) { return VarintSize(Tag(field)) + VarintSize(n) + n; }

template <class S>
void PutField(S& s, int field, std::size_t n) {
  PutVarint(s, Tag(field));
  PutVarint(s, n);
}

template <class S>
void PutBytes(S& s, int field, const void* data, std::size_t n) {
  PutField(s, field, n);
  s.Raw(data, n);
}

// The framing writer refuses frames its reader would refuse.
void CheckFrame(std::size_t size, const char* failure) {
  if (size >= kProtoFrameLimit || size + VarintSize(size) > kProtoFrameLimit) Fail(failure);
}

// AxOut is an a-part ready to write: its serialized seed, or its words.
template <typename T>
struct AxOut {
  std::string seed;
  bool seeded = false;
  WordRun<T> ax;

  AxOut(const std::optional<prng::SeedInfo>& s, WordRun<T> words) : seeded(s.has_value()), ax(words) {
    if (seeded) {
      seed = ToProto(*s).SerializeAsString();
    } else {
      CheckProtoByteCount<T>(ax.count);
    }
  }
  // Size of the AxWire message.
  std::size_t Size() const { return seeded ? FieldSize(1, seed.size()) : FieldSize(2, ax.Bytes()); }
  template <class S>
  void Put(S& s, int field) const {
    PutField(s, field, Size());
    if (seeded) {
      PutBytes(s, 1, seed.data(), seed.size());
    } else {
      PutBytes(s, 2, ax.bytes, ax.Bytes());
    }
  }
};

template <typename T>
std::size_t WordsFieldSize(int field, WordRun<T> run) {
  return run.count == 0 ? 0 : FieldSize(field, run.Bytes());
}
template <class S, typename T>
void PutWordsField(S& s, int field, WordRun<T> run) {
  if (run.count != 0) PutBytes(s, field, run.bytes, run.Bytes());
}

// WholeMessage frames a message that the runtime serializes in full, straight
// into the message.
std::string WholeMessage(WireKind kind, std::uint32_t index, const google::protobuf::MessageLite& m,
                         const char* failure) {
  const std::size_t size = m.ByteSizeLong();
  CheckFrame(size, failure);
  std::string out;
  out.reserve(kWireTagBytes + VarintSize(size) + size);
  AppendTag(out, WireSerializer::kProto, kind, index);
  StringSink sink(out);
  PutVarint(sink, size);
  const std::size_t at = out.size();
  out.resize(at + size);  // small: parameter sets and slot values
  m.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + at));
  return out;
}

// ---- Reading ----

// The runtime's recursion budget, and the nesting this walk follows before it
// leaves a message to the runtime.
constexpr int kRecursionBudget = 100;
constexpr int kDeepestFollowed = kRecursionBudget - 64;

class Cursor {
 public:
  explicit Cursor(Payload in) : p_(in.begin), end_(in.end) {}

  bool Done() const { return p_ == end_; }
  const unsigned char* at() const { return p_; }

  // Tag: at most five bytes, the value modulo 2^32.
  bool Tag(std::uint32_t& tag) {
    std::uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return false;
      const unsigned char b = *p_++;
      v |= static_cast<std::uint32_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        tag = v;
        return true;
      }
    }
    return false;
  }
  // A varint: at most ten bytes.
  bool SkipVarint() {
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      if (*p_++ < 0x80) return true;
    }
    return false;
  }
  // A length: at most five bytes, the fifth below 8, and within the input.
  bool Length(Payload& region) {
    std::uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return false;
      const unsigned char b = *p_++;
      if (i == 4 && b >= 8) return false;
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        if (v > static_cast<std::uint64_t>(end_ - p_)) return false;
        region = {p_, p_ + v};
        p_ += v;
        return true;
      }
    }
    return false;
  }
  bool Skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

ProtoWalk Check(bool ok) { return ok ? ProtoWalk::kOk : ProtoWalk::kBad; }

// SkipField skips one field whose tag has been read; a group is walked to its
// matching end. `depth` is the recursion budget left at this level.
ProtoWalk SkipField(Cursor& c, std::uint32_t tag, int depth) {
  Payload region{};
  switch (tag & 7) {
    case 0:
      return Check(c.SkipVarint());
    case 1:
      return Check(c.Skip(8));
    case 2:
      return Check(c.Length(region));
    case 5:
      return Check(c.Skip(4));
    case 3: {
      if (depth - 1 < kDeepestFollowed) return ProtoWalk::kOther;
      for (;;) {
        std::uint32_t inner = 0;
        if (!c.Tag(inner) || inner == 0) return ProtoWalk::kBad;
        if ((inner & 7) == 4) return Check(inner >> 3 == tag >> 3);
        if (inner >> 3 == 0) return ProtoWalk::kBad;
        const ProtoWalk r = SkipField(c, inner, depth - 1);
        if (r != ProtoWalk::kOk) return r;
      }
    }
    default:  // an end of group outside a group, or wire types 6 and 7
      return ProtoWalk::kBad;
  }
}

// WalkFields walks the fields of one message (or sub-message) region. `known`
// takes the fields it recognises (returning true with `result` set) and leaves
// every other one to `other`, which gets the field's whole bytes.
template <typename Known, typename Other>
ProtoWalk WalkFields(Payload region, int depth, Known&& known, Other&& other) {
  Cursor c(region);
  while (!c.Done()) {
    const unsigned char* start = c.at();
    std::uint32_t tag = 0;
    if (!c.Tag(tag) || tag == 0 || (tag >> 3) == 0) return ProtoWalk::kBad;
    ProtoWalk result = ProtoWalk::kOk;
    if ((tag & 7) == kLengthDelimited) {
      Payload value{};
      if (!c.Length(value)) return ProtoWalk::kBad;
      if (known(tag >> 3, value, result)) {
        if (result != ProtoWalk::kOk) return result;
        continue;
      }
    } else {
      result = SkipField(c, tag, depth);
      if (result != ProtoWalk::kOk) return result;
    }
    other(Payload{start, c.at()});
  }
  return ProtoWalk::kOk;
}

// ValidFields walks a region whose every field the runtime parses generically.
ProtoWalk ValidFields(Payload region, int depth) {
  return WalkFields(
      region, depth, [](std::uint32_t, Payload, ProtoWalk&) { return false; }, [](Payload) {});
}

std::string Bytes(Payload p) { return std::string(reinterpret_cast<const char*>(p.begin), p.end - p.begin); }
ProtoRun Run(Payload p) { return {p.begin, static_cast<std::size_t>(p.end - p.begin)}; }

// WalkAx merges one occurrence of an AxWire into `ax`, as the runtime's oneof
// does: a seed merges into a seed already held and replaces words; words
// replace whatever was held.
ProtoWalk WalkAx(Payload region, int depth, ProtoAx& ax) {
  if (depth < kDeepestFollowed) return ProtoWalk::kOther;
  return WalkFields(
      region, depth,
      [&](std::uint32_t number, Payload value, ProtoWalk& result) {
        if (number == 1) {
          result = ValidFields(value, depth - 1);
          if (result != ProtoWalk::kOk) return true;
          if (ax.which != proto::AxWire::kSeed) {
            ax.seed.Clear();
            ax.which = proto::AxWire::kSeed;
          }
          ax.ax = {};
          result = Check(ax.seed.MergeFromString(Bytes(value)));
          return true;
        }
        if (number == 2) {
          ax.seed.Clear();
          ax.which = proto::AxWire::kAx;
          ax.ax = Run(value);
          return true;
        }
        return false;
      },
      [](Payload) {});
}

// WalkTop walks a top-level message: `known` takes its word fields and parts,
// every other field goes to the runtime through `head`.
template <typename M, typename Known>
ProtoWalk WalkTop(Payload message, ProtoMessage<M>& out, Known&& known) {
  std::string head;
  const ProtoWalk walk = WalkFields(message, kRecursionBudget, known, [&](Payload field) {
    head.append(reinterpret_cast<const char*>(field.begin), field.end - field.begin);
  });
  if (walk != ProtoWalk::kOk) return walk;
  return Check(out.head.ParseFromString(head));
}

// Part keeps a repeated part's state, up to kMaxKeptParts of them; beyond
// that only the count matters (the conversion refuses more than 255).
ProtoAx* NextPart(ProtoMessage<proto::EvaluationKey>& out) {
  ++out.part_count;
  if (out.part_ax.size() >= kMaxKeptParts) return nullptr;
  out.part_words.emplace_back();
  return &out.part_ax.emplace_back();
}

}  // namespace

bool ProtoFrameOf(Payload in, Payload& message) {
  // The prefix as the framing reader reads it: at most ten bytes, the low 32
  // bits of the first five bytes' groups.
  const unsigned char* p = in.begin;
  std::uint64_t v = 0;
  int bytes = 1;
  for (;; ++bytes) {
    if (bytes > 10 || p == in.end) return false;
    const unsigned char c = *p++;
    if (bytes <= 5) v |= static_cast<std::uint64_t>(c & 0x7f) << (7 * (bytes - 1));
    if ((c & 0x80) == 0) break;
  }
  const std::uint32_t length = static_cast<std::uint32_t>(v);
  if (length > static_cast<std::uint32_t>(INT_MAX) || length > kProtoFrameLimit - static_cast<std::uint32_t>(bytes)) {
    return false;
  }
  if (static_cast<std::size_t>(in.end - p) < length) return false;
  message = {p, p + length};
  return true;
}

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::Ciphertext>& out) {
  return WalkTop(message, out, [&](std::uint32_t number, Payload value, ProtoWalk& result) {
    if (number == 13) {
      out.words = Run(value);
      return true;
    }
    if (number == 14) {
      result = WalkAx(value, kRecursionBudget - 1, out.ax);
      return true;
    }
    return false;
  });
}

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::Plaintext>& out) {
  return WalkTop(message, out, [&](std::uint32_t number, Payload value, ProtoWalk&) {
    if (number != 7) return false;
    out.words = Run(value);
    return true;
  });
}

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::EvaluationKey>& out) {
  return WalkTop(message, out, [&](std::uint32_t number, Payload value, ProtoWalk& result) {
    if (number != 7) return false;
    constexpr int kPartDepth = kRecursionBudget - 1;
    ProtoAx* ax = NextPart(out);
    ProtoAx spare_ax;
    ProtoRun spare_bx;
    ProtoRun& bx = ax != nullptr ? out.part_words.back() : spare_bx;
    if (ax == nullptr) ax = &spare_ax;
    result = WalkFields(
        value, kPartDepth,
        [&](std::uint32_t inner, Payload field, ProtoWalk& r) {
          if (inner == 1) {
            bx = Run(field);
            return true;
          }
          if (inner == 2) {
            r = WalkAx(field, kPartDepth - 1, *ax);
            return true;
          }
          return false;
        },
        [](Payload) {});
    return true;
  });
}

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::SparseToDenseKey>& out) {
  return WalkTop(message, out, [&](std::uint32_t number, Payload value, ProtoWalk& result) {
    if (number == 5) {
      out.words = Run(value);
      return true;
    }
    if (number != 6) return false;
    ++out.part_count;
    ProtoAx spare;
    ProtoAx& ax = out.part_ax.size() < kMaxKeptParts ? out.part_ax.emplace_back() : spare;
    result = WalkAx(value, kRecursionBudget - 1, ax);
    return true;
  });
}

namespace {

// Walked frames the payload and walks it; a message the runtime would refuse
// fails as the reader's parse does.
template <typename M>
bool Walked(Payload in, ProtoMessage<M>& m, const char* failure) {
  Payload frame{};
  if (!ProtoFrameOf(in, frame)) Fail(failure);
  switch (WalkProto(frame, m)) {
    case ProtoWalk::kOk:
      return true;
    case ProtoWalk::kBad:
      Fail(failure);
    default:
      return false;
  }
}

template <typename T>
WordRun<T> Words(const ProtoRun& run) {
  return {run.bytes, ProtoWordCount<T>(run.size, kWireWordCeiling)};
}

template <typename T>
WordRun<T> Ax(const ProtoAx& from, AxWire<T>& to) {
  return {from.ax.bytes, AxFromProto<T>(from.which, from.seed, from.ax.size, to)};
}

}  // namespace

template <typename T>
std::string ProtoCiphertextMessage(std::uint32_t index, const CiphertextWire<T>& w, WordRun<T> bx, WordRun<T> ax) {
  proto::Ciphertext head;
  ToProtoHead(w, head);
  CheckProtoByteCount<T>(bx.count);
  const AxOut<T> a(w.ax.seed, ax);
  const std::string fields = head.SerializeAsString();
  const std::size_t size = fields.size() + WordsFieldSize(13, bx) + FieldSize(14, a.Size());
  CheckFrame(size, "SerializeCiphertextProto: failed to serialize");
  return BuildMessage(WireSerializer::kProto, WireKind::kCiphertext, index, [&](auto& s) {
    PutVarint(s, size);
    s.Raw(fields.data(), fields.size());
    PutWordsField(s, 13, bx);
    a.Put(s, 14);
  });
}

template <typename T>
bool ScanProtoCiphertext(Payload in, CiphertextWire<T>& w, WordRun<T>& bx, WordRun<T>& ax) {
  ProtoMessage<proto::Ciphertext> m;
  if (!Walked(in, m, "DeserializeCiphertextProto: failed to parse")) return false;
  FromProtoHead(m.head, w);
  bx = Words<T>(m.words);
  ax = Ax(m.ax, w.ax);
  return true;
}

template <typename T>
std::string ProtoPlaintextMessage(std::uint32_t index, const PlaintextWire<T>& w, WordRun<T> mx) {
  proto::Plaintext head;
  ToProtoHead(w, head);
  CheckProtoByteCount<T>(mx.count);
  const std::string fields = head.SerializeAsString();
  const std::size_t size = fields.size() + WordsFieldSize(7, mx);
  CheckFrame(size, "SerializePlaintextProto: failed to serialize");
  return BuildMessage(WireSerializer::kProto, WireKind::kPlaintext, index, [&](auto& s) {
    PutVarint(s, size);
    s.Raw(fields.data(), fields.size());
    PutWordsField(s, 7, mx);
  });
}

template <typename T>
bool ScanProtoPlaintext(Payload in, PlaintextWire<T>& w, WordRun<T>& mx) {
  ProtoMessage<proto::Plaintext> m;
  if (!Walked(in, m, "DeserializePlaintextProto: failed to parse")) return false;
  FromProtoHead(m.head, w);
  mx = Words<T>(m.words);
  return true;
}

std::string ProtoPlainValuesMessage(std::uint32_t index, const PlainValuesWire& w) {
  return WholeMessage(WireKind::kPlainValues, index, ToProto(w), "SerializePlainValuesProto: failed to serialize");
}

bool ScanProtoPlainValues(Payload in, PlainValuesWire& w) {
  const char* failure = "DeserializePlainValuesProto: failed to parse";
  Payload frame{};
  proto::PlainValues m;
  if (!ProtoFrameOf(in, frame) || !m.ParseFromArray(frame.begin, static_cast<int>(frame.end - frame.begin))) {
    Fail(failure);
  }
  w = FromProto(m);
  return true;
}

template <typename T>
std::string ProtoKeyMessage(const EvaluationKeyWire<T>& w, std::span<const PartRuns<T>> parts) {
  proto::EvaluationKey head;
  ToProtoHead(w, head);
  std::vector<AxOut<T>> ax;
  ax.reserve(w.parts.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < w.parts.size(); ++i) {
    CheckProtoByteCount<T>(parts[i].bx.count);
    ax.emplace_back(w.parts[i].ax.seed, parts[i].ax);
    size += FieldSize(7, WordsFieldSize(1, parts[i].bx) + FieldSize(2, ax.back().Size()));
  }
  const std::string fields = head.SerializeAsString();
  size += fields.size();
  CheckFrame(size, "SerializeEvaluationKeyProto: failed to serialize");
  return BuildMessage(WireSerializer::kProto, WireKind::kEvaluationKey, 0, [&](auto& s) {
    PutVarint(s, size);
    s.Raw(fields.data(), fields.size());
    for (std::size_t i = 0; i < w.parts.size(); ++i) {
      PutField(s, 7, WordsFieldSize(1, parts[i].bx) + FieldSize(2, ax[i].Size()));
      PutWordsField(s, 1, parts[i].bx);
      ax[i].Put(s, 2);
    }
  });
}

template <typename T>
bool ScanProtoKey(Payload in, EvaluationKeyWire<T>& w, std::vector<PartRuns<T>>& parts) {
  ProtoMessage<proto::EvaluationKey> m;
  if (!Walked(in, m, "DeserializeEvaluationKeyProto: failed to parse")) return false;
  FromProtoHead(m.head, m.part_count, w);
  w.parts.resize(m.part_count);
  parts.assign(m.part_count, {});
  for (std::size_t i = 0; i < m.part_count; ++i) {
    parts[i].bx = Words<T>(m.part_words[i]);
    parts[i].ax = Ax(m.part_ax[i], w.parts[i].ax);
  }
  return true;
}

template <typename T>
std::string ProtoSparseToDenseMessage(const SparseToDenseKeyWire<T>& w, WordRun<T> bx0,
                                      std::span<const WordRun<T>> ax_parts) {
  proto::SparseToDenseKey head;
  ToProtoHead(w, head);
  CheckProtoByteCount<T>(bx0.count);
  if (w.ax_parts.size() > kByteCountedListMax) Fail("ByteCountedList: too many elements for a 1-byte count");
  std::vector<AxOut<T>> ax;
  ax.reserve(w.ax_parts.size());
  const std::string fields = head.SerializeAsString();
  std::size_t size = fields.size() + WordsFieldSize(5, bx0);
  for (std::size_t i = 0; i < w.ax_parts.size(); ++i) {
    ax.emplace_back(w.ax_parts[i].seed, ax_parts[i]);
    size += FieldSize(6, ax.back().Size());
  }
  CheckFrame(size, "SerializeSparseToDenseKeyProto: failed to serialize");
  return BuildMessage(WireSerializer::kProto, WireKind::kSparseToDenseKey, 0, [&](auto& s) {
    PutVarint(s, size);
    s.Raw(fields.data(), fields.size());
    PutWordsField(s, 5, bx0);
    for (const AxOut<T>& a : ax) a.Put(s, 6);
  });
}

template <typename T>
bool ScanProtoSparseToDense(Payload in, SparseToDenseKeyWire<T>& w, WordRun<T>& bx0,
                            std::vector<WordRun<T>>& ax_parts) {
  ProtoMessage<proto::SparseToDenseKey> m;
  if (!Walked(in, m, "DeserializeSparseToDenseKeyProto: failed to parse")) return false;
  FromProtoHead(m.head, w);
  bx0 = Words<T>(m.words);
  CheckSparseToDenseParts(m.part_count);
  w.ax_parts.resize(m.part_count);
  ax_parts.assign(m.part_count, {});
  for (std::size_t i = 0; i < m.part_count; ++i) ax_parts[i] = Ax(m.part_ax[i], w.ax_parts[i]);
  return true;
}

template <typename T>
std::string ProtoParameterMessage(const ParameterWire<T>& w) {
  return WholeMessage(WireKind::kParameter, 0, ToProto(w), "SerializeParameterProto: failed to serialize");
}

template <typename T>
bool ScanProtoParameter(Payload in, ParameterWire<T>& w) {
  const char* failure = "DeserializeParameterProto: failed to parse";
  Payload frame{};
  proto::Parameter m;
  if (!ProtoFrameOf(in, frame) || !m.ParseFromArray(frame.begin, static_cast<int>(frame.end - frame.begin))) {
    Fail(failure);
  }
  w = FromProto<T>(m);
  return true;
}

#define TAVORIN_PROTO_MESSAGE_INSTANTIATE(T)                                                                  \
  template std::string ProtoCiphertextMessage(std::uint32_t, const CiphertextWire<T>&, WordRun<T>, WordRun<T>); \
  template bool ScanProtoCiphertext(Payload, CiphertextWire<T>&, WordRun<T>&, WordRun<T>&);                     \
  template std::string ProtoPlaintextMessage(std::uint32_t, const PlaintextWire<T>&, WordRun<T>);               \
  template bool ScanProtoPlaintext(Payload, PlaintextWire<T>&, WordRun<T>&);                                    \
  template std::string ProtoKeyMessage(const EvaluationKeyWire<T>&, std::span<const PartRuns<T>>);              \
  template bool ScanProtoKey(Payload, EvaluationKeyWire<T>&, std::vector<PartRuns<T>>&);                        \
  template std::string ProtoSparseToDenseMessage(const SparseToDenseKeyWire<T>&, WordRun<T>,                    \
                                                 std::span<const WordRun<T>>);                                  \
  template bool ScanProtoSparseToDense(Payload, SparseToDenseKeyWire<T>&, WordRun<T>&, std::vector<WordRun<T>>&); \
  template std::string ProtoParameterMessage(const ParameterWire<T>&);                                          \
  template bool ScanProtoParameter(Payload, ParameterWire<T>&);
TAVORIN_PROTO_MESSAGE_INSTANTIATE(unsigned int)
TAVORIN_PROTO_MESSAGE_INSTANTIATE(unsigned long long)
#undef TAVORIN_PROTO_MESSAGE_INSTANTIATE

}  // namespace tavorin::wire_detail
