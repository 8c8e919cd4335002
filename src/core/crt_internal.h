// Reduction kernels behind tavorin::crt, reachable by tests and benchmarks.
#pragma once

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::crt::detail {

template <typename W>
using ReduceKernel = void (*)(W* out, const unsigned long long* magnitudes,
                              const unsigned long long* sign_masks, int count,
                              unsigned long long p, unsigned long long mu);

// ReduceScalar is the portable kernel; every other kernel matches it word for word.
template <typename W>
void ReduceScalar(W* out, const unsigned long long* magnitudes,
                  const unsigned long long* sign_masks, int count, unsigned long long p,
                  unsigned long long mu);

// ReduceAvx512 needs AVX-512 F and DQ; callers check the CPU first.
template <typename W>
void ReduceAvx512(W* out, const unsigned long long* magnitudes,
                  const unsigned long long* sign_masks, int count, unsigned long long p,
                  unsigned long long mu);

// ReduceAvx2 needs AVX2.
template <typename W>
void ReduceAvx2(W* out, const unsigned long long* magnitudes,
                const unsigned long long* sign_masks, int count, unsigned long long p,
                unsigned long long mu);

// Whether this CPU runs ReduceAvx512 and ReduceAvx2.
bool HasAvx512();
bool HasAvx2();

// Backend is the process-wide record of the kernels in use, filled once.
struct Backend {
  ReduceKernel<unsigned int> u32;
  ReduceKernel<unsigned long long> u64;
  const char* name;
  ReduceKernel<unsigned int> u32_lo52;
  ReduceKernel<unsigned long long> u64_lo52;
  const char* name_lo52;
};

const Backend& ActiveBackend();

}  // namespace tavorin::crt::detail

#pragma GCC visibility pop
