#include "tavorin/plaintext.h"

#include "tavorin/fail.h"

namespace tavorin {

template <typename T>
Plaintext<T>::Plaintext(const NPInfo& np, int degree, RingType type)
    : Container<T>(np, degree, type),
      num_slots_(this->GetMaxSlots()),
      mx_(this->ring_degree_ * np.GetNumTotal(), nullptr) {}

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
  mx_.resize(this->ring_degree_ * np.GetNumTotal());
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
