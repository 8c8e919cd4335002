// Plain-data interface between the transform front end and its vector
// kernels. It includes nothing, so the vector translation units compile no
// library code under their instruction-set targets.
#pragma once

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
