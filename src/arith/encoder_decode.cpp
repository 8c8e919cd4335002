#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "arith/encoder_internal.h"
#include "arith/ntt_internal.h"
#include "core/worker_pool_internal.h"
#include "tavorin/big_int.h"
#include "tavorin/encoder.h"
#include "tavorin/fail.h"
#include "tavorin/number_theory.h"
#include "tavorin/secure_wipe.h"

namespace tavorin {
namespace encoder_detail {

namespace {

using u128 = unsigned __int128;

// MulWord sets out (n words) to a (n words) times b; returns the carry out.
uint64_t MulWord(uint64_t* out, const uint64_t* a, int n, uint64_t b) {
  uint64_t carry = 0;
  for (int t = 0; t < n; ++t) {
    const u128 p = static_cast<u128>(a[t]) * b + carry;
    out[t] = static_cast<uint64_t>(p);
    carry = static_cast<uint64_t>(p >> 64);
  }
  return carry;
}

// Mask is all ones when c is set.
inline uint64_t Mask(bool c) { return uint64_t{0} - static_cast<uint64_t>(c); }

// AddMasked: a += (b & mask) + carry_in over n words; returns the carry out.
inline uint64_t AddMasked(uint64_t* a, const uint64_t* b, int n, uint64_t mask, unsigned char carry_in) {
  unsigned char carry = carry_in;
  for (int t = 0; t < n; ++t) {
    unsigned long long r;
    carry = __builtin_ia32_addcarryx_u64(carry, a[t], b[t] & mask, &r);
    a[t] = r;
  }
  return carry;
}

// SubMasked: a -= b & mask over n words; returns the borrow out.
inline uint64_t SubMasked(uint64_t* a, const uint64_t* b, int n, uint64_t mask) {
  unsigned char borrow = 0;
  for (int t = 0; t < n; ++t) {
    unsigned long long r;
    borrow = _subborrow_u64(borrow, a[t], b[t] & mask, &r);
    a[t] = r;
  }
  return borrow;
}

// Less is a < b over n words: the borrow of a - b, every word read.
inline bool Less(const uint64_t* a, const uint64_t* b, int n) {
  unsigned char borrow = 0;
  for (int t = 0; t < n; ++t) {
    unsigned long long r;
    borrow = _subborrow_u64(borrow, a[t], b[t], &r);
  }
  return borrow != 0;
}

// Conversions go through signed 64-bit values: every value converted here is
// below 2^63, where they equal the unsigned ones, which branch on the top bit.
inline double ToDouble(uint64_t v) { return static_cast<double>(static_cast<int64_t>(v)); }
inline uint64_t ToWord(double f) { return static_cast<uint64_t>(static_cast<int64_t>(f)); }

}  // namespace

// Leading zero digits fold to zero exactly, so every digit the words can hold
// is folded and nothing depends on where the value's top bit is.
double ToDoubleTopDown(const uint64_t* words, int count, bool negative) {
  constexpr uint64_t kDigitMask = (1ULL << 60) - 1;
  constexpr double kFac = 1152921504606846976.0;  // 2^60
  const int digits = (count * 64 + 59) / 60;
  double d = 0.0;
  for (int i = digits - 1; i >= 0; --i) {
    const int bit = 60 * i;
    const int w = bit >> 6;
    const int sh = bit & 63;
    uint64_t v = words[w] >> sh;
    if (sh > 4 && w + 1 < count) v |= words[w + 1] << (64 - sh);
    d = d * kFac + ToDouble(v & kDigitMask);
  }
  // Zero stays +0.0 whatever the sign.
  const uint64_t sign = Mask(negative & (d != 0.0)) & (1ULL << 63);
  return std::bit_cast<double>(std::bit_cast<uint64_t>(d) ^ sign);
}

CrtComposer::CrtComposer(const std::vector<uint64_t>& primes) : k_(static_cast<int>(primes.size())) {
  // Q has at most 64 bits per prime; one more word holds sums below k*Q.
  const int cap = k_ + 1;
  std::vector<uint64_t> prod(cap, 0);
  prod[0] = 1;
  int used = 1;
  for (uint64_t q : primes) {
    const uint64_t carry = MulWord(prod.data(), prod.data(), used, q);
    if (carry != 0) prod[used++] = carry;
  }
  w_ = used;
  q_.assign(prod.begin(), prod.begin() + w_);
  q_.push_back(0);
  half_ = q_;
  for (int t = 0; t <= w_; ++t) {
    half_[t] = (half_[t] >> 1) | (t + 1 <= w_ ? (half_[t + 1] << 63) : 0);
  }
  qhat_.assign(static_cast<size_t>(k_) * w_, 0);
  inv_q_.resize(k_);
  for (int j = 0; j < k_; ++j) {
    uint64_t* h = qhat_.data() + static_cast<size_t>(j) * w_;
    h[0] = 1;
    int n = 1;
    for (int i = 0; i < k_; ++i) {
      if (i == j) continue;
      const uint64_t carry = MulWord(h, h, n, primes[i]);
      if (carry != 0) h[n++] = carry;
    }
    inv_q_[j] = 1.0 / static_cast<double>(primes[j]);
  }
  acc_.assign(w_ + 1, 0);
  y_.assign(k_, 0);
  // |c| < 2^127 lies inside the centred range once Q reaches 2^128.
  short_path_ = w_ >= 3;
  if (short_path_) {
    auto low = [](const uint64_t* v) { return static_cast<u128>(v[1]) << 64 | v[0]; };
    q_low_ = low(q_.data());
    for (int j = 0; j < k_; ++j) qhat_low_.push_back(low(qhat_.data() + static_cast<size_t>(j) * w_));
    for (int j = 0; j < k_; ++j) {
      PrimeConsts c;
      c.q = primes[j];
      c.mu = ~0ULL / c.q;
      uint64_t m = 1;
      for (int i = 0; i < k_; ++i) {
        if (i != j) m = static_cast<uint64_t>(static_cast<u128>(m) * (primes[i] % c.q) % c.q);
      }
      c.qhat = m;
      c.qhat_shoup = static_cast<uint64_t>((static_cast<u128>(m) << 64) / c.q);
      c.r = static_cast<uint64_t>((static_cast<u128>(1) << 64) % c.q);
      c.r_shoup = static_cast<uint64_t>((static_cast<u128>(c.r) << 64) / c.q);
      consts_.push_back(c);
    }
  }
}

namespace {

// CondSub is r - q when r >= q, else r.
inline uint64_t CondSub(uint64_t r, uint64_t q) { return r - (q & Mask(r >= q)); }

// MulShoup is x * w mod q for w < q < 2^63 and ws = floor(w * 2^64 / q).
inline uint64_t MulShoup(uint64_t x, uint64_t w, uint64_t ws, uint64_t q) {
  const uint64_t qt = static_cast<uint64_t>((static_cast<u128>(x) * ws) >> 64);
  return CondSub(x * w - qt * q, q);
}

// ModWord is x mod q with mu = floor(2^64 / q): MulShoup by 1, whose estimate
// leaves below 2q.
inline uint64_t ModWord(uint64_t x, uint64_t q, uint64_t mu) {
  const uint64_t qt = static_cast<uint64_t>((static_cast<u128>(x) * mu) >> 64);
  return CondSub(x - qt * q, q);
}

}  // namespace

// Every prime is checked whatever the others gave; only the verdict leaves.
bool CrtComposer::ComposeShort(double f, double& out) const {
  const uint64_t* y = y_.data();
  u128 s = 0;
  for (int j = 0; j < k_; ++j) s += static_cast<u128>(y[j]) * qhat_low_[j];
  // The nearest quotient; should it be off, the congruences below fail.
  const uint64_t v = ToWord(f + 0.5);
  const u128 c = s - static_cast<u128>(v) * q_low_;
  const bool negative = static_cast<__int128>(c) < 0;
  const u128 flip = static_cast<u128>(0) - static_cast<u128>(negative);
  const u128 mag = (c ^ flip) - flip;
  bool ok = (mag >> 127) == 0;
  const uint64_t lo = static_cast<uint64_t>(mag), hi = static_cast<uint64_t>(mag >> 64);
  for (int j = 0; j < k_; ++j) {
    const PrimeConsts& p = consts_[j];
    uint64_t r = CondSub(MulShoup(hi, p.r, p.r_shoup, p.q) + ModWord(lo, p.q, p.mu), p.q);
    const uint64_t negate = Mask(negative & (r != 0));
    r = (r & ~negate) | ((p.q - r) & negate);
    ok &= r == MulShoup(y[j], p.qhat, p.qhat_shoup, p.q);
  }
  const uint64_t words[2] = {lo, hi};
  out = ToDoubleTopDown(words, 2, negative);
  return ok;
}

CrtComposer::~CrtComposer() {
  SecureWipe(acc_.data(), acc_.capacity() * sizeof(uint64_t));
  SecureWipe(y_.data(), y_.capacity() * sizeof(uint64_t));
}

template <typename T>
double CrtComposer::Compose(const T* y, long long stride) {
  double f = 0.0;
  for (int j = 0; j < k_; ++j) {
    const uint64_t yj = y[static_cast<long long>(j) * stride];
    y_[j] = yj;
    f += ToDouble(yj) * inv_q_[j];
  }
  // The short path fails only for values of 2^127 or more, which no correct
  // decryption gives; only then does the time tell anything.
  double out;
  if (short_path_ && ComposeShort(f, out)) return out;
  return ComposeFull(f);
}

double CrtComposer::ComposeFull(double f) {
  const int w = w_;
  uint64_t* acc = acc_.data();
  for (int t = 0; t <= w; ++t) acc[t] = 0;
  for (int j = 0; j < k_; ++j) {
    const uint64_t yj = y_[j];
    const uint64_t* h = qhat_.data() + static_cast<size_t>(j) * w;
    uint64_t carry = 0;
    for (int t = 0; t < w; ++t) {
      const u128 p = static_cast<u128>(yj) * h[t] + acc[t] + carry;
      acc[t] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    acc[w] += carry;
  }
  // f approximates sum/Q to far better than 1/2, so e is the quotient or one
  // off it either way: after sum - e*Q one masked addition of Q and two
  // masked subtractions settle the residue in [0, Q), whatever the value.
  const uint64_t e = ToWord(f);
  uint64_t carry = 0;
  unsigned char borrow = 0;
  for (int t = 0; t <= w; ++t) {
    const u128 p = static_cast<u128>(e) * q_[t] + carry;
    carry = static_cast<uint64_t>(p >> 64);
    unsigned long long r;
    borrow = _subborrow_u64(borrow, acc[t], static_cast<uint64_t>(p), &r);
    acc[t] = r;
  }
  AddMasked(acc, q_.data(), w + 1, Mask(borrow != 0), 0);
  for (int k = 0; k < 2; ++k) SubMasked(acc, q_.data(), w + 1, Mask(!Less(acc, q_.data(), w + 1)));
  // Above floor(Q/2) the value is acc - Q: its magnitude Q - acc = Q + ~acc + 1.
  const bool negative = Less(half_.data(), acc, w + 1);
  const uint64_t flip = Mask(negative);
  for (int t = 0; t <= w; ++t) acc[t] ^= flip;
  AddMasked(acc, q_.data(), w + 1, flip, static_cast<unsigned char>(negative));
  return ToDoubleTopDown(acc, w + 1, negative);
}

template double CrtComposer::Compose<unsigned int>(const unsigned int*, long long);
template double CrtComposer::Compose<unsigned long long>(const unsigned long long*, long long);

}  // namespace encoder_detail

namespace {

// The decoder's scratch holds the residues or coefficients of m + e, which
// beside the message give the error away: it is wiped before it is released.
template <typename E>
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<E>& v) : v_(v) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { SecureWipe(v_.data(), v_.capacity() * sizeof(E)); }

