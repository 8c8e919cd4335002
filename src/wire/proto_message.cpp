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
#include "wire/proto_encoding_internal.h"
#include "wire/proto_wire_internal.h"
#include "wire/wire_message_internal.h"
#include "wire/wire_message_sinks_internal.h"

namespace tavorin::wire_detail {
namespace {

// ---- Writing ----

template <class S>
void PutVarint(S& s, std::uint64_t v) {
  unsigned char bytes[kMaxVarintBytes];
  std::size_t n = 0;
  while (v >= 0x80) {
    bytes[n++] = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<unsigned char>(v);
  s.Raw(bytes, n);
}

// PutField writes the tag and length of a length-delimited field of n bytes.
template <class S>
void PutField(S& s, int field, std::size_t n) {
  PutVarint(s, static_cast<std::uint32_t>(field) << 3 | kLengthDelimitedField);
  PutVarint(s, n);
}

template <class S>
void PutBytes(S& s, int field, const void* data, std::size_t n) {
  PutField(s, field, n);
  s.Raw(data, n);
}

// PutMessage writes a message field whose fields `body(sink)` writes.
template <class S, typename Body>
void PutMessage(S& s, int field, Body&& body) {
  SizeSink size;
  body(size);
  PutField(s, field, size.size());
  body(s);
}

// PutWords writes a word list as a bytes field, which is left out when empty.
template <class S, typename T>
void PutWords(S& s, int field, WordRun<T> run) {
  if (run.count != 0) PutBytes(s, field, run.bytes, run.Bytes());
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
  // Exactly one member of the oneof is written, an empty ax too.
  template <class S>
  void Put(S& s, int field) const {
    PutMessage(s, field, [&](auto& m) {
      if (seeded) {
        PutBytes(m, proto::AxWire::kSeedFieldNumber, seed.data(), seed.size());
      } else {
        PutBytes(m, proto::AxWire::kAxFieldNumber, ax.bytes, ax.Bytes());
      }
    });
  }
};

// Framed frames a message in two parts: `head`, the fields before the words,
// serialized by the runtime, then the word fields, numbered last, which
// `words(sink)` appends. Every serializer writes fields in number order, so
// the bytes are the runtime's own.
template <typename Words>
std::string Framed(WireKind kind, std::uint32_t index, const google::protobuf::MessageLite& head, Words&& words) {
  const std::string fields = head.SerializeAsString();
  SizeSink words_size;
  words(words_size);
  const std::size_t size = fields.size() + words_size.size();
  if (!FrameFits(size)) Fail(ProtoFailuresOf(kind).write);
  return BuildMessage(WireSerializer::kProto, kind, index, [&](auto& s) {
    PutVarint(s, size);
    s.Raw(fields.data(), fields.size());
    words(s);
  });
}

// WholeMessage frames a message that the runtime serializes in full, straight
// into the message.
std::string WholeMessage(WireKind kind, std::uint32_t index, const google::protobuf::MessageLite& m) {
  const std::size_t size = m.ByteSizeLong();
  if (!FrameFits(size)) Fail(ProtoFailuresOf(kind).write);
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
constexpr int kRecursionBudget = kProtoRecursionLimit;
constexpr int kDeepestFollowed = kRecursionBudget - 64;

class Cursor {
 public:
  explicit Cursor(Payload in) : p_(in.begin), end_(in.end) {}

  bool Done() const { return p_ == end_; }
  const unsigned char* at() const { return p_; }

  // Tag: at most five bytes, the value modulo 2^32.
  bool Tag(std::uint32_t& tag) {
    std::uint64_t v = 0;
    int bytes = 0;
    if (!ReadVarint(p_, end_, v, bytes) || bytes > 5) return false;
    tag = static_cast<std::uint32_t>(v);
    return true;
  }
  bool SkipVarint() {
    std::uint64_t v = 0;
    int bytes = 0;
    return ReadVarint(p_, end_, v, bytes);
  }
  // A length: at most five bytes, below 2^31, and within the input.
  bool Length(Payload& region) {
    std::uint64_t v = 0;
    int bytes = 0;
    if (!ReadVarint(p_, end_, v, bytes) || bytes > 5 || v > static_cast<std::uint64_t>(INT_MAX)) return false;
    if (v > static_cast<std::uint64_t>(end_ - p_)) return false;
    region = {p_, p_ + v};
    p_ += v;
    return true;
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
    case kVarintField:
      return Check(c.SkipVarint());
    case kFixed64Field:
      return Check(c.Skip(8));
    case kLengthDelimitedField:
      return Check(c.Length(region));
    case kFixed32Field:
      return Check(c.Skip(4));
    case kGroupStartField: {
      if (depth - 1 < kDeepestFollowed) return ProtoWalk::kOther;
      for (;;) {
        std::uint32_t inner = 0;
        if (!c.Tag(inner) || inner == 0) return ProtoWalk::kBad;
        if ((inner & 7) == kGroupEndField) return Check(inner >> 3 == tag >> 3);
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
    if ((tag & 7) == kLengthDelimitedField) {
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
        if (number == proto::AxWire::kSeedFieldNumber) {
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
        if (number == proto::AxWire::kAxFieldNumber) {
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
  const unsigned char* p = in.begin;
  std::uint32_t length = 0;
  int bytes = 0;
  if (!ReadFramePrefix([&]() -> int { return p == in.end ? -1 : *p++; }, length, bytes)) return false;
  if (static_cast<std::size_t>(in.end - p) < length) return false;
  message = {p, p + length};
  return true;
}

namespace {

// WalkWords walks a message whose words lie in field `words` and whose a-part
// lies in field `ax` (0: none), once (a ciphertext) or repeated (a sparse-to-dense
// key's a-parts, kept up to kMaxKeptParts).
template <typename M>
ProtoWalk WalkWords(Payload message, ProtoMessage<M>& out, std::uint32_t words, std::uint32_t ax, bool repeated) {
  return WalkTop(message, out, [&](std::uint32_t number, Payload value, ProtoWalk& result) {
    if (number == words) {
      out.words = Run(value);
      return true;
    }
    if (number != ax) return false;
    ProtoAx spare;
    ProtoAx* part = &out.ax;
    if (repeated) {
      ++out.part_count;
      part = out.part_ax.size() < kMaxKeptParts ? &out.part_ax.emplace_back() : &spare;
    }
    result = WalkAx(value, kRecursionBudget - 1, *part);
    return true;
  });
}

}  // namespace

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::Ciphertext>& out) {
  return WalkWords(message, out, proto::Ciphertext::kBxFieldNumber, proto::Ciphertext::kAxFieldNumber, false);
}

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::Plaintext>& out) {
  return WalkWords(message, out, proto::Plaintext::kMxFieldNumber, 0, false);
}

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::SparseToDenseKey>& out) {
  return WalkWords(message, out, proto::SparseToDenseKey::kBx0FieldNumber, proto::SparseToDenseKey::kAxPartsFieldNumber,
                   true);
}

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::EvaluationKey>& out) {
  return WalkTop(message, out, [&](std::uint32_t number, Payload value, ProtoWalk& result) {
    if (number != proto::EvaluationKey::kPartsFieldNumber) return false;
    constexpr int kPartDepth = kRecursionBudget - 1;
    ProtoAx* ax = NextPart(out);
    ProtoAx spare_ax;
    ProtoRun spare_bx;
    ProtoRun& bx = ax != nullptr ? out.part_words.back() : spare_bx;
    if (ax == nullptr) ax = &spare_ax;
    result = WalkFields(
        value, kPartDepth,
        [&](std::uint32_t inner, Payload field, ProtoWalk& r) {
          if (inner == proto::EvkPart::kBxFieldNumber) {
            bx = Run(field);
            return true;
          }
          if (inner == proto::EvkPart::kAxFieldNumber) {
            r = WalkAx(field, kPartDepth - 1, *ax);
            return true;
          }
          return false;
        },
        [](Payload) {});
    return true;
  });
}

namespace {

// Walked frames the payload and walks it; a message the runtime would refuse
// fails as the reader's parse does.
template <typename M>
bool Walked(Payload in, ProtoMessage<M>& m, WireKind kind) {
  const char* failure = ProtoFailuresOf(kind).read;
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

// Parsed is a message without words, parsed whole by the runtime.
template <typename M>
M Parsed(Payload in, WireKind kind) {
  Payload frame{};
  M m;
  if (!ProtoFrameOf(in, frame) || !m.ParseFromArray(frame.begin, static_cast<int>(frame.end - frame.begin))) {
    Fail(ProtoFailuresOf(kind).read);
  }
  return m;
}

template <typename T>
WordRun<T> WordsOf(const ProtoRun& run) {
  return {run.bytes, ProtoWordCount<T>(run.size, kWireWordCeiling)};
}

template <typename T>
WordRun<T> Ax(const ProtoAx& from, AxWire<T>& to) {
  return {from.ax.bytes, AxFromProto<T>(from.which, from.seed, from.ax.size, to)};
}

// ---- Each kind ----

template <typename T>
std::string Write(std::uint32_t index, const CiphertextWire<T>& w, const CiphertextRuns<T>& runs) {
  using M = proto::Ciphertext;
  static_assert(M::kChunkSizesFieldNumber < M::kBxFieldNumber && M::kBxFieldNumber < M::kAxFieldNumber,
                "the word fields are numbered last");
  M head;
  ToProtoHead(w, head);
  CheckProtoByteCount<T>(runs.bx.count);
  const AxOut<T> ax(w.ax.seed, runs.ax);
  return Framed(WireKind::kCiphertext, index, head, [&](auto& s) {
    PutWords(s, M::kBxFieldNumber, runs.bx);
    ax.Put(s, M::kAxFieldNumber);
  });
}

template <typename T>
bool Scan(Payload in, CiphertextWire<T>& w, CiphertextRuns<T>& runs) {
  ProtoMessage<proto::Ciphertext> m;
  if (!Walked(in, m, WireKind::kCiphertext)) return false;
  FromProtoHead(m.head, w);
  runs.bx = WordsOf<T>(m.words);
  runs.ax = Ax(m.ax, w.ax);
  return true;
}

template <typename T>
std::string Write(std::uint32_t index, const PlaintextWire<T>& w, const PlaintextRuns<T>& runs) {
  using M = proto::Plaintext;
  static_assert(M::kNpFieldNumber < M::kMxFieldNumber, "the word field is numbered last");
  M head;
  ToProtoHead(w, head);
  CheckProtoByteCount<T>(runs.mx.count);
  return Framed(WireKind::kPlaintext, index, head, [&](auto& s) { PutWords(s, M::kMxFieldNumber, runs.mx); });
}

template <typename T>
bool Scan(Payload in, PlaintextWire<T>& w, PlaintextRuns<T>& runs) {
  ProtoMessage<proto::Plaintext> m;
  if (!Walked(in, m, WireKind::kPlaintext)) return false;
  FromProtoHead(m.head, w);
  runs.mx = WordsOf<T>(m.words);
  return true;
}

std::string Write(std::uint32_t index, const PlainValuesWire& w, const NoRuns&) {
  return WholeMessage(WireKind::kPlainValues, index, ToProto(w));
}

bool Scan(Payload in, PlainValuesWire& w, NoRuns&) {
  w = FromProto(Parsed<proto::PlainValues>(in, WireKind::kPlainValues));
  return true;
}

template <typename T>
std::string Write(std::uint32_t index, const EvaluationKeyWire<T>& w, const KeyRuns<T>& runs) {
  using M = proto::EvaluationKey;
  static_assert(M::kNpFieldNumber < M::kPartsFieldNumber, "the parts are numbered last");
  static_assert(proto::EvkPart::kBxFieldNumber < proto::EvkPart::kAxFieldNumber);
  M head;
  ToProtoHead(w, head);
  std::vector<AxOut<T>> ax;
  ax.reserve(w.parts.size());
  for (std::size_t i = 0; i < w.parts.size(); ++i) {
    CheckProtoByteCount<T>(runs[i].bx.count);
    ax.emplace_back(w.parts[i].ax.seed, runs[i].ax);
  }
  return Framed(WireKind::kEvaluationKey, index, head, [&](auto& s) {
    for (std::size_t i = 0; i < ax.size(); ++i) {
      PutMessage(s, M::kPartsFieldNumber, [&](auto& part) {
        PutWords(part, proto::EvkPart::kBxFieldNumber, runs[i].bx);
        ax[i].Put(part, proto::EvkPart::kAxFieldNumber);
      });
    }
  });
}

template <typename T>
bool Scan(Payload in, EvaluationKeyWire<T>& w, KeyRuns<T>& runs) {
  ProtoMessage<proto::EvaluationKey> m;
  if (!Walked(in, m, WireKind::kEvaluationKey)) return false;
  FromProtoHead(m.head, m.part_count, w);
  w.parts.resize(m.part_count);
  runs.assign(m.part_count, {});
  for (std::size_t i = 0; i < m.part_count; ++i) {
    runs[i].bx = WordsOf<T>(m.part_words[i]);
    runs[i].ax = Ax(m.part_ax[i], w.parts[i].ax);
  }
  return true;
}

template <typename T>
std::string Write(std::uint32_t index, const SparseToDenseKeyWire<T>& w, const SparseToDenseRuns<T>& runs) {
  using M = proto::SparseToDenseKey;
  static_assert(M::kNpFieldNumber < M::kBx0FieldNumber && M::kBx0FieldNumber < M::kAxPartsFieldNumber,
                "the word fields are numbered last");
  M head;
  ToProtoHead(w, head);
  CheckProtoByteCount<T>(runs.bx0.count);
  if (w.ax_parts.size() > kByteCountedListMax) Fail("ByteCountedList: too many elements for a 1-byte count");
  std::vector<AxOut<T>> ax;
  ax.reserve(w.ax_parts.size());
  for (std::size_t i = 0; i < w.ax_parts.size(); ++i) ax.emplace_back(w.ax_parts[i].seed, runs.ax_parts[i]);
  return Framed(WireKind::kSparseToDenseKey, index, head, [&](auto& s) {
    PutWords(s, M::kBx0FieldNumber, runs.bx0);
    for (const AxOut<T>& a : ax) a.Put(s, M::kAxPartsFieldNumber);
  });
}

template <typename T>
bool Scan(Payload in, SparseToDenseKeyWire<T>& w, SparseToDenseRuns<T>& runs) {
  ProtoMessage<proto::SparseToDenseKey> m;
  if (!Walked(in, m, WireKind::kSparseToDenseKey)) return false;
  FromProtoHead(m.head, w);
  runs.bx0 = WordsOf<T>(m.words);
  CheckSparseToDenseParts(m.part_count);
  w.ax_parts.resize(m.part_count);
  runs.ax_parts.assign(m.part_count, {});
  for (std::size_t i = 0; i < m.part_count; ++i) runs.ax_parts[i] = Ax(m.part_ax[i], w.ax_parts[i]);
  return true;
}

template <typename T>
std::string Write(std::uint32_t index, const ParameterWire<T>& w, const NoRuns&) {
  return WholeMessage(WireKind::kParameter, index, ToProto(w));
}

template <typename T>
bool Scan(Payload in, ParameterWire<T>& w, NoRuns&) {
  w = FromProto<T>(Parsed<proto::Parameter>(in, WireKind::kParameter));
  return true;
}

}  // namespace

template <class Record>
std::string WriteProto(std::uint32_t index, const Record& head, const Runs<Record>& runs) {
  return Write(index, head, runs);
}

template <class Record>
bool ScanProto(Payload in, Record& head, Runs<Record>& runs) {
  return Scan(in, head, runs);
}

#define TAVORIN_PROTO_MESSAGE_INSTANTIATE(Record)                                     \
  template std::string WriteProto(std::uint32_t, const Record&, const Runs<Record>&); \
  template bool ScanProto(Payload, Record&, Runs<Record>&);
TAVORIN_WIRE_RECORDS(TAVORIN_PROTO_MESSAGE_INSTANTIATE)
#undef TAVORIN_PROTO_MESSAGE_INSTANTIATE

}  // namespace tavorin::wire_detail
