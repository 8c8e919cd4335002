// Encryption, decryption, the message functions and the samplers they use.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "arith/ntt_internal.h"
#include "client/key_generation_internal.h"
#include "tavorin/fail.h"
#include "tavorin/random.h"
#include "tavorin/user_interface.h"

namespace tavorin {
namespace {

// CipherLimbs is what finishes the limbs of one encryption.
template <typename T>
struct CipherLimbs {
  // ops is the kernel that finishes each limb; primes and inverses start at the layout's first
  // prime.
  const ClientOps<T>* ops;
  const T* primes;
  const typename ClientOps<T>::SignedWord* inverses;
  const T* s_q;  // the secret from the layout's first Q prime
  // Offset in words added to the secret pointer for limbs at or past the Q count, so those limbs
  // read the auxiliary secret rows.
  int s_aux_offset;
  // The plaintext's words, one degree-long row per limb in layout order.
  const T* m;
};

// RunCipherLimbs makes A and B, one row, on the pool (see RunLimbTasks), each
// limb finished as B = m + e - A*s. The words are those of expanding A, then
// SampleError into B, then the kernel over all limbs. (A function of its own
// so that the tasks, which hold internal types, are not part of an exported
// template.)
template <typename T>
void RunCipherLimbs(const client_detail::LimbTasks<T>& tasks, const CipherLimbs<T>& c) {
  // Each task finishes one limb j. Shifting primes and inverses by j, and the Q count to num_q -
  // j, makes Encrypt's single limb run use prime j and pick the auxiliary secret offset exactly
  // when j >= num_q. For example, with N = 4096 and j = 3, at = 12288, and limb 3 reads s_q +
  // 12288, plus s_aux_offset if 3 >= num_q.
  client_detail::RunLimbTasks(tasks, [&](int, int j, T* a, T* b) {
    const long long at = static_cast<long long>(j) * tasks.N;
    OutputPtrList<T, 2> out;
    out.ptrs[0] = b;
    out.ptrs[1] = a;
    // B is passed as both output and error, because by this point it already holds the sampled
    // error; Encrypt reads each word before it writes it.
    c.ops->Encrypt(out, c.primes + j, c.inverses + j, tasks.num_q - j, InputPtrList<T, 1>{c.s_q + at, c.s_aux_offset},
                   InputPtrList<T, 1>{c.m + at, 0}, InputPtrList<T, 1>{b, 0}, tasks.N);
  });
}

}  // namespace

template <typename T>
std::string UserInterface<T>::RingLabel(const RingId& ring) {
  // The letter is C for conjugate-invariant and N otherwise, followed by the count of trailing
  // zero bits of the degree. Standard 65536 gives N16, and conjugate-invariant 32768 gives C15.
  return fmt::format("{}{}", ring.type == RingType::kConjugateInvariant ? 'C' : 'N',
                     std::countr_zero(static_cast<std::uint32_t>(ring.degree)));
}

template <typename T>
std::string UserInterface<T>::LevelLabel(const Parameter<T>& parameter, const NPInfo& np) {
  // A layout that maps to no level is described by its main and terminal prime counts instead of
  // failing.
  const int level = parameter.NPToLevelNoFail(np);
  if (level < 0) return fmt::format("prime layout ({} main, {} terminal)", np.num_main, np.num_ter);
  return fmt::format("level {}", level);
}

template <typename T>
void UserInterface<T>::Encrypt(Ciphertext<T>& ct, const Plaintext<T>& pt) const {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  context_->AssertContextRing(pt);
  if (pt.GetFormat() != PolynomialFormat::kNTT) Fail("Encrypt: plaintext must be in NTT/Montgomery form");
  const NPInfo np = pt.GetNP();
  const SecretId id = pt.GetSecretId();
  param.CheckSecret(id);
  const SecretDescriptor& d = param.GetSecret(id);
  double log_q = 0.0;
  // logQ is the sum of log2 over the level's primes; three primes near 2^50 give about 150 bits.
  for (T p : param.GetPrimeVector(np)) log_q += std::log2(static_cast<double>(p));
  const std::string too_large = fmt::format(
      "Encrypt: modulus too large: ciphertext on {} at {} uses logQ = {:.2f} bits > budget {:.2f} "
      "bits of its {} secret (h = {})",
      RingLabel(param.BootSecret().ring), LevelLabel(param, np), log_q, d.max_log_pq,
      RingLabel(d.ring), d.hamming_weight);
  // The negated comparison also rejects a NaN logQ or budget, since any comparison with NaN is
  // false.
  if (!(log_q <= d.max_log_pq)) Fail(too_large);

  const int N = param.Degree();
  const Secret<T>& s = client_detail::MapAt(secrets_, id);
  // The secret must cover the whole pool, all Q and auxiliary rows, even when the level uses
  // fewer.
  const long long pool_words = static_cast<long long>(N) * (param.GetMaxNumQ() + param.GetMaxNumAux());
  if (s.ConstView(0).TotalSize() != pool_words) Fail("Object ring does not match context ring");

  // Any old seed is cleared first, so an unseeded client never leaves a stale seed on the
  // ciphertext.
  ct.MutableSeed().reset();
  ct.MatchRing(pt);
  ct.RemoveRx();
  ct.ModifyNP(np, param);
  ct.SetScale(pt.GetScale());
  ct.SetNumSlots(pt.GetNumSlots());
  ct.SetSecretId(id);
  ct.SetFormat(PolynomialFormat::kNTT);

  const prng::Seed seed = Random::FreshSeed();
  const prng::Backend backend = UniformBackend();
  // A seeded client records in the ciphertext the same seed and backend that drive the stream
  // built just below.
  if (IsSeeded()) ct.MutableSeed() = prng::SeedInfo{seed, backend};

  // The words are those of expanding A, then SampleError into B, then the
  // kernel over all limbs (see RunCipherLimbs).
  const prng::Prng stream(backend, seed);
  const std::vector<T> chain = param.GetPrimeVector(np);
  const ForwardLimbs<T> transform(chain, N, param.IsConjugateInvariant());
  const int num_q = np.GetNumQ();
  T* const a = ct.MutableAx().data();
  T* const b = ct.MutableBx().data();
  // The last two counts are the terminal primes and Q primes this layout drops from the pool
  // maxima. They are the same offsets SampleError uses to find each limb's prime in prime_pool_.
  const client_detail::LimbTasks<T> tasks{&stream,
                                          &prng_,
                                          &transform,
                                          chain.data(),
                                          prime_pool_.data(),
                                          &a,
                                          &b,
                                          N,
                                          1,
                                          np.GetNumTotal(),
                                          num_q,
                                          param.GetMaxNumTer() - np.num_ter,
                                          param.GetMaxNumQ() - num_q};
  // The secret pointer skips the rows of dropped terminal primes, so limb 0 reads the row of the
  // layout's first Q prime. The auxiliary offset is the number of dropped main primes times N, in
  // words.
  const CipherLimbs<T> finish{&ops_,
                              param.GetPrimesPtr(np),
                              client_detail::SignedInverses(param.GetInvPrimesPtr(np)),
                              s.ConstView(0).data() + (param.GetMaxNumTer() - np.num_ter) * N,
                              (param.GetMaxNumMain() - np.num_main) * N,
                              pt.ConstView(0).data()};
  RunCipherLimbs(tasks, finish);
}

template <typename T>
void UserInterface<T>::SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np,
                                              const prng::Seed& seed, prng::Backend backend) const {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const int N = param.Degree();
  // The buffer must hold exactly N words per prime of the layout.
  if (out.size() != static_cast<long long>(N) * np.GetNumTotal()) {
    Fail("SampleRandomPolynomial: Invalid poly size");
  }
  const std::vector<T> primes = param.GetPrimeVector(np);
  // Expansion depends only on the seed, the backend, the primes and the degree, so equal inputs
  // give equal polynomials.
  ops_.SampleSeededPolynomial(out.data(), primes.data(), np.GetNumTotal(), N, seed, backend);
}

