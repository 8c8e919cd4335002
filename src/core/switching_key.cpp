/*
 * Holds a key-switching key as a layout, two secret expressions and an EvaluationKey of gadget
 * rows, and keeps them consistent. Both constructors end in Validate, which ties the storage's
 * ring, prime counts, row count and seeding to the layout. Rows are read or written as RLWE
 * ciphertext views under the encryption secret, or replaced whole through SetRow after basis and
 * secret checks. AutomorphismKey pairs a SwitchingKey with a Galois element p and requires payload
 * (s, 1) and encryption (s, inverse of p). Its free functions recheck that pairing before every
 * row access, and the Take functions validate a key before moving it between the two types.
 */
#include "tavorin/switching_key.h"

#include <utility>

#include "ring_basis_internal.h"
#include "tavorin/fail.h"

namespace tavorin {
namespace {

using key_types_internal::ValidateAction;

// Shared message for a negative secret id, which these checks treat as unset.
constexpr const char* kUnsetSecret = "SecretExpr: unset secret ID";

// Rejects an unset id before ValidateAction looks at the action, so an unset secret never reaches
// the ring check.
void ValidateSecret(const SecretExpr& secret, RingId ring) {
  if (secret.id < 0) Fail(kUnsetSecret);
  ValidateAction(secret.action, ring, "GaloisElement");
}

// Bounds the row by all three of the layout's digit count, the storage's beta and its seed count,
// so the index is in range for every array it touches even if storage and layout disagreed. The
// comparison is made in 64 bits, so callers narrow row to int only after this returns.
template <typename T>
void ValidateRowIndex(const SwitchingKey<T>& key, std::uint64_t row) {
  const EvaluationKey<T>& storage = key.storage;
  if (row >= static_cast<std::uint64_t>(key.layout.NumDigits()) ||
      row >= static_cast<std::uint64_t>(storage.GetBeta()) || row >= storage.GetSeeds().size()) {
    Fail("SwitchingKey: row index out of range");
  }
}

// An automorphism key for p must carry payload (s, 1) and encryption (s, inverse of p) with the
// same id s. p is checked against the ring first, so InverseGaloisElement only sees an element
// ValidateAction accepted.
template <typename T>
void ValidateAutomorphism(const SwitchingKey<T>& key, GaloisElement p) {
  const RingId ring = key.layout.Ring();
  ValidateAction(p, ring, "AutomorphismKey::p");
  const SecretId s = key.payload_secret.id;
  if (s < 0) Fail(kUnsetSecret);
  const GaloisElement inverse = InverseGaloisElement(p, ring);
  // Whole SecretExpr comparisons: both the id and the action of each endpoint must match.
  if (key.payload_secret != SecretExpr(s, 1) || key.encryption_secret != SecretExpr(s, inverse)) {
    Fail("AutomorphismKey: endpoints do not match the requested automorphism");
  }
}

}  // namespace

// Builds empty storage sized from the layout. The initializer reads this->layout because the
// parameter of the same name has already been moved from.
template <typename T>
SwitchingKey<T>::SwitchingKey(KeySwitchLayout<T> layout, SecretExpr payload, SecretExpr encryption)
    : layout(std::move(layout)),
      payload_secret(payload),
      encryption_secret(encryption),
      storage(this->layout.NP(), this->layout.NumDigits(), this->layout.Ring().degree,
              this->layout.Ring().type) {
  // Storage is tagged with the id of the encryption endpoint, the secret its rows are encrypted
  // under, not the payload.
  storage.SetSecretId(encryption_secret.id);
  Validate();
}

// Adopts existing rows. Storage that still carries parameters must describe exactly the layout's
// basis (parameters, prime counts and format); storage without them skips this comparison and is
// checked only by Validate.
template <typename T>
SwitchingKey<T>::SwitchingKey(KeySwitchLayout<T> layout, SecretExpr payload, SecretExpr encryption,
                              EvaluationKey<T>&& storage)
    : layout(std::move(layout)),
      payload_secret(payload),
      encryption_secret(encryption),
      storage(std::move(storage)) {
  EvaluationKey<T>& rows = this->storage;
  if (rows.GetParameters() &&
      !(RingBasis<T>(rows.GetParameters(), rows.GetNP(), rows.GetFormat()) == this->layout.Basis())) {
    Fail("SwitchingKey: storage basis or format differs from layout");
  }
  // After the match the parameters are dropped, so the layout stays the one source of the basis;
  // the secret id is then overwritten with the encryption endpoint, whatever the storage held.
  rows.ClearParameters();
  rows.SetSecretId(encryption_secret.id);
  Validate();
}

// Called by both constructors and by AutomorphismKey::Validate. Prime counts are compared field by
// field (main, ter, aux), and the row count against both beta and the seed vector, so any row that
// passes ValidateRowIndex exists in the storage.
template <typename T>
void SwitchingKey<T>::Validate() const {
  const RingId ring = layout.Ring();
  ValidateSecret(payload_secret, ring);
  ValidateSecret(encryption_secret, ring);
  if (storage.GetRingId() != ring) {
    Fail("SwitchingKey: storage ring or prime counts differ from layout");
  }
  const NPInfo np = storage.GetNP();
  if (np.num_main != layout.NP().num_main || np.num_ter != layout.NP().num_ter ||
      np.num_aux != layout.NP().num_aux) {
    Fail("SwitchingKey: storage ring or prime counts differ from layout");
  }
  const int digits = layout.NumDigits();
  if (storage.GetBeta() != digits || storage.GetSeeds().size() != static_cast<std::size_t>(digits)) {
    Fail("SwitchingKey: row count differs from gadget digit count");
  }
  // One seeded row in a non-NTT layout fails the whole key; unseeded rows are accepted in any
  // format.
  for (int j = 0; j < digits; ++j) {
    if (storage.GetSeeds()[j] && layout.Format() != PolynomialFormat::kNTT) {
      Fail("SwitchingKey: seeded A requires the original NTT representation");
    }
  }
}

// Pairs the row's B and A with the layout's basis and the encryption secret, so the view decrypts
// under the secret Validate checked.
template <typename T>
RlweCiphertextConstView<T> SwitchingKey<T>::RowAsCiphertext(std::uint64_t row) const& {
  ValidateRowIndex(*this, row);
  const int r = static_cast<int>(row);
  return RlweCiphertextConstView<T>(storage.Bx(r), storage.Ax(r), layout.Basis(), encryption_secret);
}

// The mutable view also takes the row's seed slot, so writes through it can change whether the row
// is seeded.
template <typename T>
RlweCiphertextView<T> SwitchingKey<T>::RowAsCiphertext(std::uint64_t row) & {
  ValidateRowIndex(*this, row);
  const int r = static_cast<int>(row);
  return RlweCiphertextView<T>(storage.MutableBx(r), storage.MutableAx(r), storage.MutableSeeds()[r],
                               layout.Basis(), encryption_secret);
}

// Every check runs before the first write, so a rejected ct leaves the row untouched. On success B
// and A are moved out of ct and its seed copied, leaving ct's polynomials moved-from.
template <typename T>
void SwitchingKey<T>::SetRow(std::uint64_t row, Ciphertext<T>&& ct) {
  ValidateRowIndex(*this, row);
  ct.Validate();
  if (!(ct.Basis() == layout.Basis())) Fail("SetRow: ciphertext basis, ring or format mismatch");
  // The unset case is tested first so it gets its own message instead of the mismatch one.
  if (ct.GetSecretId() < 0) Fail(kUnsetSecret);
  if (ct.GetSecretId() != encryption_secret.id || ct.GetSecretAction() != encryption_secret.action) {
    Fail("SetRow: ciphertext encryption secret mismatch");
  }
  const int r = static_cast<int>(row);
  storage.MutableBx(r) = std::move(ct.MutableBx());
  storage.MutableAx(r) = std::move(ct.MutableAx());
  storage.MutableSeeds()[r] = ct.GetSeed();
}

// Validates both the switching key and its pairing with p before the object is used.
template <typename T>
AutomorphismKey<T>::AutomorphismKey(SwitchingKey<T> key, GaloisElement p)
    : switching_key(std::move(key)), p(p) {
  Validate();
}

template <typename T>
void AutomorphismKey<T>::Validate() const {
  switching_key.Validate();
  ValidateAutomorphism(switching_key, p);
}

// switching_key and p are reached as public members, so the pairing is rechecked on every access
// rather than relied on from construction.
template <typename T>
RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>& key, std::uint64_t row) {
  ValidateAutomorphism(key.switching_key, key.p);
  return key.switching_key.RowAsCiphertext(row);
}

