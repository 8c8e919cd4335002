// Shared fixtures of the tests, benchmarks and examples: NTT-friendly primes
// and named parameter sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavorin/parameter.h"
#include "tavorin/prng.h"

namespace tavorin::testkit {

// NTT-friendly primes, found once with an independent search and re-checked
// by the tests: every q is prime and q = 1 mod 2^18, so it serves degrees up
// to 2^16 on both ring types (2^17 on the standard ring). kNttPrimesB holds
// the largest B-bit such primes in decreasing order.
inline constexpr int kNttPrimeLogModulus = 18;
extern const std::vector<unsigned long long> kNttPrimes30;  // 64 primes
extern const std::vector<unsigned long long> kNttPrimes31;  // 4, the widest 32-bit words
extern const std::vector<unsigned long long> kNttPrimes40;  // 8
extern const std::vector<unsigned long long> kNttPrimes45;  // 32
extern const std::vector<unsigned long long> kNttPrimes50;  // 8
extern const std::vector<unsigned long long> kNttPrimes58;  // 8
extern const std::vector<unsigned long long> kNttPrimes60;  // 8
extern const std::vector<unsigned long long> kNttPrimes63;  // 4, the widest 64-bit words

// Take returns `count` primes of `list` from index `first` as words of T.
template <typename T>
std::vector<T> Take(const std::vector<unsigned long long>& list, size_t first, size_t count);

// ParameterSetRecipe is everything a named set is built from: the constructor
// arguments, then the setters applied after construction.
template <typename T>
struct ParameterSetRecipe {
  std::string name;
  int log_degree = 0;
  double base_scale = 0.0;
  int max_residual_level = 0;
  std::vector<std::pair<int, int>> level_config;
  std::vector<T> main, aux, ter;
  std::pair<int, int> additional_base{0, 0};
  int default_num_aux = -1;
  double max_log_pq = 0.0;        // 0: keep the default budget of the degree
  int sparse_hamming_weight = 0;  // 0: keep the default sparse weight
};

// The named sets, one line each. Levels are (num_main, num_ter); every set has
// additional base (0, 1) (short base = level 0 without one terminal prime) and
// default aux count = aux pool size; "ter/main/aux" count primes of each pool.
// - Tiny(log N = 3, 4, 5, 7; 6 cannot be built): ter/main/aux 2/3/2, levels (0,2)..(3,2), budget raised to span the pool (64-bit: 50/40/60-bit primes, scale 2^40, 350 bits; 32-bit: 30-bit primes, scale 2^30, 220 bits), sparse weight N/4 below N = 64.
// - Middle: 64-bit N = 2^14, ter/main/aux 2/5/2 of 50/40/60 bits, levels (0,2)..(5,2), scale 2^40; 32-bit N = 2^13, 2/3/2 of 30 bits, levels (0,2)..(3,2), scale 2^30; default budget.
// - Realistic: N = 2^16, default budget 1730 bits spanning the pool; 64-bit ter/main/aux 3/25/5 of 58/45/60 bits, levels (0,3)..(25,3), scale 2^45; 32-bit 3/40/8 of 30 bits, levels (0,3)..(40,3), scale 2^30.
template <typename T>
ParameterSetRecipe<T> TinyRecipe(int log_degree);
template <typename T>
ParameterSetRecipe<T> MiddleRecipe();
template <typename T>
ParameterSetRecipe<T> RealisticRecipe();

// Build constructs the set of `recipe` on the given ring and applies its setters.
template <typename T>
std::unique_ptr<Parameter<T>> Build(const ParameterSetRecipe<T>& recipe, RingType ring);

template <typename T>
std::unique_ptr<Parameter<T>> Tiny(int log_degree, RingType ring = RingType::kStandard) {
  return Build(TinyRecipe<T>(log_degree), ring);
}
template <typename T>
std::unique_ptr<Parameter<T>> Middle(RingType ring = RingType::kStandard) {
  return Build(MiddleRecipe<T>(), ring);
}
template <typename T>
std::unique_ptr<Parameter<T>> Realistic(RingType ring = RingType::kStandard) {
  return Build(RealisticRecipe<T>(), ring);
}

// SwappingSecretCoefficients draws h of N dense secret coefficients the way
// they were drawn before they were made constant time (a swapping shuffle,
// one sign bit each, writes at the drawn positions): the oracle of the
// constant-time form, from the same stream words.
std::vector<std::int8_t> SwappingSecretCoefficients(int N, int h, prng::Prng& prng);

// InsecureCounterDevice stands in for the random device (through
// prng::detail::SetRandomDeviceForTesting): SplitMix64 from
// insecure_device_state, which a test sets to draw the same seeds on every
// run. Tests only.
extern std::atomic<std::uint64_t> insecure_device_state;
std::uint64_t InsecureCounterDevice();

}  // namespace tavorin::testkit
