// Conversion of ciphertexts, plaintexts, plain values and evaluation keys to
// and from their payload records.
//
// The To direction is the sender's; it refuses what would not survive the
// one-byte fields. The From direction is the receiver's: it checks the
// fingerprint, the shapes and every received word against its prime before it
// builds anything, re-expands seeded A parts and returns a container without
// seeds.
#pragma once

#include <vector>

#include "tavorin/ciphertext.h"
#include "tavorin/client_context.h"
#include "tavorin/evaluation_key.h"
#include "tavorin/parameter.h"
#include "tavorin/payload.h"
#include "tavorin/plaintext.h"

namespace tavorin {

// Ciphertexts travel in the transform domain, with the identity secret
// action, no aux primes and no third polynomial; a seeded A travels as its
// seed. `level` is -1 (sent as 255) to 254.
template <typename T>
CiphertextWire<T> ToPayload(const Ciphertext<T>& ct, const Parameter<T>& parameter, int level,
                            bool format_flag);
// The result is bound to `parameter`, with secret action 1 and no seed.
template <typename T>
Ciphertext<T> FromPayload(const CiphertextWire<T>& wire, const Parameter<T>& parameter);

template <typename T>
PlaintextWire<T> ToPayload(const Plaintext<T>& pt, const Parameter<T>& parameter, int level);
// The result is unbound, keeps secret id -1 and may carry aux primes.
template <typename T>
Plaintext<T> FromPayload(const PlaintextWire<T>& wire, const Parameter<T>& parameter);

// `level` is -1 to 254, `num_aux` 0 to 255.
template <typename T>
PlainValuesWire ToPayload(const std::vector<double>& real, const std::vector<double>& imag,
                          const Parameter<T>& parameter, int level, int num_aux, int slot_period);
// FromPayload encodes the values at the record's level with the context's
// encoder (an empty imag: real values only).
template <typename T>
Plaintext<T> FromPayload(const PlainValuesWire& wire, ClientContext<T>& context);

// Every key but the sparse-to-dense key: one part per row.
template <typename T>
EvaluationKeyWire<T> ToPayload(const EvaluationKey<T>& key, const Parameter<T>& parameter, int key_index);
// The result is unbound, with secret action 1 and exactly
// ceil(NumQ / num_aux) rows.
template <typename T>
EvaluationKey<T> FromPayload(const EvaluationKeyWire<T>& wire, const Parameter<T>& parameter);

// The compact form of the summed sparse-to-dense key: row 0's B, and A as the
// seeds of the rows before summing (their expansions add up to A) or, without
// seeds, row 0's summed words. A key without rows throws std::out_of_range.
template <typename T>
SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload(const EvaluationKey<T>& key, const Parameter<T>& parameter);
// The result has one row whose A is the sum of the restored parts.
template <typename T>
EvaluationKey<T> FromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T>& wire, const Parameter<T>& parameter);

#define TAVORIN_CONTAINER_PAYLOAD_EXTERN(T)                                                              \
  extern template CiphertextWire<T> ToPayload(const Ciphertext<T>&, const Parameter<T>&, int, bool);     \
  extern template Ciphertext<T> FromPayload(const CiphertextWire<T>&, const Parameter<T>&);              \
  extern template PlaintextWire<T> ToPayload(const Plaintext<T>&, const Parameter<T>&, int);             \
  extern template Plaintext<T> FromPayload(const PlaintextWire<T>&, const Parameter<T>&);                \
  extern template PlainValuesWire ToPayload(const std::vector<double>&, const std::vector<double>&,      \
                                            const Parameter<T>&, int, int, int);                         \
  extern template Plaintext<T> FromPayload(const PlainValuesWire&, ClientContext<T>&);                   \
  extern template EvaluationKeyWire<T> ToPayload(const EvaluationKey<T>&, const Parameter<T>&, int);     \
  extern template EvaluationKey<T> FromPayload(const EvaluationKeyWire<T>&, const Parameter<T>&);        \
  extern template SparseToDenseKeyWire<T> ToSparseToDenseKeyPayload(const EvaluationKey<T>&,             \
                                                                    const Parameter<T>&);                \
  extern template EvaluationKey<T> FromSparseToDenseKeyPayload(const SparseToDenseKeyWire<T>&,           \
                                                               const Parameter<T>&);
TAVORIN_CONTAINER_PAYLOAD_EXTERN(unsigned int)
TAVORIN_CONTAINER_PAYLOAD_EXTERN(unsigned long long)
#undef TAVORIN_CONTAINER_PAYLOAD_EXTERN

}  // namespace tavorin
