/*
 * Holds the ring metadata that containers share: degree, ring type, NPInfo, polynomial format,
 * secret id, Galois action and optionally bound basis parameters. A static atomic degree per word
 * type serves constructors that are passed a negative degree, and SetDegree may set it only once.
 * Parameter binding and secret actions are validated against the container's own ring.
 */
#include "tavorin/container.h"

#include <fmt/format.h>

#include "tavorin/fail.h"
#include "tavorin/number_theory.h"

namespace tavorin {

// One shared default per T, zero until SetDegree succeeds.
template <typename T>
std::atomic<int> Container<T>::degree_{0};

template <typename T>
int Container<T>::MaxSlots(int degree, RingType type) {
  if (degree != 0 && !IsPowOfTwo(degree)) Fail("Ring degree must be zero or a power of two");
  switch (type) {
    case RingType::kStandard:
      // A standard ring of degree 16 gives 8 slots, while a conjugate-invariant ring of the same
      // degree gives 16.
      return degree / 2;
    case RingType::kConjugateInvariant:
      return degree;
  }
  Fail("Unhandled RingType");
}

template <typename T>
bool Container<T>::IsValidNumSlots(int slots, int degree, RingType type) {
  return slots > 0 && (slots & (slots - 1)) == 0 && MaxSlots(degree, type) >= slots;
}

template <typename T>
void Container<T>::SetDegree(int degree) {
  if (!IsPowOfTwo(degree)) Fail("Container degree must be a power of two");
  int current = 0;
  // A failed exchange loads the value another caller set first.
  if (!degree_.compare_exchange_strong(current, degree) && current != degree) {
    Fail(fmt::format("Container degree is already {}, cannot also be {}", current, degree));
  }
}

template <typename T>
Container<T>::Container(const NPInfo& np, int degree, RingType type)
    : np_(np),
      ring_degree_(degree < 0 ? degree_.load(std::memory_order_relaxed) : degree),
      ring_type_(type) {
  if (ring_degree_ != 0 && (ring_degree_ & (ring_degree_ - 1)) != 0) {
    Fail("Container degree must be zero or a power of two");
  }
}

template <typename T>
void Container<T>::BindParameters(const Parameter<T>& parameter) {
  BindParameters(parameter.GetBasisParameters());
}

template <typename T>
void Container<T>::BindParameters(std::shared_ptr<const ParameterBasis<T>> basis) {
  if (!basis) Fail("BindParameters: missing basis parameters");
  const RingId ring = basis->Ring();
  if (ring.type != ring_type_ || ring.degree != ring_degree_) {
    Fail("BindParameters: parameter ring differs from container");
  }
  basis->AssertValidNP(GetNP());
  parameters_ = std::move(basis);
}

template <typename T>
void Container<T>::SetFormat(PolynomialFormat format) {
  // Only the enum values 0 and 1 pass.
  if (static_cast<std::uint32_t>(format) > 1) Fail("SetFormat: unsupported polynomial format");
  format_ = format;
}

template <typename T>
void Container<T>::SetSecretAction(GaloisElement g) {
  const bool identity_on_unfixed_ring = ring_degree_ == 0 && g == 1;
  if (!identity_on_unfixed_ring) {
    // A degree that is not positive leaves no canonical exponent but 1.
    const GaloisElement n = ring_degree_ > 0 ? static_cast<GaloisElement>(ring_degree_) : 0;
    // Degree 8 on a standard ring gives bound 16, so g must be odd and at most 15; a
    // conjugate-invariant ring doubles the bound to 32.
    const GaloisElement bound = ring_type_ == RingType::kConjugateInvariant ? 4 * n : 2 * n;
    // With degree 0 the bound is 0, so every g fails here; only the identity exemption above lets
    // 1 through.
    if (g % 2 == 0 || g >= bound) {
      Fail("SetSecretAction: expected canonical odd exponent for the container ring");
    }
  }
  secret_action_ = g;
}

template <typename T>
void Container<T>::MatchRing(const Container& other) {
  // Copies ring identity, binding, format and secret, but not np_ or any data.
  ring_degree_ = other.ring_degree_;
  ring_type_ = other.ring_type_;
  secret_id_ = other.secret_id_;
  parameters_ = other.parameters_;
  format_ = other.format_;
  secret_action_ = other.secret_action_;
}

template <typename T>
void Container<T>::AdoptRing(const RingId& ring) {
  // Parameters and action only describe the old ring, so they are reset when the ring changes; an
  // unchanged ring keeps them.
  if (ring.type != ring_type_ || ring.degree != ring_degree_) {
    parameters_.reset();
    secret_action_ = 1;
  }
  ring_type_ = ring.type;
  ring_degree_ = ring.degree;
}

template <typename T>
bool Container<T>::AcceptsSlots(int slots) const {
  if (slots <= 0 || (slots & (slots - 1)) != 0) return false;
  // With degree 0, any positive power of two is accepted.
  return ring_degree_ == 0 || slots <= GetMaxSlots();
}

template class Container<unsigned int>;
template class Container<unsigned long long>;

}  // namespace tavorin
