// UserInterface: the application's client object for one ring. It derives and
// holds the ring's secrets, encrypts and decrypts plaintexts and messages, and
// plans, makes and keeps the evaluation keys the evaluator needs.
//
// Typical use (one ring, 64-bit words):
//   auto context = ClientContext<unsigned long long>::Create(parameter);
//   UserInterface<unsigned long long> client(context, true, prng::Backend::kShake256, false,
//                                            stored_seed);  // std::nullopt: a fresh secret
//   Ciphertext<unsigned long long> ct = context->NewCiphertext(NPInfo(0, 0, 0), false);
//   client.EncryptMessage(ct, re, im, parameter.MaxLevel());
//   client.PrepareRotationKey(1, parameter.NativeSecretId(), -1, false, KeyMode::kAmbient);
//   ... SendCiphertext / SendEvkMap, and later DecryptMessage of the answer.
//
// Failures end the process through Fail ("ERROR: " and the message on standard
// error, exit status 1); the texts quoted below are those messages.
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
// call each other. With `secret` true the entry point handles secret
// material: when the outermost such entry point of the thread returns, the
// stack its calls used is wiped and the registers are cleared.
class InUse {
 public:
  InUse(std::atomic<const void*>& holder, bool secret);
  ~InUse();
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  std::atomic<const void*>* holder_;  // null when the thread was inside already
  bool secret_;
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
//
// When an entry point that handles secret material returns (construction,
// the secrets and their streams, encryption, decryption and key generation;
// not the mode getters and setters, IsSeeded, HasSecret or the key lookups),
// the dead stack below it, where its calls left secret words, is overwritten
// (32 KiB of it, 64 KiB in sanitizer builds) and the registers are cleared.
// The wipe needs no stack to spare and writes nothing outside the stack the
// call runs on: a thread's own stack as its attributes give it
// (pthread_getattr_np); for the main thread, its stack mapping from the top
// (found through getauxval(AT_EXECFN)) down as far as mincore finds its pages
// mapped, whatever parts of it are locked or protected apart; or the
// alternate signal stack the thread is running on. It leaves room at the
// bottom of a thread's or signal stack, and above the lowest address
// RLIMIT_STACK lets the main thread's stack reach, for a signal that arrives
// meanwhile: its frame and a page for its handler. It moves the stack pointer
// down as it goes, as a deep frame would, so valgrind, debuggers and
// profilers see nothing unusual, and it leaves errno as it was. Only the
// registers are cleared on any other stack (a coroutine's, or a signal stack
// armed with SS_AUTODISARM, which reads as disabled inside its handler), on
// the main thread where mincore is refused (as a seccomp filter may), and on
// a thread whose attributes cannot be read; wiping the dead part of such a
// stack is the caller's. On the main thread, within about 40 KiB of the
// lowest address its stack has reached so far, a call costs a few system
// calls more (whatever the number of mappings), to learn whether the stack
// has grown.
//
// An entry point that handles secret material must not run on a signal or
// coroutine stack carved out of a thread's own stack (an array in one of its
// frames): that stack lies inside the thread's bounds, so the wipe takes it
// for the thread's stack and zeroes up to 32 KiB below it, into the live
// frames there. Telling such a stack apart would cost a system call on every
// entry point. Likewise, memory mapped with MAP_FIXED right below the main
// thread's stack (in the gap the kernel otherwise keeps free there) is taken
// for part of that stack. No function of the library may be called from a
// signal handler: they allocate and take locks, and a secret call in a
// handler that interrupted another is not wiped.
template <typename T>
class UserInterface {
  static_assert(ResidueWord<T>, "UserInterface takes unsigned int or unsigned long long words");

 public:
  using CoefficientBuffer = SensitiveBuffer<std::vector<std::int8_t>>;

  static constexpr double kErrorStandardDeviation = 3.2;

