/*
 * Binds one Parameter to the handlers built from it: an element-wise handler, an NTT handler and
 * an encoder that uses that NTT handler. It creates containers shaped for its own ring, and it
 * checks that objects belong to that ring and prime basis before other code works on them. It also
 * moves a ciphertext between two adjacent rings: degrees differing by a factor of two, at the same
 * residual level, over the same primes. Only the Parameter's address is stored, so the Parameter
 * must outlive the context and every container bound from it.
 */
#include "tavorin/client_context.h"

#include <utility>
#include <vector>

#include "tavorin/fail.h"

namespace tavorin {

template <typename T>
std::shared_ptr<ClientContext<T>> ClientContext<T>::Create(const Parameter<T>& parameter) {
  return std::make_shared<ClientContext<T>>(parameter);
}

// The encoder is handed ntt_handler_, so ntt_handler_ must already be built when encoder_ is;
// members are constructed in their header declaration order, not in the order of this list.
template <typename T>
ClientContext<T>::ClientContext(const Parameter<T>& parameter)
    : param_(&parameter),
      element_wise_handler_(parameter),
      ntt_handler_(parameter),
      encoder_(parameter, ntt_handler_) {
  // Only a log degree of 16 sets the shared Container degree; any other degree leaves it
  // unchanged.
  if (parameter.LogDegree() == 16) Container<T>::SetDegree(parameter.Degree());
}

template <typename T>
ClientContext<T>::~ClientContext() = default;

template <typename T>
RingId ClientContext<T>::GetRingId() const {
  return param_->BootSecret().ring;
}

template <typename T>
SecretId ClientContext<T>::NativeSecretId() const {
  return param_->NativeSecretId();
}

template <typename T>
void ClientContext<T>::AssertContextRing(const Container<T>& c) const {
  const RingId ring = GetRingId();
  if (c.GetRingType() != ring.type || c.GetRingDegree() != ring.degree) {
    Fail("Object ring does not match context ring");
  }
}

// The ring always has to match. The primes are compared only when the ciphertext is bound to a
// different basis parameters object; an unbound ciphertext, or one bound to the same object, skips
// that check. Strict mode also requires NTT form and a secret action of 1.
template <typename T>
void ClientContext<T>::AssertCiphertextCompatible(const Ciphertext<T>& ct, bool strict) const {
  AssertContextRing(ct);
  const auto& basis = ct.GetParameters();
  if (basis && basis.get() != param_->GetBasisParameters().get()) {
    const NPInfo np = ct.GetNP();
    if (basis->GetPrimeVector(np) != param_->GetPrimeVector(np)) {
      Fail("Ciphertext prime basis does not match context parameters");
    }
  }
  if (!strict) return;
  if (ct.GetFormat() != PolynomialFormat::kNTT) Fail("Evaluator requires an NTT/Montgomery ciphertext");
  if (ct.GetSecretAction() != 1) Fail("Evaluator requires an identity secret action");
}

template <typename T>
Constant<T> ClientContext<T>::NewConstant(const NPInfo& np) const {
  const RingId ring = GetRingId();
  return Constant<T>(np, ring.degree, ring.type);
}

// Of the factories here, only the ciphertext is bound to this context's parameters.
template <typename T>
Ciphertext<T> ClientContext<T>::NewCiphertext(const NPInfo& np, bool with_third) const {
  const RingId ring = GetRingId();
  Ciphertext<T> ct(np, with_third, ring.degree, ring.type);
  ct.BindParameters(*param_);
  return ct;
}

template <typename T>
Plaintext<T> ClientContext<T>::NewPlaintext(const NPInfo& np) const {
  const RingId ring = GetRingId();
  return Plaintext<T>(np, ring.degree, ring.type);
}

template <typename T>
Secret<T> ClientContext<T>::NewSecret(const NPInfo& np) const {
  const RingId ring = GetRingId();
  return Secret<T>(np, ring.degree, ring.type);
}

template <typename T>
EvaluationKey<T> ClientContext<T>::NewEvaluationKey(const NPInfo& np, int num_digits) const {
  const RingId ring = GetRingId();
  return EvaluationKey<T>(np, num_digits, ring.degree, ring.type);
}

template <typename T>
Ciphertext<T> ClientContext<T>::EmbedFromLowerRing(const ClientContext& source,
                                                   const Ciphertext<T>& ct) const {
  return MapAdjacentRing(source, ct, AdjacentRingMap::kEmbedFromLowerRing);
}

template <typename T>
Ciphertext<T> ClientContext<T>::ExtractFromUpperRing(const ClientContext& source,
                                                     const Ciphertext<T>& ct) const {
  return MapAdjacentRing(source, ct, AdjacentRingMap::kExtractFromUpperRing);
}

// Moves both polynomials of a strict-compatible ciphertext from the source context's ring into
// this one. Extraction goes from degree 2n to n: same type, or standard to conjugate-invariant.
// Embedding goes from n to 2n: same type, or conjugate-invariant to standard. For example,
// extracting from standard 65536 gives conjugate-invariant or standard 32768, and any other
// pairing fails. The level, scale and slot count carry over unchanged.
template <typename T>
Ciphertext<T> ClientContext<T>::MapAdjacentRing(const ClientContext& source, const Ciphertext<T>& ct,
                                                AdjacentRingMap kind) const {
  source.AssertCiphertextCompatible(ct, true);
  const RingId src_ring = source.GetRingId();
  const RingId dst_ring = GetRingId();
  const long long ns = src_ring.degree;
  const long long nd = dst_ring.degree;
  const RingType ts = src_ring.type;
  const RingType td = dst_ring.type;
  const bool extract = kind == AdjacentRingMap::kExtractFromUpperRing;
  if (extract) {
    const bool types_ok =
        ts == td || (ts == RingType::kStandard && td == RingType::kConjugateInvariant);
    if (ns != 2 * nd || !types_ok) Fail("ExtractFromUpperRing requires adjacent rings");
  } else {
    const bool types_ok =
        ts == td || (ts == RingType::kConjugateInvariant && td == RingType::kStandard);
    if (2 * ns != nd || !types_ok) Fail("EmbedFromLowerRing requires adjacent rings");
  }

  const Parameter<T>& src_param = *source.param_;
  const NPInfo src_np = ct.GetNP();
  // The source layout must map to a residual level of the source parameters; a negative result, or
  // a level above its maximum residual level, fails.
  const int level = src_param.NPToLevel(src_np);
  if (level < 0 || level > src_param.MaxResidualLevel()) {
    Fail("Adjacent ring maps require a residual source level");
  }
  // A maximum residual level beyond the level list must not let LevelToNP throw.
  if (param_->MaxResidualLevel() < level || level > param_->MaxLevel()) {
    Fail("Adjacent ring map destination does not support the source level");
  }
  // The destination must accept the source slot count for its own degree and type, since the count
  // is copied unchanged.
  if (!Container<T>::IsValidNumSlots(ct.GetNumSlots(), static_cast<int>(nd), td)) {
    Fail("Adjacent ring map destination cannot hold the source slot count");
  }
  const NPInfo dst_np = param_->LevelToNP(level, 0);
  if (src_param.GetPrimeVector(src_np) != param_->GetPrimeVector(dst_np)) {
    Fail("Adjacent ring map source and destination do not share the same prime pool");
  }
  // Each polynomial holds one row per prime of the degree's length. For example, degree 32768 with
  // 4 primes gives 131072 words for each of Bx and Ax.
  const long long src_words = ns * src_np.GetNumTotal();
  if (ct.Bx().size() != src_words || ct.Ax().size() != src_words) {
    Fail("Adjacent ring map source buffer size mismatch");
  }

  // The result has no third polynomial, and it keeps the source scale and slot count.
  Ciphertext<T> result(dst_np, false, static_cast<int>(nd), td);
  result.BindParameters(*param_);
  result.SetSecretId(-1);
  result.SetSecretAction(1);
  const long long dst_words = nd * dst_np.GetNumTotal();
  if (result.Bx().size() != dst_words || result.Ax().size() != dst_words) {
    Fail("Adjacent ring map destination buffer size mismatch");
  }
  result.SetScale(ct.GetScale());
  result.SetNumSlots(ct.GetNumSlots());

  const DeviceVector<T>* src_polys[2] = {&ct.Bx(), &ct.Ax()};
  DeviceVector<T>* dst_polys[2] = {&result.MutableBx(), &result.MutableAx()};
  // Extraction within one ring type moves to the coefficient domain with the source transform,
  // keeps the even coefficients, and transforms them forward in the destination. The two buffers
  // are reused for Bx and then Ax.
  if (extract && ts == td) {
    DeviceVector<T> coeffs(static_cast<int>(src_words));
    DeviceVector<T> even(static_cast<int>(dst_words));
    for (int p = 0; p < 2; ++p) {
      DvView<T> coeffs_view = coeffs.View(0, 0);
      source.ntt_handler_.INTT(coeffs_view, src_np, src_polys[p]->ConstView(0, 0), true);
      ExtractEvenCoefficients(even, coeffs);
      DvView<T> dst_view = dst_polys[p]->View(0, 0);
      ntt_handler_.NTT(dst_view, dst_np, even.ConstView(0, 0), true);
    }
  } else if (extract) {
    for (int p = 0; p < 2; ++p) {
      DvView<T> dst_view = dst_polys[p]->View(0, 0);
      source.element_wise_handler_.FoldConjugatePairs(dst_view, src_polys[p]->ConstView(0, 0), src_np);
    }
  } else if (ts == td) {
    for (int p = 0; p < 2; ++p) DuplicateNTTEntries(*dst_polys[p], *src_polys[p]);
  } else {
    for (int p = 0; p < 2; ++p) MirrorNTTEntries(*dst_polys[p], *src_polys[p], static_cast<int>(ns));
  }
  return result;
}

template class ClientContext<unsigned int>;
template class ClientContext<unsigned long long>;

}  // namespace tavorin
