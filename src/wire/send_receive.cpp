#include "tavorin/send_receive.h"

#include <algorithm>
#include <istream>
#include <streambuf>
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
  ViewBuf(const char* begin, const char* end) {
    char* b = const_cast<char*>(begin);  // never written: this buffer has no put area
    setg(b, b, const_cast<char*>(end));
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    char* base = dir == std::ios_base::beg ? eback() : dir == std::ios_base::cur ? gptr() : egptr();
    char* target = base + off;
    if (target < eback() || target > egptr()) return pos_type(off_type(-1));
    setg(eback(), target, egptr());
    return pos_type(target - eback());
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

// CheckedTag checks the tag against the expected serializer and kind and
// returns the index (the payload is read in place afterwards).
std::uint32_t CheckedTag(WireSerializer s, WireKind kind, const std::string& message) {
  return UnwrapWireTag(s, kind, message.substr(0, kWireTagBytes)).index;
}

// Decode reads the payload after the tag with `decode`.
template <typename Fn>
auto Decode(const std::string& message, Fn&& decode) {
  ViewBuf buf(message.data() + kWireTagBytes, message.data() + message.size());
  std::istream in(&buf);
  return decode(in);
}

template <bool P>
constexpr WireSerializer kSerializer = P ? WireSerializer::kProto : WireSerializer::kCereal;

template <bool P, typename T>
ParameterWire<T> GetParameter(std::istream& in) {
  if constexpr (P) return DeserializeParameterProto<T>(in); else return DeserializeParameterCereal<T>(in);
}
template <bool P, typename T>
CiphertextWire<T> GetCiphertext(std::istream& in) {
  if constexpr (P) return DeserializeCiphertextProto<T>(in); else return DeserializeCiphertextCereal<T>(in);
}
template <bool P, typename T>
PlaintextWire<T> GetPlaintext(std::istream& in) {
  if constexpr (P) return DeserializePlaintextProto<T>(in); else return DeserializePlaintextCereal<T>(in);
}
template <bool P>
PlainValuesWire GetPlainValues(std::istream& in) {
  if constexpr (P) return DeserializePlainValuesProto(in); else return DeserializePlainValuesCereal(in);
}
template <bool P, typename T>
EvaluationKeyWire<T> GetEvaluationKey(std::istream& in) {
  if constexpr (P) return DeserializeEvaluationKeyProto<T>(in); else return DeserializeEvaluationKeyCereal<T>(in);
}
template <bool P, typename T>
SparseToDenseKeyWire<T> GetSparseToDenseKey(std::istream& in) {
  if constexpr (P) return DeserializeSparseToDenseKeyProto<T>(in);
  else return DeserializeSparseToDenseKeyCereal<T>(in);
}

using wire_detail::PartRuns;
using wire_detail::PayloadOf;
using wire_detail::WordRun;

// ---- Sending: each message is sized exactly and written once ----

template <bool P, typename T>
std::string SendParameterImpl(const Parameter<T>& parameter, bool enable_boot, int num_cts_levels,
                              int num_stc_levels) {
  const ParameterWire<T> wire = ToPayload(parameter, enable_boot, num_cts_levels, num_stc_levels);
  if constexpr (P) return wire_detail::ProtoParameterMessage(wire);
  else return wire_detail::CerealParameterMessage(wire);
}

template <bool P, typename T>
std::string SendCiphertextImpl(const Parameter<T>& parameter, const Ciphertext<T>& ct, bool format_flag,
                               std::uint32_t index) {
  const int level = parameter.NPToLevel(ct.GetNP());
  CiphertextWire<T> head;
  WordRun<T> bx, ax;
  wire_detail::CiphertextHead(ct, parameter, level, format_flag, head, bx, ax);
  if constexpr (P) return wire_detail::ProtoCiphertextMessage(index, head, bx, ax);
  else return wire_detail::CerealCiphertextMessage(index, head, bx, ax);
}

template <bool P, typename T>
std::string SendPlaintextImpl(const Parameter<T>& parameter, const Plaintext<T>& pt, int level, std::uint32_t index) {
  PlaintextWire<T> head;
  WordRun<T> mx;
  wire_detail::PlaintextHead(pt, parameter, level, head, mx);
  if constexpr (P) return wire_detail::ProtoPlaintextMessage(index, head, mx);
  else return wire_detail::CerealPlaintextMessage(index, head, mx);
}

template <bool P, typename T>
std::string SendPlainValuesImpl(const Parameter<T>& parameter, const std::vector<double>& real,
                                const std::vector<double>& imag, int level, int num_aux, int slot_period,
                                std::uint32_t index) {
  const PlainValuesWire wire = ToPayload(real, imag, parameter, level, num_aux, slot_period);
  if constexpr (P) return wire_detail::ProtoPlainValuesMessage(index, wire);
  else return wire_detail::CerealPlainValuesMessage(index, wire);
}

template <bool P, typename T>
std::string SendEvaluationKeyImpl(const Parameter<T>& parameter, const EvaluationKey<T>& key, int key_index) {
  EvaluationKeyWire<T> head;
  std::vector<PartRuns<T>> parts;
  wire_detail::KeyHead(key, parameter, key_index, head, parts);
  if constexpr (P) return wire_detail::ProtoKeyMessage<T>(head, parts);
  else return wire_detail::CerealKeyMessage<T>(head, parts);
}

template <bool P, typename T>
std::string SendSparseToDenseKeyImpl(const Parameter<T>& parameter, const EvaluationKey<T>& key) {
  SparseToDenseKeyWire<T> head;
  WordRun<T> bx0;
  std::vector<WordRun<T>> ax_parts;
  wire_detail::SparseToDenseHead(key, parameter, head, bx0, ax_parts);
  if constexpr (P) return wire_detail::ProtoSparseToDenseMessage<T>(head, bx0, ax_parts);
  else return wire_detail::CerealSparseToDenseMessage<T>(head, bx0, ax_parts);
}

// ---- Receiving: the payload is scanned in place and each word checked while
// it is copied into the container; input the scanners leave to the record
// readers (the other byte order, input cut short, protobuf nested too deep)
// takes the record path, which decides as it always did ----

template <bool P, typename T>
ParameterFile<T> ReceiveParameterImpl(const std::string& message) {
  CheckedTag(kSerializer<P>, WireKind::kParameter, message);
  ParameterWire<T> wire;
  const bool direct = P ? wire_detail::ScanProtoParameter(PayloadOf(message), wire)
                        : wire_detail::ScanCerealParameter(PayloadOf(message), wire);
  if (!direct) return FromPayload(Decode(message, GetParameter<P, T>));
  return FromPayload(wire);
}

template <bool P, typename T>
ReceivedCiphertext<T> ReceiveCiphertextImpl(const Parameter<T>& parameter, const std::string& message) {
  const std::uint32_t index = CheckedTag(kSerializer<P>, WireKind::kCiphertext, message);
  CiphertextWire<T> head;
  WordRun<T> bx, ax;
  const bool direct = P ? wire_detail::ScanProtoCiphertext(PayloadOf(message), head, bx, ax)
                        : wire_detail::ScanCerealCiphertext(PayloadOf(message), head, bx, ax);
  if (!direct) {
    const CiphertextWire<T> wire = Decode(message, GetCiphertext<P, T>);
    return ReceivedCiphertext<T>{FromPayload(wire, parameter), wire.format == 16, wire.ax.seed.has_value(), index};
  }
  return ReceivedCiphertext<T>{wire_detail::CiphertextFromRuns(head, bx, ax, parameter), head.format == 16,
                               head.ax.seed.has_value(), index};
}

template <bool P, typename T>
Indexed<Plaintext<T>> ReceivePlaintextImpl(const Parameter<T>& parameter, const std::string& message) {
  const std::uint32_t index = CheckedTag(kSerializer<P>, WireKind::kPlaintext, message);
  PlaintextWire<T> head;
  WordRun<T> mx;
  const bool direct = P ? wire_detail::ScanProtoPlaintext(PayloadOf(message), head, mx)
                        : wire_detail::ScanCerealPlaintext(PayloadOf(message), head, mx);
  if (!direct) return Indexed<Plaintext<T>>{index, FromPayload(Decode(message, GetPlaintext<P, T>), parameter)};
  return Indexed<Plaintext<T>>{index, wire_detail::PlaintextFromRuns(head, mx, parameter)};
}

template <bool P>
PlainValuesWire ReceivePlainValuesRecord(const std::string& message) {
  PlainValuesWire wire;
  const bool direct = P ? wire_detail::ScanProtoPlainValues(PayloadOf(message), wire)
                        : wire_detail::ScanCerealPlainValues(PayloadOf(message), wire);
  if (!direct) return Decode(message, GetPlainValues<P>);
  return wire;
}

// KeyMessage is an evaluation-key message read either way: its head, and the
// runs of its words, which point into the message or into `record`.
template <typename T>
struct KeyMessage {
  EvaluationKeyWire<T> head;
  std::vector<PartRuns<T>> parts;
  EvaluationKeyWire<T> record;  // holds the words when the record path read them
  const EvaluationKeyWire<T>* wire = &head;
};

template <bool P, typename T>
void ReadKeyMessage(const std::string& message, KeyMessage<T>& m) {
  const bool direct = P ? wire_detail::ScanProtoKey(PayloadOf(message), m.head, m.parts)
                        : wire_detail::ScanCerealKey(PayloadOf(message), m.head, m.parts);
  if (direct) return;
  m.record = Decode(message, GetEvaluationKey<P, T>);
  m.wire = &m.record;
  m.parts.assign(m.record.parts.size(), {});
  for (std::size_t i = 0; i < m.parts.size(); ++i) {
    m.parts[i] = {wire_detail::RunOf(m.record.parts[i].bx), wire_detail::RunOf(m.record.parts[i].ax.ax)};
  }
}

template <typename T>
struct SparseToDenseMessage {
  SparseToDenseKeyWire<T> head;
  WordRun<T> bx0;
  std::vector<WordRun<T>> ax_parts;
  SparseToDenseKeyWire<T> record;
  const SparseToDenseKeyWire<T>* wire = &head;
};

template <bool P, typename T>
void ReadSparseToDenseMessage(const std::string& message, SparseToDenseMessage<T>& m) {
  const bool direct = P ? wire_detail::ScanProtoSparseToDense(PayloadOf(message), m.head, m.bx0, m.ax_parts)
                        : wire_detail::ScanCerealSparseToDense(PayloadOf(message), m.head, m.bx0, m.ax_parts);
  if (direct) return;
  m.record = Decode(message, GetSparseToDenseKey<P, T>);
  m.wire = &m.record;
  m.bx0 = wire_detail::RunOf(m.record.bx0);
  m.ax_parts.assign(m.record.ax_parts.size(), {});
  for (std::size_t i = 0; i < m.ax_parts.size(); ++i) m.ax_parts[i] = wire_detail::RunOf(m.record.ax_parts[i].ax);
}

// EvkFullBytes: the key's size with every A as words.
template <typename T>
std::uint64_t EvkFullBytes(const EvaluationKey<T>& key, bool sparse_to_dense) {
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
  std::vector<EvkWireEntry<T>> out;
  out.reserve(map.size());
  const RingId ring = parameter.BootSecret().ring;
  for (const auto& [index, key] : map) {
    // The receiver files the key under the secret it carries.
    if (key.GetSecretId() != index.secret) Fail("SendEvkMap: key's secret id doesn't match its map index");
    const bool s2d = index.index == EvkMap<T>::kSparseToDenseKeyIndex;
    EvkWireEntry<T> entry;
    entry.index = index;
    entry.bytes = s2d ? SendSparseToDenseKey(s, parameter, key) : SendEvaluationKey(s, parameter, key, index.index);
    entry.full_bytes = EvkFullBytes(key, s2d);
    entry.ring = ring;
    out.push_back(std::move(entry));
  }
  return out;
}

template <typename T>
void Store(EvkMap<T>& map, const EvkIndex& index, EvaluationKey<T>&& key) {
  auto it = map.find(index);
  if (it == map.end()) {
    map.emplace(index, std::move(key));
  } else {
    it->second = std::move(key);
  }
}

template <bool P, typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKeyImpl(const Parameter<T>& parameter, const std::string& message) {
  CheckedTag(kSerializer<P>, WireKind::kEvaluationKey, message);
  KeyMessage<T> m;
  ReadKeyMessage<P>(message, m);
  const EvaluationKeyWire<T>& wire = *m.wire;
  std::vector<bool> from_seed;
  for (const auto& part : wire.parts) from_seed.push_back(part.ax.seed.has_value());
  return ReceivedEvaluationKey<T>{EvkIndex{wire.idx, wire.secret_id},
                                  wire_detail::KeyFromRuns<T>(wire, m.parts, parameter), std::move(from_seed)};
}

template <bool P, typename T>
EvaluationKey<T> ReceiveSparseToDenseKeyImpl(const Parameter<T>& parameter, const std::string& message) {
  CheckedTag(kSerializer<P>, WireKind::kSparseToDenseKey, message);
  SparseToDenseMessage<T> m;
  ReadSparseToDenseMessage<P>(message, m);
  return wire_detail::SparseToDenseFromRuns<T>(*m.wire, m.bx0, m.ax_parts, parameter);
}

// ReceiveEvkMapImpl: forced = the serializer every message must carry, or
// none to follow each message's own byte.
template <typename T>
EvkMap<T> ReceiveEvkMapImpl(const Parameter<T>& parameter, const std::vector<std::string>& messages,
                            const WireSerializer* forced) {
  EvkMap<T> map;
  for (const std::string& message : messages) {
    const WireTag tag = ParseWireTag(message);
    const bool proto = (forced != nullptr ? *forced : tag.serializer) == WireSerializer::kProto;
    if (tag.kind == WireKind::kSparseToDenseKey) {
      EvaluationKey<T> key = proto ? ReceiveSparseToDenseKeyImpl<true>(parameter, message)
                                   : ReceiveSparseToDenseKeyImpl<false>(parameter, message);
      const EvkIndex index{EvkMap<T>::kSparseToDenseKeyIndex, key.GetSecretId()};
      Store(map, index, std::move(key));
    } else {
      ReceivedEvaluationKey<T> got = proto ? ReceiveEvaluationKeyImpl<true>(parameter, message)
                                           : ReceiveEvaluationKeyImpl<false>(parameter, message);
      Store(map, got.index, std::move(got.key));
    }
  }
  return map;
}

}  // namespace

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
TAVORIN_SEND_RECEIVE_DEFINE(Cereal, false)
TAVORIN_SEND_RECEIVE_DEFINE(Proto, true)
#undef TAVORIN_SEND_RECEIVE_DEFINE

