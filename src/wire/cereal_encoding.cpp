#include "tavorin/cereal_encoding.h"

#include <cereal/archives/portable_binary.hpp>

#include <algorithm>
#include <istream>
#include <ostream>
#include <type_traits>

#include "tavorin/fail.h"

// Only the archives are included: cereal's own vector and optional forms would
// write counts and presence flags of their own. No class registers a version.

namespace tavorin {

namespace {

// The readers keep the stream's buffer at hand, so that a word list whose count
// the remaining input covers is read in one block and any other grows only as
// its bytes arrive.
class InputArchive : public cereal::PortableBinaryInputArchive {
 public:
  explicit InputArchive(std::istream& in) : PortableBinaryInputArchive(in), buf_(in.rdbuf()) {}
  std::streambuf* buf() const { return buf_; }

 private:
  std::streambuf* buf_;
};
using OutputArchive = cereal::PortableBinaryOutputArchive;

template <class Archive>
constexpr bool kLoading = Archive::is_loading::value;

// SecretIdByte: one byte, the id's low eight bits, sign-extended on reading.
struct SecretIdByte {
  SecretId& id;
};
// CheckedBool: one byte, 0 or 1; a reader refuses any other value.
struct CheckedBool {
  bool& value;
  const char* message;
};
// NpFields: the three counts as they stand (no check: the conversion checks).
struct NpFields {
  NPInfo& np;
};

template <class Archive>
void save(Archive& ar, const SecretIdByte& s) {
  if (s.id < -128 || s.id > 127) Fail("SecretId: value out of the 1-byte range");
  ar(static_cast<std::int8_t>(s.id));
}
template <class Archive>
void load(Archive& ar, SecretIdByte& s) {
  std::int8_t b = 0;
  ar(b);
  s.id = b;
}

template <class Archive>
void save(Archive& ar, const CheckedBool& b) {
  ar(static_cast<std::uint8_t>(b.value ? 1 : 0));
}
template <class Archive>
void load(Archive& ar, CheckedBool& b) {
  std::uint8_t byte = 0;
  ar(byte);
  if (byte > 1) Fail(b.message);
  b.value = byte == 1;
}

template <class Archive>
void serialize(Archive& ar, NpFields& f) {
  static_assert(sizeof(f.np.num_main) == 4);
  ar(f.np.num_main, f.np.num_ter, f.np.num_aux);
}

// ReadBlock reads `count` elements of E into v (resized), in one block when the
// stream says it holds them, else in doubling chunks as they arrive.
template <typename E, typename V>
void ReadBlock(cereal::PortableBinaryInputArchive& ar, V& v, std::size_t count) {
  const auto* input = dynamic_cast<const InputArchive*>(&ar);
  const std::streamsize avail = input != nullptr ? input->buf()->in_avail() : 0;
  if (avail > 0 && static_cast<std::size_t>(avail) / sizeof(E) >= count) {
    v.resize(count);
    ar(cereal::binary_data(v.data(), count * sizeof(E)));
    return;
  }
  constexpr std::size_t kFirstChunk = (std::size_t{1} << 16) / sizeof(E);
  v.clear();
  while (v.size() < count) {
    const std::size_t have = v.size();
    const std::size_t step = std::min(count - have, std::max(kFirstChunk, have));
    v.resize(have + step);
    ar(cereal::binary_data(v.data() + have, step * sizeof(E)));
  }
}

template <typename E, typename V>
void WriteBlock(OutputArchive& ar, const V& v) {
  ar(cereal::binary_data(v.data(), v.size() * sizeof(E)));
}

// CompactVector: u32 count, then the doubles.
struct CompactVector {
  std::vector<double>& values;
};

}  // namespace

template <class Archive>
void SaveCompactVector(Archive& ar, const std::vector<double>& v) {
  if (v.size() > 0xFFFFFFFFull) Fail("PlainValuesWire: too many values for a 4-byte count");
  ar(static_cast<std::uint32_t>(v.size()));
  WriteBlock<double>(ar, v);
}

template <class Archive>
void LoadCompactVector(Archive& ar, std::vector<double>& v) {
  std::uint32_t count = 0;
  ar(count);
  if (count > kWireWordCeiling) Fail("PlainValuesWire: size exceeds sane ceiling");
  ReadBlock<double>(ar, v, count);
}

namespace {

template <class Archive>
void save(Archive& ar, const CompactVector& c) {
  SaveCompactVector(ar, c.values);
}
template <class Archive>
void load(Archive& ar, CompactVector& c) {
  LoadCompactVector(ar, c.values);
}

template <typename E>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class Archive, typename E>
void ArchiveElement(Archive& ar, E& e) {
  if constexpr (IsPair<E>::value) {
    ar(e.first, e.second);
  } else {
    ar(e);
  }
}

}  // namespace

template <class Archive, typename E>
void save(Archive& ar, const ByteCountedList<E>& list) {
  if (list.size() > kByteCountedListMax) Fail("ByteCountedList: too many elements for a 1-byte count");
  ar(static_cast<std::uint8_t>(list.size()));
  for (const E& e : list) ArchiveElement(ar, const_cast<E&>(e));
}

template <class Archive, typename E>
void load(Archive& ar, ByteCountedList<E>& list) {
  std::uint8_t count = 0;
  ar(count);
  list.clear();
  list.resize(count);
  for (E& e : list) ArchiveElement(ar, e);
}

template <class Archive, typename T>
void save(Archive& ar, const HostVector<T>& v) {
  if (v.size() > 0xFFFFFFFFull) Fail("HostVector: too many elements for a 4-byte count");
  ar(static_cast<std::uint32_t>(v.size()));
  WriteBlock<T>(ar, v);
}

template <class Archive, typename T>
void load(Archive& ar, HostVector<T>& v) {
  std::uint32_t count = 0;
  ar(count);
  if (count > kWireWordCeiling) Fail("HostVector: size exceeds sane ceiling");
  ReadBlock<T>(ar, v, count);
}

namespace prng {

// The 32 seed bytes as stored (never swapped), then the backend as one byte.
template <class Archive>
void serialize(Archive& ar, SeedInfo& s) {
  ar(cereal::binary_data(s.seed.data(), s.seed.size()));
  if constexpr (kLoading<Archive>) {
    std::uint8_t backend = 0;
    ar(backend);
    if (backend > 3) Fail("SeedInfo: backend out of range");
    s.backend = static_cast<Backend>(backend);
  } else {
    ar(static_cast<std::uint8_t>(static_cast<int>(s.backend)));
  }
}

}  // namespace prng

template <typename T>
template <class Archive>
void AxWire<T>::serialize(Archive& ar) {
  if constexpr (kLoading<Archive>) {
    std::uint8_t has_seed = 0;
    ar(has_seed);
    if (has_seed > 1) Fail("AxWire: has-seed byte out of range");
    if (has_seed == 1) {
      seed.emplace();
      ar(*seed);
      ax.clear();
    } else {
      seed.reset();
      ar(ax);
    }
  } else {
    ar(static_cast<std::uint8_t>(seed.has_value() ? 1 : 0));
    if (seed.has_value()) {
      ar(*seed);
    } else {
      ar(ax);
    }
  }
}

template <typename T>
template <class Archive>
void EvkPartWire<T>::serialize(Archive& ar) {
  ar(bx, ax);
}

template <typename T>
template <class Archive>
void CiphertextWire<T>::serialize(Archive& ar) {
  ar(parameter_set_id, log_degree, num_slots, current_level, scale, SecretIdByte{secret_id}, format,
     NpFields{np}, limb_count, limb_indices, coeff_start_indices, coeff_end_indices, chunk_sizes, bx, ax);
}

template <typename T>
template <class Archive>
void PlaintextWire<T>::serialize(Archive& ar) {
  ar(parameter_set_id, log_degree, num_slots, current_level, scale, NpFields{np}, mx);
}

template <typename T>
template <class Archive>
void SparseToDenseKeyWire<T>::serialize(Archive& ar) {
  ar(parameter_set_id, log_degree, SecretIdByte{secret_id}, NpFields{np}, bx0, ax_parts);
}

template <typename T>
template <class Archive>
void ParameterWire<T>::serialize(Archive& ar) {
  ar(id, log_degree, ring_type, log_default_scale, default_encryption_level, level_config, main_primes,
     ter_primes, aux_primes, additional_base.first, additional_base.second, default_num_aux,
     max_key_switch_aux, CheckedBool{level_specific_ks, "ParameterWire: level_specific_ks out of range"},
     dense_max_log_pq, dense_hamming_weight, CheckedBool{enable_boot, "ParameterWire: enable_boot out of range"},
     sparse_hamming_weight, num_cts_levels, num_stc_levels);
}

namespace {

template <typename Record>
void WriteRecord(std::ostream& out, const Record& wire) {
  OutputArchive ar(out);
  ar(wire);
}

// ReadRecord returns the record it fills in place: a decoded np may hold
// negative counts, which a copy of NPInfo would refuse.
template <typename Record>
Record ReadRecord(std::istream& in) {
  InputArchive ar(in);
  Record wire;
  ar(wire);
  return wire;
}

}  // namespace

template <typename T>
void SerializeCiphertextCereal(std::ostream& out, const CiphertextWire<T>& wire) {
  WriteRecord(out, wire);
}
template <typename T>
CiphertextWire<T> DeserializeCiphertextCereal(std::istream& in) {
  return ReadRecord<CiphertextWire<T>>(in);
}

template <typename T>
void SerializePlaintextCereal(std::ostream& out, const PlaintextWire<T>& wire) {
  WriteRecord(out, wire);
}
template <typename T>
PlaintextWire<T> DeserializePlaintextCereal(std::istream& in) {
  return ReadRecord<PlaintextWire<T>>(in);
}

template <typename T>
void SerializeSparseToDenseKeyCereal(std::ostream& out, const SparseToDenseKeyWire<T>& wire) {
  WriteRecord(out, wire);
}
template <typename T>
SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCereal(std::istream& in) {
  return ReadRecord<SparseToDenseKeyWire<T>>(in);
}

template <typename T>
void SerializeParameterCereal(std::ostream& out, const ParameterWire<T>& wire) {
  WriteRecord(out, wire);
}
template <typename T>
ParameterWire<T> DeserializeParameterCereal(std::istream& in) {
  return ReadRecord<ParameterWire<T>>(in);
}

// The plain-values and evaluation-key records are archived field by field.
void SerializePlainValuesCereal(std::ostream& out, const PlainValuesWire& wire) {
  OutputArchive ar(out);
  auto& w = const_cast<PlainValuesWire&>(wire);
  ar(w.parameter_set_id, w.current_level, w.num_aux, w.slot_period, CompactVector{w.real},
     CompactVector{w.imag});
}

PlainValuesWire DeserializePlainValuesCereal(std::istream& in) {
  InputArchive ar(in);
  PlainValuesWire w;
  ar(w.parameter_set_id, w.current_level, w.num_aux, w.slot_period, CompactVector{w.real},
     CompactVector{w.imag});
  return w;
}

template <typename T>
void SerializeEvaluationKeyCereal(std::ostream& out, const EvaluationKeyWire<T>& wire) {
  OutputArchive ar(out);
  auto& w = const_cast<EvaluationKeyWire<T>&>(wire);
  ar(w.parameter_set_id, w.log_degree, SecretIdByte{w.secret_id}, w.idx, w.format, NpFields{w.np}, w.parts);
}

template <typename T>
EvaluationKeyWire<T> DeserializeEvaluationKeyCereal(std::istream& in) {
  InputArchive ar(in);
  EvaluationKeyWire<T> w;
  ar(w.parameter_set_id, w.log_degree, SecretIdByte{w.secret_id}, w.idx, w.format, NpFields{w.np}, w.parts);
  return w;
}

#define TAVORIN_CEREAL_ENCODING_INSTANTIATE(T)                                              \
  template void SerializeCiphertextCereal(std::ostream&, const CiphertextWire<T>&);         \
  template CiphertextWire<T> DeserializeCiphertextCereal<T>(std::istream&);                 \
  template void SerializePlaintextCereal(std::ostream&, const PlaintextWire<T>&);           \
  template PlaintextWire<T> DeserializePlaintextCereal<T>(std::istream&);                   \
  template void SerializeEvaluationKeyCereal(std::ostream&, const EvaluationKeyWire<T>&);   \
  template EvaluationKeyWire<T> DeserializeEvaluationKeyCereal<T>(std::istream&);           \
  template void SerializeSparseToDenseKeyCereal(std::ostream&, const SparseToDenseKeyWire<T>&); \
  template SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCereal<T>(std::istream&);     \
  template void SerializeParameterCereal(std::ostream&, const ParameterWire<T>&);           \
  template ParameterWire<T> DeserializeParameterCereal<T>(std::istream&);
TAVORIN_CEREAL_ENCODING_INSTANTIATE(unsigned int)
TAVORIN_CEREAL_ENCODING_INSTANTIATE(unsigned long long)

}  // namespace tavorin
