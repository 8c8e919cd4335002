// The payload conversions split into a record head (every field but the
// polynomial words) and the runs of words, so that the record path and the
// one-pass message paths share one implementation of every check.
//
// Sender side: the *Head functions make every check of ToPayload in its order,
// fill `head` except its word lists, and point the runs at the container's
// words. Receiver side: the *FromRuns functions make every check of
// FromPayload in its order, reading the words from the runs and never from the
// head's word lists (a seed still comes from the head's a-parts).
#pragma once

#include <cstring>
#include <vector>

#include "tavorin/ciphertext.h"
#include "tavorin/evaluation_key.h"
#include "tavorin/parameter.h"
#include "tavorin/payload.h"
#include "tavorin/plaintext.h"
#include "tavorin/wire_tag.h"
#include "wire/wire_words_internal.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::wire_detail {

// The runs of a record: one per polynomial word list, in the record's field
// order (an a-part sent as its seed has an empty run).
template <typename T>
struct CiphertextRuns {
  WordRun<T> bx;
  WordRun<T> ax;
};
template <typename T>
struct PlaintextRuns {
  WordRun<T> mx;
};
// PartRuns are the words of one evaluation-key part.
template <typename T>
struct PartRuns {
  WordRun<T> bx;
  WordRun<T> ax;
};
template <typename T>
using KeyRuns = std::vector<PartRuns<T>>;  // one per part
template <typename T>
struct SparseToDenseRuns {
  WordRun<T> bx0;
  std::vector<WordRun<T>> ax_parts;  // one per a-part
};
struct NoRuns {};  // parameter sets and plain values carry no words

// WireRecord names, per record type, its runs and its message kind.
template <typename RecordRuns, WireKind kind>
struct RecordTraits {
  using Runs = RecordRuns;
  static constexpr WireKind kKind = kind;
};
template <class Record>
struct WireRecord;
template <typename T>
struct WireRecord<CiphertextWire<T>> : RecordTraits<CiphertextRuns<T>, WireKind::kCiphertext> {};
template <typename T>
struct WireRecord<PlaintextWire<T>> : RecordTraits<PlaintextRuns<T>, WireKind::kPlaintext> {};
template <>
struct WireRecord<PlainValuesWire> : RecordTraits<NoRuns, WireKind::kPlainValues> {};
template <typename T>
struct WireRecord<EvaluationKeyWire<T>> : RecordTraits<KeyRuns<T>, WireKind::kEvaluationKey> {};
template <typename T>
struct WireRecord<SparseToDenseKeyWire<T>> : RecordTraits<SparseToDenseRuns<T>, WireKind::kSparseToDenseKey> {};
template <typename T>
struct WireRecord<ParameterWire<T>> : RecordTraits<NoRuns, WireKind::kParameter> {};
template <class Record>
using Runs = typename WireRecord<Record>::Runs;

// TAVORIN_WIRE_RECORDS(X) applies X to every record type, of both word types.
#define TAVORIN_WIRE_RECORDS(X)               \
  X(CiphertextWire<unsigned int>)             \
  X(CiphertextWire<unsigned long long>)       \
  X(PlaintextWire<unsigned int>)              \
  X(PlaintextWire<unsigned long long>)        \
  X(EvaluationKeyWire<unsigned int>)          \
  X(EvaluationKeyWire<unsigned long long>)    \
  X(SparseToDenseKeyWire<unsigned int>)       \
  X(SparseToDenseKeyWire<unsigned long long>) \
  X(ParameterWire<unsigned int>)              \
  X(ParameterWire<unsigned long long>)        \
  X(PlainValuesWire)

// EachWordList calls each(words, run) for every word list of a record, with
// the run beside it, in field order; an a-part that travels as its seed has
// none. The runs are sized to the record's lists.
template <typename T, typename Each>
void EachWordList(AxWire<T>& w, WordRun<T>& run, Each&& each) {
  if (!w.seed.has_value()) each(w.ax, run);
}
template <typename T, typename Each>
void EachWordList(CiphertextWire<T>& w, CiphertextRuns<T>& r, Each&& each) {
  each(w.bx, r.bx);
  EachWordList(w.ax, r.ax, each);
}
template <typename T, typename Each>
void EachWordList(PlaintextWire<T>& w, PlaintextRuns<T>& r, Each&& each) {
  each(w.mx, r.mx);
}
template <typename T, typename Each>
void EachWordList(EvaluationKeyWire<T>& w, KeyRuns<T>& r, Each&& each) {
  r.resize(w.parts.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    each(w.parts[i].bx, r[i].bx);
    EachWordList(w.parts[i].ax, r[i].ax, each);
  }
}
template <typename T, typename Each>
void EachWordList(SparseToDenseKeyWire<T>& w, SparseToDenseRuns<T>& r, Each&& each) {
  each(w.bx0, r.bx0);
  r.ax_parts.resize(w.ax_parts.size());
  for (std::size_t i = 0; i < r.ax_parts.size(); ++i) EachWordList(w.ax_parts[i], r.ax_parts[i], each);
}
template <typename T, typename Each>
void EachWordList(ParameterWire<T>&, NoRuns&, Each&&) {}
template <typename Each>
void EachWordList(PlainValuesWire&, NoRuns&, Each&&) {}

