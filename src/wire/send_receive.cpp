/*
 * Turns parameter sets, ciphertexts, plaintexts, plain values, evaluation keys and sparse-to-dense
 * keys into tagged wire messages and back, with one of two serializers chosen by the compile-time
 * flag P. Sending builds a record head plus runs of word data with the wire_detail helpers, then
 * Write hands both to the proto or cereal writer. Receiving checks the tag first; Read then tries
 * the one-pass scanner over the payload in place, and when the scanner declines it decodes the
 * payload through a stream over a ViewBuf, which reads the message bytes without copying them. Key
 * maps are sent entry by entry and rebuilt through Store, where a later duplicate index replaces
 * the earlier key. Chains of rings pick a parameter profile by ring when sending, and by
 * parameter-set fingerprint and log degree when receiving.
 */
#include "tavorin/send_receive.h"

#include <istream>
#include <iterator>
#include <optional>
#include <streambuf>
#include <type_traits>
#include <utility>

#include "tavorin/cereal_encoding.h"
#include "tavorin/fail.h"
#include "tavorin/proto_encoding.h"
#include "wire/wire_message_internal.h"

namespace tavorin {
namespace {

// ViewBuf reads a message's payload in place, without copying it.
class ViewBuf : public std::streambuf {
 public:
  // The get area spans exactly [begin, end) and no put area is set. underflow is not overridden,
  // so the base class returns end of file once gptr reaches end, and reads never run past the
  // payload.
  ViewBuf(const char* begin, const char* end) {
    char* b = const_cast<char*>(begin);  // never written: this buffer has no put area
    // eback and gptr both start at begin, so stream position 0 is the first payload byte and no
    // seek can reach the tag bytes before it.
    setg(b, b, const_cast<char*>(end));
  }