template <typename T>
void UserInterface<T>::SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np) const {
  const auto in_use = Enter();
  // This overload draws a fresh seed and uses the client's uniform backend; it does not return the
  // seed.
  SampleRandomPolynomial(out, np, Random::FreshSeed(), UniformBackend());
}

template <typename T>
void UserInterface<T>::DrawError(int* x) const {
  // Draws N integers from the discrete normal set by the word type's error parameters, using the
  // client's generator prng_.
  Random::SampleDiscreteNormal<int>(x, Param().Degree(), client_detail::kErrorParams<T>, prng_);
}

template <typename T>
void UserInterface<T>::SampleError(DeviceVector<T>& out, const NPInfo& np) const {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const int N = param.Degree();
  const int num_q = np.GetNumQ();
  const int total = np.GetNumTotal();
  if (out.size() != static_cast<long long>(N) * total) Fail("SampleError: Invalid poly size");

  // One integer error shared by every prime, so the residues agree under CRT.
  SensitiveBuffer<std::vector<int>> x(static_cast<std::size_t>(N));
  DrawError(x.data());
  const int ter_offset = param.GetMaxNumTer() - np.num_ter;
  const int aux_offset = param.GetMaxNumQ() - num_q;
  for (int i = 0; i < total; ++i) {
    // Q limbs skip the dropped terminal primes, and auxiliary limbs skip the dropped Q primes. For
    // example, with 3 maximum terminal primes, 1 used, num_q = 5 and 8 maximum Q primes: limb 0
    // uses pool prime 2, and limb 5 uses pool prime 5 + 3 = 8, the first auxiliary prime.
    const T p = prime_pool_[static_cast<std::size_t>(i < num_q ? ter_offset + i : aux_offset + i)];
    client_detail::ErrorLimb(out.data() + static_cast<long long>(i) * N, x.data(), N, p);
  }
  DvView<T> view(out.data(), N * total, N * np.num_aux);
  // The residues are written in coefficient form, and this in-place forward transform over all
  // limbs turns them into transform form.
  context_->ntt_handler_.NTT(view, np, view, true);
}

