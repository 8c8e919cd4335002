/*
 * Plaintext<T> holds ring_degree_ words per prime in a DeviceVector. It wipes that storage with
 * SecureWipe on destruction, on move assignment and when growing. ModifyNP resizes the storage for
 * a new prime layout, and GetNP fails if the size no longer matches.
 */
#include "tavorin/plaintext.h"

#include <algorithm>
#include <utility>

#include "tavorin/fail.h"
#include "tavorin/secure_wipe.h"

namespace tavorin {

template <typename T>
Plaintext<T>::Plaintext(const NPInfo& np, int degree, RingType type)
    : Container<T>(np, degree, type),
      num_slots_(this->GetMaxSlots()),
      mx_(this->ring_degree_ * np.GetNumTotal(), nullptr) {}

template <typename T>
Plaintext<T>::~Plaintext() {
  Wipe();
}

template <typename T>
Plaintext<T>& Plaintext<T>::operator=(Plaintext&& other) {
  if (this != &other) {
    // The object's own words are wiped before it takes the other object's buffer.
    Wipe();
    Container<T>::operator=(std::move(other));
    num_slots_ = other.num_slots_;
    mx_ = std::move(other.mx_);
  }
  return *this;
}

template <typename T>
void Plaintext<T>::Wipe() {
  // The whole capacity is wiped, so words left beyond a shrink are cleared too.
  SecureWipe(mx_.data(), static_cast<std::size_t>(mx_.capacity()) * sizeof(T));
}

template <typename T>
NPInfo Plaintext<T>::GetNP() const {
  if (mx_.size() != this->ring_degree_ * this->np_.GetNumTotal()) {
    Fail("Plaintext num primes mismatch");
  }
  return this->np_;
}

template <typename T>
void Plaintext<T>::ModifyNP(const NPInfo& np) {
  this->np_ = np;
  const int size = this->ring_degree_ * np.GetNumTotal();
  if (size > mx_.capacity()) {
    // Grow into a fresh block so the old one is wiped before it is freed.
    DeviceVector<T> grown(size, nullptr);
    // The old words are copied first, and the added tail is left as allocated.
    std::copy_n(mx_.data(), mx_.size(), grown.data());
    Wipe();
    mx_ = std::move(grown);
    return;
  }
  // Shrinking to nothing frees the block; any other size keeps it in place.
  if (size <= 0) Wipe();
  mx_.resize(size);
}

template <typename T>
void Plaintext<T>::SetNumSlots(int slots) {
  if (!this->AcceptsSlots(slots)) {
    Fail("Plaintext num slots must be a positive power of two within ring capacity");
  }
  num_slots_ = slots;
}

template <typename T>
int Plaintext<T>::GetSparsity() const {
  if (num_slots_ <= 0) Fail("Plaintext GetSparsity requires a positive slot count");
  // For example, 2048 maximum slots with 512 slots in use give 4.
  return this->GetMaxSlots() / num_slots_;
}

template <typename T>
DvView<T> Plaintext<T>::View(int i) {
  return mx_.View(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvConstView<T> Plaintext<T>::ConstView(int i) const {
  return mx_.ConstView(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template class Plaintext<unsigned int>;
template class Plaintext<unsigned long long>;

}  // namespace tavorin