 protected:
  // The base comes from dir (beg → eback, cur → gptr, end → egptr), and any target outside [eback,
  // egptr] yields -1, the stream's failure position. Example: a 10-byte payload read up to offset
  // 4, then seekoff(3, cur) moves to 7 and returns 7, while seekoff(-6, cur) returns -1 and leaves
  // gptr alone. The openmode is ignored, because only the get pointer exists.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    char* base = dir == std::ios_base::beg ? eback() : dir == std::ios_base::cur ? gptr() : egptr();
    char* target = base + off;
    if (target < eback() || target > egptr()) return pos_type(off_type(-1));
    setg(eback(), target, egptr());
    return pos_type(target - eback());
  }
  // An absolute position is an offset from the payload start, so seekpos(5) is seekoff(5, beg) and
  // lands on eback() + 5.
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

// CheckedTag checks the tag against the expected serializer and kind and
// returns the index (the payload is read in place afterwards).
std::uint32_t CheckedTag(WireSerializer s, WireKind kind, const std::string& message) {
  // Only the first kWireTagBytes bytes go to UnwrapWireTag, and only the index is kept. Several
  // receivers drop the index and make this call so that the tag is handled before Read parses any
  // payload.
  return UnwrapWireTag(s, kind, message.substr(0, kWireTagBytes)).index;
}

// true maps to kProto and false to kCereal. The same P also picks the writer, scanner and stream
// reader below, so a message's tag and its body come from one serializer.
template <bool P>
constexpr WireSerializer kSerializer = P ? WireSerializer::kProto : WireSerializer::kCereal;

using wire_detail::PayloadOf;
using wire_detail::Runs;

// The record readers, by record type.
template <bool P, typename T>
CiphertextWire<T> Deserialize(std::type_identity<CiphertextWire<T>>, std::istream& in) {
  // The std::type_identity argument selects the overload by record type without building a record.
  // Inside a template, if constexpr leaves the other serializer's reader uninstantiated. Each
  // reader starts at the stream's current position, which is the payload start.
  if constexpr (P) return DeserializeCiphertextProto<T>(in); else return DeserializeCiphertextCereal<T>(in);
}
template <bool P, typename T>
PlaintextWire<T> Deserialize(std::type_identity<PlaintextWire<T>>, std::istream& in) {
  if constexpr (P) return DeserializePlaintextProto<T>(in); else return DeserializePlaintextCereal<T>(in);
}
// PlainValuesWire has no word type, so only P is a template parameter, and Read's Deserialize<P>
// call picks it by the type_identity argument alone.
template <bool P>
PlainValuesWire Deserialize(std::type_identity<PlainValuesWire>, std::istream& in) {
  if constexpr (P) return DeserializePlainValuesProto(in); else return DeserializePlainValuesCereal(in);
}
template <bool P, typename T>
EvaluationKeyWire<T> Deserialize(std::type_identity<EvaluationKeyWire<T>>, std::istream& in) {
  if constexpr (P) return DeserializeEvaluationKeyProto<T>(in); else return DeserializeEvaluationKeyCereal<T>(in);
}
template <bool P, typename T>
SparseToDenseKeyWire<T> Deserialize(std::type_identity<SparseToDenseKeyWire<T>>, std::istream& in) {
  if constexpr (P) return DeserializeSparseToDenseKeyProto<T>(in);
  else return DeserializeSparseToDenseKeyCereal<T>(in);
}
template <bool P, typename T>
ParameterWire<T> Deserialize(std::type_identity<ParameterWire<T>>, std::istream& in) {
  if constexpr (P) return DeserializeParameterProto<T>(in); else return DeserializeParameterCereal<T>(in);
}

// Write is the message of a record head and the runs of its words: sized
// exactly and written once.
template <bool P, class Record>
std::string Write(std::uint32_t index, const Record& head, const Runs<Record>& runs) {
  // Parameter and key senders pass index 0; ciphertext, plaintext and plain-value senders pass the
  // caller's index into the tag.
  if constexpr (P) return wire_detail::WriteProto(index, head, runs);
  else return wire_detail::WriteCereal(index, head, runs);
}

// Read hands `use` the record of a message (the tag already checked) and
// the runs of its words. The payload is scanned in place, and each word is
// checked later while it is copied into its container; input the scanners
// leave to the record readers (the other byte order, input cut short,
// protobuf nested too deep) is decoded as it always was, into a record that
// then holds the words.
template <bool P, class Record, typename Use>
auto Read(const std::string& message, Use&& use) {
  {
    // The scan attempt is scoped, so the head and runs of a declined scan are gone before the
    // fallback builds its own record.
    Record head;
    Runs<Record> runs;
    // The condition is evaluated at run time, so both scanners get instantiated for every Record.
    // ScanProto returns false only when the walk reports neither success nor a bad message, for
    // example a group or a-part nested deeper than the walk follows. A malformed message fails
    // inside the scanner instead.
    const bool scanned = P ? wire_detail::ScanProto(PayloadOf(message), head, runs)
                           : wire_detail::ScanCereal(PayloadOf(message), head, runs);
    // On this path the runs refer to bytes of `message`, which the caller holds for the whole
    // call, so `use` may read them but must not keep them past its return.
    if (scanned) return use(head, runs);
  }
  // The stream skips the kWireTagBytes tag bytes and reads the payload straight from the message's
  // storage.
  ViewBuf buf(message.data() + kWireTagBytes, message.data() + message.size());
  std::istream in(&buf);
  Record record = Deserialize<P>(std::type_identity<Record>{}, in);  // built in place: np may be negative
  // RunsOf derives runs from the decoded record's own containers. This gives both paths the same
  // `use` signature; here the runs stay valid while `record` lives, which is until `use` returns.
  Runs<Record> runs = wire_detail::RunsOf(record);
  return use(record, runs);
}

// ---- Sending ----

template <bool P, typename T>
std::string SendParameterImpl(const Parameter<T>& parameter, bool enable_boot, int num_cts_levels,
                              int num_stc_levels) {
  // A parameter message always carries index 0 and no word runs, so the writer serializes the
  // whole record at once.
  return Write<P>(0, ToPayload(parameter, enable_boot, num_cts_levels, num_stc_levels), wire_detail::NoRuns{});
}

template <bool P, typename T>
std::string SendCiphertextImpl(const Parameter<T>& parameter, const Ciphertext<T>& ct, bool format_flag,
                               std::uint32_t index) {
  // The level is derived from the ciphertext's NP through the parameter set before CiphertextHead
  // fills the head and the runs.
  const int level = parameter.NPToLevel(ct.GetNP());
  CiphertextWire<T> head;
  wire_detail::CiphertextRuns<T> runs;
  wire_detail::CiphertextHead(ct, parameter, level, format_flag, head, runs);
  return Write<P>(index, head, runs);
}

template <bool P, typename T>
std::string SendPlaintextImpl(const Parameter<T>& parameter, const Plaintext<T>& pt, int level, std::uint32_t index) {
  PlaintextWire<T> head;
  wire_detail::PlaintextRuns<T> runs;
  // Unlike a ciphertext, the plaintext's level is taken from the caller rather than derived from
  // its NP.
  wire_detail::PlaintextHead(pt, parameter, level, head, runs);
  return Write<P>(index, head, runs);
}

template <bool P, typename T>
std::string SendPlainValuesImpl(const Parameter<T>& parameter, const std::vector<double>& real,
                                const std::vector<double>& imag, int level, int num_aux, int slot_period,
                                std::uint32_t index) {
  // Plain values are doubles kept in the record itself, so no word runs go with them.
  return Write<P>(index, ToPayload(real, imag, parameter, level, num_aux, slot_period), wire_detail::NoRuns{});
}

template <bool P, typename T>
std::string SendEvaluationKeyImpl(const Parameter<T>& parameter, const EvaluationKey<T>& key, int key_index) {
  EvaluationKeyWire<T> head;
  wire_detail::KeyRuns<T> runs;
  // The key's index travels inside the head (key_index); the message index stays 0.
  wire_detail::KeyHead(key, parameter, key_index, head, runs);
  return Write<P>(0, head, runs);
}

template <bool P, typename T>
std::string SendSparseToDenseKeyImpl(const Parameter<T>& parameter, const EvaluationKey<T>& key) {
  SparseToDenseKeyWire<T> head;
  wire_detail::SparseToDenseRuns<T> runs;
  // Nothing here carries a key index; ReadMapEntry files received sparse-to-dense keys under
  // EvkMap's reserved index.
  wire_detail::SparseToDenseHead(key, parameter, head, runs);
  return Write<P>(0, head, runs);
}

// ---- Receiving ----

template <bool P, typename T>
ParameterFile<T> ReceiveParameterImpl(const std::string& message) {
  CheckedTag(kSerializer<P>, WireKind::kParameter, message);
  return Read<P, ParameterWire<T>>(
      message, [](const ParameterWire<T>& wire, wire_detail::NoRuns&) { return FromPayload(wire); });
}

template <bool P, typename T>
ReceivedCiphertext<T> ReceiveCiphertextImpl(const Parameter<T>& parameter, const std::string& message) {
  const std::uint32_t index = CheckedTag(kSerializer<P>, WireKind::kCiphertext, message);
  return Read<P, CiphertextWire<T>>(
      message, [&](const CiphertextWire<T>& wire, const wire_detail::CiphertextRuns<T>& runs) {
        // A format field of 16 sets the received format flag, and a present seed on the a-part
        // marks a ciphertext whose a was sent as a seed.
        return ReceivedCiphertext<T>{wire_detail::CiphertextFromRuns(wire, runs, parameter), wire.format == 16,
                                     wire.ax.seed.has_value(), index};
      });
}

template <bool P, typename T>
Indexed<Plaintext<T>> ReceivePlaintextImpl(const Parameter<T>& parameter, const std::string& message) {
  const std::uint32_t index = CheckedTag(kSerializer<P>, WireKind::kPlaintext, message);
  return Read<P, PlaintextWire<T>>(
      message, [&](const PlaintextWire<T>& wire, const wire_detail::PlaintextRuns<T>& runs) {
        return Indexed<Plaintext<T>>{index, wire_detail::PlaintextFromRuns(wire, runs, parameter)};
      });
}

template <bool P>
PlainValuesWire ReceivePlainValuesRecord(const std::string& message) {
  // `use` takes the record by non-const reference so it can move it out. This works on both paths
  // because Read's head and record are local non-const objects.
  return Read<P, PlainValuesWire>(message, [](PlainValuesWire& wire, wire_detail::NoRuns&) { return std::move(wire); });
}

// The keys: built under the parameter set `parameter_for` gives for the record
// (the receiver's own, or the profile a chain's record names).
template <bool P, typename T, typename ParameterFor>
ReceivedEvaluationKey<T> ReadKey(const std::string& message, ParameterFor&& parameter_for) {
  return Read<P, EvaluationKeyWire<T>>(message, [&](const EvaluationKeyWire<T>& wire,
                                                    const wire_detail::KeyRuns<T>& runs) {
    // from_seed gets one flag per part, in part order, true where the part's a travelled as a
    // seed.
    std::vector<bool> from_seed;
    for (const auto& part : wire.parts) from_seed.push_back(part.ax.seed.has_value());
    // parameter_for runs once per message with the decoded record. In the multi-ring receiver it
    // also records which profile it chose.
    return ReceivedEvaluationKey<T>{EvkIndex{wire.idx, wire.secret_id},
                                    wire_detail::KeyFromRuns<T>(wire, runs, parameter_for(wire)), std::move(from_seed)};
  });
}

template <bool P, typename T, typename ParameterFor>
EvaluationKey<T> ReadSparseToDenseKey(const std::string& message, ParameterFor&& parameter_for) {
  return Read<P, SparseToDenseKeyWire<T>>(
      message, [&](const SparseToDenseKeyWire<T>& wire, const wire_detail::SparseToDenseRuns<T>& runs) {
        return wire_detail::SparseToDenseFromRuns<T>(wire, runs, parameter_for(wire));
      });
}

// ReadMapEntry reads a key message of either kind (an evaluation key unless the
// tag says sparse-to-dense) with its map index.
template <typename T, typename ParameterFor>
std::pair<EvkIndex, EvaluationKey<T>> ReadMapEntry(const std::string& message, const WireTag& tag, bool proto,
                                                   ParameterFor&& parameter_for) {
  // The tag's kind picks the reader, and the caller's proto flag picks the serializer
  // instantiation.
  if (tag.kind == WireKind::kSparseToDenseKey) {
    EvaluationKey<T> key = proto ? ReadSparseToDenseKey<true, T>(message, parameter_for)
                                 : ReadSparseToDenseKey<false, T>(message, parameter_for);
    // The entry is filed under the map's reserved sparse-to-dense index, paired with the key's own
    // secret id.
    const EvkIndex index{EvkMap<T>::kSparseToDenseKeyIndex, key.GetSecretId()};
    return {index, std::move(key)};
  }
  ReceivedEvaluationKey<T> got =
      proto ? ReadKey<true, T>(message, parameter_for) : ReadKey<false, T>(message, parameter_for);
  return {got.index, std::move(got.key)};
}

// Store inserts a key under a new index and replaces the key of a known one.
template <typename T>
void Store(EvkMap<T>& map, std::pair<EvkIndex, EvaluationKey<T>>&& entry) {
  // If two messages carry the same EvkIndex, for example {3, s}, the map ends up holding the key
  // from the later message.
  auto it = map.find(entry.first);
  if (it == map.end()) {
    map.emplace(entry.first, std::move(entry.second));
  } else {
    it->second = std::move(entry.second);
  }
}

// EvkFullBytes: the key's size with every A as words.
template <typename T>
std::uint64_t EvkFullBytes(const EvaluationKey<T>& key, bool sparse_to_dense) {
  // A sparse-to-dense key counts Bx(0) plus every Ax(r). Any other key counts each part as twice
  // its Bx size, taking A to be as long as B. Example: beta 2, each Bx 1024 words, T of 8 bytes
  // gives (2·1024 + 2·1024)·8 = 32768 bytes. The count is widened to 64 bits before doubling.
  std::uint64_t words = 0;
  if (sparse_to_dense) {
    words = key.Bx(0).size();
    for (int r = 0; r < key.GetBeta(); ++r) words += key.Ax(r).size();
  } else {
    for (int r = 0; r < key.GetBeta(); ++r) words += 2 * static_cast<std::uint64_t>(key.Bx(r).size());
  }
  return words * sizeof(T);
}

template <bool P, typename T>
std::vector<EvkWireEntry<T>> SendEvkMapImpl(WireSerializer s, const Parameter<T>& parameter, const EvkMap<T>& map) {
  // Entries follow the map's iteration order, one per key.
  std::vector<EvkWireEntry<T>> out;
  out.reserve(map.size());
  // Every entry gets the same ring, the one of the sending parameter set's boot secret.
  const RingId ring = parameter.BootSecret().ring;
  for (const auto& [index, key] : map) {
    // The receiver files the key under the secret it carries.
    if (key.GetSecretId() != index.secret) Fail("SendEvkMap: key's secret id doesn't match its map index");
    // Only the reserved index marks a sparse-to-dense key; any other index is sent as an
    // evaluation key whose index is index.index.
    const bool s2d = index.index == EvkMap<T>::kSparseToDenseKeyIndex;
    EvkWireEntry<T> entry;
    entry.index = index;
    entry.bytes = s2d ? SendSparseToDenseKey(s, parameter, key) : SendEvaluationKey(s, parameter, key, index.index);
    // full_bytes is the size with every a written out as words, whatever the message itself used.
    entry.full_bytes = EvkFullBytes(key, s2d);
    entry.ring = ring;
    out.push_back(std::move(entry));
  }
  return out;
}

template <bool P, typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKeyImpl(const Parameter<T>& parameter, const std::string& message) {
  CheckedTag(kSerializer<P>, WireKind::kEvaluationKey, message);
  // The parameter set is always the receiver's own, whatever profile the record names.
  return ReadKey<P, T>(message, [&](const EvaluationKeyWire<T>&) -> const Parameter<T>& { return parameter; });
}

template <bool P, typename T>
EvaluationKey<T> ReceiveSparseToDenseKeyImpl(const Parameter<T>& parameter, const std::string& message) {
  CheckedTag(kSerializer<P>, WireKind::kSparseToDenseKey, message);
  return ReadSparseToDenseKey<P, T>(message,
                                    [&](const SparseToDenseKeyWire<T>&) -> const Parameter<T>& { return parameter; });
}

// ReceiveEvkMapImpl: forced = the serializer every message must carry, or
// none to follow each message's own byte.
template <typename T>
EvkMap<T> ReceiveEvkMapImpl(const Parameter<T>& parameter, const std::vector<std::string>& messages,
                            const WireSerializer* forced) {
  // Messages are applied in order, so a later key for an index replaces an earlier one.
  EvkMap<T> map;
  for (const std::string& message : messages) {
    const WireTag tag = ParseWireTag(message);
    // With forced == nullptr each message is read with the serializer named in its own tag, so one
    // list may mix the two serializers.
    const WireSerializer s = forced != nullptr ? *forced : tag.serializer;
    // Every kind but the sparse-to-dense key is taken as an evaluation key,
    // so other kinds fail as one.
    CheckedTag(s, tag.kind == WireKind::kSparseToDenseKey ? tag.kind : WireKind::kEvaluationKey, message);
    // The proto flag comes from s, not from the tag, so a forced serializer also decides which
    // reader decodes the payload.
    Store(map, ReadMapEntry<T>(message, tag, s == WireSerializer::kProto,
                               [&](const auto&) -> const Parameter<T>& { return parameter; }));
  }
  return map;
}

}  // namespace

// For suffix S, each macro expansion defines the public functions and forwards them to the Impl
// templates with the flag P. ReceivePlainValues##S and ReceivePlainValuesWire##S check the tag
// themselves, because ReceivePlainValuesRecord does not. ReceiveEvkMap##S forces every message to
// the suffix's serializer.
#define TAVORIN_SEND_RECEIVE_DEFINE(S, P)                                                                    \
  template <typename T>                                                                                      \
  std::string SendParameter##S(const Parameter<T>& parameter, bool enable_boot, int num_cts_levels,          \
                               int num_stc_levels) {                                                         \
    return SendParameterImpl<P>(parameter, enable_boot, num_cts_levels, num_stc_levels);                     \
  }                                                                                                          \
  template <typename T>                                                                                      \
  std::string SendCiphertext##S(const Parameter<T>& parameter, const Ciphertext<T>& ct, bool format_flag,    \
                                std::uint32_t index) {                                                       \
    return SendCiphertextImpl<P>(parameter, ct, format_flag, index);                                         \
  }                                                                                                          \
  template <typename T>                                                                                      \
  std::string SendPlaintext##S(const Parameter<T>& parameter, const Plaintext<T>& pt, int level,             \
                               std::uint32_t index) {                                                        \
    return SendPlaintextImpl<P>(parameter, pt, level, index);                                                \
  }                                                                                                          \
  template <typename T>                                                                                      \
  std::string SendPlainValues##S(const Parameter<T>& parameter, const std::vector<double>& real,             \
                                 const std::vector<double>& imag, int level, int num_aux, int slot_period,   \
                                 std::uint32_t index) {                                                      \
    return SendPlainValuesImpl<P>(parameter, real, imag, level, num_aux, slot_period, index);                \
  }                                                                                                          \
  template <typename T>                                                                                      \
  std::string SendEvaluationKey##S(const Parameter<T>& parameter, const EvaluationKey<T>& key,               \
                                   int key_index) {                                                          \
    return SendEvaluationKeyImpl<P>(parameter, key, key_index);                                              \
  }                                                                                                          \
  template <typename T>                                                                                      \
  std::string SendSparseToDenseKey##S(const Parameter<T>& parameter, const EvaluationKey<T>& key) {          \
    return SendSparseToDenseKeyImpl<P>(parameter, key);                                                      \
  }                                                                                                          \
  template <typename T>                                                                                      \
  std::vector<EvkWireEntry<T>> SendEvkMap##S(const Parameter<T>& parameter, const EvkMap<T>& map) {          \
    return SendEvkMapImpl<P>(kSerializer<P>, parameter, map);                                                \
  }                                                                                                          \
  template <typename T>                                                                                      \
  ParameterFile<T> ReceiveParameter##S(const std::string& message) {                                        \
    return ReceiveParameterImpl<P, T>(message);                                                              \
  }                                                                                                          \
  template <typename T>                                                                                      \
  ReceivedCiphertext<T> ReceiveCiphertext##S(const Parameter<T>& parameter, const std::string& message) {    \
    return ReceiveCiphertextImpl<P>(parameter, message);                                                     \
  }                                                                                                          \
  template <typename T>                                                                                      \
  Indexed<Plaintext<T>> ReceivePlaintext##S(const Parameter<T>& parameter, const std::string& message) {     \
    return ReceivePlaintextImpl<P>(parameter, message);                                                      \
  }                                                                                                          \
  template <typename T>                                                                                      \
  Indexed<Plaintext<T>> ReceivePlainValues##S(ClientContext<T>& context, const std::string& message) {       \
    const std::uint32_t index = CheckedTag(kSerializer<P>, WireKind::kPlainValues, message);                 \
    return Indexed<Plaintext<T>>{index, FromPayload(ReceivePlainValuesRecord<P>(message), context)};         \
  }                                                                                                          \
  Indexed<PlainValuesWire> ReceivePlainValuesWire##S(const std::string& message) {                          \
    const std::uint32_t index = CheckedTag(kSerializer<P>, WireKind::kPlainValues, message);                 \
    return Indexed<PlainValuesWire>{index, ReceivePlainValuesRecord<P>(message)};                            \
  }                                                                                                          \
  template <typename T>                                                                                      \
  ReceivedEvaluationKey<T> ReceiveEvaluationKey##S(const Parameter<T>& parameter,                            \
                                                   const std::string& message) {                             \
    return ReceiveEvaluationKeyImpl<P>(parameter, message);                                                  \
  }                                                                                                          \
  template <typename T>                                                                                      \
  EvaluationKey<T> ReceiveSparseToDenseKey##S(const Parameter<T>& parameter, const std::string& message) {   \
    return ReceiveSparseToDenseKeyImpl<P>(parameter, message);                                               \
  }                                                                                                          \
  template <typename T>                                                                                      \
  EvkMap<T> ReceiveEvkMap##S(const Parameter<T>& parameter, const std::vector<std::string>& messages) {      \
    const WireSerializer forced = kSerializer<P>;                                                            \
    return ReceiveEvkMapImpl(parameter, messages, &forced);                                                  \
  }
