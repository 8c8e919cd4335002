// Evaluation-key indices and the key map.
//
// Every key is stored under an EvkIndex: a 32-bit key index, which names the
// key's kind and, for exact keys, its prime layout, and the SecretId it belongs
// to. The evaluator reads the same numbers off the wire, so every bit field,
// marker and fixed value below is part of the wire contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "tavorin/evaluation_key.h"
#include "tavorin/parameter.h"

namespace tavorin {

// EvkIndex names one key: its key index (the kind, and for an exact key its
// layout, as the encoders below make it) and the secret it belongs to.
struct EvkIndex {
  std::int32_t index = 0;
  SecretId secret = -1;

  friend bool operator==(const EvkIndex&, const EvkIndex&) = default;
};

// EvkIndexHash: index zero-extended, XOR secret zero-extended and shifted by 31
// (in 64 bits, so no bit of the secret is lost).
struct EvkIndexHash {
  std::size_t operator()(const EvkIndex& k) const noexcept {
    const std::uint64_t index = static_cast<std::uint32_t>(k.index);
    const std::uint64_t secret = static_cast<std::uint32_t>(k.secret);
    return static_cast<std::size_t>(index ^ (secret << 31));
  }
};

// EvkMap holds a client's (or a reader's) keys. It is an ordinary hash map with
// maximum load factor 1.0; its iteration order is the table's own and decides
// only which of two fully tied keys a best-key lookup returns.
template <typename T>
class EvkMap : public std::unordered_map<EvkIndex, EvaluationKey<T>, EvkIndexHash> {
 public:
  using Base = std::unordered_map<EvkIndex, EvaluationKey<T>, EvkIndexHash>;

  static constexpr int kConjugationKeyIndex = 11111111;
  static constexpr int kMultiplicationKeyIndex = -22222222;
  static constexpr int kDenseToSparseKeyIndex = -33333333;
  static constexpr int kSparseToDenseKeyIndex = -44444444;
  static constexpr int kExactRotationKeyMarker = 0x40000000;
  static constexpr int kExactMultiplicationKeyMarker = 0x60000000;
  static constexpr int kExactConjugationKeyMarker = 0x70000000;
  static constexpr int kRotatedMultiplicationKeyMarker = 0x20000000;

  EvkMap() { this->max_load_factor(1.0f); }

  // Index encoders; each checks its arguments in parameter order and fails
  // with the first out of range ("RotationKeyIndexExact: num_aux out of
  // range"...): rotation 1..32767, num_aux 1..31, num_ter 0..7, num_main
  // 0..63. A default rotation key's index is the rotation itself; promotion
  // and descent keys of level >= 0 between a lower ring of lower_type and the
  // ring of twice its degree have indices below -55555554.
  static int RotationKeyIndexExact(int rotation, int num_aux, int num_ter, int num_main);
  static int RotatedMultiplicationKeyIndex(int rotation);
  static int RotatedMultiplicationKeyIndexExact(int rotation, int num_aux, int num_ter,
                                                int num_main);
  static int MultiplicationKeyIndexExact(int num_aux, int num_ter, int num_main);
  static int ConjugationKeyIndexExact(int num_aux, int num_ter, int num_main);
  static int PromotionKeyIndex(int level, RingType lower_type);
  static int DescentKeyIndex(int level, RingType lower_type);

  // Direct lookups: the key stored under exactly that index and secret, else
  // "GetEvk: Key not found for index {} (secret {})". The references stay
  // valid until the key is replaced or erased.
  const EvaluationKey<T>& GetEvk(const EvkIndex& k) const;
  const EvaluationKey<T>& GetMultiplicationKey(SecretId id) const;
  const EvaluationKey<T>& GetConjugationKey(SecretId id) const;
  const EvaluationKey<T>& GetDenseToSparseKey(SecretId id) const;
  const EvaluationKey<T>& GetSparseToDenseKey(SecretId id) const;
  const EvaluationKey<T>& GetMultiplicationKeyExact(SecretId id, int num_aux, int num_ter,
                                                    int num_main) const;
  const EvaluationKey<T>& GetConjugationKeyExact(SecretId id, int num_aux, int num_ter,
                                                 int num_main) const;
  const EvaluationKey<T>& GetPromotionKey(SecretId id, int level, RingType lower_type) const;
  const EvaluationKey<T>& GetDescentKey(SecretId id, int level, RingType lower_type) const;

  // Best-key lookups: among the keys of the kind that cover `level` (and have
  // num_aux aux primes unless num_aux is -1), the one needing the fewest
  // digits. The KeyMode argument is accepted and not used. GetRotationKey
  // also takes level -1: the candidate with the most Q primes. A level outside
  // 0 .. MaxLevel() fails "GetRotationKey: invalid level" (and likewise per
  // kind), no candidate "GetRotationKey: no compatible key found for rotation
  // {} at level {} (secret {})" (likewise). Both default and exact keys of the
  // kind are candidates.
  const EvaluationKey<T>& GetRotationKey(int rotation, SecretId id, const Parameter<T>& parameter,
                                         int level, KeyMode mode, int num_aux) const;
  const EvaluationKey<T>& GetRotationKey(int rotation, SecretId id, const Parameter<T>& parameter,
                                         int level, KeyMode mode) const {
    return GetRotationKey(rotation, id, parameter, level, mode, -1);
  }
  const EvaluationKey<T>& GetRotatedMultiplicationKey(int rotation, SecretId id,
                                                      const Parameter<T>& parameter, int level,
                                                      int num_aux) const;
  const EvaluationKey<T>& GetMultiplicationKey(SecretId id, const Parameter<T>& parameter,
                                               int level, KeyMode mode, int num_aux) const;
  const EvaluationKey<T>& GetMultiplicationKey(SecretId id, const Parameter<T>& parameter,
                                               int level, KeyMode mode) const {
    return GetMultiplicationKey(id, parameter, level, mode, -1);
  }
  const EvaluationKey<T>& GetConjugationKey(SecretId id, const Parameter<T>& parameter, int level,
                                            KeyMode mode, int num_aux) const;
  const EvaluationKey<T>& GetConjugationKey(SecretId id, const Parameter<T>& parameter, int level,
                                            KeyMode mode) const {
    return GetConjugationKey(id, parameter, level, mode, -1);
  }

 private:
  static int AdjacentRingKeyIndex(int level, bool promotion, RingType type);
};

// The digit count of a key with layout `key` serving a level that needs
// need_main main primes; 0 for a key without aux primes (no division by zero).
int EvkDigitCount(int need_main, const NPInfo& key);

// Whether `candidate` should replace `best` as the key serving a level that
// needs need_main main primes: fewer digits; equal digits and equal aux,
// fewer Q primes; equal digits and other aux, fewer aux primes.
bool EvkLayoutRanksBefore(int need_main, const NPInfo& candidate, const NPInfo& best);

extern template class EvkMap<unsigned int>;
extern template class EvkMap<unsigned long long>;

}  // namespace tavorin
