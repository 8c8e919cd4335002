#include "tavorin/random.h"

#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <atomic>
#include <system_error>
#include <utility>

#include "core/secure_wipe_internal.h"
#include "prng/prng_internal.h"
#include "prng/sampling_internal.h"
#include "tavorin/device_vector.h"
#include "tavorin/fail.h"
#include "tavorin/secure_wipe.h"

namespace tavorin {

RandomDevice Random::gen_;

namespace {
std::atomic<std::uint64_t (*)()> device_for_testing{nullptr};
}  // namespace

void prng::detail::SetRandomDeviceForTesting(std::uint64_t (*draw)()) { device_for_testing.store(draw); }

RandomDevice::result_type RandomDevice::operator()() {
  if (auto* draw = device_for_testing.load(std::memory_order_relaxed)) return draw();
  result_type value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof(value)) {
    const ssize_t n = getrandom(bytes + got, sizeof(value) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  // The kernel wrote the draw into this frame: it may become a secret seed.
  const result_type out = value;
  SecureWipe(&value, sizeof(value));
  return out;
}

template <typename Int>
void Random::SampleWithoutReplacement(Int* out, int count, int lo, int hi, prng::Prng& prng) {
  const core_detail::SecretScope scope;
  const long long range = static_cast<long long>(hi) - lo + 1;
  if (range < count) FailPlain("Invalid length", false);
  if (count <= 0) return;
  // The draws are secret positions: they live in wiping buffers, and the
  // shuffle they drive is replayed without touching memory at them.
  SensitiveBuffer<std::vector<unsigned int>> targets(static_cast<std::size_t>(count));
  SensitiveBuffer<std::vector<unsigned int>> picks(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto bound = static_cast<unsigned int>(range - 1 - i);
    targets[i] = static_cast<unsigned int>(i) + prng.SampleUniformWord<unsigned int>(bound);
  }
  random_detail::FisherYatesPicks(targets.data(), count, range, picks.data());
  for (int i = 0; i < count; ++i) out[i] = static_cast<Int>(lo + static_cast<long long>(picks[i]));
}

template <typename P>
std::vector<std::int8_t> Random::ExtendSecret(std::span<const std::int8_t> s, int add_weight, P& prng) {
  const core_detail::SecretScope scope;
  const std::size_t n = s.size();
  if (n < 2 || (n & (n - 1)) != 0) Fail("ExtendSecret: degree N must be a power of two >= 2");
  if (n > (std::size_t{1} << 30) - 1) Fail("ExtendSecret: doubled degree 2N must be representable as int");
  long long h = 0;
  for (std::int8_t v : s) {
    if (v < -1 || v > 1) Fail("ExtendSecret: input coefficients must be ternary");
    h += v != 0 ? 1 : 0;
  }
  const long long big_n = static_cast<long long>(n);
  if (add_weight < h || add_weight > big_n - h) {
    Fail("ExtendSecret: total Hamming weight must satisfy 2H <= H + H' <= N");
  }
  std::vector<std::int8_t> out(2 * n, 0);
  for (std::size_t i = 0; i < n; ++i) out[2 * i] = s[i];
  if (add_weight >= 1) {
    const auto count = static_cast<std::size_t>(add_weight);
    SensitiveBuffer<std::vector<int>> positions(count);
    SensitiveBuffer<std::vector<int>> signs(count);
    SampleWithoutReplacement<int>(positions.data(), add_weight, 0, static_cast<int>(n) - 1, prng);
    for (std::size_t k = 0; k < count; ++k) signs[k] = static_cast<int>(prng.template SampleUniformWord<unsigned int>(1));
    // The new coefficients go to the odd positions through a dense pass, not
    // by writing at the secret positions.
    SensitiveBuffer<std::vector<signed char>> added(n);
    random_detail::ScatterSigns(added.data(), static_cast<int>(n), positions.data(), signs.data(), add_weight);
    for (std::size_t i = 0; i < n; ++i) out[2 * i + 1] = added[i];
  }
  return out;
}

namespace {

// Select is c ? a : b through a bit mask, without a branch on c.
double Select(bool c, double a, double b) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                               (std::bit_cast<std::uint64_t>(b) & ~mask));
}

}  // namespace

namespace random_detail {

void DrawNormalWords(prng::Prng& prng, int n, std::uint64_t* words) {
  constexpr std::uint64_t kBound = ~std::uint64_t{0} - 1;
  const std::size_t want = 2 * static_cast<std::size_t>(n);
  prng.Squeeze(reinterpret_cast<std::uint8_t*>(words), 8 * want);
  // A word of all ones (p = 2^-64) is rejected: the later words move down,
  // without a branch on their values, and the shortfall is drawn one word at
  // a time, as drawing each word on its own would.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < want; ++k) {
    const std::uint64_t w = words[k];
    words[kept] = w;
    kept += static_cast<std::size_t>(w <= kBound);
  }
  while (kept < want) {
    std::uint64_t w;
    prng.Squeeze(reinterpret_cast<std::uint8_t*>(&w), 8);
    words[kept] = w;
    kept += static_cast<std::size_t>(w <= kBound);
    SecureWipe(&w, sizeof w);
  }
}

template <typename Int>
void NormalsFromWords(const std::uint64_t* words, int begin, int end, const DiscreteNormalParams& params,
                      Int* out) {
  constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
  const double sigma = params.standard_deviation;
  const double hi = sigma * params.tail_factor;
  const double lo = -(params.tail_factor * sigma);
  for (int i = begin; i < end; ++i) {
    // a + 1 is converted once (no double rounding); both lie in (0, 1].
    const double u1 = WordToDouble(words[2 * i] + 1) * 0x1p-64;
    const double u2 = WordToDouble(words[2 * i + 1] + 1) * 0x1p-64;
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
    // The error is secret: clamp by selecting, not by branching.
    const double raw = sigma * z;
    const double x = Select(raw > hi, hi, Select(raw < lo, lo, raw));
    out[i] = static_cast<Int>(RoundHalfAway(x + params.mean));
  }
}

template void NormalsFromWords<int>(const std::uint64_t*, int, int, const DiscreteNormalParams&, int*);

}  // namespace random_detail

template <typename Int>
void Random::SampleDiscreteNormal(Int* out, int n, const DiscreteNormalParams& params, prng::Prng& prng) {
  const core_detail::SecretScope scope;
  // In batches, so the words stay on the stack; the stream gives the same
  // words however it is split.
  constexpr int kBatch = 64;
  std::uint64_t words[2 * kBatch];
  for (int done = 0; done < n; done += kBatch) {
    const int m = std::min(kBatch, n - done);
    random_detail::DrawNormalWords(prng, m, words);
    random_detail::NormalsFromWords(words, 0, m, params, out + done);
  }
  SecureWipe(words, sizeof(words));
}

template void Random::SampleWithoutReplacement<int>(int*, int, int, int, prng::Prng&);
template std::vector<std::int8_t> Random::ExtendSecret<prng::Prng>(std::span<const std::int8_t>, int, prng::Prng&);
template void Random::SampleDiscreteNormal<int>(int*, int, const DiscreteNormalParams&, prng::Prng&);

}  // namespace tavorin