  // Builds the client of `context`'s ring and derives its native secret.
  // - seeded: true makes every ciphertext and key carry the 32-byte seed of its
  //   uniform polynomial A, expanded with `backend` (the evaluator re-expands it,
  //   so messages shrink by about half) and drives the client's own sampling
  //   stream; false expands A with SHAKE128, keeps no seed and ignores `backend`.
  // - prepare_basic_keys: true makes the basic keys at once (PrepareBasicEvks:
  //   multiplication, conjugation, and the dense/sparse switching keys when the
  //   set uses a sparse secret).
  // - secret_seed: every secret is derived from it and the set's public values
  //   alone, so a stored seed gives the same secrets again; std::nullopt draws a
  //   fresh one from the random device (GetSecretSeed returns it).
  // Fails "UserInterface: native secret: ..." or "UserInterface: sparse secret:
  // ..." when the set's Hamming weights cannot be sampled at its degree.
  UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded, prng::Backend backend,
                bool prepare_basic_keys, const std::optional<prng::Seed>& secret_seed);
  // The client of a ring of a chain: its native secret extends the native
  // secret of `lower`, the client of the ring of half the degree (may be null;
  // it is only read during construction). The weight must at least double at
  // every extension, else "UserInterface: native secret: ... native weights must
  // at least double at every extension".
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
  // An id the parameter set does not know fails in CheckSecret.
  void PrepareMainSecret(SecretId id);
  // HasSecret: whether secret id is resident (the native one always is).
  bool HasSecret(SecretId id) const;
  // GetSecretSeed is every secret of this client: never log or print it.
  const prng::Seed& GetSecretSeed() const { return secret_seed_; }
  // Views of a resident secret from pool prime k, with aux size N * max aux.
  // A secret that is not resident throws std::out_of_range.
  DvView<T> MainSecretView(SecretId id, int k);
  DvConstView<T> MainSecretConstView(SecretId id, int k) const;

  // ---- Encryption and decryption ----

