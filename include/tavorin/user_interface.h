// UserInterface: the application's client object for one ring. It derives and
// holds the ring's secrets, encrypts and decrypts plaintexts and messages, and
// plans, makes and keeps the evaluation keys the evaluator needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavorin/ciphertext.h"
#include "tavorin/client_context.h"
#include "tavorin/client_ops.h"
#include "tavorin/device_vector.h"
#include "tavorin/evaluation_key.h"
#include "tavorin/evk_map.h"
#include "tavorin/evk_request.h"
#include "tavorin/np_info.h"
#include "tavorin/parameter.h"
#include "tavorin/plaintext.h"
#include "tavorin/prng.h"
#include "tavorin/ring_id.h"
#include "tavorin/secret.h"
#include "tavorin/seed.h"

namespace tavorin {

// EncodingMode selects what the message functions encode: slot values, or
// coefficient values through boosted deflation. Any int is stored.
enum class EncodingMode : int {
  kSlots = 0,
  kBoostedDeflation = 1,
};

namespace client_detail {

// MapAt is the one lookup of the client's maps that may miss: an absent key
// throws std::out_of_range with the library's fixed text.
template <typename Map, typename Key>
auto& MapAt(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("map::at:  key not found");
  return it->second;
}

// InUse marks a client busy for the length of one entry point. Entering one
// from a second thread while the first is inside ends the process through
// Fail; the thread inside passes through, so the client's entry points may
// call each other.
class InUse {
 public:
  explicit InUse(std::atomic<const void*>& holder);
  ~InUse();
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  std::atomic<const void*>* holder_;  // null when the thread was inside already
};

}  // namespace client_detail

// UserInterface holds secrets: it is neither copyable nor movable, its secret
// seed, coefficient buffers and stream state are wiped when it is destroyed,
// and it must not be used from two threads at once (even its const
// operations advance its own stream): an entry point called while another
// thread is inside one fails with "UserInterface: client already in use by
// another thread (a client must not be used from two threads at once)". It
// shares the context; the context's parameter set must outlive it. After
// fork() the child must not use a client made before it: both processes would
// draw the same errors.
template <typename T>
class UserInterface {
  static_assert(ResidueWord<T>, "UserInterface takes unsigned int or unsigned long long words");

 public:
  using CoefficientBuffer = SensitiveBuffer<std::vector<std::int8_t>>;

  static constexpr double kErrorStandardDeviation = 3.2;