 private:
  std::vector<E>& v_;
};

template <typename T>
struct WipeAndDelete {
  std::size_t count;
  void operator()(T* p) const noexcept {
    SecureWipe(p, count * sizeof(T));
    delete[] p;
  }
};

template <typename T>
T MulMod(T a, T b, T q) {
  if constexpr (sizeof(T) == 4) {
    return static_cast<T>(static_cast<unsigned long long>(a) * b % q);
  } else {
    return static_cast<T>(static_cast<unsigned __int128>(a) * b % q);
  }
}

// ToMontgomery is x * 2^w mod q for the word width w.
template <typename T>
T ToMontgomery(T x, T q) {
  if constexpr (sizeof(T) == 4) {
    return static_cast<T>((static_cast<unsigned long long>(x) << 32) % q);
  } else {
    return static_cast<T>((static_cast<unsigned __int128>(x) << 64) % q);
  }
}

}  // namespace

namespace {

constexpr int kComposeChunk = 1024;

// ComposeChunks writes out[h * n + i] = value i of half h (half 1 starts at
// word S) over scale, in chunks on the pool, thread `slot` composing with
// composers[slot]. A function of its own so that the task, which holds
// internal types, is not part of an exported template.
template <typename T>
void ComposeChunks(std::vector<encoder_detail::CrtComposer>& composers, double* out, const T* words, int n,
                   int halves, int S, int gap, long long N, double scale) {
  const int per_half = (n + kComposeChunk - 1) / kComposeChunk;
  core_detail::ParallelFor(halves * per_half, static_cast<int>(composers.size()), [&](int c, int slot) {
    encoder_detail::CrtComposer& mine = composers[static_cast<std::size_t>(slot)];
    const int half = c / per_half;
    const int begin = (c % per_half) * kComposeChunk;
    const int end = std::min(begin + kComposeChunk, n);
    const T* base = words + (half == 0 ? 0 : S);
    double* dst = out + (half == 0 ? 0 : n);
    for (int i = begin; i < end; ++i) dst[i] = mine.Compose(base + static_cast<long long>(i) * gap, N) / scale;
  });
}

}  // namespace

