#include "tavorin/cereal_encoding.h"

#include <cereal/archives/portable_binary.hpp>

#include <algorithm>
#include <istream>
#include <ostream>

#include "wire/cereal_fields_internal.h"

// Only the archives are included: cereal's own vector and optional forms would
// write counts and presence flags of their own. No class registers a version.

namespace tavorin {

namespace wire_detail {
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

}  // namespace

// ReadBlock reads in one block when the stream says it holds all `count`
// elements, else in doubling chunks as they arrive.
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

namespace {

template <typename Record>
void WriteRecord(std::ostream& out, const Record& wire) {
  cereal::PortableBinaryOutputArchive ar(out);
  auto runs = RunsOf(wire);
  Fields(ar, const_cast<Record&>(wire), runs);  // a writer only reads
}

// ReadRecord returns the record it fills in place: a decoded np may hold
// negative counts, which a copy of NPInfo would refuse.
template <typename Record>
Record ReadRecord(std::istream& in) {
  InputArchive ar(in);
  Record wire;
  Runs<Record> runs;
  Fields(ar, wire, runs);
  return wire;
}

}  // namespace
}  // namespace wire_detail

// The records' own serialize run the same fields, with the words in the
// record.
template <typename T>
template <class Archive>
void AxWire<T>::serialize(Archive& ar) {
  wire_detail::WordRun<T> run = wire_detail::RunOf(ax);
  wire_detail::Fields(ar, *this, run);
}

template <typename T>
template <class Archive>
void EvkPartWire<T>::serialize(Archive& ar) {
  wire_detail::PartRuns<T> runs{wire_detail::RunOf(bx), wire_detail::RunOf(ax.ax)};
  wire_detail::Fields(ar, *this, runs);
}

#define TAVORIN_RECORD_SERIALIZE(Record)    \
  template <typename T>                     \
  template <class Archive>                  \
  void Record<T>::serialize(Archive& ar) {  \
    auto runs = wire_detail::RunsOf(*this); \
    wire_detail::Fields(ar, *this, runs);   \
  }
TAVORIN_RECORD_SERIALIZE(CiphertextWire)
TAVORIN_RECORD_SERIALIZE(PlaintextWire)
TAVORIN_RECORD_SERIALIZE(SparseToDenseKeyWire)
TAVORIN_RECORD_SERIALIZE(ParameterWire)
#undef TAVORIN_RECORD_SERIALIZE

// The writer and the reader of each kind: Name is the kind and the record
// (Name##Wire).
#define TAVORIN_CEREAL_RECORD(Name)                                                            \
  template <typename T>                                                                        \
  void Serialize##Name##Cereal(std::ostream& out, const Name##Wire<T>& wire) {                 \
    wire_detail::WriteRecord(out, wire);                                                       \
  }                                                                                            \
  template <typename T>                                                                        \
  Name##Wire<T> Deserialize##Name##Cereal(std::istream& in) {                                  \
    return wire_detail::ReadRecord<Name##Wire<T>>(in);                                         \
  }                                                                                            \
  template void Serialize##Name##Cereal(std::ostream&, const Name##Wire<unsigned int>&);       \
  template Name##Wire<unsigned int> Deserialize##Name##Cereal<unsigned int>(std::istream&);    \
  template void Serialize##Name##Cereal(std::ostream&, const Name##Wire<unsigned long long>&); \
  template Name##Wire<unsigned long long> Deserialize##Name##Cereal<unsigned long long>(std::istream&);
TAVORIN_CEREAL_RECORD(Ciphertext)
TAVORIN_CEREAL_RECORD(Plaintext)
TAVORIN_CEREAL_RECORD(EvaluationKey)
TAVORIN_CEREAL_RECORD(SparseToDenseKey)
TAVORIN_CEREAL_RECORD(Parameter)
#undef TAVORIN_CEREAL_RECORD

void SerializePlainValuesCereal(std::ostream& out, const PlainValuesWire& wire) { wire_detail::WriteRecord(out, wire); }
PlainValuesWire DeserializePlainValuesCereal(std::istream& in) { return wire_detail::ReadRecord<PlainValuesWire>(in); }

}  // namespace tavorin
