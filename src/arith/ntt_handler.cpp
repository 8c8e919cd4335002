#include "tavorin/ntt_handler.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arith/ntt_internal.h"
#include "tavorin/fail.h"
#include "tavorin/ntt.h"

namespace tavorin {
namespace {

// CheckBuffers fails unless dst holds exactly `words`, src at least that many,
// and the two are one buffer or disjoint over those words.
template <typename T>
void CheckBuffers(const char* op, const DvView<T>& dst, const DvConstView<T>& src, long long words) {
  if (src.TotalSize() < words) Fail(std::string(op) + ": invalid src size");
  const T* d = dst.data();
  const T* s = src.data();
  if (d != s && words > 0 && std::less<const T*>()(d, s + words) && std::less<const T*>()(s, d + words)) {
    Fail(std::string(op) + ": src and dst overlap");
  }
}

// SignedToResidueClass copies n words, each read as a signed value, as words
// of the same class modulo q that the fold (which reads any word as
// unsigned) takes as they are: a negative word v becomes v + c, c the
// smallest multiple of q not below 2^(w-1), so every result lies below 2^w.
// Words that read as non-negative are copied unchanged. No branch on a word.
template <typename T>
void SignedToResidueClass(T* out, const T* in, int n, T q) {
  constexpr int kTop = 8 * sizeof(T) - 1;
  const T half = T(1) << kTop;
  const T c = (half + q - 1) / q * q;
  for (int k = 0; k < n; ++k) out[k] = in[k] + (c & (T(0) - (in[k] >> kTop)));
}

template <typename T>
void CopyIn(DvView<T>& dst, const DvConstView<T>& src, long long words) {
  if (dst.data() != src.data() && words > 0) {
    std::memcpy(dst.data(), src.data(), static_cast<size_t>(words) * sizeof(T));
  }
}

}  // namespace

template <typename T>
void NTTHandler<T>::NTT(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src, bool to_montgomery) const {
  const int N = parameter_->Degree();
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int n = np.GetNumTotal();
  const long long words = static_cast<long long>(N) * n;
  if (dst.TotalSize() != words) Fail("NTT: invalid dst size");
  CheckBuffers("NTT", dst, src, words);
  if (!parameter_->IsConjugateInvariant()) {
    CopyIn(dst, src, words);
    for (int i = 0; i < n; ++i) {
      cpu_ntt::NttOneLimb(dst.data() + static_cast<long long>(i) * N, CachedTwiddles<T>(primes[i], N), N,
                          to_montgomery);
    }
    return;
  }
  // One limb of scratch lets the fold read src while writing dst, even in place.
  std::vector<T> tmp(N, 0);
  for (int i = 0; i < n; ++i) {
    T* limb = dst.data() + static_cast<long long>(i) * N;
    SignedToResidueClass(tmp.data(), src.data() + static_cast<long long>(i) * N, N, primes[i]);
    cpu_ntt::detail::ConjugateFoldForward(limb, tmp.data(), CachedConjFold<T>(primes[i], N), N);
    cpu_ntt::NttOneLimb(limb, CachedTwiddles<T>(primes[i], N), N, to_montgomery);
  }
}

template <typename T>
void NTTHandler<T>::INTT(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src,
                         bool leave_montgomery) const {
  const int N = parameter_->Degree();
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int n = np.GetNumTotal();
  const long long words = static_cast<long long>(N) * n;
  if (dst.TotalSize() != words) Fail("INTT: invalid dst size");
  CheckBuffers("INTT", dst, src, words);
  CopyIn(dst, src, words);
  const bool conj = parameter_->IsConjugateInvariant();
  for (int i = 0; i < n; ++i) {
    T* limb = dst.data() + static_cast<long long>(i) * N;
    const cpu_ntt::PrimeTwiddles<T>& tw = CachedTwiddles<T>(primes[i], N);
    cpu_ntt::InttOneLimb(limb, tw, N, leave_montgomery ? tw.n_inv : tw.n_inv_mont, cpu_ntt::FinalReduce::kNone);
    if (conj) cpu_ntt::ConjugateFoldInverse(limb, CachedConjFold<T>(primes[i], N), N, cpu_ntt::FinalReduce::kNone);
  }
}

template <typename T>
void NTTHandler<T>::INTTAndMultConst(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src,
                                     const DvConstView<T>& consts, bool centred) const {
  const int N = parameter_->Degree();
  const std::vector<T> primes = parameter_->GetPrimeVector(np);
  const int n = np.GetNumTotal();
  const long long words = static_cast<long long>(N) * n;
  if (dst.TotalSize() != words) Fail("INTTAndMultConst: invalid dst size");
  if (np.num_aux != 0) Fail("INTTAndMultConst: aux primes not supported on the CPU");
  if (src.TotalSize() < words) Fail("INTTAndMultConst: invalid src size");
  if (consts.TotalSize() < n) Fail("INTTAndMultConst: invalid consts size");
  CheckBuffers("INTTAndMultConst", dst, src, words);
  // Read before any limb is written, so constants inside dst stay intact.
  const std::vector<T> c(consts.data(), consts.data() + n);
  CopyIn(dst, src, words);
  const bool conj = parameter_->IsConjugateInvariant();
  const auto mode = centred ? cpu_ntt::FinalReduce::kCentred : cpu_ntt::FinalReduce::kNone;
  for (int i = 0; i < n; ++i) {
    T* limb = dst.data() + static_cast<long long>(i) * N;
    const cpu_ntt::PrimeTwiddles<T>& tw = CachedTwiddles<T>(primes[i], N);
    if (!conj) {
      cpu_ntt::InttOneLimb(limb, tw, N, c[i], mode);
    } else {
      cpu_ntt::InttOneLimb(limb, tw, N, c[i], cpu_ntt::FinalReduce::kNone);
      cpu_ntt::ConjugateFoldInverse(limb, CachedConjFold<T>(primes[i], N), N, mode);
    }
  }
}

template <typename T>
void DuplicateNTTEntries(DeviceVector<T>& dst, const DeviceVector<T>& src) {
  if (dst.size() != 2LL * src.size()) Fail("DuplicateNTTEntries: invalid destination size");
  T* d = dst.data();
  const T* s = src.data();
  for (int i = 0; i < src.size(); ++i) d[2 * i] = d[2 * i + 1] = s[i];
}

template <typename T>
void ExtractEvenCoefficients(DeviceVector<T>& dst, const DeviceVector<T>& src) {
  if (src.size() != 2LL * dst.size()) Fail("ExtractEvenCoefficients: invalid source size");
  T* d = dst.data();
  const T* s = src.data();
  for (int i = 0; i < dst.size(); ++i) d[i] = s[2 * i];
}

template <typename T>
void MirrorNTTEntries(DeviceVector<T>& dst, const DeviceVector<T>& src, int d) {
  if (dst.size() != 2LL * src.size()) Fail("MirrorNTTEntries: invalid destination size");
  if (d < 1 || src.size() % d != 0) Fail("MirrorNTTEntries: invalid lower degree");
  for (int b = 0; b < src.size() / d; ++b) {
    const T* s = src.data() + static_cast<long long>(b) * d;
    T* out = dst.data() + 2LL * b * d;
    std::copy(s, s + d, out);
    std::reverse_copy(s, s + d, out + d);
  }
}

template class NTTHandler<unsigned int>;
template class NTTHandler<unsigned long long>;
template void DuplicateNTTEntries<unsigned int>(DeviceVector<unsigned int>&, const DeviceVector<unsigned int>&);
template void DuplicateNTTEntries<unsigned long long>(DeviceVector<unsigned long long>&,
                                                      const DeviceVector<unsigned long long>&);
template void ExtractEvenCoefficients<unsigned int>(DeviceVector<unsigned int>&, const DeviceVector<unsigned int>&);
template void ExtractEvenCoefficients<unsigned long long>(DeviceVector<unsigned long long>&,
                                                          const DeviceVector<unsigned long long>&);
template void MirrorNTTEntries<unsigned int>(DeviceVector<unsigned int>&, const DeviceVector<unsigned int>&, int);
template void MirrorNTTEntries<unsigned long long>(DeviceVector<unsigned long long>&,
                                                   const DeviceVector<unsigned long long>&, int);

}  // namespace tavorin
