// Secret: one secret polynomial, wiped whenever its memory is given back.
#pragma once

#include "tavorin/container.h"
#include "tavorin/device_vector.h"

namespace tavorin {

// Secret holds a secret polynomial in the representation its writer gives it
// (the client keeps the transform domain, where any one limb gives the ternary
// secret away). Its whole allocation is zeroed before it is released or
// reallocated; a move hands the allocation over without a copy.
template <typename T>
class Secret final : public Container<T> {
 public:
  // The polynomial is unset; the ring type is not checked.
  Secret(const NPInfo& np, int degree, RingType type);
  ~Secret() override;
  Secret(Secret&&) = default;
  // The target's old allocation is wiped before it is released.
  Secret& operator=(Secret&& other);

  NPInfo GetNP() const override;
  // ModifyNP assigns the counts and resizes the polynomial, keeping the words
  // that stay; a block that is given up is wiped first.
  void ModifyNP(const NPInfo& np) override;

  // View(i) covers chain index i to the end of the polynomial, unchecked.
  DvView<T> View(int i);
  DvConstView<T> ConstView(int i) const;

 private:
  void Wipe();

  DeviceVector<T> sx_;
};

extern template class Secret<unsigned int>;
extern template class Secret<unsigned long long>;

}  // namespace tavorin
