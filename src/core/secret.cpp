/*
 * Holds a secret polynomial buffer on top of Container, sized as ring degree times total prime
 * count. Its storage is zeroed before it is released or replaced: on destruction, on move
 * assignment, and when a resize grows into a new block. GetNP confirms that the buffer still
 * matches the counts.
 */
#include "tavorin/secret.h"

#include <algorithm>
#include <utility>

#include "tavorin/fail.h"
#include "tavorin/secure_wipe.h"

namespace tavorin {

template <typename T>
Secret<T>::Secret(const NPInfo& np, int degree, RingType type)
    : Container<T>(np, degree, type), sx_(this->ring_degree_ * np.GetNumTotal(), nullptr) {}

template <typename T>
Secret<T>::~Secret() {
  Wipe();
}

template <typename T>
Secret<T>& Secret<T>::operator=(Secret&& other) {
  if (this != &other) {
    // The current secret words are wiped before this object takes the other's buffer, so they do
    // not linger in freed memory.
    Wipe();
    Container<T>::operator=(std::move(other));
    sx_ = std::move(other.sx_);
  }
  return *this;
}

template <typename T>
void Secret<T>::Wipe() {
  // Wipes the full capacity, not just the size, so words left past the end after a shrink are
  // cleared too.
  SecureWipe(sx_.data(), static_cast<std::size_t>(sx_.capacity()) * sizeof(T));
}

template <typename T>
NPInfo Secret<T>::GetNP() const {
  // Catches a buffer whose length no longer matches the stored counts.
  if (sx_.size() != this->ring_degree_ * this->np_.GetNumTotal()) {
    Fail("Secret num primes mismatch");
  }
  return this->np_;
}

template <typename T>
void Secret<T>::ModifyNP(const NPInfo& np) {
  this->np_ = np;
  const int size = this->ring_degree_ * np.GetNumTotal();
  if (size > sx_.capacity()) {
    // Grow into a fresh block so the old one is wiped before it is freed.
    DeviceVector<T> grown(size, nullptr);
    // The old words are copied out before the old block is zeroed and replaced.
    std::copy_n(sx_.data(), sx_.size(), grown.data());
    Wipe();
    sx_ = std::move(grown);
    return;
  }
  // Shrinking to nothing frees the block; any other size keeps it in place.
  if (size <= 0) Wipe();
  // A shrink keeps the block, so the tail words stay until the next wipe.
  sx_.resize(size);
}

template <typename T>
DvView<T> Secret<T>::View(int i) {
  return sx_.View(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvConstView<T> Secret<T>::ConstView(int i) const {
  return sx_.ConstView(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template class Secret<unsigned int>;
template class Secret<unsigned long long>;

}  // namespace tavorin
