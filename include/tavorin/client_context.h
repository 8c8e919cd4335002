// ClientContext: one ring's parameter set with the handlers and the encoder
// built on it, the container factories of that ring, and the maps of
// ciphertexts between two adjacent rings of a chain.
#pragma once

#include <memory>

#include "tavorin/ciphertext.h"
#include "tavorin/constant.h"
#include "tavorin/container.h"
#include "tavorin/element_wise_handler.h"
#include "tavorin/encoder.h"
#include "tavorin/evaluation_key.h"
#include "tavorin/np_info.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/parameter.h"
#include "tavorin/plaintext.h"
#include "tavorin/ring_id.h"
#include "tavorin/secret.h"

namespace tavorin {

// AdjacentRingMap names the two maps between adjacent rings.
enum class AdjacentRingMap : int {
  kEmbedFromLowerRing = 0,
  kExtractFromUpperRing = 1,
};

// ClientContext keeps the address of `parameter`; the caller keeps the
// parameter set alive for as long as the context and everything built
// through it. The ring is the boot secret descriptor's ring. The encoder
// refers to the context's own NTT handler, so a context never moves: it is
// made by Create and shared.
template <typename T>
class ClientContext {
  static_assert(ResidueWord<T>, "ClientContext takes unsigned int or unsigned long long words");

 public:
  // Create builds a context on the heap, the form clients and receivers share.
  // On a parameter set of log degree 16 it also sets the default container
  // degree of T to that degree (build contexts before containers are made on
  // other threads).
  static std::shared_ptr<ClientContext> Create(const Parameter<T>& parameter);
  // The context keeps the address: a temporary set does not compile.
  static std::shared_ptr<ClientContext> Create(const Parameter<T>&& parameter) = delete;

  explicit ClientContext(const Parameter<T>& parameter);
  explicit ClientContext(const Parameter<T>&& parameter) = delete;
  virtual ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;
  ClientContext(ClientContext&&) = delete;
  ClientContext& operator=(ClientContext&&) = delete;

  // The ring (type, degree) and the native secret's handle of the parameter set.
  RingId GetRingId() const;
  SecretId NativeSecretId() const;

  // AssertContextRing fails unless c is of the context's degree and ring type
  // ("Object ring does not match context ring").
  void AssertContextRing(const Container<T>& c) const;
  // AssertCiphertextCompatible: the ring; for a ciphertext bound to another
  // basis object, the same primes for its layout ("Ciphertext prime basis does
  // not match context parameters"); when strict, the transform domain
  // ("Evaluator requires an NTT/Montgomery ciphertext") and the identity
  // secret action ("Evaluator requires an identity secret action").
  void AssertCiphertextCompatible(const Ciphertext<T>& ct, bool strict) const;

  // Factories of the context's degree and ring type, of layout np
  // (NPInfo(0, 0, 0) for an empty container that an operation resizes, as
  // Encrypt and Decrypt do). Only NewCiphertext binds its result to the
  // parameter set; with_third adds the third polynomial of a product;
  // num_digits is the row count of a key.
  Constant<T> NewConstant(const NPInfo& np) const;
  Ciphertext<T> NewCiphertext(const NPInfo& np, bool with_third) const;
  Plaintext<T> NewPlaintext(const NPInfo& np) const;
  Secret<T> NewSecret(const NPInfo& np) const;
  EvaluationKey<T> NewEvaluationKey(const NPInfo& np, int num_digits) const;

  // EmbedFromLowerRing maps ct of `source` (half this degree) into this ring;
  // ExtractFromUpperRing restricts ct of `source` (twice this degree) to it.
  // The result has no secret id, the identity action, ct's scale and slot
  // count, and the source level's layout here without aux primes. ct must be
  // strict-compatible with `source`, at a residual level both rings have,
  // on a prime pool they share; otherwise "... requires adjacent rings" or
  // "Adjacent ring map ..." names the fault.
  Ciphertext<T> EmbedFromLowerRing(const ClientContext& source, const Ciphertext<T>& ct) const;
  Ciphertext<T> ExtractFromUpperRing(const ClientContext& source, const Ciphertext<T>& ct) const;

  const Parameter<T>* param_;
  ElementWiseHandler<T> element_wise_handler_;
  NTTHandler<T> ntt_handler_;
  Encoder<T> encoder_;

 private:
  Ciphertext<T> MapAdjacentRing(const ClientContext& source, const Ciphertext<T>& ct,
                                AdjacentRingMap kind) const;
};

extern template class ClientContext<unsigned int>;
extern template class ClientContext<unsigned long long>;

}  // namespace tavorin
