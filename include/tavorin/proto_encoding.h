// Protobuf payload encoding: conversion between the payload records and the
// tavorin.proto messages, and the per-kind writers and readers that frame one
// message on a stream.
//
// Writing copies fields (word lists as raw little-endian bytes) and refuses what
// no reader accepts: lists over 255 entries, secret ids outside [-128, 127],
// frames over the read limit. Reading narrows every wider message field with a
// named range check and applies the portable binary reader's list limits.
#pragma once

#include <iosfwd>

#include "tavorin/tavorin.pb.h"
#include "tavorin/payload.h"

namespace tavorin {

// Overload resolution picks the ToProto that matches the record's type. For the templated forms, T
// is deduced from the wire argument, so callers never write a template argument when converting to
// a message.
proto::SeedInfo ToProto(const prng::SeedInfo& seed);
proto::NPInfo ToProto(const NPInfo& np);
template <typename T>
proto::AxWire ToProto(const AxWire<T>& wire);
template <typename T>
proto::EvkPart ToProto(const EvkPartWire<T>& wire);
template <typename T>
proto::Ciphertext ToProto(const CiphertextWire<T>& wire);
template <typename T>
proto::EvaluationKey ToProto(const EvaluationKeyWire<T>& wire);
template <typename T>
proto::SparseToDenseKey ToProto(const SparseToDenseKeyWire<T>& wire);
template <typename T>
proto::Parameter ToProto(const ParameterWire<T>& wire);
template <typename T>
proto::Plaintext ToProto(const PlaintextWire<T>& wire);
// PlainValuesWire has no word type. Its ToProto and FromProto are therefore plain functions, and
// so are the PlainValues framing pair below. None of them has a line in the extern macro.
proto::PlainValues ToProto(const PlainValuesWire& wire);

prng::SeedInfo FromProto(const proto::SeedInfo& message);
NPInfo FromProto(const proto::NPInfo& message);
PlainValuesWire FromProto(const proto::PlainValues& message);
// The word type is not in the message: give it explicitly, FromProto<T>(m).
template <typename T>
AxWire<T> FromProto(const proto::AxWire& message);
// Each templated FromProto names T only in its return type, so T cannot be deduced from the
// message argument. The extern declarations in the macro spell FromProto<T> for the same reason.
template <typename T>
EvkPartWire<T> FromProto(const proto::EvkPart& message);
template <typename T>
CiphertextWire<T> FromProto(const proto::Ciphertext& message);
template <typename T>
EvaluationKeyWire<T> FromProto(const proto::EvaluationKey& message);
template <typename T>
SparseToDenseKeyWire<T> FromProto(const proto::SparseToDenseKey& message);
template <typename T>
ParameterWire<T> FromProto(const proto::Parameter& message);
template <typename T>
PlaintextWire<T> FromProto(const proto::Plaintext& message);

// The writers and readers come in pairs, one pair per message kind. A stream written by one kind's
// writer is meant for the same kind's reader. Because the message carries no word type, the
// reader's T has to agree with the writer's T.
template <typename T>
void SerializeCiphertextProto(std::ostream& out, const CiphertextWire<T>& wire);
// A std::istream argument gives the compiler nothing to deduce T from. Every templated reader is
// therefore called with an explicit argument, for example DeserializeCiphertextProto<unsigned
// int>(in).
template <typename T>
CiphertextWire<T> DeserializeCiphertextProto(std::istream& in);
template <typename T>
void SerializePlaintextProto(std::ostream& out, const PlaintextWire<T>& wire);
template <typename T>
PlaintextWire<T> DeserializePlaintextProto(std::istream& in);
// This pair is the one non-template writer and reader. They need no instantiation for a word type
// and are absent from the macro below.
void SerializePlainValuesProto(std::ostream& out, const PlainValuesWire& wire);
PlainValuesWire DeserializePlainValuesProto(std::istream& in);
template <typename T>
void SerializeEvaluationKeyProto(std::ostream& out, const EvaluationKeyWire<T>& wire);
template <typename T>
EvaluationKeyWire<T> DeserializeEvaluationKeyProto(std::istream& in);
template <typename T>
void SerializeSparseToDenseKeyProto(std::ostream& out, const SparseToDenseKeyWire<T>& wire);
template <typename T>
SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyProto(std::istream& in);
template <typename T>
void SerializeParameterProto(std::ostream& out, const ParameterWire<T>& wire);
template <typename T>
ParameterWire<T> DeserializeParameterProto(std::istream& in);

// Each extern template line names exactly one specialization, and its signature must match the
// declaration above word for word. A template added above needs its own line here. The macro has a
// line for every templated ToProto, FromProto and framing function, and none for the non-template
// ones. Readers and FromProto spell <T> because T appears only in their return type. Writers and
// ToProto rely on deduction from the wire argument.
#define TAVORIN_PROTO_ENCODING_EXTERN(T)                                                      \
  extern template proto::AxWire ToProto(const AxWire<T>&);                                    \
  extern template proto::EvkPart ToProto(const EvkPartWire<T>&);                              \
  extern template proto::Ciphertext ToProto(const CiphertextWire<T>&);                        \
  extern template proto::EvaluationKey ToProto(const EvaluationKeyWire<T>&);                  \
  extern template proto::SparseToDenseKey ToProto(const SparseToDenseKeyWire<T>&);            \
  extern template proto::Parameter ToProto(const ParameterWire<T>&);                          \
  extern template proto::Plaintext ToProto(const PlaintextWire<T>&);                          \
  extern template AxWire<T> FromProto<T>(const proto::AxWire&);                               \
  extern template EvkPartWire<T> FromProto<T>(const proto::EvkPart&);                         \
  extern template CiphertextWire<T> FromProto<T>(const proto::Ciphertext&);                   \
  extern template EvaluationKeyWire<T> FromProto<T>(const proto::EvaluationKey&);             \
  extern template SparseToDenseKeyWire<T> FromProto<T>(const proto::SparseToDenseKey&);       \
  extern template ParameterWire<T> FromProto<T>(const proto::Parameter&);                     \
  extern template PlaintextWire<T> FromProto<T>(const proto::Plaintext&);                     \
  extern template void SerializeCiphertextProto(std::ostream&, const CiphertextWire<T>&);     \
  extern template CiphertextWire<T> DeserializeCiphertextProto<T>(std::istream&);             \
  extern template void SerializePlaintextProto(std::ostream&, const PlaintextWire<T>&);       \
  extern template PlaintextWire<T> DeserializePlaintextProto<T>(std::istream&);               \
  extern template void SerializeEvaluationKeyProto(std::ostream&, const EvaluationKeyWire<T>&); \
  extern template EvaluationKeyWire<T> DeserializeEvaluationKeyProto<T>(std::istream&);       \
  extern template void SerializeSparseToDenseKeyProto(std::ostream&,                          \
                                                      const SparseToDenseKeyWire<T>&);        \
  extern template SparseToDenseKeyWire<T> DeserializeSparseToDenseKeyProto<T>(std::istream&); \
  extern template void SerializeParameterProto(std::ostream&, const ParameterWire<T>&);       \
  extern template ParameterWire<T> DeserializeParameterProto<T>(std::istream&);
// These two word types are also the ones declared extern for RingBasis, KeySwitchLayout, the
// ciphertext views and Secret. A word type outside this list has no extern declaration of any of
// these functions here.
TAVORIN_PROTO_ENCODING_EXTERN(unsigned int)
TAVORIN_PROTO_ENCODING_EXTERN(unsigned long long)
#undef TAVORIN_PROTO_ENCODING_EXTERN

}  // namespace tavorin
