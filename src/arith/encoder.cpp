/*
 * Turns real or complex slot values, or raw coefficients, into plaintexts. EncodeSlots pads the
 * slots to a power of two and runs SpecialIFFT, which yields 2d doubles: d real coefficients
 * followed by d imaginary ones. CoeffsToRns then scales and rounds them, checks them against half
 * the modulus, and reduces them modulo each prime. It uses exact 64-bit streams when every
 * magnitude is below 2^63 and big integers otherwise. FinishEncodeOnDevice copies the host words
 * into the plaintext through the NTT handler. The FFT tables are built once per size and cached
 * under a mutex, so concurrent encodes share them.
 */
#include "tavorin/encoder.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "arith/encoder_internal.h"
#include "arith/ntt_internal.h"
#include "core/device_vector_internal.h"
#include "core/worker_pool_internal.h"
#include "tavorin/big_int.h"
#include "tavorin/crt.h"
#include "tavorin/fail.h"
#include "tavorin/number_theory.h"

namespace tavorin {
namespace encoder_detail {

namespace {

// These are 2^63 and 2^52 as doubles. They bound the magnitudes that fit the uint64 stream and
// those that can take the 52-bit reducers.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo52 = 4503599627370496.0;

// RoundMagnitude rounds a magnitude a >= 0 to the nearest whole number,
// halves up. a - trunc(a) is exact, so there is none of the double rounding
// of floor(a + 0.5).
inline double RoundMagnitude(double a) {
  // Example: a = 2.5 gives t = 2 and a difference of 0.5, so the result is 3.
  const double t = std::trunc(a);
  return (a - t >= 0.5) ? t + 1.0 : t;
}

}  // namespace

// Each value is scaled and split into a magnitude and a sign mask: all ones for a negative sign,
// including -0.0, and zero otherwise. A NaN sets has_nan and stores 2^63 as its magnitude.
// Magnitudes from 2^63 up, infinity included, saturate to 2^63. max_abs is taken over the non-NaN
// magnitudes before rounding.
void Quantize(QuantizedStream& stream, const double* values, int count, double scale) {
  stream.magnitudes.resize(count);
  stream.signs.resize(count);
  double max_abs = 0.0;
  bool has_nan = false;
  unsigned long long* mag = stream.magnitudes.data();
  unsigned long long* sign = stream.signs.data();
  for (int i = 0; i < count; ++i) {
    const double x = values[i] * scale;
    const double a = std::fabs(x);
    sign[i] = std::signbit(x) ? ~0ULL : 0ULL;
    if (std::isnan(a)) {
      has_nan = true;
      mag[i] = 1ULL << 63;
      continue;
    }
    max_abs = a > max_abs ? a : max_abs;
    const double r = RoundMagnitude(a);
    // The cast through long long is exact here, because r < 2^63.
    mag[i] = r >= kTwo63 ? (1ULL << 63) : static_cast<uint64_t>(static_cast<long long>(r));
  }
  stream.max_abs = max_abs;
  stream.has_nan = has_nan;
}

// Limb p of the output starts at p*N + offset, and element i of the stream goes to word i*gap
// within it. With gap 1 the reducer writes straight into the limb. Otherwise it writes into a
// scratch row owned by its pool slot, and the row is then scattered at the stride.
template <typename T>
void FillRnsStream(HostVector<T>& words, const QuantizedStream& stream,
                   const std::vector<uint64_t>& primes, const std::vector<uint64_t>& barrett, int N,
                   int offset, int gap, bool lo52) {
  const int count = static_cast<int>(stream.magnitudes.size());
  const unsigned long long* mag = stream.magnitudes.data();
  const unsigned long long* sgn = stream.signs.data();
  auto reduce = [&](T* out, uint64_t q, uint64_t mu) {
    if constexpr (sizeof(T) == 4) {
      (lo52 ? crt::ReducePrimeU32Lo52 : crt::ReducePrimeU32)(out, mag, sgn, count, q, mu);
    } else {
      (lo52 ? crt::ReducePrimeU64Lo52 : crt::ReducePrimeU64)(out, mag, sgn, count, q, mu);
    }
  };
  const int limbs = static_cast<int>(primes.size());
  const int slots = PassParallelism(N, limbs);
  // There is one row of count words per slot of the ParallelFor, so concurrent tasks never share a
  // row. No rows are needed when gap is 1.
  std::vector<T> scratch(gap == 1 ? 0 : static_cast<size_t>(count) * slots);
  core_detail::ParallelFor(limbs, slots, [&](int p, int slot) {
    T* base = words.data() + static_cast<long long>(p) * N + offset;
    if (gap == 1) {
      reduce(base, primes[p], barrett[p]);
      return;
    }
    T* mine = scratch.data() + static_cast<size_t>(count) * slot;
    reduce(mine, primes[p], barrett[p]);
    for (int i = 0; i < count; ++i) base[static_cast<long long>(i) * gap] = mine[i];
  });
}

// This path handles magnitudes of 2^63 and above. Each value is rounded to a big integer and
// reduced modulo every prime, one word at a time, on the calling thread.
template <typename T>
void FillRnsStreamBigInt(HostVector<T>& words, const std::vector<T>& primes, const double* values,
                         int count, double scale, int N, int offset, int gap) {
  std::vector<BigInt> big_primes;
  big_primes.reserve(primes.size());
  for (T q : primes) big_primes.emplace_back(static_cast<uint64_t>(q));
  BigInt r(uint64_t{0});
  for (int i = 0; i < count; ++i) {
    const BigInt v(std::round(values[i] * scale));
    for (size_t p = 0; p < primes.size(); ++p) {
      BigInt::Mod(r, v, big_primes[p]);
      words[static_cast<long long>(p) * N + offset + static_cast<long long>(i) * gap] =
          static_cast<T>(r.GetUnsigned());
    }
  }
}

// Returns floor(Q/2), where Q is the product of the primes, rounded down to a double. Example:
// primes {3, 5} give Q = 15, so the half is 7 and the result is 7.0.
template <typename T>
double HalfModulusLimit(const std::vector<T>& primes) {
  // Q in little-endian 64-bit words, then floor(Q / 2).
  std::vector<uint64_t> q{1};
  for (T p : primes) {
    unsigned __int128 carry = 0;
    for (uint64_t& w : q) {
      // Each word is multiplied by the prime in 128 bits. The high half carries into the next
      // word, and a final carry adds a new top word.
      const unsigned __int128 t = static_cast<unsigned __int128>(w) * p + carry;
      w = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
    if (carry != 0) q.push_back(static_cast<uint64_t>(carry));
  }
  // This halves Q by shifting every word right one bit and pulling in the low bit of the word
  // above it.
  for (size_t i = 0; i < q.size(); ++i) q[i] = (q[i] >> 1) | (i + 1 < q.size() ? q[i + 1] << 63 : 0);
  size_t top = q.size() - 1;
  while (top > 0 && q[top] == 0) --top;
  // The top 64 bits (or all of them), cut to 53 significant bits: truncation
  // gives the largest double not above the value.
  const int width = std::bit_width(q[top]);
  uint64_t lead = q[top];
  int shift = 0;
  if (top > 0) {
    // The width < 64 guard keeps the shift of q[top - 1] by width below 64. When the top word is
    // already full, it is used alone.
    if (width < 64) lead = (q[top] << (64 - width)) | (q[top - 1] >> width);
    // shift is the exponent of the lowest bit kept in lead.
    shift = 64 * static_cast<int>(top) + width - 64;
  }
  const int lead_width = std::bit_width(lead);
  // Clearing the bits below the 53 most significant ones makes the conversion to double exact, so
  // the result never exceeds floor(Q/2).
  if (lead_width > 53) lead &= ~((uint64_t{1} << (lead_width - 53)) - 1);
  return std::ldexp(static_cast<double>(lead), shift);
}

template double HalfModulusLimit<unsigned int>(const std::vector<unsigned int>&);
template double HalfModulusLimit<unsigned long long>(const std::vector<unsigned long long>&);

template void FillRnsStream<unsigned int>(HostVector<unsigned int>&, const QuantizedStream&,
                                          const std::vector<uint64_t>&, const std::vector<uint64_t>&,
                                          int, int, int, bool);
template void FillRnsStream<unsigned long long>(HostVector<unsigned long long>&, const QuantizedStream&,
                                                const std::vector<uint64_t>&,
                                                const std::vector<uint64_t>&, int, int, int, bool);
template void FillRnsStreamBigInt<unsigned int>(HostVector<unsigned int>&, const std::vector<unsigned int>&,
                                                const double*, int, double, int, int, int);
template void FillRnsStreamBigInt<unsigned long long>(HostVector<unsigned long long>&,
                                                      const std::vector<unsigned long long>&,
                                                      const double*, int, double, int, int, int);

}  // namespace encoder_detail

namespace {

// Log2CeilSize is Log2Ceil of a vector length, which may exceed an int; an
// empty length fails in Log2Ceil.
int Log2CeilSize(size_t x) {
  // Lengths above INT_MAX take ceil(log2 x) as the bit width of x - 1. Example: x = 2^31 gives
  // bit_width(2^31 - 1) = 31.
  if (x <= static_cast<size_t>(INT_MAX)) return Log2Ceil(static_cast<int>(x));
  return static_cast<int>(std::bit_width(x - 1));
}

// CheckSlotPeriod applies the period rule of SpecialIFFT to n slots.
void CheckSlotPeriod(long long n, int slot_period) {
  // A period of 0, or one of at least n, applies no rule. Example: with n = 8, a period of 2 or 4
  // passes and a period of 3 fails.
  if (slot_period > 0 && slot_period < n) {
    if (!IsPowOfTwo(slot_period) || n % slot_period != 0) {
      Fail("slot_period must be a power of two dividing num_slots");
    }
  }
}

}  // namespace

template <typename T>
Encoder<T>::Encoder(const Parameter<T>& parameter, const NTTHandler<T>& ntt_handler)
    : parameter_(&parameter), ntt_handler_(&ntt_handler) {}

template <typename T>
Encoder<T>::~Encoder() = default;

template <typename T>
double Encoder<T>::GetScale(int level) const {
  return parameter_->GetScale(level);
}

template <typename T>
const reim::ReimIFFTTable& Encoder<T>::GetIFFTTable(int m) const {
  // On first request, try_emplace builds the table of size m under the lock. Later calls return
  // the cached one.
  std::lock_guard<std::mutex> lock(table_mutex_);
  return ifft_tables_.try_emplace(m, m).first->second;
}

template <typename T>
const reim::ReimFFTTable& Encoder<T>::GetFFTTable(int m) const {
  std::lock_guard<std::mutex> lock(table_mutex_);
  return fft_tables_.try_emplace(m, m).first->second;
}

template <typename T>
void Encoder<T>::EncodeSlots(Plaintext<T>& pt, int level, double scale, const std::vector<double>& re,
                             int num_aux, int slot_period) const {
  // The real-only form passes an empty imaginary part, which SpecialIFFT treats as all zeros.
  EncodeSlots(pt, level, scale, re, std::vector<double>(), num_aux, slot_period);
}

template <typename T>
void Encoder<T>::EncodeSlots(Plaintext<T>& pt, int level, double scale, const std::vector<double>& re,
                             const std::vector<double>& im, int num_aux, int slot_period) const {
  EncodedCoeffs<T> encoded;
  EncodeSlots(encoded, level, scale, re, im, num_aux, slot_period);
  FinishEncodeOnDevice(pt, encoded);
}

template <typename T>
void Encoder<T>::EncodeSlots(EncodedCoeffs<T>& result, int level, double scale,
                             const std::vector<double>& re, const std::vector<double>& im, int num_aux,
                             int slot_period) const {
  if (!im.empty() && im.size() != re.size()) {
    Fail("EncodeSlots: the imaginary part must be empty or the same length as the real part");
  }
  // n is the next power of two at or above the slot count, so 5 values become 8 slots.
  const long long n = 1LL << Log2CeilSize(re.size());
  CheckSlotPeriod(n, slot_period);
  // Refused before padding and the FFT, whose cost grows with the count.
  if (n > parameter_->GetMaxNumSlots()) Fail("CoeffsToRns: Too many slots");
  const int slots = static_cast<int>(n);
  std::vector<double> re_pad, im_pad;
  const double* re_ptr = re.data();
  const double* im_ptr = im.empty() ? nullptr : im.data();
  // Padding copies the values into zero-filled buffers, so the padded slots are zeros. Unpadded
  // input is read in place.
  if (static_cast<long long>(re.size()) != n) {
    re_pad.assign(slots, 0.0);
    std::memcpy(re_pad.data(), re.data(), re.size() * sizeof(double));
    re_ptr = re_pad.data();
    if (im_ptr != nullptr) {
      im_pad.assign(slots, 0.0);
      std::memcpy(im_pad.data(), im.data(), im.size() * sizeof(double));
      im_ptr = im_pad.data();
    }
  }
  std::vector<double> coeffs;
  SpecialIFFT(re_ptr, im_ptr, slots, coeffs, slot_period);
  CoeffsToRns(result, level, scale, coeffs, num_aux);
}

template <typename T>
void Encoder<T>::SpecialIFFT(const double* re, const double* im, int n, std::vector<double>& out,
                             int slot_period) const {
  // Output layout: out[0..n) holds the real coefficients and out[n..2n) the imaginary ones.
  const int log_n = Log2Ceil(n);
  if (n != (1 << log_n)) Fail("Power of 2 num slots only");
  // With a period p < n, only the first p slots are transformed, and their 2p results are spread
  // at stride n/p while every other coefficient stays zero. Example: n = 8 and p = 2 fill out[0],
  // out[4], out[8] and out[12].
  if (slot_period > 0 && slot_period < n) {
    CheckSlotPeriod(n, slot_period);
    const int p = slot_period;
    std::vector<double> small;
    SpecialIFFT(re, im, p, small, 0);
    out.assign(2 * static_cast<size_t>(n), 0.0);
    const int stride = n / p;
    for (int i = 0; i < p; ++i) {
      out[static_cast<size_t>(stride) * i] = small[i];
      out[static_cast<size_t>(stride) * i + n] = small[i + p];
    }
    return;
  }
  out.assign(2 * static_cast<size_t>(n), 0.0);
  // A single slot is its own coefficient, so neither a table nor scaling is needed.
  if (n == 1) {
    out[0] = re[0];
    if (im != nullptr) out[1] = im[0];
    return;
  }
  const reim::ReimIFFTTable& table = GetIFFTTable(n);
  const int* perm = table.perm.data();
  double* o = out.data();
  // The inputs are placed at the table's permuted positions before the in-place transform. Both
  // halves are then scaled by 1/n.
  for (int i = 0; i < n; ++i) o[perm[i]] = re[i];
  if (im != nullptr) {
    for (int i = 0; i < n; ++i) o[n + perm[i]] = im[i];
  }
  reim::ReimIFFTExecute(table, o);
  const double inv = 1.0 / n;
  for (int i = 0; i < 2 * n; ++i) o[i] *= inv;
}

template <typename T>
void Encoder<T>::CoeffsToRns(EncodedCoeffs<T>& result, int level, double scale,
                             const std::vector<double>& coeffs, int num_aux) const {
  // coeffs holds 2d doubles, real half first. d must be a power of two no larger than the maximum
  // slot count.
  if (coeffs.size() <= 1) Fail("CoeffsToRns: Empty coefficient vector");
  const size_t half = coeffs.size() / 2;
  if ((half & (half - 1)) != 0) Fail("CoeffsToRns: Power of 2 num slots only");
  const int S = parameter_->GetMaxNumSlots();
  if (static_cast<size_t>(S) < half) Fail("CoeffsToRns: Too many slots");
  const int d = static_cast<int>(half);
  const double* c = coeffs.data();
  const bool conj = parameter_->IsConjugateInvariant();

  if (conj) {
    // Real slot values give c_d = 0 and c_{d+k} = -c_{d-k}; a NaN anywhere
    // makes the tolerance NaN and so fails the test.
    double max_abs = 0.0;
    bool nan = false;
    for (int k = 0; k < 2 * d; ++k) {
      const double a = std::fabs(c[k]);
      nan |= std::isnan(a);
      max_abs = a > max_abs ? a : max_abs;
    }
    // The tolerance is relative to the largest coefficient, with a tiny floor.
    const double tol = nan ? std::nan("") : std::fma(max_abs, 1e-7, 1e-300);
    bool real = std::fabs(c[d]) <= tol;
    for (int k = 1; real && k < d; ++k) real = std::fabs(c[d + k] + c[d - k]) <= tol;
    if (!real) Fail("CoeffsToRns: conjugate-invariant plaintexts encode real messages only");
  }

  const NPInfo np = parameter_->LevelToNP(level, num_aux);
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int N = parameter_->Degree();
  HostVector<T> words(static_cast<size_t>(N) * np.GetNumTotal(), T{0});

  encoder_detail::QuantizedStream re_stream, im_stream;
  encoder_detail::Quantize(re_stream, c, d, scale);
  // The conjugate-invariant ring stores no imaginary half; it was checked above.
  if (!conj) encoder_detail::Quantize(im_stream, c + d, d, scale);
  if (re_stream.has_nan || im_stream.has_nan) Fail("CoeffsToRns: values must be finite");
  // u is the largest scaled magnitude over both halves. It decides between the range check and the
  // choice of reduction path.
  const double u = std::max(re_stream.max_abs, im_stream.max_abs);
  // Rounding is monotone, so the largest rounded magnitude is the rounded
  // largest one; an infinite value fails in the big-integer conversion below.
  if (std::isfinite(u) && std::round(u) > encoder_detail::HalfModulusLimit(primes)) {
    Fail("CoeffsToRns: values too large: a scaled coefficient reaches half the modulus");
  }
  // Coefficient i is placed at word i*gap of each limb, and the imaginary half starts at word S.
  // Example: S = 8 and d = 2 give gap 4, so the real parts go to words 0 and 4 and the imaginary
  // parts to words 8 and 12.
  const int gap = S / d;

  // Below 2^63 every rounded magnitude fits the uint64 stream exactly. Below 2^52 the reducers
  // specialised for 52-bit magnitudes are used.
  if (u < encoder_detail::kTwo63) {
    std::vector<uint64_t> qs(primes.begin(), primes.end());
    std::vector<uint64_t> mus(qs.size());
    // floor((2^64 - 1) / q) = floor(2^64 / q) for every odd q > 1.
    for (size_t p = 0; p < qs.size(); ++p) mus[p] = ~0ULL / qs[p];
    const bool lo52 = u < encoder_detail::kTwo52;
    encoder_detail::FillRnsStream(words, re_stream, qs, mus, N, 0, gap, lo52);
    if (!conj) encoder_detail::FillRnsStream(words, im_stream, qs, mus, N, S, gap, lo52);
  } else {
    // Here the big-integer path rounds the original values again, rather than using the saturated
    // streams.
    encoder_detail::FillRnsStreamBigInt(words, primes, c, d, scale, N, 0, gap);
    if (!conj) encoder_detail::FillRnsStreamBigInt(words, primes, c + d, d, scale, N, S, gap);
  }
  result.words = std::move(words);
  result.np = np;
  result.num_slots = d;
  result.scale = scale;
}

template <typename T>
void Encoder<T>::FinishEncodeOnDevice(Plaintext<T>& pt, const EncodedCoeffs<T>& encoded) const {
  // The plaintext takes the boot secret's ring together with the level, slot count and scale of
  // the encoding before its words are written.
  pt.AdoptRing(parameter_->BootSecret().ring);
  pt.ModifyNP(encoded.np);
  pt.SetNumSlots(encoded.num_slots);
  pt.SetScale(encoded.scale);
  // The transform copies each limb in as it goes (on the pool, limb by limb).
  const int words = detail::HostCountToInt(encoded.words.size(), "CopyHostToDevice");
  pt.MutableMx().resize(words);
  DvView<T> dst = pt.View(0);
  const DvConstView<T> src(encoded.words.data(), words, parameter_->Degree() * encoded.np.num_aux);
  // The NTT reads the host words directly as its source, so no separate copy to the device is
  // made.
  ntt_handler_->NTT(dst, encoded.np, src, true);
}

template <typename T>
void Encoder<T>::EncodeCoeffs(Plaintext<T>& pt, int level, double scale, const std::vector<double>& coeffs,
                              int num_aux) const {
  // At least two coefficients, in a power-of-two count, are required so that CoeffsToRns gets d >=
  // 1 real and imaginary coefficients each.
  if (coeffs.size() < 2) Fail("EncodeCoeffs: need at least two coefficients");
  if ((coeffs.size() & (coeffs.size() - 1)) != 0) {
    Fail("EncodeCoeffs: the coefficient count must be a power of two");
  }
  EncodedCoeffs<T> encoded;
  CoeffsToRns(encoded, level, scale, coeffs, num_aux);
  FinishEncodeOnDevice(pt, encoded);
}

template <typename T>
void Encoder<T>::EncodeForBoostedDeflation(Plaintext<T>& pt, int level, double scale,
                                           const std::vector<double>& re, const std::vector<double>& im,
                                           int num_aux) const {
  std::vector<double> coeffs;
  PreProcessForBoostedDeflation(re, im, coeffs);
  EncodeCoeffs(pt, level, scale, coeffs, num_aux);
}

// The values are scaled by 1/sqrt(a), where a is the slot count rounded up to a power of two. Each
// value is placed at its bit-reversed index within the real and imaginary halves of a 2a-long
// vector. Example: 3 values give a = 4, and indices 1 and 2 swap places.
void PreProcessForBoostedDeflation(const std::vector<double>& re, const std::vector<double>& im,
                                   std::vector<double>& out) {
  if (!im.empty() && im.size() != re.size()) {
    Fail("PreProcessForBoostedDeflation: the imaginary part must be empty or the same length as the "
         "real part");
  }
  const int log_a = Log2CeilSize(re.size());
  // A single value gives a = 1 and a two-element output, which is the smallest count EncodeCoeffs
  // accepts.
  const size_t a = size_t{1} << log_a;
  out.assign(2 * a, 0.0);
  const double x = 1.0 / std::sqrt(static_cast<double>(a));
  for (size_t i = 0; i < re.size(); ++i) {
    const size_t r = BitReverseInt<int>(static_cast<unsigned int>(i), log_a);
    out[r] = x * re[i];
    if (!im.empty()) out[a + r] = x * im[i];
  }
}

// Only 32-bit and 64-bit words are instantiated.
template class Encoder<unsigned int>;
template class Encoder<unsigned long long>;

}  // namespace tavorin
