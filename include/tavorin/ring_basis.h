// Validated descriptions of an exact RNS basis, of a key-switching gadget and
// of the secret a polynomial pair belongs to, and the views that pair a B and
// an A buffer with them.
//
// These types accept only the standard ring, of a power-of-two degree N with
// 2 <= N < 2^30, and Galois elements that are odd and below 2N. Each checks
// everything on construction, so holding one is proof of a valid shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tavorin/container.h"
#include "tavorin/device_vector.h"
#include "tavorin/np_info.h"
#include "tavorin/parameter.h"
#include "tavorin/ring_id.h"
#include "tavorin/seed.h"

namespace tavorin {

template <typename T>
class Ciphertext;

// SecretExpr names the secret s_id with X -> X^action applied; action 1 is the
// secret itself.
struct SecretExpr {
  // A negative id fails; the action is checked against a ring by Validate.
  SecretExpr(SecretId id, GaloisElement action);

  // Validate checks the id and that the action is canonical for ring.
  void Validate(RingId ring) const;

  friend bool operator==(const SecretExpr&, const SecretExpr&) = default;

  SecretId id;
  GaloisElement action;
};

// InverseGaloisElement is g^-1 modulo 2N, in [0, 2N), for a canonical g.
GaloisElement InverseGaloisElement(GaloisElement g, RingId ring);

// RingBasis is a bound prime basis, prime counts within it and a polynomial
// format. A value: copies share the basis. Its polynomials hold N * NumTotal
// words, which fit a signed 32-bit index.
template <typename T>
class RingBasis {
 public:
  RingBasis(std::shared_ptr<const ParameterBasis<T>> basis, NPInfo np, PolynomialFormat format);
  RingBasis(const Parameter<T>& parameter, NPInfo np, PolynomialFormat format);

  // A moved-from basis reports the empty ring, which no check accepts.
  RingId Ring() const { return parameters_ ? parameters_->Ring() : RingId{}; }
  const std::shared_ptr<const ParameterBasis<T>>& Parameters() const { return parameters_; }
  const NPInfo& NP() const { return np_; }
  PolynomialFormat Format() const { return format_; }
  // The primes of the counts in chain order.
  std::vector<T> Primes() const;
  int PolynomialSize() const { return Ring().degree * np_.GetNumTotal(); }

  // Equal formats, and either one shared basis with equal counts or the same
  // ring with the same prime chain.
  bool operator==(const RingBasis& other) const;

 private:
  std::shared_ptr<const ParameterBasis<T>> parameters_;
  NPInfo np_;
  PolynomialFormat format_;
};

// KeySwitchLayout is the basis of a key-switching key (Q = main and terminal
// primes, P = aux primes) and its gadget digit size d: digit j covers the Q
// chain positions [j*d, min((j+1)*d, NumQ)), so there are ceil(NumQ / d).
template <typename T>
class KeySwitchLayout {
 public:
  // A digit size of 0 means the aux count.
  KeySwitchLayout(std::shared_ptr<const ParameterBasis<T>> basis, NPInfo np, int digit_size,
                  PolynomialFormat format);
  KeySwitchLayout(const Parameter<T>& parameter, NPInfo np, int digit_size,
                  PolynomialFormat format);

  RingId Ring() const { return basis_.Ring(); }
  const std::shared_ptr<const ParameterBasis<T>>& Parameters() const { return basis_.Parameters(); }
  const NPInfo& NP() const { return basis_.NP(); }
  PolynomialFormat Format() const { return basis_.Format(); }
  const RingBasis<T>& Basis() const { return basis_; }
  int DigitSize() const { return digit_size_; }
  int NumDigits() const { return (NP().GetNumQ() - 1) / digit_size_ + 1; }
  // The first and one past the last Q chain position of digit j.
  int DigitBegin(std::uint64_t j) const;
  int DigitEnd(std::uint64_t j) const;
  // The Q primes and the P primes, each in chain order.
  std::vector<T> DataPrimes() const;
  std::vector<T> SpecialPrimes() const;

