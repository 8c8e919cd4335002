/*
 * Converts the ciphertext, plaintext, key, parameter and plain-value records to and from protobuf
 * messages, and reads and writes them on streams. On the write path, each ToProto fills a
 * message's scalar fields, runs its count checks through Capped, and packs word lists as raw byte
 * images; WriteRecord then hands the whole message to SerializeProtoMessage. The read path runs in
 * reverse: ReadMessage parses one length-prefixed frame, then FromProto narrows each scalar
 * through NarrowCast, U8 or I8 and unpacks byte images with FromProtoBytes under a word ceiling.
 * Any out-of-range value ends in Fail. The templates are explicitly instantiated for unsigned int
 * and unsigned long long words.
 */
#include "tavorin/proto_encoding.h"

#include <istream>
#include <ostream>

#include "tavorin/fail.h"
#include "tavorin/proto_framing.h"
#include "wire/proto_encoding_internal.h"

namespace tavorin {

namespace {

// Word ceiling for each prime list read by FromProto(Parameter), used in place of
// kWireWordCeiling: a list of 255 primes is accepted and one of 256 fails.
constexpr std::uint32_t kPrimeListCeiling = 255;

// Writers refuse what every reader refuses.
template <typename E>
const ByteCountedList<E>& Capped(const ByteCountedList<E>& list) {
  // Capped returns its argument unchanged, so it can wrap a loop range or a size() call and check
  // the count at the point where the list is first used.
  if (list.size() > kByteCountedListMax) Fail("ByteCountedList: too many elements for a 1-byte count");
  return list;
}

std::int32_t SecretIdForWire(SecretId id) {
  // The accepted range, -128 to 127, is the one I8 enforces on read: 127 is written, while 128
  // fails here before any stream output.
  if (id < -128 || id > 127) Fail("SecretId: value out of the 1-byte range");
  return id;
}

// ToProtoBytes fails when the list is too large for a bytes field, for example 2^29 words of 4
// bytes, since 2^29 reaches 2^31 / 4.
template <typename T>
void SetWords(std::string* field, const HostVector<T>& words) {
  *field = ToProtoBytes(words);
}

}  // namespace

// The seed bytes are copied verbatim and the backend is stored as its integer value; the reader
// accepts only a 32-byte seed and a backend value up to 3.
proto::SeedInfo ToProto(const prng::SeedInfo& seed) {
  proto::SeedInfo m;
  m.set_seed(std::string(reinterpret_cast<const char*>(seed.seed.data()), seed.seed.size()));
  m.set_backend(static_cast<std::uint32_t>(seed.backend));
  return m;
}

// The three counts are copied with no range check here or in FromProto(NPInfo).
proto::NPInfo ToProto(const NPInfo& np) {
  proto::NPInfo m;
  m.set_num_main(np.num_main);
  m.set_num_ter(np.num_ter);
  m.set_num_aux(np.num_aux);
  return m;
}

template <typename T>
proto::AxWire ToProto(const AxWire<T>& wire) {
  proto::AxWire m;
  // Setting either member selects the payload oneof. The ax branch must set it even with no words,
  // because AxFromProto fails on a message where neither case is set.
  if (wire.seed.has_value()) {
    *m.mutable_seed() = ToProto(*wire.seed);
  } else {
    SetWords(m.mutable_ax(), wire.ax);  // set even when empty
  }
  return m;
}

template <typename T>
proto::EvkPart ToProto(const EvkPartWire<T>& wire) {
  proto::EvkPart m;
  // The b words are packed first, then the a-part through ToProto(AxWire), whose seed or words
  // follow the rule above.
  SetWords(m.mutable_bx(), wire.bx);
  *m.mutable_ax() = ToProto(wire.ax);
  return m;
}

namespace wire_detail {

template <typename T>
void ToProtoHead(const CiphertextWire<T>& wire, proto::Ciphertext& m) {
  // Only secret_id and the four index lists are checked here; the other scalars are copied as they
  // are. Because each list passes through Capped, a list that is too long fails before ToProto
  // packs any polynomial words.
  m.set_parameter_set_id(wire.parameter_set_id);
  m.set_log_degree(wire.log_degree);
  m.set_num_slots(wire.num_slots);
  m.set_current_level(wire.current_level);
  m.set_scale(wire.scale);
  m.set_secret_id(SecretIdForWire(wire.secret_id));
  m.set_format(wire.format);
  *m.mutable_np() = ToProto(wire.np);
  // The 8-bit limb indices widen into a uint32 repeated field; FromProtoHead narrows them back and
  // fails on any entry of 256 or more.
  for (std::uint8_t v : Capped(wire.limb_indices)) m.add_limb_indices(v);
  for (std::uint32_t v : Capped(wire.coeff_start_indices)) m.add_coeff_start_indices(v);
  for (std::uint32_t v : Capped(wire.coeff_end_indices)) m.add_coeff_end_indices(v);
  for (std::uint32_t v : Capped(wire.chunk_sizes)) m.add_chunk_sizes(v);
}

template <typename T>
void ToProtoHead(const PlaintextWire<T>& wire, proto::Plaintext& m) {
  // No checks are made on write; on read, log_degree and current_level must each fit 8 bits.
  m.set_parameter_set_id(wire.parameter_set_id);
  m.set_log_degree(wire.log_degree);
  m.set_num_slots(wire.num_slots);
  m.set_current_level(wire.current_level);
  m.set_scale(wire.scale);
  *m.mutable_np() = ToProto(wire.np);
}

template <typename T>
void ToProtoHead(const EvaluationKeyWire<T>& wire, proto::EvaluationKey& m) {
  m.set_parameter_set_id(wire.parameter_set_id);
  m.set_log_degree(wire.log_degree);
  m.set_secret_id(SecretIdForWire(wire.secret_id));
  m.set_idx(wire.idx);
  m.set_format(wire.format);
  *m.mutable_np() = ToProto(wire.np);
  // The result is discarded: this call only makes the part count fail here, in the head, before
  // any part is converted.
  Capped(wire.parts);
}

template <typename T>
void ToProtoHead(const SparseToDenseKeyWire<T>& wire, proto::SparseToDenseKey& m) {
  // No count check here; the ax_parts count is checked in ToProto after bx0 has been packed, which
  // is the same order FromProto reads them in.
  m.set_parameter_set_id(wire.parameter_set_id);
  m.set_log_degree(wire.log_degree);
  m.set_secret_id(SecretIdForWire(wire.secret_id));
  *m.mutable_np() = ToProto(wire.np);
}

}  // namespace wire_detail

template <typename T>
proto::Ciphertext ToProto(const CiphertextWire<T>& wire) {
  proto::Ciphertext m;
  wire_detail::ToProtoHead(wire, m);
  SetWords(m.mutable_bx(), wire.bx);
  *m.mutable_ax() = ToProto(wire.ax);
  return m;
}

template <typename T>
proto::EvaluationKey ToProto(const EvaluationKeyWire<T>& wire) {
  proto::EvaluationKey m;
  wire_detail::ToProtoHead(wire, m);
  // The head has already checked the part count before this reservation.
  m.mutable_parts()->Reserve(static_cast<int>(wire.parts.size()));
  for (const EvkPartWire<T>& part : wire.parts) *m.add_parts() = ToProto(part);
  return m;
}

template <typename T>
proto::SparseToDenseKey ToProto(const SparseToDenseKeyWire<T>& wire) {
  proto::SparseToDenseKey m;
  wire_detail::ToProtoHead(wire, m);
  SetWords(m.mutable_bx0(), wire.bx0);
  // Capped inside the Reserve checks the ax_parts count before any part is converted.
  m.mutable_ax_parts()->Reserve(static_cast<int>(Capped(wire.ax_parts).size()));
  for (const AxWire<T>& part : wire.ax_parts) *m.add_ax_parts() = ToProto(part);
  return m;
}

template <typename T>
proto::Parameter ToProto(const ParameterWire<T>& wire) {
  proto::Parameter m;
  m.set_id(wire.id);
  m.set_log_degree(wire.log_degree);
  m.set_log_default_scale(wire.log_default_scale);
  m.set_default_encryption_level(wire.default_encryption_level);
  // Each entry becomes two bytes, num_main then num_ter: {(3,1),(2,0)} is packed as the bytes 03
  // 01 02 00. UnpackLevelConfigBytes reverses this and fails on an odd length or on 512 or more
  // bytes.
  std::string levels;
  levels.reserve(2 * Capped(wire.level_config).size());
  for (const auto& [num_main, num_ter] : wire.level_config) {
    levels.push_back(static_cast<char>(num_main));
    levels.push_back(static_cast<char>(num_ter));
  }
  m.set_level_config(std::move(levels));
  // Each prime list is capped in length and stored as its byte image; FromProto reads at most
  // kPrimeListCeiling words back.
  m.set_main_primes(ToProtoBytes(Capped(wire.main_primes)));
  m.set_ter_primes(ToProtoBytes(Capped(wire.ter_primes)));
  m.set_aux_primes(ToProtoBytes(Capped(wire.aux_primes)));
  // The pair is split into two scalar fields, and each is narrowed to 8 bits on read.
  m.set_additional_base_main(wire.additional_base.first);
  m.set_additional_base_ter(wire.additional_base.second);
  m.set_default_num_aux(wire.default_num_aux);
  m.set_max_key_switch_aux(wire.max_key_switch_aux);
  m.set_level_specific_ks(wire.level_specific_ks);
  m.set_dense_max_log_pq(wire.dense_max_log_pq);
  m.set_dense_hamming_weight(wire.dense_hamming_weight);
  m.set_enable_boot(wire.enable_boot);
  m.set_sparse_hamming_weight(wire.sparse_hamming_weight);
  m.set_num_cts_levels(wire.num_cts_levels);
  m.set_num_stc_levels(wire.num_stc_levels);
  m.set_ring_type(wire.ring_type);
  return m;
}

template <typename T>
proto::Plaintext ToProto(const PlaintextWire<T>& wire) {
  proto::Plaintext m;
  wire_detail::ToProtoHead(wire, m);
  SetWords(m.mutable_mx(), wire.mx);
  return m;
}

proto::PlainValues ToProto(const PlainValuesWire& wire) {
  proto::PlainValues m;
  m.set_parameter_set_id(wire.parameter_set_id);
  m.set_current_level(wire.current_level);
  m.set_num_aux(wire.num_aux);
  // The signed period is stored as uint32 and cast back to int32 on read, so -1 travels as
  // 0xFFFFFFFF and returns as -1.
  m.set_slot_period(static_cast<std::uint32_t>(wire.slot_period));
  m.mutable_real()->Reserve(static_cast<int>(wire.real.size()));
  // Both value lists are written with no count check; the reader refuses either one if it holds
  // more than kWireWordCeiling entries.
  m.mutable_real()->Add(wire.real.begin(), wire.real.end());
  m.mutable_imag()->Reserve(static_cast<int>(wire.imag.size()));
  m.mutable_imag()->Add(wire.imag.begin(), wire.imag.end());
  return m;
}

prng::SeedInfo FromProto(const proto::SeedInfo& message) {
  // The length is checked before the memcpy, so exactly 32 bytes are copied and never more.
  if (message.seed().size() != 32) Fail("FromProto(SeedInfo): wrong seed length");
  if (message.backend() > 3) Fail("FromProto(SeedInfo): backend out of range");
  prng::SeedInfo seed;
  std::memcpy(seed.seed.data(), message.seed().data(), 32);
  seed.backend = static_cast<prng::Backend>(message.backend());
  return seed;
}

// The counts pass unchecked into the NPInfo constructor.
NPInfo FromProto(const proto::NPInfo& message) {
  return NPInfo(message.num_main(), message.num_ter(), message.num_aux());
}

PlainValuesWire FromProto(const proto::PlainValues& message) {
  PlainValuesWire wire;
  wire.parameter_set_id = message.parameter_set_id();
  // Both fields must be below 256: a current_level of 300 fails with "FromProto: current_level out
  // of range".
  wire.current_level = NarrowCast<std::uint8_t>(static_cast<int>(message.current_level()), "current_level");
  wire.num_aux = NarrowCast<std::uint8_t>(static_cast<int>(message.num_aux()), "num_aux");
  wire.slot_period = static_cast<std::int32_t>(message.slot_period());
  // Both counts are checked before either list is copied, so an oversized message allocates
  // nothing.
  if (static_cast<std::uint32_t>(message.real_size()) > kWireWordCeiling) {
    Fail("FromProto(PlainValues): real exceeds sane ceiling");
  }
  if (static_cast<std::uint32_t>(message.imag_size()) > kWireWordCeiling) {
    Fail("FromProto(PlainValues): imag exceeds sane ceiling");
  }
  wire.real.assign(message.real().begin(), message.real().end());
  wire.imag.assign(message.imag().begin(), message.imag().end());
  return wire;
}

namespace {

// Both helpers route through int into NarrowCast. I8 accepts -128 to 127, the same range
// SecretIdForWire allows on write.
std::uint8_t U8(std::uint32_t v, const char* name) { return NarrowCast<std::uint8_t>(static_cast<int>(v), name); }
std::int8_t I8(std::int32_t v, const char* name) { return NarrowCast<std::int8_t>(static_cast<int>(v), name); }

}  // namespace

namespace wire_detail {

template <typename T>
std::size_t AxFromProto(proto::AxWire::PayloadCase which, const proto::SeedInfo& seed, std::size_t ax_size,
                        AxWire<T>& wire) {
  // A seed is converted and gives a count of 0. The ax case only validates the byte size (a whole
  // number of words, at most the ceiling) and returns the word count without copying anything. An
  // unset oneof fails.
  switch (which) {
    case proto::AxWire::kSeed:
      wire.seed = FromProto(seed);
      return 0;
    case proto::AxWire::kAx:
      return ProtoWordCount<T>(ax_size, kWireWordCeiling);
    default:
      Fail("FromProto(AxWire): payload oneof not set");
  }
}

}  // namespace wire_detail

template <typename T>
AxWire<T> FromProto(const proto::AxWire& message) {
  AxWire<T> wire;
  // The returned count is unused; this call validates the payload and fills the seed, and words
  // are copied only in the kAx case, where FromProtoBytes repeats the size check.
  wire_detail::AxFromProto<T>(message.payload_case(), message.seed(), message.ax().size(), wire);
  if (message.payload_case() == proto::AxWire::kAx) FromProtoBytes(wire.ax, message.ax(), kWireWordCeiling);
  return wire;
}

template <typename T>
EvkPartWire<T> FromProto(const proto::EvkPart& message) {
  EvkPartWire<T> wire;
  // The b words are read before the a-part, the same order ToProto writes them in.
  FromProtoBytes(wire.bx, message.bx(), kWireWordCeiling);
  wire.ax = FromProto<T>(message.ax());
  return wire;
}

namespace wire_detail {

template <typename T>
void FromProtoHead(const proto::Ciphertext& m, CiphertextWire<T>& wire) {
  wire.parameter_set_id = m.parameter_set_id();
  // Each narrowed field fails on its own name; parameter_set_id, num_slots and scale are copied
  // unchecked, and format must fit 16 bits.
  wire.log_degree = U8(m.log_degree(), "log_degree");
  wire.num_slots = m.num_slots();
  wire.current_level = U8(m.current_level(), "current_level");
  wire.scale = m.scale();
  wire.secret_id = I8(m.secret_id(), "secret_id");
  wire.format = NarrowCast<std::uint16_t>(m.format(), "format");
  wire.np = FromProto(m.np());
  // limb_count is derived from the number of indices and must be below 256, which matches the
  // 255-entry cap of ToNarrowVector below.
  wire.limb_count = U8(static_cast<std::uint32_t>(m.limb_indices_size()), "limb_count");
  // Each list is capped at 255 entries. limb_indices entries narrow to 8 bits, while the uint32
  // lists pass through unchanged.
  wire.limb_indices = ToNarrowVector<ByteCountedList<std::uint8_t>>(m.limb_indices(), "limb_indices");
  wire.coeff_start_indices =
      ToNarrowVector<ByteCountedList<std::uint32_t>>(m.coeff_start_indices(), "coeff_start_indices");
  wire.coeff_end_indices =
      ToNarrowVector<ByteCountedList<std::uint32_t>>(m.coeff_end_indices(), "coeff_end_indices");
  wire.chunk_sizes = ToNarrowVector<ByteCountedList<std::uint32_t>>(m.chunk_sizes(), "chunk_sizes");
}

template <typename T>
void FromProtoHead(const proto::Plaintext& m, PlaintextWire<T>& wire) {
  wire.parameter_set_id = m.parameter_set_id();
  wire.log_degree = U8(m.log_degree(), "log_degree");
  wire.num_slots = m.num_slots();
  wire.current_level = U8(m.current_level(), "current_level");
  wire.scale = m.scale();
  wire.np = FromProto(m.np());
}

template <typename T>
void FromProtoHead(const proto::EvaluationKey& m, std::size_t parts, EvaluationKeyWire<T>& wire) {
  wire.parameter_set_id = m.parameter_set_id();
  wire.log_degree = U8(m.log_degree(), "log_degree");
  wire.secret_id = I8(m.secret_id(), "secret_id");
  wire.idx = m.idx();
  wire.format = NarrowCast<std::uint16_t>(m.format(), "format");
  wire.np = FromProto(m.np());
  // The part count is checked after the header fields and before the caller reserves space or
  // reads any part: 255 parts are accepted and 256 fail.
  if (parts >= 256) Fail("FromProto(EvaluationKey): too many parts");
}

template <typename T>
void FromProtoHead(const proto::SparseToDenseKey& m, SparseToDenseKeyWire<T>& wire) {
  wire.parameter_set_id = m.parameter_set_id();
  wire.log_degree = U8(m.log_degree(), "log_degree");
  wire.secret_id = I8(m.secret_id(), "secret_id");
  wire.np = FromProto(m.np());
}

void CheckSparseToDenseParts(std::size_t parts) {
  if (parts >= 256) Fail("FromProto(SparseToDenseKey): too many ax_parts");
}

}  // namespace wire_detail

template <typename T>
CiphertextWire<T> FromProto(const proto::Ciphertext& m) {
  CiphertextWire<T> wire;
  wire_detail::FromProtoHead(m, wire);
  FromProtoBytes(wire.bx, m.bx(), kWireWordCeiling);
  wire.ax = FromProto<T>(m.ax());
  return wire;
}

template <typename T>
EvaluationKeyWire<T> FromProto(const proto::EvaluationKey& m) {
  EvaluationKeyWire<T> wire;
  // The part count is passed in so the head can refuse it before reserve allocates for it.
  wire_detail::FromProtoHead(m, static_cast<std::size_t>(m.parts_size()), wire);
  wire.parts.reserve(m.parts_size());
  for (const proto::EvkPart& part : m.parts()) wire.parts.push_back(FromProto<T>(part));
  return wire;
}

template <typename T>
SparseToDenseKeyWire<T> FromProto(const proto::SparseToDenseKey& m) {
  SparseToDenseKeyWire<T> wire;
  wire_detail::FromProtoHead(m, wire);
  FromProtoBytes(wire.bx0, m.bx0(), kWireWordCeiling);
  // Checked after bx0 is decoded and before the reservation, mirroring the writer, which packs bx0
  // before Capped checks ax_parts.
  wire_detail::CheckSparseToDenseParts(static_cast<std::size_t>(m.ax_parts_size()));
  wire.ax_parts.reserve(m.ax_parts_size());
  for (const proto::AxWire& part : m.ax_parts()) wire.ax_parts.push_back(FromProto<T>(part));
  return wire;
}

template <typename T>
ParameterWire<T> FromProto(const proto::Parameter& m) {
  ParameterWire<T> wire;
  wire.id = m.id();
  wire.log_degree = U8(m.log_degree(), "log_degree");
  wire.log_default_scale = U8(m.log_default_scale(), "log_default_scale");
  wire.default_encryption_level = U8(m.default_encryption_level(), "default_encryption_level");
  // decltype ties the unpacked list type to the field it fills.
  wire.level_config = UnpackLevelConfigBytes<decltype(wire.level_config)>(m.level_config());
  FromProtoBytes(wire.main_primes, m.main_primes(), kPrimeListCeiling);
  FromProtoBytes(wire.ter_primes, m.ter_primes(), kPrimeListCeiling);
  FromProtoBytes(wire.aux_primes, m.aux_primes(), kPrimeListCeiling);
  wire.additional_base.first = U8(m.additional_base_main(), "additional_base_main");
  wire.additional_base.second = U8(m.additional_base_ter(), "additional_base_ter");
  wire.default_num_aux = U8(m.default_num_aux(), "default_num_aux");
  // These fields are copied without narrowing.
  wire.max_key_switch_aux = m.max_key_switch_aux();
  wire.level_specific_ks = m.level_specific_ks();
  wire.dense_max_log_pq = m.dense_max_log_pq();
  wire.dense_hamming_weight = m.dense_hamming_weight();
  wire.enable_boot = m.enable_boot();
  wire.sparse_hamming_weight = m.sparse_hamming_weight();
  wire.num_cts_levels = m.num_cts_levels();
  wire.num_stc_levels = m.num_stc_levels();
  wire.ring_type = U8(m.ring_type(), "ring_type");
  return wire;
}

template <typename T>
PlaintextWire<T> FromProto(const proto::Plaintext& m) {
  PlaintextWire<T> wire;
  wire_detail::FromProtoHead(m, wire);
  FromProtoBytes(wire.mx, m.mx(), kWireWordCeiling);
  return wire;
}

namespace {

// The writer and the reader of a record of `kind`.
template <typename Record>
void WriteRecord(WireKind kind, std::ostream& out, const Record& wire) {
  // ToProto builds the entire message before anything is written, so its checks fail with the
  // stream untouched; SerializeProtoMessage then writes a varint length prefix and the message
  // body.
  if (!SerializeProtoMessage(ToProto(wire), out)) Fail(wire_detail::ProtoFailuresOf(kind).write);
}

template <typename Message>
Message ReadMessage(WireKind kind, std::istream& in) {
  Message m;
  // ParseProtoMessage reads one length-prefixed frame, checks that its nested lengths fit, and
  // parses it; any failure there raises the kind's read message.
  if (!ParseProtoMessage(m, in)) Fail(wire_detail::ProtoFailuresOf(kind).read);
  return m;
}

}  // namespace

// The writer and the reader of each kind: Name is the kind, the message and
// the record (Name##Wire).
#define TAVORIN_PROTO_RECORD(Name)                                                            \
  template <typename T>                                                                       \
  void Serialize##Name##Proto(std::ostream& out, const Name##Wire<T>& wire) {                 \
    WriteRecord(WireKind::k##Name, out, wire);                                                \
  }                                                                                           \
  template <typename T>                                                                       \
  Name##Wire<T> Deserialize##Name##Proto(std::istream& in) {                                  \
    return FromProto<T>(ReadMessage<proto::Name>(WireKind::k##Name, in));                     \
  }                                                                                           \
  template void Serialize##Name##Proto(std::ostream&, const Name##Wire<unsigned int>&);       \
  template Name##Wire<unsigned int> Deserialize##Name##Proto<unsigned int>(std::istream&);    \
  template void Serialize##Name##Proto(std::ostream&, const Name##Wire<unsigned long long>&); \
  template Name##Wire<unsigned long long> Deserialize##Name##Proto<unsigned long long>(std::istream&);
// Each line defines the writer and reader of one kind and instantiates both for unsigned int and
// unsigned long long words.
TAVORIN_PROTO_RECORD(Ciphertext)
TAVORIN_PROTO_RECORD(Plaintext)
TAVORIN_PROTO_RECORD(EvaluationKey)
TAVORIN_PROTO_RECORD(SparseToDenseKey)
TAVORIN_PROTO_RECORD(Parameter)
#undef TAVORIN_PROTO_RECORD

void SerializePlainValuesProto(std::ostream& out, const PlainValuesWire& wire) {
  // PlainValues carries no word type, so its pair is written out here instead of through the
  // macro.
  WriteRecord(WireKind::kPlainValues, out, wire);
}
PlainValuesWire DeserializePlainValuesProto(std::istream& in) {
  return FromProto(ReadMessage<proto::PlainValues>(WireKind::kPlainValues, in));
}

// Explicit instantiation lets other translation units link against these templates, which are
// defined only in this file.
#define TAVORIN_PROTO_ENCODING_INSTANTIATE(T)                                    \
  template proto::AxWire ToProto(const AxWire<T>&);                              \
  template proto::EvkPart ToProto(const EvkPartWire<T>&);                        \
  template proto::Ciphertext ToProto(const CiphertextWire<T>&);                  \
  template proto::EvaluationKey ToProto(const EvaluationKeyWire<T>&);            \
  template proto::SparseToDenseKey ToProto(const SparseToDenseKeyWire<T>&);      \
  template proto::Parameter ToProto(const ParameterWire<T>&);                    \
  template proto::Plaintext ToProto(const PlaintextWire<T>&);                    \
  template AxWire<T> FromProto<T>(const proto::AxWire&);                         \
  template EvkPartWire<T> FromProto<T>(const proto::EvkPart&);                   \
  template CiphertextWire<T> FromProto<T>(const proto::Ciphertext&);             \
  template EvaluationKeyWire<T> FromProto<T>(const proto::EvaluationKey&);       \
  template SparseToDenseKeyWire<T> FromProto<T>(const proto::SparseToDenseKey&); \
  template ParameterWire<T> FromProto<T>(const proto::Parameter&);               \
  template PlaintextWire<T> FromProto<T>(const proto::Plaintext&);
TAVORIN_PROTO_ENCODING_INSTANTIATE(unsigned int)
TAVORIN_PROTO_ENCODING_INSTANTIATE(unsigned long long)

namespace wire_detail {
// Instantiated inside wire_detail, where the internal header declares them, for the same two word
// types.
#define TAVORIN_PROTO_HEAD_INSTANTIATE(T)                                                                  \
  template void ToProtoHead(const CiphertextWire<T>&, proto::Ciphertext&);                                 \
  template void ToProtoHead(const PlaintextWire<T>&, proto::Plaintext&);                                   \
  template void ToProtoHead(const EvaluationKeyWire<T>&, proto::EvaluationKey&);                           \
  template void ToProtoHead(const SparseToDenseKeyWire<T>&, proto::SparseToDenseKey&);                     \
  template void FromProtoHead(const proto::Ciphertext&, CiphertextWire<T>&);                               \
  template void FromProtoHead(const proto::Plaintext&, PlaintextWire<T>&);                                 \
  template void FromProtoHead(const proto::EvaluationKey&, std::size_t, EvaluationKeyWire<T>&);            \
  template void FromProtoHead(const proto::SparseToDenseKey&, SparseToDenseKeyWire<T>&);                   \
  template std::size_t AxFromProto(proto::AxWire::PayloadCase, const proto::SeedInfo&, std::size_t, AxWire<T>&);
TAVORIN_PROTO_HEAD_INSTANTIATE(unsigned int)
TAVORIN_PROTO_HEAD_INSTANTIATE(unsigned long long)
#undef TAVORIN_PROTO_HEAD_INSTANTIATE
}  // namespace wire_detail

}  // namespace tavorin
