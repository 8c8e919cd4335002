// Payload records: plain structures whose fields are exactly what travels in a
// message, the parameter-set fingerprint every record carries, and the a-part
// of an RLWE pair (its seed or its words).
//
// Fields are listed in declaration order, which is also the order of the
// portable binary encoding. Polynomial words (bx, mx, bx0, ax) are N x limbs
// words, N per prime, primes in the chain order of the record's np, every word
// as the container holds it.
//
// The member serialize templates are the portable binary form; they are
// defined, and instantiated, with that encoding.
//
// Decoded records may carry a negative count in np, which NPInfo's own copy
// refuses; take a decoded record as returned (no copy) until the conversion of
// the record has checked it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavorin/device_vector.h"
#include "tavorin/fail.h"
#include "tavorin/np_info.h"
#include "tavorin/parameter.h"
#include "tavorin/seed.h"

namespace tavorin {

template <typename T>
class ClientOps;

// ByteCountedList is a list whose encodings cap it at 255 entries (the portable
// binary form counts it with one byte).
template <typename E>
class ByteCountedList : public std::vector<E> {
 public:
  using std::vector<E>::vector;
  ByteCountedList() = default;
  explicit ByteCountedList(std::vector<E> v) : std::vector<E>(std::move(v)) {}
};

inline constexpr std::size_t kByteCountedListMax = 255;
// Ceiling on received polynomial words and on received plain values per list.
inline constexpr std::uint32_t kWireWordCeiling = 67108864;  // 2^26

// AxWire is A as a seed (ax empty and unread) or as its words.
template <typename T>
struct AxWire {
  std::optional<prng::SeedInfo> seed;
  HostVector<T> ax;

  template <class Archive>
  void serialize(Archive& ar);
};

// EvkPartWire is one gadget digit (row) of an evaluation key.
template <typename T>
struct EvkPartWire {
  HostVector<T> bx;
  AxWire<T> ax;

  template <class Archive>
  void serialize(Archive& ar);
};

template <typename T>
struct CiphertextWire {
  std::uint32_t parameter_set_id = 0;
  std::uint8_t log_degree = 0;
  std::uint32_t num_slots = 0;
  std::uint8_t current_level = 0;
  double scale = 1.0;
  SecretId secret_id = -1;
  std::uint16_t format = 0;  // 0, or 16 when the sender's format flag was set
  NPInfo np{0, 0, 0};        // num_aux is always 0
  std::uint8_t limb_count = 0;
  // Which limbs and coefficient ranges the payload covers; always the whole
  // ciphertext here, and not read on receipt.
  ByteCountedList<std::uint8_t> limb_indices;
  ByteCountedList<std::uint32_t> coeff_start_indices;
  ByteCountedList<std::uint32_t> coeff_end_indices;  // inclusive
  ByteCountedList<std::uint32_t> chunk_sizes;
  HostVector<T> bx;
  AxWire<T> ax;

  template <class Archive>
  void serialize(Archive& ar);
};

template <typename T>
struct PlaintextWire {
  std::uint32_t parameter_set_id = 0;
  std::uint8_t log_degree = 0;
  std::uint32_t num_slots = 0;
  std::uint8_t current_level = 0;
  double scale = 1.0;
  NPInfo np{0, 0, 0};
  HostVector<T> mx;

  template <class Archive>
  void serialize(Archive& ar);
};

// PlainValuesWire carries slot values the receiver encodes itself.
struct PlainValuesWire {
  std::uint32_t parameter_set_id = 0;
  std::uint8_t current_level = 0;
  std::uint8_t num_aux = 0;
  std::int32_t slot_period = 0;
  std::vector<double> real;
  std::vector<double> imag;  // empty: all zero
};

template <typename T>
struct EvaluationKeyWire {
  std::uint32_t parameter_set_id = 0;
  std::uint8_t log_degree = 0;
  SecretId secret_id = -1;
  std::int32_t idx = 0;      // key index in the evaluation-key map
  std::uint16_t format = 0;  // never written here, never read
  NPInfo np{0, 0, 0};
  ByteCountedList<EvkPartWire<T>> parts;  // one per gadget digit, in row order
};

// SparseToDenseKeyWire is the compact one-digit form of the sparse-to-dense key:
// the receiver's A is the sum, modulo each prime, of the restored ax_parts.
template <typename T>
struct SparseToDenseKeyWire {
  std::uint32_t parameter_set_id = 0;
  std::uint8_t log_degree = 0;
  SecretId secret_id = -1;
  NPInfo np{0, 0, 0};
  HostVector<T> bx0;
  ByteCountedList<AxWire<T>> ax_parts;

