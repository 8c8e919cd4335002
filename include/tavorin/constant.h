// Constant: two scalars per prime, the form of a plain value that multiplies
// or adds into every slot.
#pragma once

#include "tavorin/container.h"
#include "tavorin/device_vector.h"

namespace tavorin {

// Constant holds kConstScalarsPerPrime words per prime in chain order, the pair
// of chain index i at words 2i and 2i + 1, whatever the degree. Their meaning
// is fixed by the encoder that writes them.
template <typename T>
class Constant final : public Container<T> {
 public:
  static constexpr int kConstScalarsPerPrime = 2;

  // The scalars are left unset.
  Constant(const NPInfo& np, int degree, RingType type);
  ~Constant() override = default;
  Constant(Constant&&) = default;
  Constant& operator=(Constant&&) = default;

  NPInfo GetNP() const override;
  // ModifyNP assigns the counts and resizes the scalars; nothing else is checked.
  void ModifyNP(const NPInfo& np) override;

  // View(i) covers the scalars of chain index i to the end; its aux size marks
  // the aux primes' pairs. The index is not checked.
  DvView<T> View(int i);
  DvConstView<T> ConstView(int i) const;
  int Device() const { return scalars_.Device(); }
  // SetScalars copies exactly kConstScalarsPerPrime words per prime.
  void SetScalars(const HostVector<T>& scalars);

 private:
  DeviceVector<T> scalars_;
};

extern template class Constant<unsigned int>;
extern template class Constant<unsigned long long>;

}  // namespace tavorin
