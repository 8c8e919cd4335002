// Constant-time kernels behind the sampling of secret positions: which
// values a partial Fisher-Yates shuffle picks, and the placement of signs at
// picked positions. Their memory addresses and branches depend only on the
// counts, never on the values they handle.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/isa_internal.h"
#include "tavorin/random.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::random_detail {

// FisherYatesPicks: picks[i] is the value the partial shuffle of 0 .. range-1
// holds at position i after its steps 0 .. i, step k swapping positions k and
// targets[k] (k <= targets[k] < range; count <= range <= 2^32). This is
// lo + picks[i] of the shuffle of lo .. hi. Cost: count^2 / 2 lane steps,
// split over the worker pool.
void FisherYatesPicks(const std::uint32_t* targets, int count, long long range, std::uint32_t* picks);

// ScatterSigns sets dense[p] to -1 where p = positions[i] and bits[i] = 1, to
// +1 where p = positions[i] and bits[i] = 0, and to 0 at every other p < n.
// The count positions are distinct and below n (n <= 2^30). Cost: a sorting
// network over count entries and log2(n) passes over n.
void ScatterSigns(std::int8_t* dense, int n, const int* positions, const int* bits, int count);

// DrawNormalWords pulls from prng the 2n accepted 64-bit words that n values
// of Random::SampleDiscreteNormal take, in stream order: the same bytes, so
// that the stream goes on where that draw would leave it. The words decide
// the values: they are as secret as the values are.
void DrawNormalWords(prng::Prng& prng, int n, std::uint64_t* words);

// NormalsFromWords writes out[i], for begin <= i < end, as
// Random::SampleDiscreteNormal makes value i from words[2i] and words[2i+1]
// (of DrawNormalWords). Chunks of one draw may be made at once, on any thread.
template <typename Int>
void NormalsFromWords(const std::uint64_t* words, int begin, int end, const DiscreteNormalParams& params,
                      Int* out);

// WordToDouble is static_cast<double>(w) (the nearest double) without the
// conversion's branch on the top bit: both halves convert exactly and their
// sum rounds once.
inline double WordToDouble(std::uint64_t w) {
  return static_cast<double>(static_cast<std::int64_t>(w >> 32)) * 0x1p32 +
         static_cast<double>(static_cast<std::int64_t>(w & 0xffffffffu));
}

// RoundHalfAway is std::lround(x) (halves away from zero; the minimum int64
// where that does not fit, NaN included) without its branches on x: the
// truncation and the remainder are exact, and a remainder of a half or more
// steps away from zero.
inline std::int64_t RoundHalfAway(double x) {
  // The instruction's own truncation: out of range, it gives the minimum.
  const std::int64_t n = _mm_cvttsd_si64(_mm_set_sd(x));
  const double rest = x - static_cast<double>(n);
  const std::int64_t away = static_cast<std::int64_t>(std::fabs(rest) >= 0.5) &
                            static_cast<std::int64_t>(n != std::numeric_limits<std::int64_t>::min());
  const std::int64_t step = 1 - 2 * static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(rest) >> 63);
  return n + (step & -away);
}

// The instruction sets the kernels run on, all giving identical results;
// kAuto picks the widest the processor has.
using SamplingIsa = core_detail::Isa;

bool SamplingIsaSupported(SamplingIsa isa);
// SetSamplingIsaForTesting forces a supported instruction set; kAuto restores
// the processor's choice.
void SetSamplingIsaForTesting(SamplingIsa isa);

}  // namespace tavorin::random_detail

#pragma GCC visibility pop