  // Encrypt overwrites ct with a fresh encryption of pt under pt's secret: a
  // new A from a fresh seed (kept in ct when seeded) and a new Gaussian error,
  // so two encryptions of one plaintext differ. pt must be of the context's
  // ring and its layout's modulus must fit its secret's budget, else "Encrypt:
  // modulus too large: ..."; a secret that is not resident throws
  // std::out_of_range.
  void Encrypt(Ciphertext<T>& ct, const Plaintext<T>& pt) const;
  // Decrypt leaves pt in the transform domain (B + A*s per prime). ct must be
  // of the context's ring and primes, in the transform domain with the
  // identity action (the context's messages), without aux primes ("Decrypt:
  // ModDown required before decryption") and without a third polynomial
  // ("Decrypt: Rx should be removed before decryption"). pt is secret: beside
  // ct it gives the secret away (s = (pt - B) / A per transform slot), and it
  // decodes to m + e, the error not flooded. Never hand pt, or anything
  // computed from it, to the evaluator; pt wipes its words when it is
  // released.
  void Decrypt(Plaintext<T>& pt, const Ciphertext<T>& ct) const;
  // EncryptMessage encodes the slots re + i*im at `level` (0 .. MaxLevel(), or
  // -1 for the short base) with the level's scale and encrypts them under the
  // native secret into ct. re holds 1 to GetMaxNumSlots() values (the slot
  // count is its size rounded up to a power of two, padded with zeros); im is
  // empty or as long as re, and must be zero on the conjugate-invariant ring
  // (real messages only). In boosted-deflation mode `level` is ignored and
  // level 0 is used.
  void EncryptMessage(Ciphertext<T>& ct, const std::vector<double>& re,
                      const std::vector<double>& im, int level) const;
  // DecryptMessage decrypts ct (as Decrypt, same failures) and decodes its
  // slots into re and im (ct's slot count each). The values carry the
  // encryption error unflooded: sharing them (or anything computed from them)
  // with the evaluator can reveal the secret key. The decryption words and the
  // decoder's scratch are wiped before they are released; re and im are the
  // caller's to wipe.
  void DecryptMessage(std::vector<double>& re, std::vector<double>& im,
                      const Ciphertext<T>& ct) const;
  // The message pair of boosted-deflation mode, at level 0 with its scale.
  void EncryptBoostedDeflation(Ciphertext<T>& ct, const std::vector<double>& re,
                               const std::vector<double>& im) const;
  void DecryptBoostedDeflation(std::vector<double>& re, std::vector<double>& im,
                               const Ciphertext<T>& ct) const;
  // SampleRandomPolynomial expands seed over np's primes into out, which must
  // hold exactly N * np.GetNumTotal() words ("SampleRandomPolynomial: Invalid
  // poly size").
  void SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np, const prng::Seed& seed,
                              prng::Backend backend) const;
  // The same from a fresh seed, with the configured backend when seeded.
  void SampleRandomPolynomial(DeviceVector<T>& out, const NPInfo& np) const;
  // SampleError writes one rounded Gaussian polynomial (sigma 3.2) over np's
  // primes, in the transform domain, Montgomery form; out must hold exactly
  // N * np.GetNumTotal() words ("SampleError: Invalid poly size").
  void SampleError(DeviceVector<T>& out, const NPInfo& np) const;

  // What the message functions encode (kSlots after construction).
  EncodingMode GetEncodingMode() const {
    const auto in_use = EnterPublic();
    return encoding_mode_;
  }
  void SetEncodingMode(EncodingMode mode) {
    const auto in_use = EnterPublic();
    encoding_mode_ = mode;
  }
  // IsSeeded: whether the client was built with seeded = true. Like
  // GetSecretSeed it reads only what construction fixed, so it takes no guard.
  bool IsSeeded() const { return seeded_backend_.has_value(); }

  // GetMultiRingEvkMapView maps each client's ring to its key map, for
  // SendMultiRingEvkMap; valid while the clients live. A null client fails
  // "GetMultiRingEvkMapView: null client in chain", two clients of one ring
  // "GetMultiRingEvkMapView: duplicate ring in client chain".
  static std::map<RingId, const EvkMap<T>*> GetMultiRingEvkMapView(
      const std::vector<std::unique_ptr<UserInterface>>& clients);
  // A temporary chain would take its clients, and their maps, with it.
  static std::map<RingId, const EvkMap<T>*> GetMultiRingEvkMapView(
      std::vector<std::unique_ptr<UserInterface>>&& clients) = delete;

  // ---- Key generation ----
  //
  // Every key is a key-switching key of a prime layout np (main, terminal and
  // aux primes; NPInfo): it lets the evaluator move a ciphertext from a target
  // secret to an encryption secret. Keys are stored in the client's key map
  // under {index, native secret id}, replacing a key already there. Every
  // maker fails "KSK modulus too large: key for {name} ..." when np's modulus
  // P*Q exceeds the budget of the secret's descriptor (Parameter::SetMaxLogPQ).

  // PrepareEvk makes the key `name` (used in messages) of layout np from
  // encryption_secret to target_secret under {index, id}, its budget checked
  // against `descriptor`. Each secret holds N words per prime over either the
  // whole pool (a resident secret's layout) or np's primes, else "PrepareEvk:
  // encryption secret is not sized correctly" (or target).
  void PrepareEvk(int index, const NPInfo& np, const DeviceVector<T>& encryption_secret,
                  const DeviceVector<T>& target_secret, SecretId id,
                  const SecretDescriptor& descriptor, const std::string& name);
  // The rotation key by `rotation` slots (1 <= rotation < GetMaxNumSlots(),
  // else "Invalid rotation index {}") of layout np under `index`. force false
  // keeps an existing key under `index` whose layout already covers np; true
  // always makes it anew.
  void PrepareRotationKeyForNP(int index, int rotation, const NPInfo& np, bool force);
  // The same for the key of a multiplication followed by that rotation.
  void PrepareRotatedMultiplicationKeyForNP(int index, int rotation, const NPInfo& np,
                                            bool force);
  // The relinearisation key (s*s to s) and the conjugation key of layout np
  // under `index`; always made anew. Pass EvkMap<T>::kMultiplicationKeyIndex
  // or kConjugationKeyIndex with GetNPForEvk(level) for the default keys.
  void PrepareMultiplicationKey(int index, const NPInfo& np);
  void PrepareConjugationKey(int index, const NPInfo& np);
  // The dense-to-sparse and sparse-to-dense keys between the native secret and
  // its sparse companion (which must be resident: PrepareMainSecret of
  // Parameter::SparseSecretId(), or PrepareBasicEvks).
  void PrepareDenseSparseKeys();
  // The basic keys: the default multiplication key, the default conjugation key
  // (standard ring only), and, when the set uses a sparse secret, the sparse
  // secret and both switching keys. Makes no multiplication or conjugation key
  // when the budget leaves no room for a default key.
  void PrepareBasicEvks();
  // PrepareBasicEvks again; id must be the native secret id, else
  // "RegenerateSwitchingKeys: unknown secret handle".
  void RegenerateSwitchingKeys(SecretId id);
  // Whether the default multiplication key of secret id exists (exact,
  // level-specific multiplication keys do not count).
  bool HasMultiplicationKey(SecretId id) const;
  // GetNPForEvk: the layout of the default key serving `level` (-1: the
  // dense-to-sparse layout). Fails "GetNPForEvk: level {} needs {} main primes
  // but the default-key budget allows {}" when no default key fits the budget.
  NPInfo GetNPForEvk(int level) const;
  // The stored rotation key that serves `level` with the fewest digits (see
  // EvkMap::GetRotationKey; `mode` is not used). Fails when there is none.
  const EvaluationKey<T>& GetRotationKey(int rotation, int level, SecretId id,
                                         KeyMode mode) const;
  // The switching keys of the native secret; a missing one fails in EvkMap.
  const EvaluationKey<T>& GetDenseToSparseKey() const;
  const EvaluationKey<T>& GetSparseToDenseKey() const;
  // The client's keys, for SendEvkMap and the lookups of EvkMap. The guard
  // covers the call; the map must not be read while another thread makes keys.
  const EvkMap<T>& GetEvkMap() const {
    const auto in_use = EnterPublic();
    return evk_map_;
  }
  EvkMap<T>& MutableEvkMap() {
    const auto in_use = EnterPublic();
    return evk_map_;
  }

  // ---- Key planning ----

  // PrepareRotationKey makes every key `request` asks for (rotations, rotated
  // multiplications, conjugations, multiplications, each at a level and key
  // mode): one default-layout key per rotation where the parameter set's
  // policy gives the default key, level-specific (exact) keys elsewhere,
  // leaving out every key an available key already serves as well. force
  // false keeps existing keys; true makes every planned key anew. Then it
  // prints "[KSK] total key material: ..." (and the tightest key) to standard
  // output. id must be the native secret id ("PrepareRotationKey: unknown
  // secret handle"); a request whose aux count differs from the planned one
  // fails "PrepareRotationKey: planned key aux count does not match request
  // constraint" (or the rotated-mult, conjugation, multiplication variant).
  void PrepareRotationKey(const EvkRequest& request, SecretId id, bool force);
  // One rotation at `level` (negative: the max level) in key `mode`.
  void PrepareRotationKey(int rotation, SecretId id, int level, bool force, KeyMode mode);
  // PrepareRotationKey with force true.
  void RegenerateRotationKeys(const EvkRequest& request, SecretId id);

  // ---- Keys between adjacent rings ----

  // On the upper client of a chain: promotion and descent keys for every
  // residual level the two rings share, under EvkMap::PromotionKeyIndex and
  // DescentKeyIndex. `lower` is the client of the ring of half the degree on
  // the same prime pool, else "PrepareAdjacentRingKeys: ..." names the fault.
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

  // Enter holds the client for the rest of the calling scope, an entry point
  // that handles secret material (the secrets, the streams, key generation,
  // encryption, decryption); EnterPublic one that touches none, which is then
  // spared the wipe.
  client_detail::InUse Enter() const { return client_detail::InUse(holder_, true); }
  client_detail::InUse EnterPublic() const { return client_detail::InUse(holder_, false); }

  // DrawError draws the N integers of one error polynomial (what SampleError
  // reduces and transforms) from the client stream, advancing it. Not an entry
  // point: pool tasks of an entry point call it.
  void DrawError(int* x) const;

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
