// Helpers shared by the key generator, the planner, the adjacent-ring keys
// and encryption.
#pragma once

#include <cstddef>

#include "tavorin/device_vector.h"
#include "tavorin/secure_wipe.h"

namespace tavorin::client_detail {

// SecretWords owns a buffer of secret-derived words (a rotated, conjugated,
// squared or embedded secret, a key digit's error) and wipes all of it when
// it is released: any one of them gives the secret away.
template <typename T>
struct SecretWords {
  explicit SecretWords(long long n) : words(static_cast<int>(n)) {}
  ~SecretWords() {
    SecureWipe(words.data(), static_cast<std::size_t>(words.capacity()) * sizeof(T));
  }
  SecretWords(const SecretWords&) = delete;
  SecretWords& operator=(const SecretWords&) = delete;

  DvConstView<T> ConstView() const { return words.ConstView(0, 0); }

  DeviceVector<T> words;
};

// ErrorLimb writes the residues mod p of the N integer errors x into limb,
// in [0, p): the error is one integer polynomial shared by every prime.
template <typename T>
void ErrorLimb(T* limb, const int* x, int N, T p) {
  if (p > 19) {
    // |x| <= 19 < p: one conditional add of p is the full reduction.
    for (int k = 0; k < N; ++k) {
      const T v = static_cast<T>(static_cast<long long>(x[k]));
      limb[k] = v + (p & (T(0) - (v >> (8 * sizeof(T) - 1))));
    }
  } else {
    const long long q = static_cast<long long>(p);
    for (int k = 0; k < N; ++k) limb[k] = static_cast<T>(((x[k] % q) + q) % q);
  }
}

}  // namespace tavorin::client_detail
