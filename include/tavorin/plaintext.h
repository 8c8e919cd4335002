// Plaintext: one encoded polynomial and the number of message slots it uses.
#pragma once

#include "tavorin/container.h"
#include "tavorin/device_vector.h"

namespace tavorin {

// A decrypted plaintext holds B + A*s, from which s follows given the
// ciphertext, so every Plaintext zeroes its whole allocation before it is
// released or reallocated, as Secret does; a move hands it over uncopied.
template <typename T>
class Plaintext final : public Container<T> {
 public:
  // The slot count starts at MaxSlots of the ring; the polynomial is unset.
  Plaintext(const NPInfo& np, int degree, RingType type);
  ~Plaintext() override;
  Plaintext(Plaintext&&) = default;
  // The target's old allocation is wiped before it is released.
  Plaintext& operator=(Plaintext&& other);

  NPInfo GetNP() const override;
  // ModifyNP assigns the counts and resizes the polynomial, keeping the words
  // that stay; a block that is given up is wiped first. Nothing is checked.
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

  // The whole polynomial, for the encoder and the wire. A resize through
  // MutableMx beyond the capacity frees the old block unwiped: size the
  // plaintext with ModifyNP first.
  const DeviceVector<T>& Mx() const { return mx_; }
  DeviceVector<T>& MutableMx() { return mx_; }

 private:
  void Wipe();

  int num_slots_;
  DeviceVector<T> mx_;
};

extern template class Plaintext<unsigned int>;
extern template class Plaintext<unsigned long long>;

}  // namespace tavorin
