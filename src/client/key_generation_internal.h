// Helpers shared by the key generator, the planner and the adjacent-ring keys.
#pragma once

#include <cstddef>

#include "tavorin/device_vector.h"
#include "tavorin/secure_wipe.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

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

}  // namespace tavorin::client_detail

#pragma GCC visibility pop
