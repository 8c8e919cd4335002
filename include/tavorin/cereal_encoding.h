// Portable binary encoding of the payload records: a byte-order flag (1 on a
// little-endian writer), then the record's fields in declaration order, every
// scalar at its width in the writer's byte order. Lists carry their counts (one
// byte for ByteCountedList, four for word lists and value lists); an a-part is
// a has-seed byte, then its seed (32 bytes and a backend byte) or its words.
//
// Writers fail through Fail on what no reader accepts; readers fail on
// out-of-range counts and bytes, and raise cereal::Exception ("Failed to read
// ...") on input that ends early. Readers stop after the record's last field.
#pragma once

#include <iosfwd>

#include "tavorin/payload.h"

namespace tavorin {

template <typename T>
void SerializeCiphertextCereal(std::ostream& out, const CiphertextWire<T>& wire);
template <typename T>
CiphertextWire<T> DeserializeCiphertextCereal(std::istream& in);

template <typename T>
void SerializePlaintextCereal(std::ostream& out, const PlaintextWire<T>& wire);
template <typename T>
PlaintextWire<T> DeserializePlaintextCereal(std::istream& in);

void SerializePlainValuesCereal(std::ostream& out, const PlainValuesWire& wire);
PlainValuesWire DeserializePlainValuesCereal(std::istream& in);

template <typename T>
void SerializeEvaluationKeyCereal(std::ostream& out, const EvaluationKeyWire<T>& wire);
template <typename T>
EvaluationKeyWire<T> DeserializeEvaluationKeyCereal(std::istream& in);

template <typename T>
void SerializeSparseToDenseKeyCereal(std::ostream& out, const SparseToDenseKeyWire<T>& wire);
template <typename T>
SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCereal(std::istream& in);

template <typename T>
void SerializeParameterCereal(std::ostream& out, const ParameterWire<T>& wire);
template <typename T>
ParameterWire<T> DeserializeParameterCereal(std::istream& in);

#define TAVORIN_CEREAL_ENCODING_EXTERN(T)                                                    \
  extern template void SerializeCiphertextCereal(std::ostream&, const CiphertextWire<T>&);   \
  extern template CiphertextWire<T> DeserializeCiphertextCereal<T>(std::istream&);           \
  extern template void SerializePlaintextCereal(std::ostream&, const PlaintextWire<T>&);     \
  extern template PlaintextWire<T> DeserializePlaintextCereal<T>(std::istream&);             \
  extern template void SerializeEvaluationKeyCereal(std::ostream&, const EvaluationKeyWire<T>&); \
  extern template EvaluationKeyWire<T> DeserializeEvaluationKeyCereal<T>(std::istream&);     \
  extern template void SerializeSparseToDenseKeyCereal(std::ostream&,                        \
                                                       const SparseToDenseKeyWire<T>&);      \
  extern template SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyCereal<T>(std::istream&); \
  extern template void SerializeParameterCereal(std::ostream&, const ParameterWire<T>&);     \
  extern template ParameterWire<T> DeserializeParameterCereal<T>(std::istream&);
TAVORIN_CEREAL_ENCODING_EXTERN(unsigned int)
TAVORIN_CEREAL_ENCODING_EXTERN(unsigned long long)
#undef TAVORIN_CEREAL_ENCODING_EXTERN

}  // namespace tavorin
