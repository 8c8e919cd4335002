// Portable binary messages written and scanned in one pass: the byte-order
// flag (1: little-endian), then each record's fields in declaration order with
// the counts and checks of the record encoders.
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "tavorin/fail.h"
#include "wire/wire_message_internal.h"
#include "wire/wire_message_sinks_internal.h"

namespace tavorin::wire_detail {

namespace {

// ---- Writing ----

template <class S>
void PutSecretId(S& s, SecretId id) {
  if (id < -128 || id > 127) Fail("SecretId: value out of the 1-byte range");
  s.Put(static_cast<std::int8_t>(id));
}

template <class S>
void PutNp(S& s, const NPInfo& np) {
  s.Put(static_cast<std::int32_t>(np.num_main));
  s.Put(static_cast<std::int32_t>(np.num_ter));
  s.Put(static_cast<std::int32_t>(np.num_aux));
}

template <typename E>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class S, typename E>
void PutList(S& s, const ByteCountedList<E>& list) {
  if (list.size() > kByteCountedListMax) Fail("ByteCountedList: too many elements for a 1-byte count");
  s.Put(static_cast<std::uint8_t>(list.size()));
  for (const E& e : list) {
    if constexpr (IsPair<E>::value) {
      s.Put(e.first);
      s.Put(e.second);
    } else {
      s.Put(e);
    }
  }
}

template <class S, typename T>
void PutWords(S& s, WordRun<T> run) {
  if (run.count > 0xFFFFFFFFull) Fail("HostVector: too many elements for a 4-byte count");
  s.Put(static_cast<std::uint32_t>(run.count));
  s.Raw(run.bytes, run.Bytes());
}

template <class S, typename T>
void PutAx(S& s, const std::optional<prng::SeedInfo>& seed, WordRun<T> ax) {
  s.Put(static_cast<std::uint8_t>(seed.has_value() ? 1 : 0));
  if (seed.has_value()) {
    s.Raw(seed->seed.data(), seed->seed.size());
    s.Put(static_cast<std::uint8_t>(static_cast<int>(seed->backend)));
  } else {
    PutWords(s, ax);
  }
}

template <class S>
void PutValues(S& s, const std::vector<double>& v) {
  if (v.size() > 0xFFFFFFFFull) Fail("PlainValuesWire: too many values for a 4-byte count");
  s.Put(static_cast<std::uint32_t>(v.size()));
  s.Raw(v.data(), v.size() * sizeof(double));
}

template <class S>
void PutFlag(S& s) {
  s.Put(std::uint8_t{1});
}

template <typename Fields>
std::string Message(WireKind kind, std::uint32_t index, Fields&& fields) {
  return BuildMessage(WireSerializer::kCereal, kind, index, std::forward<Fields>(fields));
}

// ---- Scanning ----

// CerealScan reads a payload in place; input that ends early throws Short,
// which sends the message to the record reader and its exception.
class CerealScan {
 public:
  struct Short {};

  explicit CerealScan(Payload in) : p_(in.begin), end_(in.end) {}

