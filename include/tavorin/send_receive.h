// Send and receive functions: a container becomes its payload record, the
// record is encoded (portable binary for the Cereal variants, protobuf for the
// Proto variants) behind the wire tag; a received message is checked, decoded
// and rebuilt with every check of its conversion.
//
// They give the bytes and make the checks, in their order, of ToPayload, the
// record encoders and FromPayload, without building the record: a message is
// sized exactly and allocated once, each polynomial copied into it straight
// from its container; a received payload is read in place and each word is
// checked against its prime while it is copied into the new container, whose
// memory is reserved only after the message has been seen to hold its words.
//
// The dispatchers without suffix pick the encoding: on the send side 0 selects
// Cereal and any other value Proto; on the receive side the tag's serializer
// byte decides. Messages are byte strings that may hold any byte.
//
// Nothing here authenticates the peer: a message is trusted as far as its
// tag, fingerprint and shapes pass. The portable binary reader raises
// cereal::Exception on input that ends early; it reaches the caller. Every
// other fault ends the process through Fail: a bad tag ("ParseWireTag: ..."),
// a message of another kind or encoding ("UnwrapWireTag: wire kind doesn't
// match", "UnwrapWireTag: serializer doesn't match"), a payload made under
// another parameter set or of the wrong shape ("FromPayload: ...").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tavorin/ciphertext.h"
#include "tavorin/client_context.h"
#include "tavorin/container_payload.h"
#include "tavorin/evaluation_key.h"
#include "tavorin/evk_map.h"
#include "tavorin/parameter.h"
#include "tavorin/parameter_file.h"
#include "tavorin/payload.h"
#include "tavorin/plaintext.h"
#include "tavorin/ring_id.h"
#include "tavorin/wire_tag.h"

