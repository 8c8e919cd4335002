// Plaintext: one encoded polynomial and the number of message slots it uses.
#pragma once

#include "tavorin/container.h"
#include "tavorin/device_vector.h"

namespace tavorin {

template <typename T>
class Plaintext final : public Container<T> {
 public:
  // The slot count starts at MaxSlots of the ring; the polynomial is unset.
  Plaintext(const NPInfo& np, int degree, RingType type);
  ~Plaintext() override = default;
  Plaintext(Plaintext&&) = default;
  Plaintext& operator=(Plaintext&&) = default;

  NPInfo GetNP() const override;
  // ModifyNP assigns the counts and resizes the polynomial; nothing else is checked.
  void ModifyNP(const NPInfo& np) override;

  int GetNumSlots() const { return num_slots_; }
  // SetNumSlots takes a positive power of two within the ring's capacity (any
  // positive power of two while the degree is 0).
  void SetNumSlots(int slots);
  // GetSparsity is MaxSlots / slots: how often the message repeats.
  int GetSparsity() const;

  // View(i) covers chain index i to the end of the polynomial, unchecked.
  DvView<T> View(int i);
  DvConstView<T> ConstView(int i) const;

  // The whole polynomial, for the encoder and the wire.
  const DeviceVector<T>& Mx() const { return mx_; }
  DeviceVector<T>& MutableMx() { return mx_; }

 private:
  int num_slots_;
  DeviceVector<T> mx_;
};

extern template class Plaintext<unsigned int>;
extern template class Plaintext<unsigned long long>;

}  // namespace tavorin