// Expanded twice: Cereal with false and Proto with true, giving each public name a fixed
// serializer.
TAVORIN_SEND_RECEIVE_DEFINE(Cereal, false)
TAVORIN_SEND_RECEIVE_DEFINE(Proto, true)
#undef TAVORIN_SEND_RECEIVE_DEFINE

Indexed<PlainValuesWire> ReceivePlainValuesWire(const std::string& message) {
  // A cereal tag goes to the cereal reader; any other serializer value goes to the proto reader,
  // whose own tag check then handles it.
  return ParseWireTag(message).serializer == WireSerializer::kCereal ? ReceivePlainValuesWireCereal(message)
                                                                     : ReceivePlainValuesWireProto(message);
}

template <typename T>
EvkMap<T> ReceiveEvkMap(const Parameter<T>& parameter, const std::vector<std::string>& messages) {
  // nullptr lets each message's own tag choose its serializer.
  return ReceiveEvkMapImpl(parameter, messages, nullptr);
}

// ---- Chains of rings ----

namespace {

template <typename T>
RingId ProfileRing(const ParameterFile<T>& profile) {
  // A profile's ring is the boot secret's ring of its parameter set. Sending and receiving both
  // key rings this way.
  return profile.parameter.BootSecret().ring;
}

template <typename T>
bool SameRing(const RingId& a, const RingId& b) {
  // Rings match on type and degree alone.
  return a.type == b.type && a.degree == b.degree;
}

// FindWireParameter: the one profile of that log degree and fingerprint.
// Fingerprints are computed once per call, for profiles of that degree only.
template <typename T>
const ParameterFile<T>& FindWireParameter(const MultiRingParameterFile<T>& file,
                                          std::vector<std::optional<std::uint32_t>>& ids, std::uint32_t id,
                                          std::uint8_t log_degree) {
  // Profiles of another log degree are skipped before any fingerprint is computed. ids caches each
  // profile's fingerprint by position for the rest of the call. A second match fails as ambiguous,
  // and no match fails too.
  const ParameterFile<T>* found = nullptr;
  for (std::size_t i = 0; i < file.profiles.size(); ++i) {
    const Parameter<T>& p = file.profiles[i].parameter;
    if (p.LogDegree() != log_degree) continue;
    // The fingerprint is computed at most once per profile per call, and only on the first message
    // whose degree matches.
    if (!ids[i].has_value()) ids[i] = ParameterSetId(p);
    if (*ids[i] != id) continue;
    if (found != nullptr) Fail("ReceiveMultiRingEvkMap: ambiguous parameter profile");
    found = &file.profiles[i];
  }
  if (found == nullptr) Fail("ReceiveMultiRingEvkMap: no matching parameter profile");
  return *found;
}

}  // namespace

