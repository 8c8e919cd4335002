/*
 * Stores kConstScalarsPerPrime scalars for each prime of the NPInfo in one device vector. It
 * provides per-prime views and a host upload whose size must match exactly, and GetNP checks the
 * vector length against np_.
 */
#include "tavorin/constant.h"

#include "tavorin/fail.h"

namespace tavorin {

template <typename T>
Constant<T>::Constant(const NPInfo& np, int degree, RingType type)
    : Container<T>(np, degree, type),
      scalars_(kConstScalarsPerPrime * np.GetNumTotal(), nullptr) {}

template <typename T>
NPInfo Constant<T>::GetNP() const {
  if (scalars_.size() != kConstScalarsPerPrime * this->np_.GetNumTotal()) {
    Fail("Constant num primes mismatch");
  }
  return this->np_;
}

template <typename T>
void Constant<T>::ModifyNP(const NPInfo& np) {
  // Unlike Ciphertext::ModifyNP, no seed or parameter check runs before resizing.
  this->np_ = np;
  scalars_.resize(kConstScalarsPerPrime * np.GetNumTotal());
}

template <typename T>
DvView<T> Constant<T>::View(int i) {
  // Both arguments are in units of kConstScalarsPerPrime words: the first comes from np_.num_aux,
  // the second from i.
  return scalars_.View(kConstScalarsPerPrime * this->np_.num_aux, kConstScalarsPerPrime * i);
}

template <typename T>
DvConstView<T> Constant<T>::ConstView(int i) const {
  return scalars_.ConstView(kConstScalarsPerPrime * this->np_.num_aux, kConstScalarsPerPrime * i);
}

template <typename T>
void Constant<T>::SetScalars(const HostVector<T>& scalars) {
  // Upload is all-or-nothing on size: with 3 primes the host vector must hold exactly 3 *
  // kConstScalarsPerPrime values.
  if (scalars.size() != static_cast<std::size_t>(kConstScalarsPerPrime * this->np_.GetNumTotal())) {
    Fail("Constant: kConstScalarsPerPrime per prime expected");
  }
  CopyHostToDevice(scalars_, scalars);
}

template class Constant<unsigned int>;
template class Constant<unsigned long long>;

}  // namespace tavorin
