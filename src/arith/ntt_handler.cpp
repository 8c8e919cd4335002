#include "tavorin/ntt_handler.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arith/ntt_internal.h"
#include "core/worker_pool_internal.h"
#include "tavorin/fail.h"
#include "tavorin/ntt.h"
#include "tavorin/secure_wipe.h"
#include "tavorin/worker_pool.h"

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

}  // namespace


namespace {

// Threads worth waking for `limbs` limbs of N words when every thread should
// get at least `min_words` words: waking a pool thread (and waiting for the
// last one to finish) is a fixed cost, which only enough words repay, and it
// grows on a loaded machine.
int ThreadsFor(int N, int limbs, long long min_words) {
  if (limbs < 2 || core_detail::InsideTask()) return 1;
  const long long by_work = static_cast<long long>(N) * limbs / min_words;
  return static_cast<int>(std::max<long long>(1, std::min<long long>({by_work, limbs, WorkerCount()})));
}

}  // namespace

int LimbParallelism(int N, int limbs) { return ThreadsFor(N, limbs, 1LL << 15); }

int PassParallelism(int N, int limbs) { return ThreadsFor(N, limbs, 1LL << 17); }

template <typename T>
ForwardLimbs<T>::ForwardLimbs(const std::vector<T>& primes, int N, bool conjugate_invariant) : N_(N) {
  twiddles_.reserve(primes.size());
  for (T q : primes) twiddles_.push_back(&CachedTwiddles<T>(q, N));
  if (conjugate_invariant) {
    fold_.reserve(primes.size());
    for (T q : primes) fold_.push_back(&CachedConjFold<T>(q, N));
  }
}

template <typename T>
void ForwardLimbs<T>::Run(T* limb, int i, T* scratch, bool to_montgomery) const {
  if (!fold_.empty()) {
    SignedToResidueClass(scratch, limb, N_, twiddles_[static_cast<std::size_t>(i)]->q);
    cpu_ntt::detail::ConjugateFoldForward(limb, scratch, *fold_[static_cast<std::size_t>(i)], N_);
  }
  cpu_ntt::NttOneLimb(limb, *twiddles_[static_cast<std::size_t>(i)], N_, to_montgomery);
}

template class ForwardLimbs<unsigned int>;
template class ForwardLimbs<unsigned long long>;

namespace {

// LimbFrom is limb i of d, holding limb i of s: copied unless in place.
template <typename T>
T* LimbFrom(T* d, const T* s, int i, int N) {
  T* limb = d + static_cast<long long>(i) * N;
  const T* from = s + static_cast<long long>(i) * N;
  if (limb != from) std::memcpy(limb, from, static_cast<std::size_t>(N) * sizeof(T));
  return limb;
}

// ForwardAll copies limb i of s to d (unless in place) and transforms it, one
// task per limb; thread `slot` folds through scratch + slot * N.
template <typename T>
void ForwardAll(const ForwardLimbs<T>& limbs, T* d, const T* s, int n, int slots, T* scratch, bool to_montgomery) {
  const int N = limbs.Degree();
  core_detail::ParallelFor(n, slots, [&](int i, int slot) {
    limbs.Run(LimbFrom(d, s, i, N), i, SlotScratch(scratch, slot, N), to_montgomery);
  });
}

// InverseAll copies limb i of s to d (unless in place) and takes it out of the
// NTT domain, times factor(i, its twiddles), one task per limb.
template <typename T, typename Factor>
void InverseAll(const std::vector<T>& primes, int N, bool conj, T* d, const T* s, Factor factor,
                cpu_ntt::FinalReduce mode) {
  const int n = static_cast<int>(primes.size());
  std::vector<const cpu_ntt::PrimeTwiddles<T>*> tw;
  std::vector<const cpu_ntt::ConjFoldConstants<T>*> fold;
  for (int i = 0; i < n; ++i) {
    tw.push_back(&CachedTwiddles<T>(primes[i], N));
    if (conj) fold.push_back(&CachedConjFold<T>(primes[i], N));
  }
  core_detail::ParallelFor(n, LimbParallelism(N, n), [&](int i, int) {
    T* limb = LimbFrom(d, s, i, N);
    const cpu_ntt::PrimeTwiddles<T>& t = *tw[i];
    if (!conj) {
      cpu_ntt::InttOneLimb(limb, t, N, factor(i, t), mode);
    } else {
      cpu_ntt::InttOneLimb(limb, t, N, factor(i, t), cpu_ntt::FinalReduce::kNone);
      cpu_ntt::ConjugateFoldInverse(limb, *fold[i], N, mode);
    }
  });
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
  const ForwardLimbs<T> limbs(primes, N, parameter_->IsConjugateInvariant());
  const int slots = LimbParallelism(N, n);
  // One limb of scratch per thread lets the fold read src while writing dst,
  // even in place. It held polynomial words (maybe secret): wiped.
  std::vector<T> scratch(limbs.ConjugateInvariant() ? static_cast<std::size_t>(N) * slots : 0);
  ForwardAll(limbs, dst.data(), src.data(), n, slots, scratch.data(), to_montgomery);
  SecureWipe(scratch.data(), scratch.size() * sizeof(T));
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
  InverseAll(
      primes, N, parameter_->IsConjugateInvariant(), dst.data(), src.data(),
      [&](int, const cpu_ntt::PrimeTwiddles<T>& t) { return leave_montgomery ? t.n_inv : t.n_inv_mont; },
      cpu_ntt::FinalReduce::kNone);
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
  InverseAll(
      primes, N, parameter_->IsConjugateInvariant(), dst.data(), src.data(),
      [&](int i, const cpu_ntt::PrimeTwiddles<T>&) { return c[i]; },
      centred ? cpu_ntt::FinalReduce::kCentred : cpu_ntt::FinalReduce::kNone);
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