Indexed<PlainValuesWire> ReceivePlainValuesWire(const std::string& message) {
  return ParseWireTag(message).serializer == WireSerializer::kCereal ? ReceivePlainValuesWireCereal(message)
                                                                     : ReceivePlainValuesWireProto(message);
}

template <typename T>
EvkMap<T> ReceiveEvkMap(const Parameter<T>& parameter, const std::vector<std::string>& messages) {
  return ReceiveEvkMapImpl(parameter, messages, nullptr);
}

// ---- Chains of rings ----

namespace {

template <typename T>
RingId ProfileRing(const ParameterFile<T>& profile) {
  return profile.parameter.BootSecret().ring;
}

template <typename T>
bool SameRing(const RingId& a, const RingId& b) {
  return a.type == b.type && a.degree == b.degree;
}

// FindWireParameter: the one profile of that log degree and fingerprint.
// Fingerprints are computed once per call, for profiles of that degree only.
template <typename T>
const ParameterFile<T>& FindWireParameter(const MultiRingParameterFile<T>& file,
                                          std::vector<std::optional<std::uint32_t>>& ids, std::uint32_t id,
                                          std::uint8_t log_degree) {
  const ParameterFile<T>* found = nullptr;
  for (std::size_t i = 0; i < file.profiles.size(); ++i) {
    const Parameter<T>& p = file.profiles[i].parameter;
    if (p.LogDegree() != log_degree) continue;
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
  for (const auto& [ring, map] : maps) {
    if (map == nullptr) Fail("SendMultiRingEvkMap: null evaluation-key map");
    const ParameterFile<T>* profile = nullptr;
    for (const auto& candidate : file.profiles) {
      if (SameRing<T>(ProfileRing(candidate), ring)) {
        profile = &candidate;
        break;
      }
    }
    if (profile == nullptr) Fail("SendMultiRingEvkMap: no parameter profile for ring");
    for (const auto& [index, key] : *map) {
      if (!SameRing<T>(key.GetRingId(), ring)) Fail("SendMultiRingEvkMap: key is stored under the wrong ring");
    }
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
  for (const auto& profile : file.profiles) {
    if (!out.try_emplace(ProfileRing(profile)).second) {
      Fail("ReceiveMultiRingEvkMap: duplicate ring in parameter profiles");
    }
  }
  std::vector<std::optional<std::uint32_t>> ids(file.profiles.size());
  for (const std::string& message : messages) {
    const WireTag tag = ParseWireTag(message);
    if (tag.kind != WireKind::kEvaluationKey && tag.kind != WireKind::kSparseToDenseKey) {
      Fail("ReceiveMultiRingEvkMap: wire is not an evaluation key");
    }
    CheckedTag(tag.serializer, tag.kind, message);
    const bool proto = tag.serializer == WireSerializer::kProto;
    if (tag.kind == WireKind::kEvaluationKey) {
      KeyMessage<T> m;
      proto ? ReadKeyMessage<true>(message, m) : ReadKeyMessage<false>(message, m);
      const EvaluationKeyWire<T>& wire = *m.wire;
      const ParameterFile<T>& profile = FindWireParameter(file, ids, wire.parameter_set_id, wire.log_degree);
      EvaluationKey<T> key = wire_detail::KeyFromRuns<T>(wire, m.parts, profile.parameter);
      Store(out.at(ProfileRing(profile)), EvkIndex{wire.idx, wire.secret_id}, std::move(key));
    } else {
      SparseToDenseMessage<T> m;
      proto ? ReadSparseToDenseMessage<true>(message, m) : ReadSparseToDenseMessage<false>(message, m);
      const SparseToDenseKeyWire<T>& wire = *m.wire;
      const ParameterFile<T>& profile = FindWireParameter(file, ids, wire.parameter_set_id, wire.log_degree);
      EvaluationKey<T> key = wire_detail::SparseToDenseFromRuns<T>(wire, m.bx0, m.ax_parts, profile.parameter);
      Store(out.at(ProfileRing(profile)), EvkIndex{EvkMap<T>::kSparseToDenseKeyIndex, wire.secret_id},
            std::move(key));
    }
  }
  return out;
}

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
#define TAVORIN_SEND_RECEIVE_INSTANTIATE(T)                                                                  \
  TAVORIN_SEND_RECEIVE_INSTANTIATE_S(Cereal, T)                                                              \
  TAVORIN_SEND_RECEIVE_INSTANTIATE_S(Proto, T)                                                               \
  template EvkMap<T> ReceiveEvkMap(const Parameter<T>&, const std::vector<std::string>&);                    \
  template std::vector<EvkWireEntry<T>> SendMultiRingEvkMap(WireSerializer, const MultiRingParameterFile<T>&, \
                                                            const std::map<RingId, const EvkMap<T>*>&);      \
  template std::map<RingId, EvkMap<T>> ReceiveMultiRingEvkMap(const MultiRingParameterFile<T>&,               \
                                                              const std::vector<std::string>&);
TAVORIN_SEND_RECEIVE_INSTANTIATE(unsigned int)
TAVORIN_SEND_RECEIVE_INSTANTIATE(unsigned long long)
#undef TAVORIN_SEND_RECEIVE_INSTANTIATE
#undef TAVORIN_SEND_RECEIVE_INSTANTIATE_S

}  // namespace tavorin
