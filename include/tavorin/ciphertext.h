// Ciphertext: an RLWE pair (B, A) with B + A*s ~ m in every prime, an optional
// third polynomial, and optionally the seed A was expanded from.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "tavorin/container.h"
#include "tavorin/device_vector.h"
#include "tavorin/ring_basis.h"
#include "tavorin/seed.h"

namespace tavorin {

// Ciphertext may carry the seed its A was expanded from; a peer then rebuilds A
// from the seed instead of its words. The seed therefore stays only while A is
// exactly that expansion: a format change drops it, and every resize of A is
// refused while it is stored. Writing A through AxView bypasses that rule and
// is the caller's responsibility.
template <typename T>
class Ciphertext final : public Container<T> {
 public:
  // B and A of N * NumTotal words, the third polynomial likewise when with_rx
  // is set (else empty), no seed, contents unset. A negative degree takes the
  // default degree.
  Ciphertext(const NPInfo& np, bool with_rx, int degree, RingType type);
  // A ciphertext of the basis's counts, ring and format, bound to it and
  // tagged with secret, then validated (contents unset, no seed).
  Ciphertext(const RingBasis<T>& basis, SecretExpr secret);
  ~Ciphertext() override = default;
  // Moves leave the source without buffers, seed or binding.
  Ciphertext(Ciphertext&& other) noexcept;
  Ciphertext& operator=(Ciphertext&& other) noexcept;

  // GetNP checks that B, A and a present third polynomial agree in size and
  // hold N * NumTotal words.
  NPInfo GetNP() const override;
  // ModifyNP resizes every polynomial to np (checked against the bound basis,
  // if any). Refused while a seed is stored.
  void ModifyNP(const NPInfo& np) override;
  void ModifyNP(const NPInfo& np, const Parameter<T>& parameter);
  // ModifyNP resizes to np and rebinds to basis, after checking the basis, its
  // ring, np's fit in it and that no seed is stored.
  void ModifyNP(const NPInfo& np, std::shared_ptr<const ParameterBasis<T>> basis);
  // ResizePolynomials resizes every polynomial to np without any binding
  // check. Refused while a seed is stored.
  void ResizePolynomials(const NPInfo& np);

  bool HasRx() const { return rx_.size() != 0; }
  // PrepareRx sizes the third polynomial like B (new words unset).
  void PrepareRx() { rx_.resize(bx_.size()); }
  void RemoveRx() { rx_.resize(0); }

  // SetFormat drops the seed when the format changes.
  void SetFormat(PolynomialFormat format);

  int GetNumSlots() const { return num_slots_; }
  void SetNumSlots(int slots);
  int GetSparsity() const;

  // Views from chain index i to the end of a polynomial, unchecked. They never
  // touch the seed.
  DvView<T> BxView(int i);
  DvView<T> AxView(int i);
  DvView<T> RxView(int i);
  DvConstView<T> BxConstView(int i) const;
  DvConstView<T> AxConstView(int i) const;
  DvConstView<T> RxConstView(int i) const;
  // {B, A}, or {B, A, third} when the third polynomial is present and
  // without_rx is false.
  std::vector<DvView<T>> ViewVector(int i, bool without_rx);
  std::vector<DvConstView<T>> ConstViewVector(int i, bool without_rx) const;

  // Basis is the exact basis of a bound ciphertext: its binding, counts and
  // format, with every check of RingBasis.
  RingBasis<T> Basis() const;
  // Secret is (secret id, secret action); the id must be set.
  SecretExpr Secret() const;
  // SetSecret stores the id and a canonical action.
  void SetSecret(SecretExpr secret);
  // Validate checks the ciphertext as ConstView does, and that a stored seed
  // comes with the transform format it was expanded in.
  void Validate() const;
  // The RLWE views of this ciphertext in its own basis and secret. The
  // writable view drops the seed before it hands out B or A.
  RlweCiphertextConstView<T> ConstView() const&;
  RlweCiphertextView<T> View() &;
  RlweCiphertextConstView<T> ConstView() const&& = delete;
  RlweCiphertextView<T> View() && = delete;

  // The whole polynomials. The mutable forms leave the seed alone: whoever
  // writes A through them clears or replaces the seed.
  const DeviceVector<T>& Bx() const { return bx_; }
  const DeviceVector<T>& Ax() const { return ax_; }
  const DeviceVector<T>& Rx() const { return rx_; }
  DeviceVector<T>& MutableBx() { return bx_; }
  DeviceVector<T>& MutableAx() { return ax_; }
  DeviceVector<T>& MutableRx() { return rx_; }

  // The seed of A, if A is still its expansion. Set only by the producers of A
  // (seeded encryption, key rows) and cleared by whoever replaces A's words.
  const std::optional<prng::SeedInfo>& GetSeed() const { return seed_; }
  std::optional<prng::SeedInfo>& MutableSeed() { return seed_; }

 private:
  void ResizeAll(int size);

  int num_slots_;
  DeviceVector<T> bx_;
  DeviceVector<T> ax_;
  DeviceVector<T> rx_;
  std::optional<prng::SeedInfo> seed_;
};

extern template class Ciphertext<unsigned int>;
extern template class Ciphertext<unsigned long long>;

}  // namespace tavorin
