// The base of every polynomial container: prime counts, ring, scale, secret,
// residue representation and the bound prime basis.
//
// Every polynomial of a container is one DeviceVector of N * np.GetNumTotal()
// words, N words per prime in chain order, so the aux (P) primes form the tail
// of the buffer. A view taken at prime index i starts at word N * i and runs to
// the end of the buffer, its last N * num_aux words being the aux primes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "tavorin/np_info.h"
#include "tavorin/parameter.h"
#include "tavorin/ring_id.h"

namespace tavorin {

// PolynomialFormat is the representation of a container's residues.
// kNTT (the default) is the transform domain in Montgomery form, the form that
// encryption produces and that seeds and the wire require. kCoeff is accepted
// and stored, but nothing produces it or reads from it. Values above 1 are
// refused by every setter.
enum class PolynomialFormat : std::uint32_t {
  kCoeff = 0,
  kNTT = 1,
};

// GaloisElement is the exponent g of the ring automorphism X -> X^g. As a
// container's secret action it says the data belongs to the container's secret
// with X -> X^g applied; 1 is the secret itself.
using GaloisElement = std::uint64_t;

// Container is the abstract base of Constant, Plaintext, Secret, Ciphertext and
// EvaluationKey. Containers own their buffers and are move-only; the bound
// basis is shared with the parameter set and every container bound to it.
template <typename T>
class Container {
  static_assert(ResidueWord<T>, "Container takes unsigned int or unsigned long long words");

 public:
  virtual ~Container() = default;
  // GetNP returns the prime counts after checking them against the buffers.
  virtual NPInfo GetNP() const = 0;
  // ModifyNP changes the prime counts and resizes the buffers to match.
  virtual void ModifyNP(const NPInfo& np) = 0;

  // MaxSlots is the slot count of a ring: degree / 2 for the standard ring,
  // degree for the conjugate-invariant one, 0 for degree 0.
  static int MaxSlots(int degree, RingType type);
  // IsValidNumSlots: slots is a positive power of two within MaxSlots. The
  // tests stop at the first false one, so a bad ring is only examined for a
  // positive power of two.
  static bool IsValidNumSlots(int slots, int degree, RingType type);
  // SetDegree sets the default degree of this word type, taken by every
  // constructor given a negative degree. Once non-zero it can only be set
  // again to the same value. Set it before containers of this word type are
  // built on other threads.
  static void SetDegree(int degree);

  int GetMaxSlots() const { return MaxSlots(ring_degree_, ring_type_); }
  double GetScale() const { return scale_; }
  void SetScale(double scale) { scale_ = scale; }
  int GetRingDegree() const { return ring_degree_; }
  RingType GetRingType() const { return ring_type_; }
  RingId GetRingId() const { return RingId{ring_type_, ring_degree_}; }
  SecretId GetSecretId() const { return secret_id_; }
  // SetSecretId stores id unchecked and resets the secret action to 1.
  void SetSecretId(SecretId id) {
    secret_id_ = id;
    secret_action_ = 1;
  }

  // The bound basis; empty while unbound.
  const std::shared_ptr<const ParameterBasis<T>>& GetParameters() const { return parameters_; }
  void BindParameters(const Parameter<T>& parameter);
  // BindParameters checks the basis, its ring, this container's counts and
  // their fit in the basis before it replaces the binding.
  void BindParameters(std::shared_ptr<const ParameterBasis<T>> basis);
  void ClearParameters() { parameters_.reset(); }

  PolynomialFormat GetFormat() const { return format_; }
  void SetFormat(PolynomialFormat format);

  GaloisElement GetSecretAction() const { return secret_action_; }
  // SetSecretAction accepts an odd g below 2N (4N on the conjugate-invariant
  // ring); with degree 0 only 1.
  void SetSecretAction(GaloisElement g);

  // MatchRing copies degree, type, secret id, binding, format and secret
  // action from other; counts, scale and the derived members stay.
  void MatchRing(const Container& other);
  // AdoptRing takes the ring's type and degree; a different ring drops the
  // binding and resets the secret action. Buffers are not resized.
  void AdoptRing(const RingId& ring);

 protected:
  // A negative degree takes the default degree of the word type.
  Container(const NPInfo& np, int degree, RingType type);
  // Moves leave the source unbound; its counts and ring stay.
  Container(Container&&) = default;
  Container& operator=(Container&&) = default;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  double scale_ = 1.0;
  NPInfo np_;
  int ring_degree_;
  RingType ring_type_;
  SecretId secret_id_ = -1;
  std::shared_ptr<const ParameterBasis<T>> parameters_;
  PolynomialFormat format_ = PolynomialFormat::kNTT;
  GaloisElement secret_action_ = 1;

  // AcceptsSlots is the slot rule of plaintexts and ciphertexts: slots is a
  // positive power of two and, for a non-zero degree, at most GetMaxSlots().
  bool AcceptsSlots(int slots) const;

 private:
  static std::atomic<int> degree_;
};

extern template class Container<unsigned int>;
extern template class Container<unsigned long long>;

}  // namespace tavorin