template <typename T>
void UserInterface<T>::Decrypt(Plaintext<T>& pt, const Ciphertext<T>& ct) const {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  context_->AssertCiphertextCompatible(ct, true);
  const NPInfo np = ct.GetNP();
  // Only Q limbs can be decrypted, and the ciphertext must have no third polynomial.
  if (np.num_aux != 0) Fail("Decrypt: ModDown required before decryption");
  if (ct.HasRx()) Fail("Decrypt: Rx should be removed before decryption");
  const SecretId id = ct.GetSecretId();
  param.CheckSecret(id);
  const int N = param.Degree();
  const Secret<T>& s = client_detail::MapAt(secrets_, id);
  const long long pool_words = static_cast<long long>(N) * (param.GetMaxNumQ() + param.GetMaxNumAux());
  // As in Encrypt, the secret must span the full pool.
  if (s.ConstView(0).TotalSize() != pool_words) Fail("Object ring does not match context ring");

  pt.MatchRing(ct);
  pt.ModifyNP(np);
  pt.SetScale(ct.GetScale());
  pt.SetNumSlots(ct.GetNumSlots());
  pt.SetSecretId(id);

  std::vector<DvView<T>> outs = {pt.View(0)};
  const std::vector<std::vector<DvConstView<T>>> ins = {{ct.AxConstView(0)}, {ct.BxConstView(0)}};
  // As in Encrypt, the secret view starts past the dropped terminal rows, so its first row lines
  // up with the ciphertext's first prime.
  const int s_offset = (param.GetMaxNumTer() - np.num_ter) * N;
  const DvConstView<T> all = s.ConstView(0);
  const std::vector<DvConstView<T>> secrets = {DvConstView<T>(
      all.data() + s_offset, all.TotalSize() - s_offset, N * param.GetMaxNumAux())};
  // The plaintext is accumulated from Ax and Bx with the secret view, one output row per limb.
  context_->element_wise_handler_.PAccum(outs, np, ins, secrets);
}

template <typename T>
void UserInterface<T>::EncryptMessage(Ciphertext<T>& ct, const std::vector<double>& re,
                                      const std::vector<double>& im, int level) const {
  const auto in_use = Enter();
  // In boosted-deflation mode the level argument is ignored, and the message is encoded at level
  // 0.
  if (encoding_mode_ == EncodingMode::kBoostedDeflation) {
    EncryptBoostedDeflation(ct, re, im);
    return;
  }
  // The plaintext starts with an empty prime layout and the native secret; EncodeSlots is given
  // the level and that level's scale.
  Plaintext<T> pt = context_->NewPlaintext(NPInfo(0, 0, 0));
  pt.SetSecretId(Param().NativeSecretId());
  context_->encoder_.EncodeSlots(pt, level, Param().GetScale(level), re, im, 0, 0);
  Encrypt(ct, pt);
}