// RunsOf points runs at a record's own word lists; they live as long as it.
template <class Record>
Runs<Record> RunsOf(const Record& w) {
  Runs<Record> runs{};
  EachWordList(const_cast<Record&>(w), runs, [](auto& words, auto& run) { run = RunOf(words); });  // reads only
  return runs;
}

// CopyRunsInto fills a record's word lists with the words of its runs.
template <class Record>
void CopyRunsInto(Record& w, Runs<Record>& runs) {
  EachWordList(w, runs, [](auto& words, const auto& run) {
    words.resize(run.count);
    if (run.count != 0) std::memcpy(words.data(), run.bytes, run.Bytes());
  });
}

template <typename T>
void CiphertextHead(const Ciphertext<T>& ct, const Parameter<T>& parameter, int level, bool format_flag,
                    CiphertextWire<T>& head, CiphertextRuns<T>& runs);
template <typename T>
Ciphertext<T> CiphertextFromRuns(const CiphertextWire<T>& head, const CiphertextRuns<T>& runs,
                                 const Parameter<T>& parameter);

template <typename T>
void PlaintextHead(const Plaintext<T>& pt, const Parameter<T>& parameter, int level, PlaintextWire<T>& head,
                   PlaintextRuns<T>& runs);
template <typename T>
Plaintext<T> PlaintextFromRuns(const PlaintextWire<T>& head, const PlaintextRuns<T>& runs,
                               const Parameter<T>& parameter);

// `runs` gets one entry per row.
template <typename T>
void KeyHead(const EvaluationKey<T>& key, const Parameter<T>& parameter, int key_index, EvaluationKeyWire<T>& head,
             KeyRuns<T>& runs);
// `runs` has one entry per head.parts entry.
template <typename T>
EvaluationKey<T> KeyFromRuns(const EvaluationKeyWire<T>& head, const KeyRuns<T>& runs, const Parameter<T>& parameter);

template <typename T>
void SparseToDenseHead(const EvaluationKey<T>& key, const Parameter<T>& parameter, SparseToDenseKeyWire<T>& head,
                       SparseToDenseRuns<T>& runs);
// `runs.ax_parts` has one entry per head.ax_parts entry.
template <typename T>
EvaluationKey<T> SparseToDenseFromRuns(const SparseToDenseKeyWire<T>& head, const SparseToDenseRuns<T>& runs,
                                       const Parameter<T>& parameter);

#define TAVORIN_CONTAINER_RUNS_EXTERN(T)                                                                               \
  extern template void CiphertextHead(const Ciphertext<T>&, const Parameter<T>&, int, bool, CiphertextWire<T>&,        \
                                      CiphertextRuns<T>&);                                                             \
  extern template Ciphertext<T> CiphertextFromRuns(const CiphertextWire<T>&, const CiphertextRuns<T>&,                 \
                                                   const Parameter<T>&);                                               \
  extern template void PlaintextHead(const Plaintext<T>&, const Parameter<T>&, int, PlaintextWire<T>&,                 \
                                     PlaintextRuns<T>&);                                                               \
  extern template Plaintext<T> PlaintextFromRuns(const PlaintextWire<T>&, const PlaintextRuns<T>&,                     \
                                                 const Parameter<T>&);                                                 \
  extern template void KeyHead(const EvaluationKey<T>&, const Parameter<T>&, int, EvaluationKeyWire<T>&, KeyRuns<T>&); \
  extern template EvaluationKey<T> KeyFromRuns(const EvaluationKeyWire<T>&, const KeyRuns<T>&, const Parameter<T>&);   \
  extern template void SparseToDenseHead(const EvaluationKey<T>&, const Parameter<T>&, SparseToDenseKeyWire<T>&,       \
                                         SparseToDenseRuns<T>&);                                                       \
  extern template EvaluationKey<T> SparseToDenseFromRuns(const SparseToDenseKeyWire<T>&, const SparseToDenseRuns<T>&,  \
                                                         const Parameter<T>&);
TAVORIN_CONTAINER_RUNS_EXTERN(unsigned int)
TAVORIN_CONTAINER_RUNS_EXTERN(unsigned long long)
#undef TAVORIN_CONTAINER_RUNS_EXTERN

}  // namespace tavorin::wire_detail

#pragma GCC visibility pop
