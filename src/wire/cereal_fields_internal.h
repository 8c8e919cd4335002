// The portable binary form of every payload record, written once: one Fields
// function per record lists its fields in wire order, and every archive runs
// it. cereal's archives run it for the record encoders, with the words in the
// record's own lists; this library's archives (the size counter and the
// one-pass writer, and the in-place scanner, of cereal_message.cpp) run it for
// whole messages, with each word list as a run beside the record (Runs). A
// field added to a record is one line here, and no two paths can disagree.
//
// An archive is called as ar(values...) and is told apart by two member types:
// is_loading (true for the readers) and, for this library's archives,
// takes_runs. Scalars go out at their width in host order (little-endian);
// every other value is archived by the save, load or serialize found for it.
#pragma once

#include <cereal/cereal.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavorin/fail.h"
#include "tavorin/payload.h"
#include "wire/container_payload_internal.h"

namespace cereal {
class PortableBinaryInputArchive;
}  // namespace cereal

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin {

namespace wire_detail {

template <class Ar>
inline constexpr bool kLoading = Ar::is_loading::value;

// RunArchive: an archive of this library, which takes word lists as runs.
template <class Ar>
concept RunArchive = requires { typename Ar::takes_runs; };

// ---- Values with a form of their own ----

// Narrow is a value that travels as the narrower W: writing refuses a value W
// cannot hold (with `message`), reading widens (a signed W sign-extends).
template <typename W, typename V>
struct Narrow {
  V& value;
  const char* message;
};
template <class Ar, typename W, typename V>
void serialize(Ar& ar, Narrow<W, V>& n) {
  if constexpr (!kLoading<Ar>) {
    if (!std::in_range<W>(n.value)) Fail(n.message);
  }
  W w = static_cast<W>(n.value);
  ar(w);
  if constexpr (kLoading<Ar>) n.value = w;
}

// A SecretId travels as its low byte; a ByteCountedList's count as one byte.
inline Narrow<std::int8_t, SecretId> SecretIdByte(SecretId& id) {
  return {id, "SecretId: value out of the 1-byte range"};
}
inline Narrow<std::uint8_t, std::size_t> ByteCount(std::size_t& n) {
  return {n, "ByteCountedList: too many elements for a 1-byte count"};
}

// CheckedBool is one byte, 0 or 1; a reader refuses any other value.
struct CheckedBool {
  bool& value;
  const char* message;
};
template <class Ar>
void serialize(Ar& ar, CheckedBool& b) {
  std::uint8_t byte = b.value ? 1 : 0;
  ar(byte);
  if constexpr (kLoading<Ar>) {
    if (byte > 1) Fail(b.message);
    b.value = byte == 1;
  }
}

// NpFields are the three counts as they stand: the conversion checks them.
struct NpFields {
  NPInfo& np;
};
template <class Ar>
void serialize(Ar& ar, NpFields& f) {
  static_assert(sizeof(f.np.num_main) == 4);
  ar(f.np.num_main, f.np.num_ter, f.np.num_aux);
}

// ReadInto reads `count` elements into `v` (resized) as raw bytes; each reader
// takes them its own way (ReadBlock below, or straight out of the message).
template <typename V>
struct ReadInto {
  V& v;
  std::size_t count;
};

// ReadBlock is cereal's reader of ReadInto (defined with the record encoders).
template <typename E, typename V>
void ReadBlock(cereal::PortableBinaryInputArchive& ar, V& v, std::size_t count);

template <class Ar, typename V>
void serialize(Ar& ar, ReadInto<V>& r) {
  static_assert(kLoading<Ar>);
  using E = typename V::value_type;
  if constexpr (RunArchive<Ar>) {
    const unsigned char* bytes = ar.Take(r.count * sizeof(E));
    r.v.resize(r.count);
    if (r.count != 0) std::memcpy(r.v.data(), bytes, r.count * sizeof(E));
  } else {
    ReadBlock<E>(ar, r.v, r.count);
  }
}

// A word list is a u32 count, then the words.
template <class Ar, typename Bytes>
void SaveWords(Ar& ar, std::size_t count, Bytes&& words) {
  if (count > 0xFFFFFFFFull) Fail("HostVector: too many elements for a 4-byte count");
  ar(static_cast<std::uint32_t>(count), std::forward<Bytes>(words));
}
template <class Ar>
std::uint32_t LoadWordCount(Ar& ar) {
  std::uint32_t count = 0;
  ar(count);
  if (count > kWireWordCeiling) Fail("HostVector: size exceeds sane ceiling");
  return count;
}

// Words is a polynomial's word list: the record's own list for cereal's
// archives, the run beside it for this library's (written from it, or left in
// the message when scanned).
template <typename T>
struct Words {
  HostVector<T>& words;
  WordRun<T>& run;
};
template <class Ar, typename T>
void serialize(Ar& ar, Words<T>& w) {
  if constexpr (!RunArchive<Ar>) {
    ar(w.words);
  } else if constexpr (kLoading<Ar>) {
    const std::uint32_t count = LoadWordCount(ar);
    w.run = {ar.Take(std::size_t{count} * sizeof(T)), count};
  } else {
    SaveWords(ar, w.run.count, cereal::binary_data(w.run.bytes, w.run.Bytes()));
  }
}

// CompactVector is a list of doubles: u32 count, then the values.
struct CompactVector {
  std::vector<double>& values;
};

// Rows is a list of records with words (evaluation-key parts, a-parts), one
// byte counting them, each archived by its Fields beside its runs; reading
// sizes both lists.
template <typename List, typename RunList>
struct Rows {
  List& list;
  RunList& runs;
};
template <typename List, typename RunList>
Rows<List, RunList> RowsOf(List& list, RunList& runs) {
  return {list, runs};
}
template <class Ar, typename List, typename RunList>
void serialize(Ar& ar, Rows<List, RunList>& r);

// ---- The records, each field in wire order ----

// An a-part: a has-seed byte (1 with a seed), then the seed or the words.
template <class Ar, typename T>
void Fields(Ar& ar, AxWire<T>& w, WordRun<T>& run) {
  std::uint8_t has_seed = w.seed.has_value() ? 1 : 0;
  ar(has_seed);
  if constexpr (kLoading<Ar>) {
    if (has_seed > 1) Fail("AxWire: has-seed byte out of range");
    if (has_seed == 1) {
      w.seed.emplace();
      w.ax.clear();
      run = {};
    } else {
      w.seed.reset();
    }
  }
  if (w.seed.has_value()) {
    ar(*w.seed);
  } else {
    ar(Words<T>{w.ax, run});
  }
}

// Inner is a record inside a record (an a-part): its own fields, in place.
template <typename Record, typename RecordRuns>
struct Inner {
  Record& record;
  RecordRuns& runs;
};
template <class Ar, typename Record, typename RecordRuns>
void serialize(Ar& ar, Inner<Record, RecordRuns>& inner) {
  Fields(ar, inner.record, inner.runs);
}
template <typename T>
Inner<AxWire<T>, WordRun<T>> AxOf(AxWire<T>& ax, WordRun<T>& run) {
  return {ax, run};
}

template <class Ar, typename T>
void Fields(Ar& ar, EvkPartWire<T>& w, PartRuns<T>& r) {
  ar(Words<T>{w.bx, r.bx}, AxOf(w.ax, r.ax));
}

template <class Ar, typename T>
void Fields(Ar& ar, CiphertextWire<T>& w, CiphertextRuns<T>& r) {
  ar(w.parameter_set_id, w.log_degree, w.num_slots, w.current_level, w.scale, SecretIdByte(w.secret_id), w.format,
     NpFields{w.np}, w.limb_count, w.limb_indices, w.coeff_start_indices, w.coeff_end_indices, w.chunk_sizes,
     Words<T>{w.bx, r.bx}, AxOf(w.ax, r.ax));
}

template <class Ar, typename T>
void Fields(Ar& ar, PlaintextWire<T>& w, PlaintextRuns<T>& r) {
  ar(w.parameter_set_id, w.log_degree, w.num_slots, w.current_level, w.scale, NpFields{w.np}, Words<T>{w.mx, r.mx});
}

template <class Ar>
void Fields(Ar& ar, PlainValuesWire& w, NoRuns&) {
  ar(w.parameter_set_id, w.current_level, w.num_aux, w.slot_period, CompactVector{w.real}, CompactVector{w.imag});
}

template <class Ar, typename T>
void Fields(Ar& ar, EvaluationKeyWire<T>& w, KeyRuns<T>& r) {
  ar(w.parameter_set_id, w.log_degree, SecretIdByte(w.secret_id), w.idx, w.format, NpFields{w.np}, RowsOf(w.parts, r));
}

template <class Ar, typename T>
void Fields(Ar& ar, SparseToDenseKeyWire<T>& w, SparseToDenseRuns<T>& r) {
  ar(w.parameter_set_id, w.log_degree, SecretIdByte(w.secret_id), NpFields{w.np}, Words<T>{w.bx0, r.bx0},
     RowsOf(w.ax_parts, r.ax_parts));
}

template <class Ar, typename T>
void Fields(Ar& ar, ParameterWire<T>& w, NoRuns&) {
  ar(w.id, w.log_degree, w.ring_type, w.log_default_scale, w.default_encryption_level, w.level_config, w.main_primes,
     w.ter_primes, w.aux_primes, w.additional_base.first, w.additional_base.second, w.default_num_aux,
     w.max_key_switch_aux, CheckedBool{w.level_specific_ks, "ParameterWire: level_specific_ks out of range"},
     w.dense_max_log_pq, w.dense_hamming_weight, CheckedBool{w.enable_boot, "ParameterWire: enable_boot out of range"},
     w.sparse_hamming_weight, w.num_cts_levels, w.num_stc_levels);
}

template <class Ar, typename List, typename RunList>
void serialize(Ar& ar, Rows<List, RunList>& r) {
  std::size_t n = r.list.size();
  ar(ByteCount(n));
  if constexpr (kLoading<Ar>) {
    r.list.clear();
    r.list.resize(n);
    r.runs.assign(n, {});
  }
  for (std::size_t i = 0; i < n; ++i) Fields(ar, r.list[i], r.runs[i]);
}

}  // namespace wire_detail

// ---- The list forms, found by argument-dependent lookup ----

template <class Archive>
void SaveCompactVector(Archive& ar, const std::vector<double>& v) {
  if (v.size() > 0xFFFFFFFFull) Fail("PlainValuesWire: too many values for a 4-byte count");
  ar(static_cast<std::uint32_t>(v.size()), cereal::binary_data(v.data(), v.size() * sizeof(double)));
}

template <class Archive>
void LoadCompactVector(Archive& ar, std::vector<double>& v) {
  std::uint32_t count = 0;
  ar(count);
  if (count > kWireWordCeiling) Fail("PlainValuesWire: size exceeds sane ceiling");
  ar(wire_detail::ReadInto<std::vector<double>>{v, count});
}

namespace wire_detail {

template <class Ar>
void serialize(Ar& ar, CompactVector& c) {
  if constexpr (kLoading<Ar>) {
    LoadCompactVector(ar, c.values);
  } else {
    SaveCompactVector(ar, c.values);
  }
}

template <typename E>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// A list element: a scalar, or a pair as its first then its second member.
template <class Ar, typename E>
void ArchiveElement(Ar& ar, E& e) {
  if constexpr (IsPair<E>::value) {
    ar(e.first, e.second);
  } else {
    ar(e);
  }
}

}  // namespace wire_detail

template <class Archive, typename E>
void save(Archive& ar, const ByteCountedList<E>& list) {
  std::size_t n = list.size();
  ar(wire_detail::ByteCount(n));
  for (const E& e : list) wire_detail::ArchiveElement(ar, const_cast<E&>(e));
}

template <class Archive, typename E>
void load(Archive& ar, ByteCountedList<E>& list) {
  std::size_t n = 0;
  ar(wire_detail::ByteCount(n));
  list.clear();
  list.resize(n);
  for (E& e : list) wire_detail::ArchiveElement(ar, e);
}

template <class Archive, typename T>
void save(Archive& ar, const HostVector<T>& v) {
  wire_detail::SaveWords(ar, v.size(), cereal::binary_data(v.data(), v.size() * sizeof(T)));
}

template <class Archive, typename T>
void load(Archive& ar, HostVector<T>& v) {
  ar(wire_detail::ReadInto<HostVector<T>>{v, wire_detail::LoadWordCount(ar)});
}

namespace prng {

// The 32 seed bytes as stored (never swapped), then the backend as one byte.
template <class Archive>
void serialize(Archive& ar, SeedInfo& s) {
  ar(cereal::binary_data(s.seed.data(), s.seed.size()));
  std::uint8_t backend = static_cast<std::uint8_t>(static_cast<int>(s.backend));
  ar(backend);
  if constexpr (wire_detail::kLoading<Archive>) {
    if (backend > 3) Fail("SeedInfo: backend out of range");
    s.backend = static_cast<Backend>(backend);
  }
}

}  // namespace prng

}  // namespace tavorin

#pragma GCC visibility pop
