/*
 * Converts a parameter set to and from its wire record. ToPayload reads the set's fields and
 * rejects any value the record can't hold exactly. FromPayload rebuilds a Parameter from the
 * record, then applies the tunable settings, but only those that differ from the constructor's
 * defaults. It then requires the rebuilt set's fingerprint to equal the one that was sent, and
 * wraps the set in a ParameterFile together with the bootstrapping level counts.
 */
#include "tavorin/parameter_file.h"

#include <bit>
#include <cmath>
#include <limits>

#include "tavorin/fail.h"

namespace tavorin {

namespace wire_detail {

// Converts a scale to an integer so ToPayload can test it for a power of two. Truncates toward
// zero, so 1.5 gives 1 and 2^40 gives 1099511627776; NaN and anything below 1 give 0.
std::uint64_t ScaleToU64(double v) {
  // A plain cast is undefined for NaN, negative and too large values.
  if (!(v >= 1.0)) return 0;
  // The literal is 2^64, the first double that no longer fits, so such values saturate to the
  // maximum.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Packs a bit budget as unsigned Q16.16 fixed point, so 1555.5 becomes 1555.5 * 65536 = 101941248.
std::uint32_t PackMaxLogPq(double v) {
  if (!(v >= 0.0 && v < 65536.0)) Fail("PackMaxLogPq: value out of Q16.16 range");
  const double scaled = std::round(v * 65536.0);  // v >= 0: halves go up, away from zero
  // A value just below 65536 can still round up to 2^32, which would not fit in 32 bits.
  if (scaled >= 4294967296.0) Fail("PackMaxLogPq: value out of Q16.16 range");
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace wire_detail

// The checks run before any list is copied, so a set with a bad scale or level fails without
// producing a partial record.
template <typename T>
ParameterWire<T> ToPayload(const Parameter<T>& parameter, bool enable_boot, int num_cts_levels,
                           int num_stc_levels) {
  ParameterWire<T> wire;
  wire.id = ParameterSetId(parameter);
  wire.log_degree = static_cast<std::uint8_t>(parameter.LogDegree());
  wire.ring_type = static_cast<std::uint8_t>(parameter.GetRingType());

  const double scale = parameter.BaseScale();
  const std::uint64_t u = wire_detail::ScaleToU64(scale);
  // All three tests are needed. 0.5 gives u == 0; 2^40 + 0.5 truncates, so u no longer equals the
  // scale; 3.0 is exact but not a single bit. Only the exact value 2^k passes.
  if (u == 0 || static_cast<double>(u) != scale || !std::has_single_bit(u)) {
    Fail("ToPayload: base_scale_ must be a power of two");
  }
  // For u = 2^40 there are 40 trailing zeros, and the receiver rebuilds the scale with ldexp(1.0,
  // 40).
  wire.log_default_scale = static_cast<std::uint8_t>(std::countr_zero(u));

  // A wrapped level would rebuild another set at the receiver.
  const int max_residual = parameter.MaxResidualLevel();
  if (max_residual < 0 || max_residual > 255) Fail("ToPayload: max residual level out of range for the wire");
  wire.default_encryption_level = static_cast<std::uint8_t>(max_residual);

  for (const auto& [num_main, num_ter] : parameter.LevelConfig()) {
    wire.level_config.emplace_back(static_cast<std::uint8_t>(num_main), static_cast<std::uint8_t>(num_ter));
  }
  wire.main_primes.assign(parameter.MainPrimes().begin(), parameter.MainPrimes().end());
  wire.ter_primes.assign(parameter.TerPrimes().begin(), parameter.TerPrimes().end());
  wire.aux_primes.assign(parameter.AuxPrimes().begin(), parameter.AuxPrimes().end());
  wire.additional_base = {static_cast<std::uint8_t>(parameter.AdditionalBase().first),
                          static_cast<std::uint8_t>(parameter.AdditionalBase().second)};
  wire.default_num_aux = static_cast<std::uint8_t>(parameter.DefaultNumAux());
  wire.max_key_switch_aux = parameter.GetMaxKeySwitchAux();
  wire.level_specific_ks = parameter.IsLevelSpecificKS();
  // Only the budget of the residual secret travels; FromPayload compares it against the same
  // secret's budget.
  wire.dense_max_log_pq = wire_detail::PackMaxLogPq(parameter.GetMaxLogPQ(parameter.ResidualSecretId()));
  wire.dense_hamming_weight = parameter.GetDenseHammingWeight();
  wire.enable_boot = enable_boot;
  wire.sparse_hamming_weight = parameter.GetSparseHammingWeight();
  wire.num_cts_levels = num_cts_levels;
  wire.num_stc_levels = num_stc_levels;
  return wire;
}

// Range checks come before the constructor, so it never sees a log degree above 16, a ring type
// other than 0 or 1, or a scale above 2^63.
template <typename T>
ParameterFile<T> FromPayload(const ParameterWire<T>& wire) {
  std::vector<std::pair<int, int>> levels;
  levels.reserve(wire.level_config.size());
  for (const auto& [num_main, num_ter] : wire.level_config) levels.emplace_back(num_main, num_ter);
  if (wire.log_degree > 16) Fail("FromPayload: log_degree out of range");
  if (wire.ring_type > 1) Fail("FromPayload: ring_type out of range");
  if (wire.log_default_scale > 63) Fail("FromPayload: log_default_scale out of range");

  // The constructor takes the pools as main, aux, ter.
  Parameter<T> p(wire.log_degree, std::ldexp(1.0, wire.log_default_scale), wire.default_encryption_level,
                 std::move(levels), std::vector<T>(wire.main_primes.begin(), wire.main_primes.end()),
                 std::vector<T>(wire.aux_primes.begin(), wire.aux_primes.end()),
                 std::vector<T>(wire.ter_primes.begin(), wire.ter_primes.end()),
                 {wire.additional_base.first, wire.additional_base.second}, wire.default_num_aux,
                 static_cast<RingType>(wire.ring_type));

  // Setters whose value is already in place are skipped: on small rings the
  // defaults need not satisfy the setters' own rules.
  const double budget = static_cast<double>(wire.dense_max_log_pq) / 65536.0;
  if (budget != p.GetMaxLogPQ(p.ResidualSecretId())) p.SetMaxLogPQ(budget);
  if (wire.max_key_switch_aux != p.GetMaxKeySwitchAux()) p.SetMaxKeySwitchAux(wire.max_key_switch_aux);
  if (wire.level_specific_ks != p.IsLevelSpecificKS()) p.SetLevelSpecificKS(wire.level_specific_ks);
  // The sparse weight always travels and enters the fingerprint, so it is
  // applied whatever enable_boot says; the order keeps sparse <= dense at
  // every step.
  const int dense = wire.dense_hamming_weight;
  const int sparse = wire.sparse_hamming_weight;
  // Example: the defaults are dense 256 and sparse 192, and the record holds dense 128 and sparse
  // 64. Since 128 < 192, sparse drops to 64 first, then dense to 128. Going up to dense 512 and
  // sparse 256 raises dense first.
  if (dense >= p.GetSparseHammingWeight()) {
    if (dense != p.GetDenseHammingWeight()) p.SetDenseHammingWeight(dense);
    if (sparse != p.GetSparseHammingWeight()) p.SetSparseHammingWeight(sparse);
  } else {
    if (sparse != p.GetSparseHammingWeight()) p.SetSparseHammingWeight(sparse);
    if (dense != p.GetDenseHammingWeight()) p.SetDenseHammingWeight(dense);
  }
  // The fingerprint also covers values that are never set here, such as the digit count and the
  // maximum level, so any drift in those is caught at this point.
  if (ParameterSetId(p) != wire.id) Fail("FromPayload: reconstructed parameter set doesn't match wire.id");

  // A value of -1 marks a file with bootstrapping off.
  std::int32_t remaining = -1;
  if (wire.enable_boot) {
    // Example: a maximum level of 24, 3 CtS levels, a residual level of 12 and 3 StC levels leave
    // 6. The 64-bit sum is range-checked before narrowing.
    const std::int64_t r = static_cast<std::int64_t>(p.MaxLevel()) - wire.num_cts_levels - p.MaxResidualLevel() -
                           wire.num_stc_levels;
    if (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max()) {
      Fail("FromPayload: num_remaining_boot_levels out of range");
    }
    remaining = static_cast<std::int32_t>(r);
  }
  ParameterFile<T> file(std::move(p));
  file.enable_boot = wire.enable_boot;
  file.num_cts_levels = wire.num_cts_levels;
  file.num_stc_levels = wire.num_stc_levels;
  file.num_remaining_boot_levels = remaining;
  return file;
}

// Explicit instantiations for both word widths, since the templates are defined only in this file.
template ParameterWire<unsigned int> ToPayload(const Parameter<unsigned int>&, bool, int, int);
template ParameterWire<unsigned long long> ToPayload(const Parameter<unsigned long long>&, bool, int, int);
template ParameterFile<unsigned int> FromPayload(const ParameterWire<unsigned int>&);
template ParameterFile<unsigned long long> FromPayload(const ParameterWire<unsigned long long>&);

}  // namespace tavorin