  template <class Archive>
  void serialize(Archive& ar);
};

template <typename T>
struct ParameterWire {
  std::uint32_t id = 0;
  std::uint8_t log_degree = 0;
  std::uint8_t ring_type = 0;
  std::uint8_t log_default_scale = 0;
  std::uint8_t default_encryption_level = 0;  // the max residual level
  ByteCountedList<std::pair<std::uint8_t, std::uint8_t>> level_config;  // (num_main, num_ter)
  ByteCountedList<T> main_primes;
  ByteCountedList<T> ter_primes;
  ByteCountedList<T> aux_primes;
  std::pair<std::uint8_t, std::uint8_t> additional_base{0, 0};  // (main, ter)
  std::uint8_t default_num_aux = 0;
  std::int32_t max_key_switch_aux = 0;
  bool level_specific_ks = true;
  std::uint32_t dense_max_log_pq = 0;  // unsigned Q16.16
  std::int32_t dense_hamming_weight = 0;
  bool enable_boot = false;
  std::int32_t sparse_hamming_weight = 0;
  std::int32_t num_cts_levels = 0;
  std::int32_t num_stc_levels = 0;

  template <class Archive>
  void serialize(Archive& ar);
};

// ParameterSetId is the 32-bit FNV-1a fingerprint of the values that make two
// parameter sets interchangeable on the wire (degree, ring type, key-switch
// settings, scale, levels, weights and every prime at its own width). It
// depends on no address and no run.
template <typename T>
std::uint32_t ParameterSetId(const Parameter<T>& parameter);

// SaveAxOrSeed records A as its seed when there is one (A is then not read),
// else as all of A's words; an unseeded empty A fails.
template <typename T>
AxWire<T> SaveAxOrSeed(const DeviceVector<T>& a, const std::optional<prng::SeedInfo>& seed);

// LoadAxOrSeed restores A from `wire` into `a` (limbs x degree words) and
// clears `seed`: a received container never keeps the seed A arrived as. A
// seed is expanded through `ops` over `primes` (chain order, at least `limbs`
// of them); words must be exactly limbs x degree, each below its limb's prime.
// The HostVector form writes into a host word list instead.
template <typename T>
void LoadAxOrSeed(DeviceVector<T>& a, std::optional<prng::SeedInfo>& seed, const AxWire<T>& wire,
                  const ClientOps<T>& ops, const std::vector<T>& primes, int limbs, int degree);
template <typename T>
void LoadAxOrSeed(HostVector<T>& a, std::optional<prng::SeedInfo>& seed, const AxWire<T>& wire,
                  const ClientOps<T>& ops, const std::vector<T>& primes, int limbs, int degree);

// AssertExpectedSize fails with label + ": size doesn't match np" unless
// `words` holds exactly limbs x degree words.
template <typename T>
void AssertExpectedSize(const HostVector<T>& words, int limbs, int degree, const std::string& label);

extern template std::uint32_t ParameterSetId(const Parameter<unsigned int>&);
extern template std::uint32_t ParameterSetId(const Parameter<unsigned long long>&);
extern template AxWire<unsigned int> SaveAxOrSeed(const DeviceVector<unsigned int>&,
                                                  const std::optional<prng::SeedInfo>&);
extern template AxWire<unsigned long long> SaveAxOrSeed(const DeviceVector<unsigned long long>&,
                                                        const std::optional<prng::SeedInfo>&);
extern template void AssertExpectedSize(const HostVector<unsigned int>&, int, int, const std::string&);
extern template void AssertExpectedSize(const HostVector<unsigned long long>&, int, int,
                                        const std::string&);

namespace wire_detail {

// CheckWordsBelowPrimes fails unless every word of limb l (degree words each)
// is below primes[l]; the kernels assume reduced words.
template <typename T>
void CheckWordsBelowPrimes(const T* words, const std::vector<T>& primes, int limbs, int degree,
                           const char* message);

// CopyWordsBelowPrimes copies limbs x degree words, given as raw little-endian
// bytes that need not be aligned, into dst and fails with `message` unless
// every word of limb l is below primes[l]: the check costs no pass of its own.
template <typename T>
void CopyWordsBelowPrimes(T* dst, const unsigned char* src, const std::vector<T>& primes, int limbs, int degree,
                          const char* message);

// CheckExpectedCount is AssertExpectedSize over a word count.
void CheckExpectedCount(std::size_t count, int limbs, int degree, const std::string& label);

// LoadAxInto is LoadAxOrSeed over any target that can be sized and written
// (`prepare(n)` returns a pointer to n writable words), any expander with
// ClientOps' SampleSeededPolynomial, and A as `wire_seed` or as `count` raw
// words at `words` (read only without a seed).
template <typename T, typename Ops, typename Prepare>
void LoadAxInto(Prepare&& prepare, std::optional<prng::SeedInfo>& seed,
                const std::optional<prng::SeedInfo>& wire_seed, const unsigned char* words, std::size_t count,
                const Ops& ops, const std::vector<T>& primes, int limbs, int degree) {
  if (wire_seed.has_value()) {
    if (degree <= 0 || limbs <= 0 || primes.empty() || primes.size() < static_cast<std::size_t>(limbs)) {
      Fail("LoadAxOrSeed: invalid shape for seed expansion");
    }
    T* out = prepare(static_cast<std::size_t>(limbs) * static_cast<std::size_t>(degree));
    ops.SampleSeededPolynomial(out, primes.data(), limbs, degree, wire_seed->seed, wire_seed->backend);
  } else {
    CheckExpectedCount(count, limbs, degree, "LoadAxOrSeed: ax");
    if (primes.size() < static_cast<std::size_t>(std::max(limbs, 0))) Fail("LoadAxOrSeed: fewer primes than limbs");
    CopyWordsBelowPrimes(prepare(count), words, primes, limbs, degree, "LoadAxOrSeed: ax: word not below its prime");
  }
  seed.reset();
}

template <typename T, typename Ops, typename Prepare>
void LoadAxInto(Prepare&& prepare, std::optional<prng::SeedInfo>& seed, const AxWire<T>& wire, const Ops& ops,
                const std::vector<T>& primes, int limbs, int degree) {
  LoadAxInto<T>(std::forward<Prepare>(prepare), seed, wire.seed,
                reinterpret_cast<const unsigned char*>(wire.ax.data()), wire.ax.size(), ops, primes, limbs,
                degree);
}

}  // namespace wire_detail

template <typename T>
void LoadAxOrSeed(DeviceVector<T>& a, std::optional<prng::SeedInfo>& seed, const AxWire<T>& wire,
                  const ClientOps<T>& ops, const std::vector<T>& primes, int limbs, int degree) {
  wire_detail::LoadAxInto<T>(
      [&a](std::size_t n) {
        const int size = static_cast<int>(n);
        if (a.capacity() < size) a.resize(0);  // reallocate without copying the old words
        a.resize(size);
        return a.data();
      },
      seed, wire, ops, primes, limbs, degree);
}

template <typename T>
void LoadAxOrSeed(HostVector<T>& a, std::optional<prng::SeedInfo>& seed, const AxWire<T>& wire,
                  const ClientOps<T>& ops, const std::vector<T>& primes, int limbs, int degree) {
  wire_detail::LoadAxInto<T>(
      [&a](std::size_t n) {
        a.resize(n);
        return a.data();
      },
      seed, wire, ops, primes, limbs, degree);
}

extern template void wire_detail::CheckWordsBelowPrimes(const unsigned int*, const std::vector<unsigned int>&,
                                                        int, int, const char*);
extern template void wire_detail::CheckWordsBelowPrimes(const unsigned long long*,
                                                        const std::vector<unsigned long long>&, int, int,
                                                        const char*);
extern template void wire_detail::CopyWordsBelowPrimes(unsigned int*, const unsigned char*,
                                                       const std::vector<unsigned int>&, int, int, const char*);
extern template void wire_detail::CopyWordsBelowPrimes(unsigned long long*, const unsigned char*,
                                                       const std::vector<unsigned long long>&, int, int,
                                                       const char*);

}  // namespace tavorin