template <typename T>
std::vector<EvkWireEntry<T>> SendMultiRingEvkMap(WireSerializer s, const MultiRingParameterFile<T>& file,
                                                 const std::map<RingId, const EvkMap<T>*>& maps) {
  std::vector<EvkWireEntry<T>> out;
  // Rings come in the std::map's key order, so the output lists one ring's entries before the next
  // ring's.
  for (const auto& [ring, map] : maps) {
    if (map == nullptr) Fail("SendMultiRingEvkMap: null evaluation-key map");
    const ParameterFile<T>* profile = nullptr;
    // The first profile whose ring has the same type and degree serves this ring; later profiles
    // with that ring are never used.
    for (const auto& candidate : file.profiles) {
      if (SameRing<T>(ProfileRing(candidate), ring)) {
        profile = &candidate;
        break;
      }
    }
    if (profile == nullptr) Fail("SendMultiRingEvkMap: no parameter profile for ring");
    // Every key of this ring is checked before any is sent, so a misfiled key fails before this
    // ring's entries are written.
    for (const auto& [index, key] : *map) {
      if (!SameRing<T>(key.GetRingId(), ring)) Fail("SendMultiRingEvkMap: key is stored under the wrong ring");
    }
    // A cereal serializer uses the cereal sender; any other value uses the proto sender.
    std::vector<EvkWireEntry<T>> entries = s == WireSerializer::kCereal
                                               ? SendEvkMapCereal(profile->parameter, *map)
                                               : SendEvkMapProto(profile->parameter, *map);
    std::move(entries.begin(), entries.end(), std::back_inserter(out));
  }
  return out;
}