// ComposeCoeffs is PlaintextToCoeffs on the limbs at `words`: limb i holds
// m_i * (Q / q_i)^-1 mod q_i for the chain of np.
template <typename T>
void ComposeCoeffs(const Parameter<T>& parameter, std::vector<double>& out, const T* words,
                   const NPInfo& np, int n, double scale) {
  if (n != (1 << Log2Ceil(n))) Fail("PlaintextToCoeffs: Power of 2 num slots only");
  const int S = parameter.GetMaxNumSlots();
  if (S < n) Fail("PlaintextToCoeffs: Too many slots");
  out.assign(2 * static_cast<size_t>(n), 0.0);
  const std::vector<T> primes = parameter.GetPrimeVector(np);
  const long long N = parameter.Degree();
  encoder_detail::CrtComposer composer(std::vector<uint64_t>(primes.begin(), primes.end()));
  const int gap = S / n;
  const bool conj = parameter.IsConjugateInvariant();
  // Values go out in chunks, each thread composing with its own copy of the
  // composer (the composer's scratch is per call).
  const int halves = conj ? 1 : 2;
  const int chunks = halves * ((n + kComposeChunk - 1) / kComposeChunk);
  const int slots = std::min(chunks, LimbParallelism(static_cast<int>(N), composer.NumPrimes()));
  std::vector<encoder_detail::CrtComposer> composers(static_cast<std::size_t>(slots), composer);
  ComposeChunks(composers, out.data(), words, n, halves, S, gap, N, scale);
  if (conj) {
    out[n] = 0.0;
    for (int k = 1; k < n; ++k) out[n + k] = -out[n - k];
  }
}

