/*
 * Detects which x86-64 extensions this processor has, as a bit set built once and shared by all
 * feature queries.
 */
#include <cpuid.h>

#include "core/isa_internal.h"
#include "core/race_check_internal.h"

namespace tavorin::core_detail {
namespace {

std::uint32_t ProbeCpu() {
  __builtin_cpu_init();
  std::uint32_t has = 0;
  // The builtin takes only a literal name.
  auto add = [&](bool present, CpuFeature f) { has |= present ? std::uint32_t{1} << f : 0; };
  add(__builtin_cpu_supports("avx"), kCpuAvx);
  add(__builtin_cpu_supports("avx2"), kCpuAvx2);
  add(__builtin_cpu_supports("fma"), kCpuFma);
  add(__builtin_cpu_supports("bmi"), kCpuBmi);
  add(__builtin_cpu_supports("bmi2"), kCpuBmi2);
  add(__builtin_cpu_supports("aes"), kCpuAes);
  add(__builtin_cpu_supports("sse4.1"), kCpuSse41);
  add(__builtin_cpu_supports("avx512f"), kCpuAvx512F);
  add(__builtin_cpu_supports("avx512dq"), kCpuAvx512Dq);
  add(__builtin_cpu_supports("avx512bw"), kCpuAvx512Bw);
  add(__builtin_cpu_supports("avx512vl"), kCpuAvx512Vl);
  add(__builtin_cpu_supports("avx512ifma"), kCpuAvx512Ifma);
  // Clang's __builtin_cpu_supports does not know "vaes": CPUID leaf 7, ECX bit 9.
  unsigned int a = 0, b = 0, c = 0, d = 0;
  // A zero return means leaf 7 is unavailable, and the feature then counts as absent.
  add(__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (c & (1u << 9)) != 0, kCpuVaes);
  return has;
}

}  // namespace

bool CpuHas(std::uint32_t features) {
  static const BuiltOnce<std::uint32_t> has(ProbeCpu);
  // Every requested bit must be present, so an empty request is always true.
  return (has.Get() & features) == features;
}

}  // namespace tavorin::core_detail