template <typename T>
RlweCiphertextView<T> RowAsCiphertext(AutomorphismKey<T>& key, std::uint64_t row) {
  ValidateAutomorphism(key.switching_key, key.p);
  return key.switching_key.RowAsCiphertext(row);
}

// SetRow on the inner key demands a ciphertext under (s, inverse of p), so every row written here
// stays under the automorphism's encryption secret.
template <typename T>
void SetRow(AutomorphismKey<T>& key, std::uint64_t row, Ciphertext<T>&& ct) {
  ValidateAutomorphism(key.switching_key, key.p);
  key.switching_key.SetRow(row, std::move(ct));
}

// Validates, then moves the inner key out; the argument is left holding a moved-from switching
// key.
template <typename T>
SwitchingKey<T> TakeSwitchingKey(AutomorphismKey<T>&& key) {
  key.Validate();
  return std::move(key.switching_key);
}

// The pairing is checked before the move, so a mismatched p fails with the source key intact; the
// constructor then validates once more.
template <typename T>
AutomorphismKey<T> TakeAutomorphismKey(SwitchingKey<T>&& key, GaloisElement p) {
  key.Validate();
  ValidateAutomorphism(key, p);
  return AutomorphismKey<T>(std::move(key), p);
}

// Emits definitions of both key types and the free functions for one T; only the two
// instantiations below exist in this unit.
#define TAVORIN_INSTANTIATE_KEYS(T)                                                         \
  template struct SwitchingKey<T>;                                                          \
  template struct AutomorphismKey<T>;                                                       \
  template RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>&,            \
                                                      std::uint64_t);                       \
  template RlweCiphertextView<T> RowAsCiphertext(AutomorphismKey<T>&, std::uint64_t);       \
  template void SetRow(AutomorphismKey<T>&, std::uint64_t, Ciphertext<T>&&);                \
  template SwitchingKey<T> TakeSwitchingKey(AutomorphismKey<T>&&);                          \
  template AutomorphismKey<T> TakeAutomorphismKey(SwitchingKey<T>&&, GaloisElement);

TAVORIN_INSTANTIATE_KEYS(unsigned int)
TAVORIN_INSTANTIATE_KEYS(unsigned long long)
#undef TAVORIN_INSTANTIATE_KEYS

}  // namespace tavorin
