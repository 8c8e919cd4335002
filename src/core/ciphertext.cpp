/*
 * Implements an RLWE ciphertext as up to three device vectors, bx_, ax_ and the optional rx_, on
 * top of the shared Container ring metadata. Each vector holds ring_degree_ words for each prime
 * of the current NPInfo. Size changes go through ResizeAll so the vectors keep one length, and
 * GetNP re-checks that length against np_ on every read. A seed_ describes ax_ only in its
 * original NTT form, so a format change drops the seed and resizes refuse to run while one is set.
 * Views are built from Basis(), which needs bound parameters, plus the current SecretExpr.
 */
#include "tavorin/ciphertext.h"

#include <utility>

#include "ring_basis_internal.h"
#include "tavorin/fail.h"

namespace tavorin {
namespace {

constexpr const char* kSeededResize = "ModifyNP: seed_ must be cleared before resizing ax_";

}  // namespace

// rx_ gets zero words unless with_rx is set, and num_slots_ starts at the ring's full slot
// capacity.
template <typename T>
Ciphertext<T>::Ciphertext(const NPInfo& np, bool with_rx, int degree, RingType type)
    : Container<T>(np, degree, type),
      num_slots_(this->GetMaxSlots()),
      bx_(this->ring_degree_ * np.GetNumTotal(), nullptr),
      ax_(this->ring_degree_ * np.GetNumTotal(), nullptr),
      rx_(with_rx ? this->ring_degree_ * np.GetNumTotal() : 0, nullptr) {}

// std::exchange clears the source's seed, so the moved-from object cannot still look seeded after
// its vectors have been emptied.
template <typename T>
Ciphertext<T>::Ciphertext(Ciphertext&& other) noexcept
    : Container<T>(std::move(other)),
      num_slots_(other.num_slots_),
      bx_(std::move(other.bx_)),
      ax_(std::move(other.ax_)),
      rx_(std::move(other.rx_)),
      seed_(std::exchange(other.seed_, std::nullopt)) {}

template <typename T>
Ciphertext<T>& Ciphertext<T>::operator=(Ciphertext&& other) noexcept {
  if (this != &other) {
    Container<T>::operator=(std::move(other));
    num_slots_ = other.num_slots_;
    bx_ = std::move(other.bx_);
    ax_ = std::move(other.ax_);
    rx_ = std::move(other.rx_);
    seed_ = std::exchange(other.seed_, std::nullopt);
  }
  return *this;
}

template <typename T>
NPInfo Ciphertext<T>::GetNP() const {
  // All three vectors must share one length equal to ring_degree_ times the total prime count; for
  // degree 8 and 3 primes that is 24 words each.
  if (bx_.size() != ax_.size()) Fail("Ciphertext DV size mismatch");
  if (HasRx() && rx_.size() != bx_.size()) Fail("Ciphertext DV size mismatch");
  if (bx_.size() != this->ring_degree_ * this->np_.GetNumTotal()) {
    Fail("Ciphertext num primes mismatch");
  }
  return this->np_;
}

template <typename T>
void Ciphertext<T>::ResizeAll(int size) {
  bx_.resize(size);
  ax_.resize(size);
  if (HasRx()) rx_.resize(size);
}

template <typename T>
void Ciphertext<T>::ModifyNP(const NPInfo& np) {
  // Both checks come before ResizeAll, so a rejected call leaves the vectors and np_ unchanged. A
  // container with no bound parameters skips the parameter check.
  if (seed_) Fail(kSeededResize);
  if (this->parameters_) this->parameters_->AssertValidNP(np);
  ResizeAll(this->ring_degree_ * np.GetNumTotal());
  this->np_ = np;
}

template <typename T>
void Ciphertext<T>::ModifyNP(const NPInfo& np, const Parameter<T>& parameter) {
  ModifyNP(np, parameter.GetBasisParameters());
}

template <typename T>
void Ciphertext<T>::ModifyNP(const NPInfo& np, std::shared_ptr<const ParameterBasis<T>> basis) {
  // Every check, including the seed check, comes before ResizeAll, and parameters_ is replaced
  // only after the resize.
  if (!basis) Fail("ModifyNP: missing basis parameters");
  const RingId ring = basis->Ring();
  if (ring.type != this->ring_type_ || ring.degree != this->ring_degree_) {
    Fail("ModifyNP: parameter ring differs from ciphertext");
  }
  basis->AssertValidNP(np);
  if (seed_) Fail(kSeededResize);
  ResizeAll(this->ring_degree_ * np.GetNumTotal());
  this->np_ = np;
  this->parameters_ = std::move(basis);
}

template <typename T>
void Ciphertext<T>::ResizePolynomials(const NPInfo& np) {
  // A resized A is no longer the seed's expansion; a kept seed would make a
  // peer rebuild the wrong polynomial.
  if (seed_) Fail("ResizePolynomials: seed_ must be cleared before resizing ax_");
  // Unlike ModifyNP, this does not check np against any bound parameters.
  ResizeAll(this->ring_degree_ * np.GetNumTotal());
  this->np_ = np;
}

template <typename T>
void Ciphertext<T>::SetFormat(PolynomialFormat format) {
  // Only a real format change drops the seed; setting the same format again keeps it.
  if (format != this->format_) seed_.reset();
  Container<T>::SetFormat(format);
}

template <typename T>
void Ciphertext<T>::SetNumSlots(int slots) {
  if (!this->AcceptsSlots(slots)) {
    Fail("Ciphertext num slots must be a positive power of two within ring capacity");
  }
  num_slots_ = slots;
}

template <typename T>
int Ciphertext<T>::GetSparsity() const {
  if (num_slots_ <= 0) Fail("Ciphertext GetSparsity requires a positive slot count");
  // Sparsity is capacity over used slots: degree 16 on a standard ring gives 8 max slots, and 2
  // used slots give sparsity 4.
  return this->GetMaxSlots() / num_slots_;
}

template <typename T>
DvView<T> Ciphertext<T>::BxView(int i) {
  // Both arguments count whole limbs of ring_degree_ words: the first comes from np_.num_aux, the
  // second from i.
  return bx_.View(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvView<T> Ciphertext<T>::AxView(int i) {
  return ax_.View(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvView<T> Ciphertext<T>::RxView(int i) {
  return rx_.View(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvConstView<T> Ciphertext<T>::BxConstView(int i) const {
  return bx_.ConstView(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvConstView<T> Ciphertext<T>::AxConstView(int i) const {
  return ax_.ConstView(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
DvConstView<T> Ciphertext<T>::RxConstView(int i) const {
  return rx_.ConstView(this->ring_degree_ * this->np_.num_aux, this->ring_degree_ * i);
}

template <typename T>
std::vector<DvView<T>> Ciphertext<T>::ViewVector(int i, bool without_rx) {
  // Order is b, a, then r; without_rx drops r even when the ciphertext has one.
  if (without_rx || !HasRx()) return {BxView(i), AxView(i)};
  return {BxView(i), AxView(i), RxView(i)};
}

template <typename T>
std::vector<DvConstView<T>> Ciphertext<T>::ConstViewVector(int i, bool without_rx) const {
  if (without_rx || !HasRx()) return {BxConstView(i), AxConstView(i)};
  return {BxConstView(i), AxConstView(i), RxConstView(i)};
}

template <typename T>
Ciphertext<T>::Ciphertext(const RingBasis<T>& basis, SecretExpr secret)
    : Ciphertext(basis.NP(), false, basis.Ring().degree, basis.Ring().type) {
  this->BindParameters(basis.Parameters());
  SetFormat(basis.Format());
  SetSecret(secret);
  Validate();
}

template <typename T>
RingBasis<T> Ciphertext<T>::Basis() const {
  if (!this->parameters_) Fail("Ciphertext: explicit basis requires bound parameters");
  return RingBasis<T>(this->parameters_, GetNP(), this->format_);
}

template <typename T>
SecretExpr Ciphertext<T>::Secret() const {
  return SecretExpr(this->secret_id_, this->secret_action_);
}

template <typename T>
void Ciphertext<T>::SetSecret(SecretExpr secret) {
  // A negative id means unset. The action is checked against this ring before either field is
  // written.
  if (secret.id < 0) Fail("SecretExpr: unset secret ID");
  key_types_internal::ValidateAction(secret.action, this->GetRingId(), "GaloisElement");
  this->SetSecretId(secret.id);
  this->SetSecretAction(secret.action);
}

template <typename T>
void Ciphertext<T>::Validate() const {
  // ConstView is called only for its checks, which go through Basis and GetNP.
  ConstView();
  if (seed_ && this->format_ != PolynomialFormat::kNTT) {
    Fail("RLWE ciphertext: seeded A requires the original NTT representation");
  }
}

// Both view methods are lvalue-only, so a view cannot be taken from a temporary ciphertext.
template <typename T>
RlweCiphertextConstView<T> Ciphertext<T>::ConstView() const& {
  RingBasis<T> basis = Basis();
  return RlweCiphertextConstView<T>(*this, std::move(basis), Secret());
}

template <typename T>
RlweCiphertextView<T> Ciphertext<T>::View() & {
  RingBasis<T> basis = Basis();
  return RlweCiphertextView<T>(*this, std::move(basis), Secret());
}

// Only these two word types are instantiated.
template class Ciphertext<unsigned int>;
template class Ciphertext<unsigned long long>;

}  // namespace tavorin