  const unsigned char* Take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) throw Short{};
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }
  template <typename U>
  void Get(U& v) {
    std::memcpy(&v, Take(sizeof(U)), sizeof(U));
  }
  // Flag reads the byte-order flag: false for the other byte order, which the
  // record reader swaps.
  bool Flag() {
    std::uint8_t flag = 0;
    Get(flag);
    return flag == 1;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

void GetSecretId(CerealScan& s, SecretId& id) {
  std::int8_t b = 0;
  s.Get(b);
  id = b;
}

void GetNp(CerealScan& s, NPInfo& np) {
  std::int32_t v = 0;
  s.Get(v);
  np.num_main = v;
  s.Get(v);
  np.num_ter = v;
  s.Get(v);
  np.num_aux = v;
}

void GetBool(CerealScan& s, bool& value, const char* message) {
  std::uint8_t byte = 0;
  s.Get(byte);
  if (byte > 1) Fail(message);
  value = byte == 1;
}

template <typename E>
void GetList(CerealScan& s, ByteCountedList<E>& list) {
  std::uint8_t count = 0;
  s.Get(count);
  list.clear();
  list.resize(count);
  for (E& e : list) {
    if constexpr (IsPair<E>::value) {
      s.Get(e.first);
      s.Get(e.second);
    } else {
      s.Get(e);
    }
  }
}

template <typename T>
WordRun<T> GetWords(CerealScan& s) {
  std::uint32_t count = 0;
  s.Get(count);
  if (count > kWireWordCeiling) Fail("HostVector: size exceeds sane ceiling");
  return {s.Take(std::size_t{count} * sizeof(T)), count};
}

template <typename T>
void GetAx(CerealScan& s, std::optional<prng::SeedInfo>& seed, WordRun<T>& ax) {
  std::uint8_t has_seed = 0;
  s.Get(has_seed);
  if (has_seed > 1) Fail("AxWire: has-seed byte out of range");
  ax = {};
  if (has_seed == 1) {
    seed.emplace();
    std::memcpy(seed->seed.data(), s.Take(seed->seed.size()), seed->seed.size());
    std::uint8_t backend = 0;
    s.Get(backend);
    if (backend > 3) Fail("SeedInfo: backend out of range");
    seed->backend = static_cast<prng::Backend>(backend);
  } else {
    seed.reset();
    ax = GetWords<T>(s);
  }
}

void GetValues(CerealScan& s, std::vector<double>& v) {
  std::uint32_t count = 0;
  s.Get(count);
  if (count > kWireWordCeiling) Fail("PlainValuesWire: size exceeds sane ceiling");
  const unsigned char* bytes = s.Take(std::size_t{count} * sizeof(double));
  v.resize(count);
  if (count != 0) std::memcpy(v.data(), bytes, std::size_t{count} * sizeof(double));
}

// Scanned runs `scan` over the payload: false when it is in the other byte
// order or ends early.
template <typename Scan>
bool Scanned(Payload in, Scan&& scan) {
  CerealScan s(in);
  try {
    if (!s.Flag()) return false;
    scan(s);
  } catch (const CerealScan::Short&) {
    return false;
  }
  return true;
}

}  // namespace

template <typename T>
std::string CerealCiphertextMessage(std::uint32_t index, const CiphertextWire<T>& w, WordRun<T> bx, WordRun<T> ax) {
  return Message(WireKind::kCiphertext, index, [&](auto& s) {
    PutFlag(s);
    s.Put(w.parameter_set_id);
    s.Put(w.log_degree);
    s.Put(w.num_slots);
    s.Put(w.current_level);
    s.Put(w.scale);
    PutSecretId(s, w.secret_id);
    s.Put(w.format);
    PutNp(s, w.np);
    s.Put(w.limb_count);
    PutList(s, w.limb_indices);
    PutList(s, w.coeff_start_indices);
    PutList(s, w.coeff_end_indices);
    PutList(s, w.chunk_sizes);
    PutWords(s, bx);
    PutAx(s, w.ax.seed, ax);
  });
}

template <typename T>
bool ScanCerealCiphertext(Payload in, CiphertextWire<T>& w, WordRun<T>& bx, WordRun<T>& ax) {
  return Scanned(in, [&](CerealScan& s) {
    s.Get(w.parameter_set_id);
    s.Get(w.log_degree);
    s.Get(w.num_slots);
    s.Get(w.current_level);
    s.Get(w.scale);
    GetSecretId(s, w.secret_id);
    s.Get(w.format);
    GetNp(s, w.np);
    s.Get(w.limb_count);
    GetList(s, w.limb_indices);
    GetList(s, w.coeff_start_indices);
    GetList(s, w.coeff_end_indices);
    GetList(s, w.chunk_sizes);
    bx = GetWords<T>(s);
    GetAx(s, w.ax.seed, ax);
  });
}

template <typename T>
std::string CerealPlaintextMessage(std::uint32_t index, const PlaintextWire<T>& w, WordRun<T> mx) {
  return Message(WireKind::kPlaintext, index, [&](auto& s) {
    PutFlag(s);
    s.Put(w.parameter_set_id);
    s.Put(w.log_degree);
    s.Put(w.num_slots);
    s.Put(w.current_level);
    s.Put(w.scale);
    PutNp(s, w.np);
    PutWords(s, mx);
  });
}

template <typename T>
bool ScanCerealPlaintext(Payload in, PlaintextWire<T>& w, WordRun<T>& mx) {
  return Scanned(in, [&](CerealScan& s) {
    s.Get(w.parameter_set_id);
    s.Get(w.log_degree);
    s.Get(w.num_slots);
    s.Get(w.current_level);
    s.Get(w.scale);
    GetNp(s, w.np);
    mx = GetWords<T>(s);
  });
}

std::string CerealPlainValuesMessage(std::uint32_t index, const PlainValuesWire& w) {
  return Message(WireKind::kPlainValues, index, [&](auto& s) {
    PutFlag(s);
    s.Put(w.parameter_set_id);
    s.Put(w.current_level);
    s.Put(w.num_aux);
    s.Put(w.slot_period);
    PutValues(s, w.real);
    PutValues(s, w.imag);
  });
}

bool ScanCerealPlainValues(Payload in, PlainValuesWire& w) {
  return Scanned(in, [&](CerealScan& s) {
    s.Get(w.parameter_set_id);
    s.Get(w.current_level);
    s.Get(w.num_aux);
    s.Get(w.slot_period);
    GetValues(s, w.real);
    GetValues(s, w.imag);
  });
}

template <typename T>
std::string CerealKeyMessage(const EvaluationKeyWire<T>& w, std::span<const PartRuns<T>> parts) {
  return Message(WireKind::kEvaluationKey, 0, [&](auto& s) {
    PutFlag(s);
    s.Put(w.parameter_set_id);
    s.Put(w.log_degree);
    PutSecretId(s, w.secret_id);
    s.Put(w.idx);
    s.Put(w.format);
    PutNp(s, w.np);
    if (w.parts.size() > kByteCountedListMax) Fail("ByteCountedList: too many elements for a 1-byte count");
    s.Put(static_cast<std::uint8_t>(w.parts.size()));
    for (std::size_t i = 0; i < w.parts.size(); ++i) {
      PutWords(s, parts[i].bx);
      PutAx(s, w.parts[i].ax.seed, parts[i].ax);
    }
  });
}

template <typename T>
bool ScanCerealKey(Payload in, EvaluationKeyWire<T>& w, std::vector<PartRuns<T>>& parts) {
  return Scanned(in, [&](CerealScan& s) {
    s.Get(w.parameter_set_id);
    s.Get(w.log_degree);
    GetSecretId(s, w.secret_id);
    s.Get(w.idx);
    s.Get(w.format);
    GetNp(s, w.np);
    std::uint8_t count = 0;
    s.Get(count);
    w.parts.clear();
    w.parts.resize(count);
    parts.assign(count, {});
    for (std::size_t i = 0; i < count; ++i) {
      parts[i].bx = GetWords<T>(s);
      GetAx(s, w.parts[i].ax.seed, parts[i].ax);
    }
  });
}

template <typename T>
std::string CerealSparseToDenseMessage(const SparseToDenseKeyWire<T>& w, WordRun<T> bx0,
                                       std::span<const WordRun<T>> ax_parts) {
  return Message(WireKind::kSparseToDenseKey, 0, [&](auto& s) {
    PutFlag(s);
    s.Put(w.parameter_set_id);
    s.Put(w.log_degree);
    PutSecretId(s, w.secret_id);
    PutNp(s, w.np);
    PutWords(s, bx0);
    if (w.ax_parts.size() > kByteCountedListMax) Fail("ByteCountedList: too many elements for a 1-byte count");
    s.Put(static_cast<std::uint8_t>(w.ax_parts.size()));
    for (std::size_t i = 0; i < w.ax_parts.size(); ++i) PutAx(s, w.ax_parts[i].seed, ax_parts[i]);
  });
}

template <typename T>
bool ScanCerealSparseToDense(Payload in, SparseToDenseKeyWire<T>& w, WordRun<T>& bx0,
                             std::vector<WordRun<T>>& ax_parts) {
  return Scanned(in, [&](CerealScan& s) {
    s.Get(w.parameter_set_id);
    s.Get(w.log_degree);
    GetSecretId(s, w.secret_id);
    GetNp(s, w.np);
    bx0 = GetWords<T>(s);
    std::uint8_t count = 0;
    s.Get(count);
    w.ax_parts.clear();
    w.ax_parts.resize(count);
    ax_parts.assign(count, {});
    for (std::size_t i = 0; i < count; ++i) GetAx(s, w.ax_parts[i].seed, ax_parts[i]);
  });
}

template <typename T>
std::string CerealParameterMessage(const ParameterWire<T>& w) {
  return Message(WireKind::kParameter, 0, [&](auto& s) {
    PutFlag(s);
    s.Put(w.id);
    s.Put(w.log_degree);
    s.Put(w.ring_type);
    s.Put(w.log_default_scale);
    s.Put(w.default_encryption_level);
    PutList(s, w.level_config);
    PutList(s, w.main_primes);
    PutList(s, w.ter_primes);
    PutList(s, w.aux_primes);
    s.Put(w.additional_base.first);
    s.Put(w.additional_base.second);
    s.Put(w.default_num_aux);
    s.Put(w.max_key_switch_aux);
    s.Put(static_cast<std::uint8_t>(w.level_specific_ks ? 1 : 0));
    s.Put(w.dense_max_log_pq);
    s.Put(w.dense_hamming_weight);
    s.Put(static_cast<std::uint8_t>(w.enable_boot ? 1 : 0));
    s.Put(w.sparse_hamming_weight);
    s.Put(w.num_cts_levels);
    s.Put(w.num_stc_levels);
  });
}

template <typename T>
bool ScanCerealParameter(Payload in, ParameterWire<T>& w) {
  return Scanned(in, [&](CerealScan& s) {
    s.Get(w.id);
    s.Get(w.log_degree);
    s.Get(w.ring_type);
    s.Get(w.log_default_scale);
    s.Get(w.default_encryption_level);
    GetList(s, w.level_config);
    GetList(s, w.main_primes);
    GetList(s, w.ter_primes);
    GetList(s, w.aux_primes);
    s.Get(w.additional_base.first);
    s.Get(w.additional_base.second);
    s.Get(w.default_num_aux);
    s.Get(w.max_key_switch_aux);
    GetBool(s, w.level_specific_ks, "ParameterWire: level_specific_ks out of range");
    s.Get(w.dense_max_log_pq);
    s.Get(w.dense_hamming_weight);
    GetBool(s, w.enable_boot, "ParameterWire: enable_boot out of range");
    s.Get(w.sparse_hamming_weight);
    s.Get(w.num_cts_levels);
    s.Get(w.num_stc_levels);
  });
}

#define TAVORIN_CEREAL_MESSAGE_INSTANTIATE(T)                                                                 \
  template std::string CerealCiphertextMessage(std::uint32_t, const CiphertextWire<T>&, WordRun<T>, WordRun<T>); \
  template bool ScanCerealCiphertext(Payload, CiphertextWire<T>&, WordRun<T>&, WordRun<T>&);                    \
  template std::string CerealPlaintextMessage(std::uint32_t, const PlaintextWire<T>&, WordRun<T>);              \
  template bool ScanCerealPlaintext(Payload, PlaintextWire<T>&, WordRun<T>&);                                   \
  template std::string CerealKeyMessage(const EvaluationKeyWire<T>&, std::span<const PartRuns<T>>);             \
  template bool ScanCerealKey(Payload, EvaluationKeyWire<T>&, std::vector<PartRuns<T>>&);                       \
  template std::string CerealSparseToDenseMessage(const SparseToDenseKeyWire<T>&, WordRun<T>,                   \
                                                  std::span<const WordRun<T>>);                                 \
  template bool ScanCerealSparseToDense(Payload, SparseToDenseKeyWire<T>&, WordRun<T>&,                         \
                                        std::vector<WordRun<T>>&);                                              \
  template std::string CerealParameterMessage(const ParameterWire<T>&);                                         \
  template bool ScanCerealParameter(Payload, ParameterWire<T>&);
TAVORIN_CEREAL_MESSAGE_INSTANTIATE(unsigned int)
TAVORIN_CEREAL_MESSAGE_INSTANTIATE(unsigned long long)
#undef TAVORIN_CEREAL_MESSAGE_INSTANTIATE

}  // namespace tavorin::wire_detail