template <typename T>
std::map<RingId, EvkMap<T>> ReceiveMultiRingEvkMap(const MultiRingParameterFile<T>& file,
                                                   const std::vector<std::string>& messages) {
  std::map<RingId, EvkMap<T>> out;
  // One empty map is created per profile ring, and a repeated ring fails. Every profile's ring
  // therefore appears in the output even with no messages, and the out.at below always finds its
  // ring.
  for (const auto& profile : file.profiles) {
    if (!out.try_emplace(ProfileRing(profile)).second) {
      Fail("ReceiveMultiRingEvkMap: duplicate ring in parameter profiles");
    }
  }
  // One cache slot per profile, empty until FindWireParameter needs that profile's fingerprint.
  std::vector<std::optional<std::uint32_t>> ids(file.profiles.size());
  for (const std::string& message : messages) {
    const WireTag tag = ParseWireTag(message);
    // Only the two key kinds are accepted; any other kind fails before its payload is read.
    if (tag.kind != WireKind::kEvaluationKey && tag.kind != WireKind::kSparseToDenseKey) {
      Fail("ReceiveMultiRingEvkMap: wire is not an evaluation key");
    }
    // Each message is checked against the serializer its own tag names, so proto and cereal keys
    // may be mixed in one list.
    CheckedTag(tag.serializer, tag.kind, message);
    // ReadMapEntry's reader sets profile through the callback while building the key, so it is set
    // by the time the key is stored.
    const ParameterFile<T>* profile = nullptr;
    auto entry = ReadMapEntry<T>(message, tag, tag.serializer == WireSerializer::kProto,
                                 [&](const auto& wire) -> const Parameter<T>& {
                                   // The record's parameter-set fingerprint and log degree select
                                   // the profile, which means a key is built under the parameter
                                   // set it names.
                                   profile = &FindWireParameter(file, ids, wire.parameter_set_id, wire.log_degree);
                                   return profile->parameter;
                                 });
    // The key goes into the map of the ring of the profile it was built under.
    Store(out.at(ProfileRing(*profile)), std::move(entry));
  }
  return out;
}