namespace tavorin {

// Indexed is a received value with the request index of its tag.
template <typename X>
struct Indexed {
  std::uint32_t index = 0;
  X value;
};

// ReceivedCiphertext is a received ciphertext, bound to the receiver's
// parameter set, with what its message said.
template <typename T>
struct ReceivedCiphertext {
  Ciphertext<T> ciphertext;
  bool format_flag = false;   // the record's format word was exactly 16
  bool ax_from_seed = false;  // A arrived as a seed
  std::uint32_t index = 0;    // the tag's request index
};

// ReceivedEvaluationKey is a received key with the index it travelled under.
template <typename T>
struct ReceivedEvaluationKey {
  EvkIndex index{0, -1};
  EvaluationKey<T> key;
  std::vector<bool> ax_from_seed;  // per part
};

// EvkWireEntry is one sent evaluation key: its message and what it is.
template <typename T>
struct EvkWireEntry {
  EvkIndex index;
  std::string bytes;
  // The key's size with every A sent as words.
  std::uint64_t full_bytes = 0;
  RingId ring;
};

// MultiRingParameterFile holds one parameter profile per ring of a chain.
template <typename T>
struct MultiRingParameterFile {
  std::vector<ParameterFile<T>> profiles;
};

// Per encoding S (Cereal: portable binary; Proto: protobuf), for word type T:
//
// SendParameterS(parameter, enable_boot, num_cts_levels, num_stc_levels): the
//   parameter set with the sender's bootstrapping configuration: whether it
//   bootstraps (a receiver applies the sparse Hamming weight only then) and
//   its coefficient-to-slot and slot-to-coefficient level counts. Tag index 0.
// SendCiphertextS(parameter, ct, format_flag, index): ct at its level (its
//   layout must be a level of `parameter`, else "NPInfo not found"); a seeded
//   A travels as its seed. format_flag true marks the record's format word
//   (16) for the evaluator; the ciphertext is the same either way. `index`
//   is the request index of the tag, echoed by the evaluator.
// SendPlaintextS(parameter, pt, level, index): pt labelled with `level`.
// SendPlainValuesS(parameter, real, imag, level, num_aux, slot_period, index):
//   values for the evaluator to encode itself, with the level, aux count and
//   slot period it should encode them at (slot_period 0: no repetition).
// SendEvaluationKeyS(parameter, key, key_index): one key under its key index
//   (EvkMap). SendSparseToDenseKeyS(parameter, key): the sparse-to-dense key.
// SendEvkMapS(parameter, map): one message per key of the map, in the map's
//   order; the sparse-to-dense key as its own kind.
//
// ReceiveParameterS(message): the parameter set rebuilt and validated as a
//   local one, with the values sent beside it (ParameterFile).
// ReceiveCiphertextS(parameter, message): the ciphertext bound to the
//   receiver's `parameter`; its fingerprint, degree, level and sizes must
//   match it. A sent seed is re-expanded (the result keeps no seed).
// ReceivePlaintextS(parameter, message): likewise for a plaintext.
// ReceivePlainValuesS(context, message): plain values encoded on receipt
//   with the context's encoder. ReceivePlainValuesWireS(message): the values
//   as sent, unchecked against any parameter set.
// ReceiveEvaluationKeyS(parameter, message), ReceiveSparseToDenseKeyS(...):
//   one key. ReceiveEvkMapS(parameter, messages): every key message of the
//   list into one map; a later message for an index replaces an earlier one.
//
// The suffixed receivers accept only their own encoding; the dispatchers
// below follow the tag's serializer byte.
#define TAVORIN_SEND_RECEIVE_DECLARE(S)                                                                   \
  template <typename T>                                                                                   \
  std::string SendParameter##S(const Parameter<T>& parameter, bool enable_boot, int num_cts_levels,       \
                               int num_stc_levels);                                                       \
  template <typename T>                                                                                   \
  std::string SendCiphertext##S(const Parameter<T>& parameter, const Ciphertext<T>& ct, bool format_flag, \
                                std::uint32_t index);                                                     \
  template <typename T>                                                                                   \
  std::string SendPlaintext##S(const Parameter<T>& parameter, const Plaintext<T>& pt, int level,          \
                               std::uint32_t index);                                                      \
  template <typename T>                                                                                   \
  std::string SendPlainValues##S(const Parameter<T>& parameter, const std::vector<double>& real,          \
                                 const std::vector<double>& imag, int level, int num_aux, int slot_period,\
                                 std::uint32_t index);                                                    \
  template <typename T>                                                                                   \
  std::string SendEvaluationKey##S(const Parameter<T>& parameter, const EvaluationKey<T>& key,            \
                                   int key_index);                                                        \
  template <typename T>                                                                                   \
  std::string SendSparseToDenseKey##S(const Parameter<T>& parameter, const EvaluationKey<T>& key);        \
  template <typename T>                                                                                   \
  std::vector<EvkWireEntry<T>> SendEvkMap##S(const Parameter<T>& parameter, const EvkMap<T>& map);        \
  template <typename T>                                                                                   \
  ParameterFile<T> ReceiveParameter##S(const std::string& message);                                      \
  template <typename T>                                                                                   \
  ReceivedCiphertext<T> ReceiveCiphertext##S(const Parameter<T>& parameter, const std::string& message);  \
  template <typename T>                                                                                   \
  Indexed<Plaintext<T>> ReceivePlaintext##S(const Parameter<T>& parameter, const std::string& message);   \
  template <typename T>                                                                                   \
  Indexed<Plaintext<T>> ReceivePlainValues##S(ClientContext<T>& context, const std::string& message);     \
  Indexed<PlainValuesWire> ReceivePlainValuesWire##S(const std::string& message);                        \
  template <typename T>                                                                                   \
  ReceivedEvaluationKey<T> ReceiveEvaluationKey##S(const Parameter<T>& parameter,                         \
                                                   const std::string& message);                           \
  template <typename T>                                                                                   \
  EvaluationKey<T> ReceiveSparseToDenseKey##S(const Parameter<T>& parameter, const std::string& message); \
  template <typename T>                                                                                   \
  EvkMap<T> ReceiveEvkMap##S(const Parameter<T>& parameter, const std::vector<std::string>& messages);
TAVORIN_SEND_RECEIVE_DECLARE(Cereal)
TAVORIN_SEND_RECEIVE_DECLARE(Proto)
#undef TAVORIN_SEND_RECEIVE_DECLARE

