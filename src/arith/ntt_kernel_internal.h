// Plain-data interface between the transform front end and its vector
// kernels. It includes nothing, so the vector translation units compile no
// library code under their instruction-set targets.
#pragma once

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::cpu_ntt::detail {

// KernelArgs carries everything one limb's kernel reads.
template <typename T>
struct KernelArgs {
  T* a;
  int N;
  T q;
  const T* w;   // plain twiddles in butterfly order (fwd_plain or inv_plain)
  const T* wq;  // their Shoup quotients
  // Forward: entry into Montgomery form, a·2^w - (a reads negative ? 2^2w : 0).
  bool to_montgomery;
  T r_mod, r_mod_quot;  // 2^w mod q and its quotient
  T r_squared;          // 2^2w mod q
  // Inverse: the final factor (scale·2^-w, plain) and the last stage's
  // twiddle times it, each with its quotient; centred output when set.
  T s, s_quot, ws, ws_quot;
  bool centred;
};

// FoldArgs carries one limb's conjugate fold. Forward: y[j] = zinv[j]·x[j] +
// nzc[j]·x[N-j] with nzc[j] = -zeta^N·zeta^-j. Inverse, on the pairs (j, N-j)
// of a: l = zpow[j]·a[j], m = zinv[j]·a[N-j], a[j] = c2·(l - m),
// a[N-j] = c3·(l + m). Every table comes with its Shoup quotients.
template <typename T>
struct FoldArgs {
  T* a;        // inverse: the limb; forward: the output y
  const T* x;  // forward input
  int N;
  T q;
  const T *zpow, *zpow_quot, *zinv, *zinv_quot, *nzc, *nzc_quot;
  T c2, c2_quot, c3, c3_quot;
  bool centred;
};

// The vector folds handle the pairs from j = 1 up to the returned index,
// which the caller continues from; 32-bit q < 2^31, 64-bit q < 2^62.
int ConjFoldForwardAvx512(const FoldArgs<unsigned int>& f);
int ConjFoldForwardAvx512(const FoldArgs<unsigned long long>& f);
int ConjFoldInverseAvx512(const FoldArgs<unsigned int>& f);
int ConjFoldInverseAvx512(const FoldArgs<unsigned long long>& f);

// The vector kernels. Each handles every prime its caller routes to it:
// 32-bit words q < 2^31; the 64-bit AVX-512 kernels q < 2^62, the IFMA ones
// q < 2^50. N is at least twice the lane count.
void NttAvx2(const KernelArgs<unsigned int>& k);
void InttAvx2(const KernelArgs<unsigned int>& k);
void NttAvx512(const KernelArgs<unsigned int>& k);
void InttAvx512(const KernelArgs<unsigned int>& k);
void NttAvx512(const KernelArgs<unsigned long long>& k);
void InttAvx512(const KernelArgs<unsigned long long>& k);
void NttAvx512Ifma(const KernelArgs<unsigned long long>& k);
void InttAvx512Ifma(const KernelArgs<unsigned long long>& k);

}  // namespace tavorin::cpu_ntt::detail

#pragma GCC visibility pop
