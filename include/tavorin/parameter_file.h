// ParameterFile: a parameter set as received from a peer, with the peer's
// bootstrapping figures; and the conversion of parameter sets to and from
// their payload record.
//
// A received set is the peer's choice. It passes exactly the checks a locally
// built set passes, and its fingerprint must match the one the peer sent;
// nothing authenticates the peer or pins the set. Callers that need a
// particular set compare ParameterSetId against the one they expect.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tavorin/parameter.h"
#include "tavorin/payload.h"

namespace tavorin {

template <typename T>
struct ParameterFile {
  explicit ParameterFile(Parameter<T>&& p) : parameter(std::move(p)) {}

  Parameter<T> parameter;
  bool enable_boot = false;
  std::int32_t num_cts_levels = 0;
  std::int32_t num_stc_levels = 0;
  // With enable_boot: max level - num_cts_levels - max residual level -
  // num_stc_levels (may be negative); without it -1.
  std::int32_t num_remaining_boot_levels = -1;
  // Room for the evaluator's bootstrapping plan; this library only
  // initialises these and never reads them.
  bool reserved_flag = false;
  std::vector<std::int64_t> reserved_list_a;
  std::int64_t reserved_int_a = -1;
  std::int64_t reserved_int_b = -1;
  std::vector<std::int64_t> reserved_list_b;
  double reserved_real = -1.0;
  std::int32_t reserved_int32 = -1;
};

// ToPayload fills the record of `parameter`. The base scale must be a power of
// two, the dense budget fit unsigned Q16.16 and the max residual level fit a
// byte.
template <typename T>
ParameterWire<T> ToPayload(const Parameter<T>& parameter, bool enable_boot, int num_cts_levels,
                           int num_stc_levels);

// FromPayload rebuilds the set through its constructor and setters and checks
// that it has the fingerprint the record carries.
template <typename T>
ParameterFile<T> FromPayload(const ParameterWire<T>& wire);

namespace wire_detail {
// PackMaxLogPq is v in unsigned Q16.16, rounded to nearest, ties away from zero.
std::uint32_t PackMaxLogPq(double v);
// ScaleToU64 truncates toward zero, saturating; negative values and NaN give 0.
std::uint64_t ScaleToU64(double v);
}  // namespace wire_detail

extern template ParameterWire<unsigned int> ToPayload(const Parameter<unsigned int>&, bool, int, int);
extern template ParameterWire<unsigned long long> ToPayload(const Parameter<unsigned long long>&, bool, int,
                                                            int);
extern template ParameterFile<unsigned int> FromPayload(const ParameterWire<unsigned int>&);
extern template ParameterFile<unsigned long long> FromPayload(const ParameterWire<unsigned long long>&);

}  // namespace tavorin