template <typename T>
void UserInterface<T>::EncryptBoostedDeflation(Ciphertext<T>& ct, const std::vector<double>& re,
                                               const std::vector<double>& im) const {
  const auto in_use = Enter();
  Plaintext<T> pt = context_->NewPlaintext(NPInfo(0, 0, 0));
  pt.SetSecretId(Param().NativeSecretId());
  context_->encoder_.EncodeForBoostedDeflation(pt, 0, Param().GetScale(0), re, im, 0);
  Encrypt(ct, pt);
}

template <typename T>
void UserInterface<T>::DecryptMessage(std::vector<double>& re, std::vector<double>& im,
                                      const Ciphertext<T>& ct) const {
  const auto in_use = Enter();
  if (encoding_mode_ == EncodingMode::kBoostedDeflation) {
    DecryptBoostedDeflation(re, im, ct);
    return;
  }
  Plaintext<T> pt = context_->NewPlaintext(NPInfo(0, 0, 0));
  Decrypt(pt, ct);
  context_->encoder_.DecodeSlots(re, im, pt);
}

template <typename T>
void UserInterface<T>::DecryptBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                                               const Ciphertext<T>& ct) const {
  const auto in_use = Enter();
  Plaintext<T> pt = context_->NewPlaintext(NPInfo(0, 0, 0));
  Decrypt(pt, ct);
  context_->encoder_.DecodeForBoostedDeflation(re, im, pt);
}

// Maps each client's ring to a pointer to that client's evk_map_, so the pointers stay valid only
// while the clients live. A null client or a repeated ring fails.
template <typename T>
std::map<RingId, const EvkMap<T>*> UserInterface<T>::GetMultiRingEvkMapView(
    const std::vector<std::unique_ptr<UserInterface>>& clients) {
  std::map<RingId, const EvkMap<T>*> view;
  for (const auto& client : clients) {
    if (!client) Fail("GetMultiRingEvkMapView: null client in chain");
    const RingId ring = client->Param().BootSecret().ring;
    if (!view.emplace(ring, &client->evk_map_).second) {
      Fail("GetMultiRingEvkMapView: duplicate ring in client chain");
    }
  }
  return view;
}

#define TAVORIN_INSTANTIATE_ENCRYPTION(T)                                                          \
  template std::string UserInterface<T>::RingLabel(const RingId&);                                 \
  template std::string UserInterface<T>::LevelLabel(const Parameter<T>&, const NPInfo&);           \
  template void UserInterface<T>::Encrypt(Ciphertext<T>&, const Plaintext<T>&) const;              \
  template void UserInterface<T>::Decrypt(Plaintext<T>&, const Ciphertext<T>&) const;              \
  template void UserInterface<T>::EncryptMessage(Ciphertext<T>&, const std::vector<double>&,       \
                                                 const std::vector<double>&, int) const;           \
  template void UserInterface<T>::DecryptMessage(std::vector<double>&, std::vector<double>&,       \
                                                 const Ciphertext<T>&) const;                      \
  template void UserInterface<T>::EncryptBoostedDeflation(                                         \
      Ciphertext<T>&, const std::vector<double>&, const std::vector<double>&) const;               \
  template void UserInterface<T>::DecryptBoostedDeflation(std::vector<double>&,                    \
                                                          std::vector<double>&,                    \
                                                          const Ciphertext<T>&) const;             \
  template void UserInterface<T>::SampleRandomPolynomial(DeviceVector<T>&, const NPInfo&,          \
                                                         const prng::Seed&, prng::Backend) const;  \
  template void UserInterface<T>::SampleRandomPolynomial(DeviceVector<T>&, const NPInfo&) const;   \
  template void UserInterface<T>::SampleError(DeviceVector<T>&, const NPInfo&) const;              \
  template void UserInterface<T>::DrawError(int*) const;                                           \
  template std::map<RingId, const EvkMap<T>*> UserInterface<T>::GetMultiRingEvkMapView(            \
      const std::vector<std::unique_ptr<UserInterface<T>>>&);
// Instantiates every method above for both word types.
TAVORIN_INSTANTIATE_ENCRYPTION(unsigned int)
TAVORIN_INSTANTIATE_ENCRYPTION(unsigned long long)
#undef TAVORIN_INSTANTIATE_ENCRYPTION

}  // namespace tavorin
