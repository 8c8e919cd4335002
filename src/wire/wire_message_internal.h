// Whole messages written and read in one pass, beside the record path of the
// encoders: a writer sizes the message exactly, allocates it once and copies
// each polynomial straight from its container into place; a reader checks the
// payload in place and leaves the words where they are, as runs that the
// conversion checks while it copies them into the container.
//
// Both produce the same bytes and make the same checks in the same order as
// the record path (ToPayload, the Serialize and Deserialize functions,
// FromPayload). Where a reader meets input it does not take itself (portable
// binary in the other byte order or cut short, protobuf nested beyond the
// depth it follows), it returns false and the caller takes the record path,
// which then decides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavorin/tavorin.pb.h"
#include "tavorin/payload.h"
#include "tavorin/wire_tag.h"
#include "wire/container_payload_internal.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::wire_detail {

// Payload is the part of a message after its tag.
struct Payload {
  const unsigned char* begin;
  const unsigned char* end;
};
Payload PayloadOf(const std::string& message);

// ---- Portable binary ----

template <typename T>
std::string CerealCiphertextMessage(std::uint32_t index, const CiphertextWire<T>& head, WordRun<T> bx, WordRun<T> ax);
template <typename T>
std::string CerealPlaintextMessage(std::uint32_t index, const PlaintextWire<T>& head, WordRun<T> mx);
std::string CerealPlainValuesMessage(std::uint32_t index, const PlainValuesWire& wire);
template <typename T>
std::string CerealKeyMessage(const EvaluationKeyWire<T>& head, std::span<const PartRuns<T>> parts);
template <typename T>
std::string CerealSparseToDenseMessage(const SparseToDenseKeyWire<T>& head, WordRun<T> bx0,
                                       std::span<const WordRun<T>> ax_parts);
template <typename T>
std::string CerealParameterMessage(const ParameterWire<T>& wire);

// The scanners fill the head (word lists left empty) and the runs, with the
// portable binary reader's checks in its order.
template <typename T>
bool ScanCerealCiphertext(Payload in, CiphertextWire<T>& head, WordRun<T>& bx, WordRun<T>& ax);
template <typename T>
bool ScanCerealPlaintext(Payload in, PlaintextWire<T>& head, WordRun<T>& mx);
bool ScanCerealPlainValues(Payload in, PlainValuesWire& wire);
template <typename T>
bool ScanCerealKey(Payload in, EvaluationKeyWire<T>& head, std::vector<PartRuns<T>>& parts);
template <typename T>
bool ScanCerealSparseToDense(Payload in, SparseToDenseKeyWire<T>& head, WordRun<T>& bx0,
                             std::vector<WordRun<T>>& ax_parts);
template <typename T>
bool ScanCerealParameter(Payload in, ParameterWire<T>& wire);

// ---- Protobuf ----

template <typename T>
std::string ProtoCiphertextMessage(std::uint32_t index, const CiphertextWire<T>& head, WordRun<T> bx, WordRun<T> ax);
template <typename T>
std::string ProtoPlaintextMessage(std::uint32_t index, const PlaintextWire<T>& head, WordRun<T> mx);
std::string ProtoPlainValuesMessage(std::uint32_t index, const PlainValuesWire& wire);
template <typename T>
std::string ProtoKeyMessage(const EvaluationKeyWire<T>& head, std::span<const PartRuns<T>> parts);
template <typename T>
std::string ProtoSparseToDenseMessage(const SparseToDenseKeyWire<T>& head, WordRun<T> bx0,
                                      std::span<const WordRun<T>> ax_parts);
template <typename T>
std::string ProtoParameterMessage(const ParameterWire<T>& wire);

// The protobuf scanners read the frame and walk the message's structure first
// (a malformed message fails as the runtime's parse would), then make the
// conversion's narrowing and count checks in its order.
template <typename T>
bool ScanProtoCiphertext(Payload in, CiphertextWire<T>& head, WordRun<T>& bx, WordRun<T>& ax);
template <typename T>
bool ScanProtoPlaintext(Payload in, PlaintextWire<T>& head, WordRun<T>& mx);
bool ScanProtoPlainValues(Payload in, PlainValuesWire& wire);
template <typename T>
bool ScanProtoKey(Payload in, EvaluationKeyWire<T>& head, std::vector<PartRuns<T>>& parts);
template <typename T>
bool ScanProtoSparseToDense(Payload in, SparseToDenseKeyWire<T>& head, WordRun<T>& bx0,
                            std::vector<WordRun<T>>& ax_parts);
template <typename T>
bool ScanProtoParameter(Payload in, ParameterWire<T>& wire);

// ---- The protobuf structure walk, reachable by the tests ----

enum class ProtoWalk {
  kOk,     // well formed: the runtime parses it to the values below
  kBad,    // the runtime refuses it
  kOther,  // not followed here (nesting too deep); the runtime decides
};

// ProtoRun is a length-delimited bytes field left in the message.
struct ProtoRun {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
};

// ProtoAx is an AxWire as the runtime would hold it after merging every
// occurrence: its oneof case and the member's value (the seed already parsed).
struct ProtoAx {
  proto::AxWire::PayloadCase which = proto::AxWire::PAYLOAD_NOT_SET;
  proto::SeedInfo seed;
  ProtoRun ax;
};

// ProtoMessage is a message walked in place: the fields without polynomial
// words parsed by the runtime into `head`, the word fields left as runs.
// Repeated parts are kept up to kMaxKeptParts; `part_count` counts them all.
template <typename M>
struct ProtoMessage {
  M head;
  ProtoRun words;             // bx, mx or bx0 (the last occurrence)
  ProtoAx ax;                 // a ciphertext's ax
  std::vector<ProtoRun> part_words;  // per evaluation-key part: its bx
  std::vector<ProtoAx> part_ax;      // per part: its ax (a sparse-to-dense key: its ax_parts)
  std::size_t part_count = 0;
};
inline constexpr std::size_t kMaxKeptParts = 256;

// ProtoFrameOf finds the message of a length-delimited frame as the framing
// reader does; false when the reader would refuse the frame.
bool ProtoFrameOf(Payload in, Payload& message);

ProtoWalk WalkProto(Payload message, ProtoMessage<proto::Ciphertext>& out);
ProtoWalk WalkProto(Payload message, ProtoMessage<proto::Plaintext>& out);
ProtoWalk WalkProto(Payload message, ProtoMessage<proto::EvaluationKey>& out);
ProtoWalk WalkProto(Payload message, ProtoMessage<proto::SparseToDenseKey>& out);

}  // namespace tavorin::wire_detail

#pragma GCC visibility pop