// Instantiates the templated public functions for one serializer suffix; ReceivePlainValuesWire##S
// is not a template and is not listed.
#define TAVORIN_SEND_RECEIVE_INSTANTIATE_S(S, T)                                                              \
  template std::string SendParameter##S(const Parameter<T>&, bool, int, int);                                \
  template std::string SendCiphertext##S(const Parameter<T>&, const Ciphertext<T>&, bool, std::uint32_t);     \
  template std::string SendPlaintext##S(const Parameter<T>&, const Plaintext<T>&, int, std::uint32_t);        \
  template std::string SendPlainValues##S(const Parameter<T>&, const std::vector<double>&,                    \
                                          const std::vector<double>&, int, int, int, std::uint32_t);         \
  template std::string SendEvaluationKey##S(const Parameter<T>&, const EvaluationKey<T>&, int);               \
  template std::string SendSparseToDenseKey##S(const Parameter<T>&, const EvaluationKey<T>&);                 \
  template std::vector<EvkWireEntry<T>> SendEvkMap##S(const Parameter<T>&, const EvkMap<T>&);                 \
  template ParameterFile<T> ReceiveParameter##S<T>(const std::string&);                                      \
  template ReceivedCiphertext<T> ReceiveCiphertext##S(const Parameter<T>&, const std::string&);               \
  template Indexed<Plaintext<T>> ReceivePlaintext##S(const Parameter<T>&, const std::string&);                \
  template Indexed<Plaintext<T>> ReceivePlainValues##S(ClientContext<T>&, const std::string&);                \
  template ReceivedEvaluationKey<T> ReceiveEvaluationKey##S(const Parameter<T>&, const std::string&);         \
  template EvaluationKey<T> ReceiveSparseToDenseKey##S(const Parameter<T>&, const std::string&);              \
  template EvkMap<T> ReceiveEvkMap##S(const Parameter<T>&, const std::vector<std::string>&);
