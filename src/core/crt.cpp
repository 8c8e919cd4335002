/*
 * Reduces arrays of signed 64-bit values, given as magnitudes with per-element sign masks, into
 * residues modulo one prime p using a precomputed Barrett factor mu. ReduceScalar is the reference
 * kernel and also handles leftover elements for the vector kernels. ActiveBackend picks the
 * scalar, AVX2 or AVX-512 row of a function table from kernels.Active(), and each public
 * ReducePrime* call dispatches through that row.
 */
#include "tavorin/crt.h"

#include "core/crt_internal.h"
#include "core/isa_internal.h"

namespace tavorin::crt {
namespace detail {

// Writes x mod p into out[i], replaced by p - r when the sign mask is nonzero. For p = 7, x = 10
// and a set mask, r = 3 and out[i] = 4.
template <typename W>
void ReduceScalar(W* out, const unsigned long long* magnitudes,
                  const unsigned long long* sign_masks, int count, unsigned long long p,
                  unsigned long long mu) {
  for (int i = 0; i < count; ++i) {
    const unsigned long long x = magnitudes[i];
    // q never exceeds floor(x / p), so r is non-negative; with mu = floor(2^64 / p)
    // it is below 2p and the loop below never runs.
    const unsigned long long q =
        static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * mu) >> 64);
    unsigned long long r = x - q * p;
    // Masks instead of branches: signs are data, and random signs would make
    // every other branch a misprediction.
    r -= p & (0ULL - static_cast<unsigned long long>(r >= p));
    while (r >= p) r -= p;
    // A zero remainder stays zero even when the sign is negative, so outputs stay in [0, p).
    const unsigned long long negate =
        0ULL - static_cast<unsigned long long>((sign_masks[i] != 0) & (r != 0));
    // The xor select yields p - r when negate is all ones and r when it is zero. With W = unsigned
    // int the cast keeps only the low 32 bits, so results are exact only when p < 2^32.
    out[i] = static_cast<W>(r ^ ((r ^ (p - r)) & negate));
  }
}

template void ReduceScalar<unsigned int>(unsigned int*, const unsigned long long*,
                                         const unsigned long long*, int, unsigned long long,
                                         unsigned long long);
template void ReduceScalar<unsigned long long>(unsigned long long*, const unsigned long long*,
                                               const unsigned long long*, int,
                                               unsigned long long, unsigned long long);

namespace {

// Row index follows Isa order: no requirement, AVX2, then AVX-512F with AVX-512DQ. kBackends must
// list its rows in the same order, because ActiveBackend indexes it by the active Isa.
constinit core_detail::KernelChoice<core_detail::Isa, 3> kernels({
    {},
    {core_detail::kCpuAvx2},
    {core_detail::kCpuAvx512F, core_detail::kCpuAvx512Dq},
});

}  // namespace

bool HasAvx512() { return kernels.Runs(core_detail::Isa::kAvx512); }

bool HasAvx2() { return kernels.Runs(core_detail::Isa::kAvx2); }

const Backend& ActiveBackend() {
  // Every row fills its Lo52 slots with the same kernels and name as its plain slots.
  static constexpr Backend kBackends[] = {
      {&ReduceScalar<unsigned int>, &ReduceScalar<unsigned long long>, "scalar", &ReduceScalar<unsigned int>,
       &ReduceScalar<unsigned long long>, "scalar"},
      {&ReduceAvx2<unsigned int>, &ReduceAvx2<unsigned long long>, "avx2", &ReduceAvx2<unsigned int>,
       &ReduceAvx2<unsigned long long>, "avx2"},
      {&ReduceAvx512<unsigned int>, &ReduceAvx512<unsigned long long>, "avx512", &ReduceAvx512<unsigned int>,
       &ReduceAvx512<unsigned long long>, "avx512"},
  };
  return kBackends[static_cast<int>(kernels.Active())];
}

}  // namespace detail

void ReducePrimeU32(unsigned int* out, const unsigned long long* magnitudes,
                    const unsigned long long* sign_masks, int count, unsigned long long p,
                    unsigned long long mu) {
  // The backend is looked up on each call; the table itself is a static constexpr array.
  detail::ActiveBackend().u32(out, magnitudes, sign_masks, count, p, mu);
}

void ReducePrimeU64(unsigned long long* out, const unsigned long long* magnitudes,
                    const unsigned long long* sign_masks, int count, unsigned long long p,
                    unsigned long long mu) {
  detail::ActiveBackend().u64(out, magnitudes, sign_masks, count, p, mu);
}

void ReducePrimeU32Lo52(unsigned int* out, const unsigned long long* magnitudes,
                        const unsigned long long* sign_masks, int count, unsigned long long p,
                        unsigned long long mu) {
  detail::ActiveBackend().u32_lo52(out, magnitudes, sign_masks, count, p, mu);
}

void ReducePrimeU64Lo52(unsigned long long* out, const unsigned long long* magnitudes,
                        const unsigned long long* sign_masks, int count, unsigned long long p,
                        unsigned long long mu) {
  detail::ActiveBackend().u64_lo52(out, magnitudes, sign_masks, count, p, mu);
}

const char* ActiveBackendName() { return detail::ActiveBackend().name; }

const char* ActiveBackendNameLo52() { return detail::ActiveBackend().name_lo52; }

}  // namespace tavorin::crt
