/*
 * Computes a 32-bit FNV-1a fingerprint of a parameter set, which the parameter record carries and
 * which FromPayload compares after rebuilding. It also saves a polynomial's a-part either as its
 * seed or as its full words. The wire_detail helpers guard incoming words: one checks that a word
 * count equals limbs times degree, and the others check, or copy while checking, that each limb's
 * words lie below that limb's prime.
 */
#include "tavorin/payload.h"

#include <bit>
#include <cstring>

#include "wire/wire_words_internal.h"

namespace tavorin {

namespace {

// Fnv1a32 hashes bytes in order: h = (h ^ b) * 16777619 mod 2^32.
class Fnv1a32 {
 public:
  void Bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 16777619u;
  }
  // Unsigned values go in little-endian whatever the host.
  template <typename U>
  void Le(U v) {
    // Byte i holds bits 8i to 8i+7, so 0x0102 feeds 0x02 and then 0x01, the same on any host.
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      const unsigned char b = static_cast<unsigned char>(v >> (8 * i));
      Bytes(&b, 1);
    }
  }
  // Casting to 32 bits makes -1 hash as four 0xFF bytes, with the width fixed regardless of the
  // platform's int.
  void Int(int v) { Le(static_cast<std::uint32_t>(v)); }
  std::uint32_t value() const { return h_; }

 private:
  std::uint32_t h_ = 0x811c9dc5u;
};

}  // namespace

// The field order is part of the fingerprint. Reordering or adding a field changes every id, and
// records from the other side then fail FromPayload's match.
template <typename T>
std::uint32_t ParameterSetId(const Parameter<T>& p) {
  Fnv1a32 h;
  h.Int(p.LogDegree());
  h.Int(static_cast<int>(p.GetRingType()));
  h.Int(p.DefaultNumDigits());
  h.Int(p.DefaultNumAux());
  // The scale is hashed by its bit pattern, so scales that differ in any bit give different ids.
  h.Le(std::bit_cast<std::uint64_t>(p.BaseScale()));
  h.Int(p.MaxResidualLevel());
  h.Int(p.MaxLevel());
  h.Int(p.GetMaxKeySwitchAux());
  h.Le(static_cast<std::uint8_t>(p.IsLevelSpecificKS() ? 1 : 0));
  h.Int(p.GetDenseHammingWeight());
  h.Int(p.GetSparseHammingWeight());
  // Pools in pool order (not chain order), each prime at the word's width.
  for (const auto* pool : {&p.MainPrimes(), &p.TerPrimes(), &p.AuxPrimes()}) {
    // Each prime is hashed at sizeof(T) bytes, so the same primes in a 32-bit set and in a 64-bit
    // set give different ids.
    for (T q : *pool) h.Le(q);
  }
  for (const auto& [num_main, num_ter] : p.LevelConfig()) {
    h.Int(num_main);
    h.Int(num_ter);
  }
  h.Int(p.AdditionalBase().first);
  h.Int(p.AdditionalBase().second);
  return h.value();
}

// When a seed is present the word list stays empty, so exactly one of the two is filled.
template <typename T>
AxWire<T> SaveAxOrSeed(const DeviceVector<T>& a, const std::optional<prng::SeedInfo>& seed) {
  AxWire<T> wire;
  wire.seed = seed;
  if (!seed.has_value()) {
    CopyDeviceToHost(wire.ax, a);
    if (wire.ax.empty()) Fail("SaveAxOrSeed: exactly one of seed or full ax must be set");
  }
  return wire;
}

template <typename T>
void AssertExpectedSize(const HostVector<T>& words, int limbs, int degree, const std::string& label) {
  wire_detail::CheckExpectedCount(words.size(), limbs, degree, label);
}

namespace wire_detail {

// The product is formed in long long, so 3 limbs times 4096 gives 12288 without int overflow; a
// negative limb count or degree always fails.
void CheckExpectedCount(std::size_t count, int limbs, int degree, const std::string& label) {
  const long long expected = static_cast<long long>(limbs) * degree;
  if (expected < 0 || count != static_cast<std::size_t>(expected)) Fail(label + ": size doesn't match np");
}

// Limb l covers words l*degree up to (l+1)*degree and is checked against primes[l], so primes
// needs at least `limbs` entries. Every limb is copied before the single failure.
template <typename T>
void CopyWordsBelowPrimes(T* dst, const unsigned char* src, const std::vector<T>& primes, int limbs, int degree,
                          const char* message) {
  const std::size_t n = static_cast<std::size_t>(degree);
  bool ok = true;
  for (int l = 0; l < limbs; ++l) {
    const std::size_t at = static_cast<std::size_t>(l) * n;
    // The source is raw bytes, so the word offset is scaled. For 64-bit words, degree 4096 and
    // limb 2, word 8192 starts at byte 65536.
    ok &= CopyBelow(dst + at, src + at * sizeof(T), n, primes[l]);
  }
  if (!ok) Fail(message);
}

// Unlike the copy, this stops at the first limb that holds any word at or above its prime, and a
// word equal to the prime counts as bad.
template <typename T>
void CheckWordsBelowPrimes(const T* words, const std::vector<T>& primes, int limbs, int degree,
                           const char* message) {
  for (int l = 0; l < limbs; ++l) {
    const T q = primes[l];
    const T* w = words + static_cast<std::size_t>(l) * degree;
    T bad = 0;  // branch-free so the loop vectorises
    for (int i = 0; i < degree; ++i) bad |= static_cast<T>(w[i] >= q);
    if (bad != 0) Fail(message);
  }
}

// Instantiated here for both word types, because callers elsewhere see only the declarations.
template void CheckWordsBelowPrimes(const unsigned int*, const std::vector<unsigned int>&, int, int,
                                    const char*);
template void CheckWordsBelowPrimes(const unsigned long long*, const std::vector<unsigned long long>&,
                                    int, int, const char*);
template void CopyWordsBelowPrimes(unsigned int*, const unsigned char*, const std::vector<unsigned int>&, int, int,
                                   const char*);
template void CopyWordsBelowPrimes(unsigned long long*, const unsigned char*,
                                   const std::vector<unsigned long long>&, int, int, const char*);

}  // namespace wire_detail

template std::uint32_t ParameterSetId(const Parameter<unsigned int>&);
template std::uint32_t ParameterSetId(const Parameter<unsigned long long>&);
template AxWire<unsigned int> SaveAxOrSeed(const DeviceVector<unsigned int>&,
                                           const std::optional<prng::SeedInfo>&);
template AxWire<unsigned long long> SaveAxOrSeed(const DeviceVector<unsigned long long>&,
                                                 const std::optional<prng::SeedInfo>&);
template void AssertExpectedSize(const HostVector<unsigned int>&, int, int, const std::string&);
template void AssertExpectedSize(const HostVector<unsigned long long>&, int, int, const std::string&);

}  // namespace tavorin
