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

// ---- Writing and scanning whole messages ----
//
// WriteCereal and WriteProto return the message of a record head (word lists
// left empty) with the words of `runs`. ScanCereal and ScanProto fill the
// head (word lists left empty) and the runs, pointing into the payload, with
// the checks of the record readers in their order.

template <class Record>
std::string WriteCereal(std::uint32_t index, const Record& head, const Runs<Record>& runs);
template <class Record>
bool ScanCereal(Payload in, Record& head, Runs<Record>& runs);

// The protobuf scanners read the frame and walk the message's structure first
// (a malformed message fails as the runtime's parse would), then make the
// conversion's narrowing and count checks in its order.
template <class Record>
std::string WriteProto(std::uint32_t index, const Record& head, const Runs<Record>& runs);
template <class Record>
bool ScanProto(Payload in, Record& head, Runs<Record>& runs);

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
