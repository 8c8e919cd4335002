// Multi-limb front end of the negacyclic transform, and the embeddings of
// polynomials into the ring of twice or half the degree.
#pragma once

#include "tavorin/device_vector.h"
#include "tavorin/np_info.h"
#include "tavorin/parameter.h"

namespace tavorin {

// NTTHandler moves whole RNS polynomials (limb i = words i·N .. i·N + N - 1,
// under the i-th prime of the chain of np) into the transform domain in
// Montgomery form and back, applying the conjugate fold on the
// conjugate-invariant ring. It keeps the address of `parameter`, which must
// outlive it; every operation is const and may run concurrently with others
// writing to different buffers.
//
// Each operation checks sizes first and fails before writing a word: dst must
// hold exactly N·n words (n = np.GetNumTotal()), src at least that many;
// src may be dst itself (in place) but may not overlap it otherwise.
template <typename T>
class NTTHandler {
 public:
  explicit NTTHandler(const Parameter<T>& parameter) : parameter_(&parameter) {}
  explicit NTTHandler(const Parameter<T>&& parameter) = delete;  // a temporary would dangle

  // NTT transforms coefficients (any words; ones that read as negative count
  // as negative when to_montgomery is set, else words in [0, q)) into
  // Montgomery-form evaluations in [0, q), bit-reversed order.
  void NTT(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src, bool to_montgomery) const;
  // INTT inverts NTT: plain coefficients in [0, q) with leave_montgomery set,
  // Montgomery-form coefficients otherwise.
  void INTT(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src, bool leave_montgomery) const;
  // INTTAndMultConst is the inverse transform without its 1/N factor, each
  // limb i then Montgomery-multiplied by consts[i]; centred output (words
  // above floor(q/2) as negative words) when centred is set. No aux primes.
  void INTTAndMultConst(DvView<T>& dst, const NPInfo& np, const DvConstView<T>& src,
                        const DvConstView<T>& consts, bool centred) const;

 private:
  const Parameter<T>* const parameter_;
};

// DuplicateNTTEntries: dst[2i] = dst[2i + 1] = src[i]; dst holds twice src's
// words. On transform-domain limbs this is p(X) -> p(Y^2) into the ring of
// twice the degree.
template <typename T>
void DuplicateNTTEntries(DeviceVector<T>& dst, const DeviceVector<T>& src);

// ExtractEvenCoefficients: dst[i] = src[2i]; src holds twice dst's words. On
// coefficient limbs this restricts to the ring of half the degree.
template <typename T>
void ExtractEvenCoefficients(DeviceVector<T>& dst, const DeviceVector<T>& src);

// MirrorNTTEntries writes every block of d source words followed by the same
// block reversed; dst holds twice src's words and d divides src's size. With
// d the degree of a conjugate-invariant ring, it maps that ring's transform
// limbs to the standard ring of twice the degree.
template <typename T>
void MirrorNTTEntries(DeviceVector<T>& dst, const DeviceVector<T>& src, int d);

extern template class NTTHandler<unsigned int>;
extern template class NTTHandler<unsigned long long>;
extern template void DuplicateNTTEntries<unsigned int>(DeviceVector<unsigned int>&,
                                                       const DeviceVector<unsigned int>&);
extern template void DuplicateNTTEntries<unsigned long long>(DeviceVector<unsigned long long>&,
                                                             const DeviceVector<unsigned long long>&);
extern template void ExtractEvenCoefficients<unsigned int>(DeviceVector<unsigned int>&,
                                                           const DeviceVector<unsigned int>&);
extern template void ExtractEvenCoefficients<unsigned long long>(DeviceVector<unsigned long long>&,
                                                                 const DeviceVector<unsigned long long>&);
extern template void MirrorNTTEntries<unsigned int>(DeviceVector<unsigned int>&,
                                                    const DeviceVector<unsigned int>&, int);
extern template void MirrorNTTEntries<unsigned long long>(DeviceVector<unsigned long long>&,
                                                          const DeviceVector<unsigned long long>&, int);

}  // namespace tavorin
