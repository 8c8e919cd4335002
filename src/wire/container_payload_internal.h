// The payload conversions split into a record head (every field but the
// polynomial words) and the runs of words, so that the record path and the
// direct message path share one implementation of every check.
//
// Sender side: the *Head functions make every check of ToPayload in its order,
// fill `head` except its word lists, and point the runs at the container's
// words. Receiver side: the *FromRuns functions make every check of
// FromPayload in its order, reading the words from the runs and never from the
// head's word lists (a seed still comes from the head's a-parts).
#pragma once

#include <span>
#include <vector>

#include "tavorin/ciphertext.h"
#include "tavorin/evaluation_key.h"
#include "tavorin/parameter.h"
#include "tavorin/payload.h"
#include "tavorin/plaintext.h"
#include "wire/wire_words_internal.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::wire_detail {

// PartRuns are the words of one evaluation-key part (ax empty when seeded).
template <typename T>
struct PartRuns {
  WordRun<T> bx;
  WordRun<T> ax;
};

template <typename T>
void CiphertextHead(const Ciphertext<T>& ct, const Parameter<T>& parameter, int level, bool format_flag,
                    CiphertextWire<T>& head, WordRun<T>& bx, WordRun<T>& ax);
template <typename T>
Ciphertext<T> CiphertextFromRuns(const CiphertextWire<T>& head, WordRun<T> bx, WordRun<T> ax,
                                 const Parameter<T>& parameter);

template <typename T>
void PlaintextHead(const Plaintext<T>& pt, const Parameter<T>& parameter, int level, PlaintextWire<T>& head,
                   WordRun<T>& mx);
template <typename T>
Plaintext<T> PlaintextFromRuns(const PlaintextWire<T>& head, WordRun<T> mx, const Parameter<T>& parameter);

// `parts` gets one entry per row.
template <typename T>
void KeyHead(const EvaluationKey<T>& key, const Parameter<T>& parameter, int key_index, EvaluationKeyWire<T>& head,
             std::vector<PartRuns<T>>& parts);
// `parts` has one entry per head.parts entry.
template <typename T>
EvaluationKey<T> KeyFromRuns(const EvaluationKeyWire<T>& head, std::span<const PartRuns<T>> parts,
                             const Parameter<T>& parameter);

template <typename T>
void SparseToDenseHead(const EvaluationKey<T>& key, const Parameter<T>& parameter, SparseToDenseKeyWire<T>& head,
                       WordRun<T>& bx0, std::vector<WordRun<T>>& ax_parts);
// `ax_parts` has one entry per head.ax_parts entry.
template <typename T>
EvaluationKey<T> SparseToDenseFromRuns(const SparseToDenseKeyWire<T>& head, WordRun<T> bx0,
                                       std::span<const WordRun<T>> ax_parts, const Parameter<T>& parameter);

#define TAVORIN_CONTAINER_RUNS_EXTERN(T)                                                                     \
  extern template void CiphertextHead(const Ciphertext<T>&, const Parameter<T>&, int, bool, CiphertextWire<T>&, \
                                      WordRun<T>&, WordRun<T>&);                                               \
  extern template Ciphertext<T> CiphertextFromRuns(const CiphertextWire<T>&, WordRun<T>, WordRun<T>,           \
                                                   const Parameter<T>&);                                       \
  extern template void PlaintextHead(const Plaintext<T>&, const Parameter<T>&, int, PlaintextWire<T>&,         \
                                     WordRun<T>&);                                                             \
  extern template Plaintext<T> PlaintextFromRuns(const PlaintextWire<T>&, WordRun<T>, const Parameter<T>&);    \
  extern template void KeyHead(const EvaluationKey<T>&, const Parameter<T>&, int, EvaluationKeyWire<T>&,       \
                               std::vector<PartRuns<T>>&);                                                     \
  extern template EvaluationKey<T> KeyFromRuns(const EvaluationKeyWire<T>&, std::span<const PartRuns<T>>,      \
                                               const Parameter<T>&);                                           \
  extern template void SparseToDenseHead(const EvaluationKey<T>&, const Parameter<T>&,                         \
                                         SparseToDenseKeyWire<T>&, WordRun<T>&, std::vector<WordRun<T>>&);     \
  extern template EvaluationKey<T> SparseToDenseFromRuns(const SparseToDenseKeyWire<T>&, WordRun<T>,           \
                                                         std::span<const WordRun<T>>, const Parameter<T>&);
TAVORIN_CONTAINER_RUNS_EXTERN(unsigned int)
TAVORIN_CONTAINER_RUNS_EXTERN(unsigned long long)
#undef TAVORIN_CONTAINER_RUNS_EXTERN

}  // namespace tavorin::wire_detail

#pragma GCC visibility pop