// Both suffixes, plus the functions that take the serializer at run time or from each message's
// tag.
#define TAVORIN_SEND_RECEIVE_INSTANTIATE(T)                                                                  \
  TAVORIN_SEND_RECEIVE_INSTANTIATE_S(Cereal, T)                                                              \
  TAVORIN_SEND_RECEIVE_INSTANTIATE_S(Proto, T)                                                               \
  template EvkMap<T> ReceiveEvkMap(const Parameter<T>&, const std::vector<std::string>&);                    \
  template std::vector<EvkWireEntry<T>> SendMultiRingEvkMap(WireSerializer, const MultiRingParameterFile<T>&, \
                                                            const std::map<RingId, const EvkMap<T>*>&);      \
  template std::map<RingId, EvkMap<T>> ReceiveMultiRingEvkMap(const MultiRingParameterFile<T>&,               \
                                                              const std::vector<std::string>&);
// The word types instantiated are unsigned int and unsigned long long.
TAVORIN_SEND_RECEIVE_INSTANTIATE(unsigned int)
TAVORIN_SEND_RECEIVE_INSTANTIATE(unsigned long long)
#undef TAVORIN_SEND_RECEIVE_INSTANTIATE
#undef TAVORIN_SEND_RECEIVE_INSTANTIATE_S

}  // namespace tavorin