  bool operator==(const KeySwitchLayout& other) const;

 private:
  RingBasis<T> basis_;
  int digit_size_;
};

// RlweCiphertextConstView pairs two buffers B and A, an RLWE ciphertext in the
// exact basis under the secret, after checking their sizes. The buffers must
// outlive the view and not be resized while it is used (call Validate again).
template <typename T>
class RlweCiphertextConstView {
 public:
  RlweCiphertextConstView(const DeviceVector<T>& bx, const DeviceVector<T>& ax, RingBasis<T> basis,
                          SecretExpr secret);
  // Views ct's B and A after checking that ct has exactly that shape: two
  // components, the basis's ring, counts and format, the basis itself when ct
  // is bound, and the secret.
  RlweCiphertextConstView(const Ciphertext<T>& ct, RingBasis<T> basis, SecretExpr secret);
  // The view keeps the buffers' addresses: temporaries would dangle.
  RlweCiphertextConstView(const DeviceVector<T>&& bx, const DeviceVector<T>& ax, RingBasis<T> basis,
                          SecretExpr secret) = delete;
  RlweCiphertextConstView(const DeviceVector<T>& bx, const DeviceVector<T>&& ax, RingBasis<T> basis,
                          SecretExpr secret) = delete;
  RlweCiphertextConstView(const DeviceVector<T>&& bx, const DeviceVector<T>&& ax, RingBasis<T> basis,
                          SecretExpr secret) = delete;
  RlweCiphertextConstView(const Ciphertext<T>&& ct, RingBasis<T> basis, SecretExpr secret) = delete;

  void Validate() const;

  const RingBasis<T>& Basis() const { return basis_; }
  const SecretExpr& Secret() const { return secret_; }
  const DeviceVector<T>& Bx() const { return *bx_; }
  const DeviceVector<T>& Ax() const { return *ax_; }

 private:
  const DeviceVector<T>* bx_;
  const DeviceVector<T>* ax_;
  RingBasis<T> basis_;
  SecretExpr secret_;
};

// RlweCiphertextView is the writable pairing: B or A is handed out for
// writing only after the seed of A is dropped, so no seed outlives the words
// it stood for.
template <typename T>
class RlweCiphertextView {
 public:
  RlweCiphertextView(DeviceVector<T>& bx, DeviceVector<T>& ax, std::optional<prng::SeedInfo>& seed,
                     RingBasis<T> basis, SecretExpr secret);
  // Views ct's B, A and seed, with the checks of the read-only form.
  RlweCiphertextView(Ciphertext<T>& ct, RingBasis<T> basis, SecretExpr secret);

  void Validate() const { ConstView(); }
  RlweCiphertextConstView<T> ConstView() const;

  const RingBasis<T>& Basis() const { return basis_; }
  const SecretExpr& Secret() const { return secret_; }
  const DeviceVector<T>& Bx() const { return *bx_; }
  const DeviceVector<T>& Ax() const { return *ax_; }
  // Drop the seed, then hand out the buffer for writing.
  DeviceVector<T>& BxMutable() const;
  DeviceVector<T>& AxMutable() const;
  void InvalidateSeed() const { seed_->reset(); }

 private:
  DeviceVector<T>* bx_;
  DeviceVector<T>* ax_;
  std::optional<prng::SeedInfo>* seed_;
  RingBasis<T> basis_;
  SecretExpr secret_;
};

extern template class RingBasis<unsigned int>;
extern template class RingBasis<unsigned long long>;
extern template class KeySwitchLayout<unsigned int>;
extern template class KeySwitchLayout<unsigned long long>;
extern template class RlweCiphertextConstView<unsigned int>;
extern template class RlweCiphertextConstView<unsigned long long>;
extern template class RlweCiphertextView<unsigned int>;
extern template class RlweCiphertextView<unsigned long long>;

}  // namespace tavorin
