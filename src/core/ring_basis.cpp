/*
 * Describes which ring, primes and polynomial format a piece of key material or ciphertext uses,
 * and checks that data matches that description before it is used. RingBasis pairs shared basis
 * parameters with prime counts and a format, and rejects bad rings, counts and sizes when it is
 * built. KeySwitchLayout adds a split of the Q primes into digits. The two RLWE view types borrow
 * a ciphertext's B and A buffers and check them against a RingBasis and a SecretExpr when they are
 * built. The mutable view also drops the stored seed whenever a buffer is handed out for writing.
 */
#include "tavorin/ring_basis.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "ring_basis_internal.h"
#include "tavorin/ciphertext.h"
#include "tavorin/fail.h"
#include "tavorin/number_theory.h"

namespace tavorin {
namespace key_types_internal {

void ValidateRing(RingId ring) {
  const int n = ring.degree;
  // n & (n - 1) is zero only for powers of two: 8 & 7 == 0, but 12 & 11 == 8. The 2^30 bound keeps
  // 2N below 2^31.
  if (ring.type != RingType::kStandard || n < 2 || n >= (1 << 30) || (n & (n - 1)) != 0) {
    Fail("Key types: unsupported physical ring");
  }
}

void ValidateAction(GaloisElement g, RingId ring, std::string_view name) {
  ValidateRing(ring);
  // The canonical form is odd and in [0, 2N). For N = 8 that is 1, 3, …, 15; 16 and 17 are
  // rejected.
  if (g % 2 == 0 || g >= 2 * static_cast<GaloisElement>(ring.degree)) {
    Fail(fmt::format("{}: expected canonical odd exponent modulo 2N", name));
  }
}

}  // namespace key_types_internal

using key_types_internal::ValidateAction;
using key_types_internal::ValidateRing;

namespace {

constexpr const char* kUnsetSecret = "SecretExpr: unset secret ID";

// Compares only the three counts, not which primes they pick. Callers pair it with a check that
// both sides use the same parameters.
bool SameCounts(const NPInfo& a, const NPInfo& b) {
  return a.num_main == b.num_main && a.num_ter == b.num_ter && a.num_aux == b.num_aux;
}

// The checks of a view built from a ciphertext, after its buffer checks.
template <typename T>
void CheckCiphertext(const Ciphertext<T>& ct, const RingBasis<T>& basis, const SecretExpr& secret) {
  // A view covers exactly B and A, so a ciphertext carrying a third component is refused.
  if (ct.HasRx()) Fail("RLWE view: expected two components");
  if (ct.GetRingId() != basis.Ring() || !SameCounts(ct.GetNP(), basis.NP())) {
    Fail("RLWE view: ciphertext ring or prime counts differ from basis");
  }
  if (ct.GetFormat() != basis.Format()) Fail("RLWE view: ciphertext format differs from descriptor");
  // A ciphertext without parameters attached skips the basis comparison and relies on the ring and
  // count checks above.
  if (ct.GetParameters() && !(ct.Basis() == basis)) {
    Fail("RLWE view: ciphertext basis differs from descriptor");
  }
  if (ct.GetSecretId() < 0) Fail(kUnsetSecret);
  if (ct.GetSecretId() != secret.id || ct.GetSecretAction() != secret.action) {
    Fail("RLWE view: ciphertext secret differs from descriptor");
  }
}

}  // namespace

SecretExpr::SecretExpr(SecretId id, GaloisElement action) : id(id), action(action) {
  if (id < 0) Fail(kUnsetSecret);
}

void SecretExpr::Validate(RingId ring) const {
  if (id < 0) Fail(kUnsetSecret);
  ValidateAction(action, ring, "GaloisElement");
}

GaloisElement InverseGaloisElement(GaloisElement g, RingId ring) {
  ValidateAction(g, ring, "GaloisElement");
  const GaloisElement two_n = 2 * static_cast<GaloisElement>(ring.degree);
  // After validation g is already below 2N, so the reduction leaves it unchanged. An odd g always
  // has an inverse modulo a power of two: for N = 8, the inverse of 3 is 11, since 33 = 2·16 + 1.
  return InvMod<GaloisElement>(g % two_n, two_n);
}

template <typename T>
RingBasis<T>::RingBasis(std::shared_ptr<const ParameterBasis<T>> basis, NPInfo np,
                        PolynomialFormat format)
    : parameters_(std::move(basis)), np_(np), format_(format) {
  if (!parameters_) Fail("RingBasis: missing basis parameters");
  const RingId ring = parameters_->Ring();
  ValidateRing(ring);
  // Counts are checked against the parameters before the size bound below uses their total.
  parameters_->AssertValidNP(np_);
  if (np_.GetNumTotal() == 0) Fail("RingBasis: prime basis must not be empty");
  // Keeps degree times total primes within int for buffer indexing. With degree 2^16, at most
  // 32767 primes pass.
  if (np_.GetNumTotal() > INT_MAX / ring.degree) {
    Fail("RingBasis: polynomial exceeds buffer indexing range");
  }
  // Only the first two format values are accepted.
  if (static_cast<std::uint32_t>(format_) > 1) Fail("RingBasis: unsupported polynomial format");
}

template <typename T>
RingBasis<T>::RingBasis(const Parameter<T>& parameter, NPInfo np, PolynomialFormat format)
    : RingBasis(parameter.GetBasisParameters(), np, format) {}

template <typename T>
std::vector<T> RingBasis<T>::Primes() const {
  // A null parameter pointer yields an empty list rather than a failure.
  if (!parameters_) return {};
  return parameters_->GetPrimeVector(np_);
}

template <typename T>
bool RingBasis<T>::operator==(const RingBasis& other) const {
  if (format_ != other.format_) return false;
  // Fast path: the same shared parameters and counts must give the same primes. Otherwise the ring
  // and the actual prime lists are compared, so separately built parameter objects with equal
  // primes still match.
  if (parameters_ == other.parameters_ && SameCounts(np_, other.np_)) return true;
  if (Ring() != other.Ring()) return false;
  return Primes() == other.Primes();
}

template <typename T>
KeySwitchLayout<T>::KeySwitchLayout(std::shared_ptr<const ParameterBasis<T>> basis, NPInfo np,
                                    int digit_size, PolynomialFormat format)
    : basis_(std::move(basis), np, format), digit_size_(digit_size == 0 ? np.num_aux : digit_size) {
  if (basis_.NP().GetNumQ() <= 0 || basis_.NP().num_aux <= 0) {
    Fail("KeySwitchLayout: Q and P must be nonempty");
  }
  // Tests the argument, not digit_size_, so a negative value fails even though it was already
  // stored.
  if (digit_size < 0) Fail("KeySwitchLayout: digit size must not be negative");
}

template <typename T>
KeySwitchLayout<T>::KeySwitchLayout(const Parameter<T>& parameter, NPInfo np, int digit_size,
                                    PolynomialFormat format)
    : KeySwitchLayout(parameter.GetBasisParameters(), np, digit_size, format) {}

template <typename T>
int KeySwitchLayout<T>::DigitBegin(std::uint64_t j) const {
  if (j >= static_cast<std::uint64_t>(NumDigits())) Fail("KeySwitchLayout: digit index out of range");
  // Digit j starts at j times the digit size. With 5 Q primes and size 2, digit 2 starts at 4, and
  // DigitEnd clamps it to min(6, 5) = 5.
  return static_cast<int>(j) * digit_size_;
}

template <typename T>
int KeySwitchLayout<T>::DigitEnd(std::uint64_t j) const {
  return std::min(DigitBegin(j) + digit_size_, NP().GetNumQ());
}

template <typename T>
std::vector<T> KeySwitchLayout<T>::DataPrimes() const {
  // The data primes are the main and ter primes with no aux; SpecialPrimes below takes only the
  // aux primes.
  return Parameters()->GetPrimeVector(NPInfo(NP().num_main, NP().num_ter, 0));
}

template <typename T>
std::vector<T> KeySwitchLayout<T>::SpecialPrimes() const {
  return Parameters()->GetPrimeVector(NPInfo(0, 0, NP().num_aux));
}

template <typename T>
bool KeySwitchLayout<T>::operator==(const KeySwitchLayout& other) const {
  return basis_ == other.basis_ && NP().GetNumQ() == other.NP().GetNumQ() &&
         digit_size_ == other.digit_size_;
}

template <typename T>
RlweCiphertextConstView<T>::RlweCiphertextConstView(const DeviceVector<T>& bx,
                                                    const DeviceVector<T>& ax, RingBasis<T> basis,
                                                    SecretExpr secret)
    : bx_(&bx), ax_(&ax), basis_(std::move(basis)), secret_(secret) {
  // In the ciphertext constructors this runs first, through delegation, before CheckCiphertext.
  Validate();
}

template <typename T>
RlweCiphertextConstView<T>::RlweCiphertextConstView(const Ciphertext<T>& ct, RingBasis<T> basis,
                                                    SecretExpr secret)
    : RlweCiphertextConstView(ct.Bx(), ct.Ax(), std::move(basis), secret) {
  // Uses the members, because the basis parameter was moved into basis_ by the delegated
  // constructor.
  CheckCiphertext(ct, basis_, secret_);
}

template <typename T>
void RlweCiphertextConstView<T>::Validate() const {
  if (secret_.id < 0) Fail(kUnsetSecret);
  ValidateAction(secret_.action, basis_.Ring(), "GaloisElement");
  const int size = basis_.PolynomialSize();
  // Both components must hold exactly one polynomial of the basis' size.
  if (bx_->size() != size || ax_->size() != size) {
    Fail("RLWE view: component size differs from basis");
  }
  // With one buffer for both, a write to B would also change A.
  if (bx_ == ax_) Fail("RLWE view: B and A must be separate polynomial buffers");
}

template <typename T>
RlweCiphertextView<T>::RlweCiphertextView(DeviceVector<T>& bx, DeviceVector<T>& ax,
                                          std::optional<prng::SeedInfo>& seed, RingBasis<T> basis,
                                          SecretExpr secret)
    : bx_(&bx), ax_(&ax), seed_(&seed), basis_(std::move(basis)), secret_(secret) {
  Validate();
}

template <typename T>
RlweCiphertextView<T>::RlweCiphertextView(Ciphertext<T>& ct, RingBasis<T> basis, SecretExpr secret)
    : RlweCiphertextView(ct.MutableBx(), ct.MutableAx(), ct.MutableSeed(), std::move(basis),
                         secret) {
  CheckCiphertext(std::as_const(ct), basis_, secret_);
}

template <typename T>
RlweCiphertextConstView<T> RlweCiphertextView<T>::ConstView() const {
  // Built through the validating constructor, so the checks run again. It stores pointers only, so
  // the buffers must outlive it.
  return RlweCiphertextConstView<T>(*bx_, *ax_, basis_, secret_);
}

template <typename T>
DeviceVector<T>& RlweCiphertextView<T>::BxMutable() const {
  // The seed is cleared before any write can happen, so the ciphertext no longer ties its
  // polynomials to that seed. AxMutable below does the same.
  seed_->reset();
  return *bx_;
}

template <typename T>
DeviceVector<T>& RlweCiphertextView<T>::AxMutable() const {
  seed_->reset();
  return *ax_;
}

// Only the 32- and 64-bit word types are instantiated; any other T fails to link.
template class RingBasis<unsigned int>;
template class RingBasis<unsigned long long>;
template class KeySwitchLayout<unsigned int>;
template class KeySwitchLayout<unsigned long long>;
template class RlweCiphertextConstView<unsigned int>;
template class RlweCiphertextConstView<unsigned long long>;
template class RlweCiphertextView<unsigned int>;
template class RlweCiphertextView<unsigned long long>;

}  // namespace tavorin
