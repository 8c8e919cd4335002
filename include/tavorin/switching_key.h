// Typed key-switching keys: a key's rows bound to a gadget layout and to the
// secret it carries and the secret it is encrypted under, and automorphism
// keys, which tie both secrets to one Galois element.
#pragma once

#include <cstdint>

#include "tavorin/ciphertext.h"
#include "tavorin/evaluation_key.h"
#include "tavorin/ring_basis.h"

namespace tavorin {

// SwitchingKey turns a ciphertext under encryption_secret into one under
// payload_secret. Row j of storage belongs to gadget digit j of layout and is
// an RLWE pair over all Q and P primes of the layout, under encryption_secret.
//
// The storage is kept unbound (the layout holds the basis) and tagged with the
// encryption secret's id and action 1; the layout's format is the format of
// the key and of every row. The fields are open; Validate checks them again.
template <typename T>
struct SwitchingKey {
  // A fresh key: one row of unset words per digit, no seeds.
  SwitchingKey(KeySwitchLayout<T> layout, SecretExpr payload, SecretExpr encryption);
  // Adopts existing rows. A bound storage must have the layout's exact basis
  // and format; its binding is dropped either way.
  SwitchingKey(KeySwitchLayout<T> layout, SecretExpr payload, SecretExpr encryption,
               EvaluationKey<T>&& storage);

  // Validate checks both secrets, the storage's ring, counts and row count,
  // and that seeded rows come with the transform format.
  void Validate() const;

  // Row `row` as an RLWE ciphertext in the layout's basis under the
  // encryption secret. Writing through the mutable view drops the row's seed.
  RlweCiphertextConstView<T> RowAsCiphertext(std::uint64_t row) const&;
  RlweCiphertextView<T> RowAsCiphertext(std::uint64_t row) &;
  RlweCiphertextConstView<T> RowAsCiphertext(std::uint64_t row) const&& = delete;

  // SetRow moves a validated ciphertext of the layout's basis under the
  // encryption secret into row `row`, with its seed (or its lack of one).
  void SetRow(std::uint64_t row, Ciphertext<T>&& ct);

  KeySwitchLayout<T> layout;
  SecretExpr payload_secret;
  SecretExpr encryption_secret;
  EvaluationKey<T> storage;
};

// AutomorphismKey switches from s(X^p) to s: its payload secret is (s, 1) and
// its encryption secret (s, p^-1 mod 2N), for a canonical p. The convention is
// checked on every use.
template <typename T>
struct AutomorphismKey {
  AutomorphismKey(SwitchingKey<T> key, GaloisElement p);

  void Validate() const;

  SwitchingKey<T> switching_key;
  GaloisElement p;
};

// The rows of an automorphism key, after its convention is checked.
template <typename T>
RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>& key, std::uint64_t row);
template <typename T>
RlweCiphertextView<T> RowAsCiphertext(AutomorphismKey<T>& key, std::uint64_t row);
template <typename T>
RlweCiphertextConstView<T> RowAsCiphertext(const AutomorphismKey<T>&& key, std::uint64_t row) = delete;
template <typename T>
void SetRow(AutomorphismKey<T>& key, std::uint64_t row, Ciphertext<T>&& ct);

// Conversions between the two key types; each validates before it moves the
// key out and leaves the source without basis or rows.
template <typename T>
SwitchingKey<T> TakeSwitchingKey(AutomorphismKey<T>&& key);
template <typename T>
AutomorphismKey<T> TakeAutomorphismKey(SwitchingKey<T>&& key, GaloisElement p);

extern template struct SwitchingKey<unsigned int>;
extern template struct SwitchingKey<unsigned long long>;
extern template struct AutomorphismKey<unsigned int>;
extern template struct AutomorphismKey<unsigned long long>;

}  // namespace tavorin