template <typename T>
T SqrtMinusOne(T q, int degree) {
  static std::mutex cache_mutex;
  std::lock_guard<std::mutex> lock(cache_mutex);
  // Made under the lock, which valgrind's thread checkers follow.
  static std::map<std::pair<T, int>, T> cache;
  const auto key = std::make_pair(q, degree);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const T g = primeutil::FindGenerator<T>(q);
  const T two_n = static_cast<T>(2 * static_cast<unsigned long long>(degree));
  const T h = (q - 1) / two_n;
  if (q != two_n * h + 1) FailPlain("Prime number is not NTT-friendly");
  const T psi = primeutil::PowMod<T>(g, static_cast<long long>(h), q);
  const T iq = primeutil::PowMod<T>(psi, degree / 2, q);
  cache.emplace(key, iq);
  return iq;
}

template <typename T>
void Encoder<T>::DecodeSlots(std::vector<double>& re, std::vector<double>& im, const Plaintext<T>& pt) const {
  std::vector<double> coeffs;
  const WipeOnExit<double> wipe(coeffs);
  DecodeCoeffs(coeffs, pt);
  SpecialFFT(coeffs, re, &im);
}

template <typename T>
void Encoder<T>::DecodeSlots(std::vector<double>& re, const Plaintext<T>& pt) const {
  std::vector<double> coeffs;
  const WipeOnExit<double> wipe(coeffs);
  DecodeCoeffs(coeffs, pt);
  SpecialFFT(coeffs, re, nullptr);
}