  // seeded: ciphertexts and keys keep the seeds of their uniform polynomials,
  // expanded with `backend`. Without secret_seed one is drawn from the random
  // device. prepare_basic_keys makes the basic evaluation keys at once.
  UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded, prng::Backend backend,
                bool prepare_basic_keys, const std::optional<prng::Seed>& secret_seed);
  // The client of a ring of a chain: its native secret extends the native
  // secret of `lower`, the client of the ring of half the degree (may be null;
  // it is only read during construction).
  UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded, prng::Backend backend,
                bool prepare_basic_keys, const std::optional<prng::Seed>& secret_seed,
                const UserInterface* lower);
  ~UserInterface();
  UserInterface(const UserInterface&) = delete;
  UserInterface& operator=(const UserInterface&) = delete;

  // ---- Secrets ----

  // ValidateSecretSampling fails (with prefix) unless N is a power of two
  // >= 2 and h a weight that N (extending a secret of degree source_N and
  // weight source_h, when source_N != 0) can take.
  static void ValidateSecretSampling(const std::string& prefix, int N, int h, int source_N,
                                     int source_h);
  // SecretPrng is the deterministic SHAKE256 stream of secret `id`, keyed by
  // the secret seed and the parameter set's public values.
  prng::Prng SecretPrng(SecretId id) const;
  // SampleSecretCoefficients: h ternary coefficients of degree N; a non-empty
  // source is kept at the even positions, doubling until N.
  static CoefficientBuffer SampleSecretCoefficients(int N, int h,
                                                    std::span<const std::int8_t> source,
                                                    prng::Prng& prng);
  static CoefficientBuffer SampleIndependentSecretCoefficients(int N, int h, prng::Prng& prng);
  // PrepareMainSecret makes secret id resident (transform domain, Montgomery
  // form, over the whole prime pool), deriving its coefficients if needed.
  void PrepareMainSecret(SecretId id);
  bool HasSecret(SecretId id) const;
  // GetSecretSeed is every secret of this client: never log or print it.
  const prng::Seed& GetSecretSeed() const { return secret_seed_; }
  // Views of a resident secret from pool prime k, with aux size N * max aux.
  // A secret that is not resident throws std::out_of_range.
  DvView<T> MainSecretView(SecretId id, int k);
  DvConstView<T> MainSecretConstView(SecretId id, int k) const;

  // ---- Encryption and decryption ----

  void Encrypt(Ciphertext<T>& ct, const Plaintext<T>& pt) const;
  // Decrypt leaves pt in the transform domain (B + A*s per prime). pt is
  // secret: beside ct it gives the secret away (s = (pt - B) / A per
  // transform slot), and it decodes to m + e, the error not flooded. Never
  // hand pt, or anything computed from it, to the evaluator; pt wipes its
  // words when it is released.
  void Decrypt(Plaintext<T>& pt, const Ciphertext<T>& ct) const;
  void EncryptMessage(Ciphertext<T>& ct, const std::vector<double>& re,
                      const std::vector<double>& im, int level) const;
  // DecryptMessage decrypts and decodes ct into re and im. The values carry
  // the encryption error unflooded: sharing them (or anything computed from
  // them) with the evaluator can reveal the secret key. The decryption words
  // and the decoder's scratch are wiped before they are released; re and im
  // are the caller's to wipe.
  void DecryptMessage(std::vector<double>& re, std::vector<double>& im,
                      const Ciphertext<T>& ct) const;
  void EncryptBoostedDeflation(Ciphertext<T>& ct, const std::vector<double>& re,
                               const std::vector<double>& im) const;
  void DecryptBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                               const Ciphertext<T>& ct) const;
  // SampleRandomPolynomial expands seed over np's primes into out.
  void SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np, const prng::Seed& seed,
                              prng::Backend backend) const;
  // The same from a fresh seed, with the configured backend when seeded.
  void SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np) const;
  // SampleError writes one rounded Gaussian polynomial (sigma 3.2) over np's
  // primes, in the transform domain, Montgomery form.
  void SampleError(DeviceVector<T>& out, const NPInfo& np) const;

  EncodingMode GetEncodingMode() const {
    const auto in_use = Enter();
    return encoding_mode_;
  }
  void SetEncodingMode(EncodingMode mode) {
    const auto in_use = Enter();
    encoding_mode_ = mode;
  }
  bool IsSeeded() const { return seeded_backend_.has_value(); }

  // GetMultiRingEvkMapView maps each client's ring to its key map; valid
  // while the clients live.
  static std::map<RingId, const EvkMap<T>*> GetMultiRingEvkMapView(
      const std::vector<std::unique_ptr<UserInterface>>& clients);

  // ---- Key generation ----

  void PrepareEvk(int index, const NPInfo& np, const DeviceVector<T>& encryption_secret,
                  const DeviceVector<T>& target_secret, SecretId id,
                  const SecretDescriptor& descriptor, const std::string& name);
  void PrepareRotationKeyForNP(int index, int rotation, const NPInfo& np, bool force);
  void PrepareRotatedMultiplicationKeyForNP(int index, int rotation, const NPInfo& np,
                                            bool force);
  void PrepareMultiplicationKey(int index, const NPInfo& np);
  void PrepareConjugationKey(int index, const NPInfo& np);
  void PrepareDenseSparseKeys();
  void PrepareBasicEvks();
  void RegenerateSwitchingKeys(SecretId id);
  bool HasMultiplicationKey(SecretId id) const;
  NPInfo GetNPForEvk(int level) const;
  const EvaluationKey<T>& GetRotationKey(int rotation, int level, SecretId id,
                                         KeyMode mode) const;
  const EvaluationKey<T>& GetDenseToSparseKey() const;
  const EvaluationKey<T>& GetSparseToDenseKey() const;
  const EvkMap<T>& GetEvkMap() const { return evk_map_; }
  EvkMap<T>& MutableEvkMap() { return evk_map_; }

  // ---- Key planning ----

  void PrepareRotationKey(const EvkRequest& request, SecretId id, bool force);
  // One rotation; a negative level means the max level.
  void PrepareRotationKey(int rotation, SecretId id, int level, bool force, KeyMode mode);
  void RegenerateRotationKeys(const EvkRequest& request, SecretId id);

  // ---- Keys between adjacent rings ----

  // On the upper client of a chain: promotion and descent keys for every
  // residual level the two rings share.
  void PrepareAdjacentRingKeys(const UserInterface& lower);

 private:
  // RingLabel: 'C' or 'N', then log2 of the degree ("N16").
  static std::string RingLabel(const RingId& ring);
  // LevelLabel: "level {}" for a level of the set, else the layout's counts.
  static std::string LevelLabel(const Parameter<T>& parameter, const NPInfo& np);
  static void AppendLittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value);
  // BuildEvk is PrepareEvk over views of the two secrets (a resident secret is
  // no DeviceVector). With sum_rows, row 0 ends up holding the sums of all
  // rows, as the sparse-to-dense key needs, before the key is stored.
  void BuildEvk(int index, const NPInfo& np, DvConstView<T> encryption_secret,
                DvConstView<T> target_secret, SecretId id, const SecretDescriptor& descriptor,
                const std::string& name, bool sum_rows);

  // Enter holds the client for the rest of the calling scope.
  client_detail::InUse Enter() const { return client_detail::InUse(holder_); }

  const Parameter<T>& Param() const { return *context_->param_; }
  // The backend of fresh uniform polynomials: the configured one when seeded.
  prng::Backend UniformBackend() const {
    return seeded_backend_.value_or(prng::Backend::kShake128);
  }

  std::shared_ptr<ClientContext<T>> context_;
  ClientOps<T> ops_;
  EncodingMode encoding_mode_ = EncodingMode::kSlots;
  std::optional<prng::Backend> seeded_backend_;
  mutable prng::Prng prng_;
  prng::Seed secret_seed_;
  std::map<SecretId, Secret<T>> secrets_;
  std::map<SecretId, CoefficientBuffer> secret_coeffs_;
  EvkMap<T> evk_map_;
  std::vector<T> prime_pool_;
  double tightest_log_pq_ = 0.0;
  double tightest_budget_;
  std::string tightest_label_;
  // The thread inside an entry point (see InUse), null when none is.
  mutable std::atomic<const void*> holder_{nullptr};
};

extern template class UserInterface<unsigned int>;
extern template class UserInterface<unsigned long long>;

}  // namespace tavorin
