#include "tavorin/client_ops.h"

#include <algorithm>

#include "tavorin/fail.h"
#include "tavorin/ntt.h"
#include "tavorin/prng.h"

namespace tavorin {
namespace {

// Branch-free a - b mod q and a + b mod q for a, b in [0, q).
template <typename T>
inline T SubMod(T a, T b, T q) {
  const T d = a - b;
  return d + (q & (T(0) - static_cast<T>(a < b)));
}
template <typename T>
inline T AddMod(T a, T b, T q) {
  const T v = a + b;
  return v - (q & (T(0) - static_cast<T>(v >= q)));
}

// ForEachLimbRun calls body(begin, end, limb) over the maximal runs of [0, n)
// that lie in one limb, so the inner loops see one prime each.
template <typename Body>
inline void ForEachLimbRun(int n, int log_degree, Body&& body) {
  const int shift = log_degree & 31;
  for (int i = 0; i < n;) {
    const int limb = i >> shift;
    const long long limb_end = (static_cast<long long>(limb) + 1) << shift;
    const int end = static_cast<int>(std::min<long long>(n, limb_end));
    body(i, end, limb);
    i = end;
  }
}

// The word of operand x at flat index i of `limb`, through its aux offset.
template <typename T>
inline const T* OperandBase(const InputPtrList<T, 1>& x, int limb, int num_q) {
  return limb < num_q ? x.data : x.data + x.aux_offset;
}

}  // namespace

template <typename T>
OutputPtrList<T, 2>::OutputPtrList(std::vector<DvView<T>>& views) {
  if (views.size() != 2) Fail("OutputPtrList size mismatch");
  ptrs[0] = views[0].data();
  ptrs[1] = views[1].data();
}

template <typename T>
void ClientOps<T>::Encrypt(OutputPtrList<T, 2> out, const T* primes, const SignedWord* inverses,
                           int num_q, InputPtrList<T, 1> s, InputPtrList<T, 1> m,
                           InputPtrList<T, 1> e, int n) const {
  // e (and m) may be out[0] itself: each word is read before it is written.
  T* b = out.ptrs[0];
  const T* a = out.ptrs[1];
  ForEachLimbRun(n, parameter_->LogDegree(), [&](int begin, int end, int limb) {
    const T q = primes[limb];
    const T q_inv = static_cast<T>(inverses[limb]);
    const T* sp = OperandBase(s, limb, num_q);
    const T* mp = OperandBase(m, limb, num_q);
    const T* ep = OperandBase(e, limb, num_q);
    for (int i = begin; i < end; ++i) {
      const T r = cpu_ntt::MontMul(a[i], sp[i], q, q_inv);
      b[i] = AddMod(SubMod(mp[i], r, q), ep[i], q);
    }
  });
}

template <typename T>
void ClientOps<T>::EncryptZero(OutputPtrList<T, 2> out, const T* primes,
                               const SignedWord* inverses, int num_q, InputPtrList<T, 1> s,
                               InputPtrList<T, 1> e, int n) const {
  // e may be out[0] itself: each word is read before it is written.
  T* b = out.ptrs[0];
  const T* a = out.ptrs[1];
  ForEachLimbRun(n, parameter_->LogDegree(), [&](int begin, int end, int limb) {
    const T q = primes[limb];
    const T q_inv = static_cast<T>(inverses[limb]);
    const T* sp = OperandBase(s, limb, num_q);
    const T* ep = OperandBase(e, limb, num_q);
    for (int i = begin; i < end; ++i) {
      b[i] = SubMod(ep[i], cpu_ntt::MontMul(a[i], sp[i], q, q_inv), q);
    }
  });
}

template <typename T>
void ClientOps<T>::AddEvkPart(T* acc, const T* primes, const SignedWord* inverses, const T* x,
                              const T* f, int n) const {
  ForEachLimbRun(n, parameter_->LogDegree(), [&](int begin, int end, int limb) {
    const T q = primes[limb];
    const T q_inv = static_cast<T>(inverses[limb]);
    const T factor = f[limb];
    for (int i = begin; i < end; ++i) {
      acc[i] = AddMod(acc[i], cpu_ntt::MontMul(x[i], factor, q, q_inv), q);
    }
  });
}

template <typename T>
void ClientOps<T>::SampleSeededPolynomial(T* out, const T* primes, int num_primes, int degree,
                                          const prng::Seed& seed, prng::Backend backend) const {
  prng::Prng prng(backend, seed);
  prng.ExpandSeededPolynomial(out, primes, num_primes, degree);
}

template struct OutputPtrList<unsigned int, 2>;
template struct OutputPtrList<unsigned long long, 2>;
template class ClientOps<unsigned int>;
template class ClientOps<unsigned long long>;

}  // namespace tavorin