template <typename T>
void Encoder<T>::DecodeCoeffs(std::vector<double>& out, const Plaintext<T>& pt) const {
  const RingId native = parameter_->BootSecret().ring;
  if (pt.GetRingDegree() != native.degree || pt.GetRingType() != native.type) {
    Fail("DecodeCoeffs: plaintext ring does not match encoder");
  }
  const NPInfo np = pt.GetNP();
  if (np.num_aux != 0) Fail("DecodeCoeffs: Aux primes not supported");
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int k = np.GetNumTotal();
  const int N = parameter_->Degree();
  // c_i = (N * Q / q_i)^-1 mod q_i turns the unscaled inverse transform of the
  // Montgomery-form limb into m_i * (Q / q_i)^-1.
  DeviceVector<T> consts(k);
  for (int i = 0; i < k; ++i) {
    const T q = primes[i];
    T m = 1;
    for (int j = 0; j < k; ++j) {
      if (j != i) m = MulMod<T>(m, static_cast<T>(primes[j] % q), q);
    }
    const T t = MulMod<T>(static_cast<T>(static_cast<unsigned long long>(N) % q), m, q);
    consts.data()[i] = InvMod<T>(t, q);
  }
  // The slot count passes the plaintext rule of the native ring first.
  Plaintext<T>(NPInfo(0, 0, 0), N, native.type).SetNumSlots(pt.GetNumSlots());
  // The scratch limbs are written whole by the transform, so they need no
  // zero fill; a plain array also spares the page-zeroing of a fresh buffer.
  const long long words = static_cast<long long>(N) * k;
  std::unique_ptr<T[], WipeAndDelete<T>> scratch(new T[words], WipeAndDelete<T>{static_cast<std::size_t>(words)});
  DvView<T> dst(scratch.get(), static_cast<int>(words), 0);
  ntt_handler_->INTTAndMultConst(dst, np, pt.ConstView(0), consts.ConstView(0, 0), false);
  ComposeCoeffs(*parameter_, out, scratch.get(), np, pt.GetNumSlots(), pt.GetScale());
}

template <typename T>
void Encoder<T>::PlaintextToCoeffs(std::vector<double>& out, const Plaintext<T>& pt) const {
  ComposeCoeffs(*parameter_, out, pt.Mx().data(), pt.GetNP(), pt.GetNumSlots(), pt.GetScale());
}

template <typename T>
void Encoder<T>::SpecialFFT(const std::vector<double>& coeffs, std::vector<double>& re,
                            std::vector<double>* im) const {
  const int n = static_cast<int>(coeffs.size() / 2);
  if (n != (1 << Log2Ceil(n))) Fail("Power of 2 num slots only");
  re.assign(n, 0.0);
  if (im != nullptr) im->assign(n, 0.0);
  if (n == 1) {
    re[0] = coeffs[0];
    if (im != nullptr) (*im)[0] = coeffs[1];
    return;
  }
  const reim::ReimFFTTable& table = GetFFTTable(n);
  std::vector<double> copy(coeffs.begin(), coeffs.begin() + 2 * static_cast<size_t>(n));
  const WipeOnExit<double> wipe(copy);
  reim::ReimFFTExecute(table, copy.data());
  const int* perm = table.perm.data();
  for (int j = 0; j < n; ++j) re[j] = copy[perm[j]];
  if (im != nullptr) {
    for (int j = 0; j < n; ++j) (*im)[j] = copy[n + perm[j]];
  }
}

template <typename T>
void Encoder<T>::DecodeForBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                                           const Plaintext<T>& pt) const {
  std::vector<double> coeffs;
  const WipeOnExit<double> wipe(coeffs);
  DecodeCoeffs(coeffs, pt);
  PostProcessForBoostedDeflation(coeffs, re, im);
}