// Dispatchers: the send side picks Cereal for WireSerializer::kCereal and Proto
// for any other value; the receive side follows the message's serializer byte.
template <typename T>
std::string SendParameter(WireSerializer s, const Parameter<T>& parameter, bool enable_boot, int num_cts_levels,
                          int num_stc_levels) {
  return s == WireSerializer::kCereal ? SendParameterCereal(parameter, enable_boot, num_cts_levels, num_stc_levels)
                                      : SendParameterProto(parameter, enable_boot, num_cts_levels, num_stc_levels);
}
template <typename T>
std::string SendCiphertext(WireSerializer s, const Parameter<T>& parameter, const Ciphertext<T>& ct,
                           bool format_flag, std::uint32_t index) {
  return s == WireSerializer::kCereal ? SendCiphertextCereal(parameter, ct, format_flag, index)
                                      : SendCiphertextProto(parameter, ct, format_flag, index);
}
template <typename T>
std::string SendPlaintext(WireSerializer s, const Parameter<T>& parameter, const Plaintext<T>& pt, int level,
                          std::uint32_t index) {
  return s == WireSerializer::kCereal ? SendPlaintextCereal(parameter, pt, level, index)
                                      : SendPlaintextProto(parameter, pt, level, index);
}
template <typename T>
std::string SendPlainValues(WireSerializer s, const Parameter<T>& parameter, const std::vector<double>& real,
                            const std::vector<double>& imag, int level, int num_aux, int slot_period,
                            std::uint32_t index) {
  return s == WireSerializer::kCereal
             ? SendPlainValuesCereal(parameter, real, imag, level, num_aux, slot_period, index)
             : SendPlainValuesProto(parameter, real, imag, level, num_aux, slot_period, index);
}
template <typename T>
std::string SendEvaluationKey(WireSerializer s, const Parameter<T>& parameter, const EvaluationKey<T>& key,
                              int key_index) {
  return s == WireSerializer::kCereal ? SendEvaluationKeyCereal(parameter, key, key_index)
                                      : SendEvaluationKeyProto(parameter, key, key_index);
}
template <typename T>
std::string SendSparseToDenseKey(WireSerializer s, const Parameter<T>& parameter, const EvaluationKey<T>& key) {
  return s == WireSerializer::kCereal ? SendSparseToDenseKeyCereal(parameter, key)
                                      : SendSparseToDenseKeyProto(parameter, key);
}
template <typename T>
std::vector<EvkWireEntry<T>> SendEvkMap(WireSerializer s, const Parameter<T>& parameter, const EvkMap<T>& map) {
  return s == WireSerializer::kCereal ? SendEvkMapCereal(parameter, map) : SendEvkMapProto(parameter, map);
}

template <typename T>
ParameterFile<T> ReceiveParameter(const std::string& message) {
  return ParseWireTag(message).serializer == WireSerializer::kCereal ? ReceiveParameterCereal<T>(message)
                                                                     : ReceiveParameterProto<T>(message);
}
template <typename T>
ReceivedCiphertext<T> ReceiveCiphertext(const Parameter<T>& parameter, const std::string& message) {
  return ParseWireTag(message).serializer == WireSerializer::kCereal ? ReceiveCiphertextCereal(parameter, message)
                                                                     : ReceiveCiphertextProto(parameter, message);
}
template <typename T>
Indexed<Plaintext<T>> ReceivePlaintext(const Parameter<T>& parameter, const std::string& message) {
  return ParseWireTag(message).serializer == WireSerializer::kCereal ? ReceivePlaintextCereal(parameter, message)
                                                                     : ReceivePlaintextProto(parameter, message);
}
template <typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKey(const Parameter<T>& parameter, const std::string& message) {
  return ParseWireTag(message).serializer == WireSerializer::kCereal
             ? ReceiveEvaluationKeyCereal(parameter, message)
             : ReceiveEvaluationKeyProto(parameter, message);
}
template <typename T>
EvaluationKey<T> ReceiveSparseToDenseKey(const Parameter<T>& parameter, const std::string& message) {
  return ParseWireTag(message).serializer == WireSerializer::kCereal
             ? ReceiveSparseToDenseKeyCereal(parameter, message)
             : ReceiveSparseToDenseKeyProto(parameter, message);
}
Indexed<PlainValuesWire> ReceivePlainValuesWire(const std::string& message);
// ReceiveEvkMap follows each message's own serializer byte.
template <typename T>
EvkMap<T> ReceiveEvkMap(const Parameter<T>& parameter, const std::vector<std::string>& messages);

// SendMultiRingEvkMap sends each ring's map (ascending RingId) under the first
// profile of that ring; serializer 0 is Cereal, any other value Proto.
template <typename T>
std::vector<EvkWireEntry<T>> SendMultiRingEvkMap(WireSerializer s, const MultiRingParameterFile<T>& file,
                                                 const std::map<RingId, const EvkMap<T>*>& maps);
// ReceiveMultiRingEvkMap files each key message under the profile whose log
// degree and fingerprint it carries; every profile ring gets a map.
template <typename T>
std::map<RingId, EvkMap<T>> ReceiveMultiRingEvkMap(const MultiRingParameterFile<T>& file,
                                                   const std::vector<std::string>& messages);

}  // namespace tavorin