void PostProcessForBoostedDeflation(const std::vector<double>& coeffs, std::vector<double>& re,
                                    std::vector<double>& im) {
  if (coeffs.size() % 2 != 0) Fail("PostProcessForBoostedDeflation: the coefficient count must be even");
  const size_t h = coeffs.size() / 2;
  const int log_h = h > static_cast<size_t>(INT_MAX) ? 64 : Log2Ceil(static_cast<int>(h));
  if ((h & (h - 1)) != 0) {
    Fail("PostProcessForBoostedDeflation: the coefficient count must be twice a power of two");
  }
  re.resize(h);
  im.resize(h);
  const double x = std::sqrt(static_cast<double>(h));
  for (size_t i = 0; i < h; ++i) {
    const size_t r = BitReverseInt<int>(static_cast<unsigned int>(i), log_h);
    re[i] = x * coeffs[r];
    im[i] = x * coeffs[h + r];
  }
}

template <typename T>
void Encoder<T>::EncodeConstant(Constant<T>& constant, const NPInfo& np, double scale,
                                const std::complex<double>& value) const {
  constant.AdoptRing(parameter_->BootSecret().ring);
  if (parameter_->IsConjugateInvariant() && !(value.imag() == 0.0)) {
    Fail("EncodeConstant: conjugate-invariant constants are real");
  }
  const BigInt U(std::round(value.real() * scale));
  const BigInt V(std::round(value.imag() * scale));
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const double limit = encoder_detail::HalfModulusLimit(primes);
  if (std::fabs(std::round(value.real() * scale)) > limit ||
      std::fabs(std::round(value.imag() * scale)) > limit) {
    Fail("EncodeConstant: values too large: a scaled part reaches half the modulus");
  }
  const int k = np.GetNumTotal();
  const int N = parameter_->Degree();
  HostVector<T> scalars(2 * static_cast<size_t>(k));
  BigInt r(uint64_t{0});
  for (int p = 0; p < k; ++p) {
    const T q = primes[p];
    const BigInt big_q(static_cast<uint64_t>(q));
    BigInt::Mod(r, U, big_q);
    const T a = static_cast<T>(r.GetUnsigned());
    BigInt::Mod(r, V, big_q);
    const T b = static_cast<T>(r.GetUnsigned());
    const T e = MulMod<T>(b, SqrtMinusOne<T>(q, N), q);
    const T plus = static_cast<T>((static_cast<unsigned long long>(a) + e) % q);
    const T minus = static_cast<T>(a >= e ? a - e : a + (q - e));
    scalars[2 * p] = ToMontgomery<T>(plus, q);
    scalars[2 * p + 1] = ToMontgomery<T>(minus, q);
  }
  constant.ModifyNP(np);
  constant.SetScale(scale);
  constant.SetScalars(scalars);
}

template <typename T>
void Encoder<T>::EncodeConstant(Constant<T>& constant, int level, double scale,
                                const std::complex<double>& value, int num_aux) const {
  EncodeConstant(constant, parameter_->LevelToNP(level, num_aux), scale, value);
}

#define TAVORIN_ENCODER_DECODE_MEMBERS(T)                                                          \
  template void Encoder<T>::DecodeSlots(std::vector<double>&, std::vector<double>&,             \
                                        const Plaintext<T>&) const;                             \
  template void Encoder<T>::DecodeSlots(std::vector<double>&, const Plaintext<T>&) const;       \
  template void Encoder<T>::DecodeCoeffs(std::vector<double>&, const Plaintext<T>&) const;      \
  template void Encoder<T>::PlaintextToCoeffs(std::vector<double>&, const Plaintext<T>&) const; \
  template void Encoder<T>::SpecialFFT(const std::vector<double>&, std::vector<double>&,        \
                                       std::vector<double>*) const;                             \
  template void Encoder<T>::DecodeForBoostedDeflation(std::vector<double>&, std::vector<double>&, \
                                                      const Plaintext<T>&) const;               \
  template void Encoder<T>::EncodeConstant(Constant<T>&, const NPInfo&, double,                 \
                                           const std::complex<double>&) const;                  \
  template void Encoder<T>::EncodeConstant(Constant<T>&, int, double, const std::complex<double>&, \
                                           int) const;
TAVORIN_ENCODER_DECODE_MEMBERS(unsigned int)
TAVORIN_ENCODER_DECODE_MEMBERS(unsigned long long)
#undef TAVORIN_ENCODER_DECODE_MEMBERS

template unsigned int SqrtMinusOne<unsigned int>(unsigned int, int);
template unsigned long long SqrtMinusOne<unsigned long long>(unsigned long long, int);

}  // namespace tavorin
