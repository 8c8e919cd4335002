// Client construction and the derivation of its secrets.
#include "tavorin/user_interface.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/secure_wipe_internal.h"
#include "prng/sampling_internal.h"
#include "tavorin/fail.h"
#include "tavorin/keccak.h"
#include "tavorin/random.h"
#include "tavorin/secure_wipe.h"

namespace tavorin {
namespace {

// The domain-separation label of the secret derivation. Stored secret seeds
// re-derive their secrets only while it stays exactly these 14 bytes.
constexpr char kSecretDerivationLabel[] = "tavorin/secret";
// The derivation appends exactly 14 label bytes, so this guard fails the build if the label's
// length changes.
static_assert(sizeof(kSecretDerivationLabel) - 1 == 14);

// At most 12 primes of 8 bytes follow the 32-byte digest in one pass, so a
// pass stays within one SHAKE256 block.
constexpr int kPrimesPerDigestPass = 12;

// ClientStream is the client's own sampling stream, keyed by a fresh seed
// that is wiped once the stream holds it.
prng::Prng ClientStream(prng::Backend backend) {
  const core_detail::SecretScope scope;
  // The seed lives inside the SecretScope and is wiped as soon as the stream holds it. The stream
  // is then returned by value.
  prng::Seed seed = Random::FreshSeed();
  prng::Prng prng(backend, seed);
  SecureWipe(seed.data(), seed.size());
  return prng;
}

// A power of two has a single bit set, so n & (n - 1) clears it to zero: 8 & 7 == 0, but 6 & 5 ==
// 4.
bool IsPowerOfTwoAtLeast2(long long n) { return n >= 2 && (n & (n - 1)) == 0; }

void Shake256Once(std::uint8_t* out, std::size_t out_len, const std::uint8_t* in, std::size_t in_len) {
  prng::KeccakState state;
  prng::Shake256Absorb(&state, in, in_len);
  prng::Shake256Squeeze(out, out_len, &state);
  // The state has absorbed secret input, so it is wiped before it goes out of scope.
  SecureWipe(&state, sizeof(state));
}

// The address of a thread-local object names the calling thread while it runs.
const void* ThisThread() {
  static thread_local char tag;
  return &tag;
}

}  // namespace

namespace client_detail {

// A nested entry on the thread that already holds the client passes through, and its null holder_
// keeps it from releasing. Any other thread claims the client only if the slot is empty; the
// acquire here pairs with the release in the destructor.
InUse::InUse(std::atomic<const void*>& holder, bool secret) : holder_(&holder), secret_(secret) {
  const void* self = ThisThread();
  if (holder.load(std::memory_order_relaxed) == self) {
    holder_ = nullptr;
  } else {
    const void* none = nullptr;
    if (!holder.compare_exchange_strong(none, self, std::memory_order_acquire, std::memory_order_relaxed)) {
      Fail("UserInterface: client already in use by another thread (a client must not be used from two "
           "threads at once)");
    }
  }
  // Also when passing through: a public entry point may call a secret one.
  if (secret_) core_detail::EnterSecretScope();
}

InUse::~InUse() {
  // Only the guard that claimed the client releases it, so re-entrant calls leave the claim in
  // place until the outermost call returns.
  if (holder_ != nullptr) holder_->store(nullptr, std::memory_order_release);
  // Last, with nothing left to keep: the wipe then saves none of the entry
  // point's registers.
  if (secret_) core_detail::LeaveSecretScope();
}

}  // namespace client_detail

template <typename T>
UserInterface<T>::UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded,
                                prng::Backend backend, bool prepare_basic_keys,
                                const std::optional<prng::Seed>& secret_seed)
    : UserInterface(std::move(context), seeded, backend, prepare_basic_keys, secret_seed, nullptr) {}

template <typename T>
UserInterface<T>::UserInterface(std::shared_ptr<ClientContext<T>> context, bool seeded,
                                prng::Backend backend, bool prepare_basic_keys,
                                const std::optional<prng::Seed>& secret_seed,
                                const UserInterface* lower)
    : context_(std::move(context)),
      ops_(*context_->param_),
      seeded_backend_(seeded ? std::optional<prng::Backend>(backend) : std::nullopt),
      prng_(ClientStream(seeded ? backend : prng::Backend::kShake128)),
      secret_seed_(secret_seed ? *secret_seed : Random::FreshSeed()),
      tightest_budget_(std::numeric_limits<double>::infinity()) {
  // The new client is claimed for the whole construction, inside a secret scope.
  const client_detail::InUse in_use(holder_, true);
  // The lower client is read throughout: no other thread may use it meanwhile.
  std::optional<client_detail::InUse> lower_in_use;
  if (lower != nullptr) lower_in_use.emplace(lower->holder_, true);
  const Parameter<T>& param = Param();
  const SecretId native = param.NativeSecretId();
  const SecretDescriptor& d = param.GetSecret(native);
  // Without a lower client, the degree and weight stay 0, and validation then treats the native
  // secret as sampled on its own.
  int lower_degree = 0;
  int lower_weight = 0;
  if (lower != nullptr) {
    const SecretDescriptor& dl = lower->Param().GetSecret(lower->Param().NativeSecretId());
    lower_degree = dl.ring.degree;
    lower_weight = dl.hamming_weight;
  }
  ValidateSecretSampling("UserInterface: native secret: ", d.ring.degree, d.hamming_weight,
                         lower_degree, lower_weight);
  if (param.IsUsingSparseSecretEncapsulation()) {
    const SecretDescriptor& ds = param.GetSecret(param.SparseSecretId());
    // The sparse secret is always validated as independent, with no source.
    ValidateSecretSampling("UserInterface: sparse secret: ", ds.ring.degree, ds.hamming_weight, 0, 0);
  }
  // The pool spans the maximal layout; both the derivation digest and the lifted secret residues
  // cover all of it.
  prime_pool_ = param.GetPrimeVector(
      NPInfo(param.GetMaxNumMain(), param.GetMaxNumTer(), param.GetMaxNumAux()));

  std::span<const std::int8_t> source;
  if (lower != nullptr) {
    // The lower client's native coefficients become the source; with no lower client the span
    // stays empty and sampling is independent.
    source = client_detail::MapAt(lower->secret_coeffs_, lower->Param().NativeSecretId()).span();
  }
  prng::Prng secret_prng = SecretPrng(native);
  secret_coeffs_.insert_or_assign(
      native, SampleSecretCoefficients(d.ring.degree, d.hamming_weight, source, secret_prng));
  PrepareMainSecret(native);
  if (prepare_basic_keys) PrepareBasicEvks();
}

template <typename T>
UserInterface<T>::~UserInterface() {
  SecureWipe(secret_seed_.data(), secret_seed_.size());
}

template <typename T>
void UserInterface<T>::ValidateSecretSampling(const std::string& prefix, int N, int h, int source_N,
                                              int source_h) {
  if (!IsPowerOfTwoAtLeast2(N)) Fail(prefix + "secret degree must be a power of two at least 2");
  // An extended secret may fill at most half its degree: for N = 16, extended, h must lie in [0,
  // 8].
  const int limit = source_N != 0 ? N / 2 : N;
  const std::string weight_text =
      fmt::format("Hamming weight {} must be between zero and {} for degree {}{}", h, limit, N,
                  source_N != 0 ? " when extended" : "");
  if (h < 0 || h > limit) Fail(prefix + weight_text);
  if (source_N == 0) return;
  if (!IsPowerOfTwoAtLeast2(source_N) || source_N >= N) {
    Fail(prefix + "source degree must be a power of two at least 2 and below the destination degree");
  }
  // Each doubling must at least keep the density. For source degree 4 with weight 2 and N = 16,
  // the minimum is 4 * 2 = 8, which together with the limit of 8 forces h = 8.
  const long long minimum = static_cast<long long>(N / source_N) * source_h;
  const std::string floor_text = fmt::format(
      "Hamming weight {} at degree {} must be at least {} for source degree {} with weight {}; "
      "native weights must at least double at every extension",
      h, N, minimum, source_N, source_h);
  if (h < minimum) Fail(prefix + floor_text);
}

template <typename T>
void UserInterface<T>::AppendLittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  // Least significant byte first: 0x01020304 is appended as 04 03 02 01.
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

template <typename T>
prng::Prng UserInterface<T>::SecretPrng(SecretId id) const {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  // The pool digest binds the derivation to the whole prime pool.
  std::uint8_t digest[32] = {};
  std::size_t next = 0;
  // A chained digest: each pass hashes the previous digest and up to 12 primes, each widened to 8
  // little-endian bytes whatever T is. For example, 30 primes take passes of 12, 12 and 6. The
  // do-while makes at least one pass even when the pool is empty.
  do {
    std::uint8_t pass[32 + 8 * kPrimesPerDigestPass];
    std::memcpy(pass, digest, 32);
    std::size_t len = 32;
    for (int k = 0; k < kPrimesPerDigestPass && next < prime_pool_.size(); ++k, ++next) {
      const unsigned long long q = prime_pool_[next];
      for (int b = 0; b < 8; ++b) pass[len++] = static_cast<std::uint8_t>(q >> (8 * b));
    }
    Shake256Once(digest, 32, pass, len);
  } while (next < prime_pool_.size());

  const RingId boot = param.BootSecret().ring;
  // The input is the label, the seed, the boot ring's type and degree, the pool digest, the secret
  // id and its Hamming weight, in that order. Changing any field or the order changes every
  // derived secret.
  std::vector<std::uint8_t> input;
  input.reserve(94);
  input.insert(input.end(), kSecretDerivationLabel, kSecretDerivationLabel + 14);
  input.insert(input.end(), secret_seed_.begin(), secret_seed_.end());
  AppendLittleEndian(input, static_cast<std::uint32_t>(static_cast<int>(boot.type)));
  AppendLittleEndian(input, static_cast<std::uint32_t>(boot.degree));
  input.insert(input.end(), digest, digest + 32);
  AppendLittleEndian(input, static_cast<std::uint32_t>(id));
  AppendLittleEndian(input, static_cast<std::uint32_t>(param.GetSecret(id).hamming_weight));

  prng::Seed seed;
  Shake256Once(seed.data(), seed.size(), input.data(), input.size());
  // The input holds the secret seed, so its whole capacity is wiped, not just its size.
  SecureWipe(input.data(), input.capacity());
  prng::Prng prng(prng::Backend::kShake256, seed);
  SecureWipe(seed.data(), seed.size());
  return prng;
}

template <typename T>
typename UserInterface<T>::CoefficientBuffer UserInterface<T>::SampleIndependentSecretCoefficients(
    int N, int h, prng::Prng& prng) {
  const core_detail::SecretScope scope;
  ValidateSecretSampling("UserInterface: ", N, h, 0, 0);
  std::vector<std::int8_t> zeros(static_cast<std::size_t>(N), 0);
  CoefficientBuffer coeffs(std::move(zeros));
  if (h > 0) {
    SensitiveBuffer<std::vector<int>> positions(static_cast<std::size_t>(h));
    SensitiveBuffer<std::vector<int>> bits(static_cast<std::size_t>(h));
    // h distinct positions are drawn from [0, N - 1], each with one uniform bit that chooses its
    // sign.
    Random::SampleWithoutReplacement<int>(positions.data(), h, 0, N - 1, prng);
    for (int i = 0; i < h; ++i) bits[i] = static_cast<int>(prng.SampleUniformWord<unsigned int>(1));
    // A dense pass places the signs: nothing is written at a secret position.
    random_detail::ScatterSigns(coeffs.data(), N, positions.data(), bits.data(), h);
  }
  return coeffs;
}

template <typename T>
typename UserInterface<T>::CoefficientBuffer UserInterface<T>::SampleSecretCoefficients(
    int N, int h, std::span<const std::int8_t> source, prng::Prng& prng) {
  const core_detail::SecretScope scope;
  // An empty source means no lower secret, so the secret is sampled independently.
  if (source.empty()) return SampleIndependentSecretCoefficients(N, h, prng);
  int w = 0;
  // w is the source's Hamming weight, its count of nonzero coefficients.
  for (std::int8_t c : source) w += c != 0 ? 1 : 0;
  ValidateSecretSampling("UserInterface: ", N, h, static_cast<int>(source.size()), w);
  CoefficientBuffer v(std::vector<std::int8_t>(source.begin(), source.end()));
  while (v.size() < static_cast<std::size_t>(N)) {
    // Intermediate rounds double the weight, and the round that reaches N uses h. For example, a
    // source of degree 8 with N = 16 takes one round whose target is h, adding h - w nonzeros.
    const int target = static_cast<std::size_t>(N) == 2 * v.size() ? h : 2 * w;
    v = CoefficientBuffer(Random::ExtendSecret(v.span(), target - w, prng));
    w = target;
  }
  return v;
}

template <typename T>
void UserInterface<T>::PrepareMainSecret(SecretId id) {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const SecretDescriptor& d = param.GetSecret(id);
  const int N = d.ring.degree;
  // Sampled only if absent: the constructor has already stored the native coefficients, so they
  // are not drawn again here.
  if (secret_coeffs_.find(id) == secret_coeffs_.end()) {
    prng::Prng secret_prng = SecretPrng(id);
    secret_coeffs_.insert_or_assign(
        id, SampleIndependentSecretCoefficients(N, d.hamming_weight, secret_prng));
  }
  const CoefficientBuffer& c = secret_coeffs_.find(id)->second;
  const NPInfo pool(param.GetMaxNumMain(), param.GetMaxNumTer(), param.GetMaxNumAux());
  Secret<T> secret(pool, N, d.ring.type);
  secret.SetSecretId(id);
  secret.SetSecretAction(1);
  // The residues are lifted straight into the secret's own (wiping) buffer.
  DvView<T> words = secret.View(0);
  const std::size_t n = static_cast<std::size_t>(N);
  // Each limb of the pool gets the coefficients mod its prime: a negative coefficient has its top
  // bit set, so p is added. For example, -1 becomes p - 1. Coefficients past c.size() are left
  // unwritten.
  for (std::size_t j = 0; j < prime_pool_.size(); ++j) {
    const T p = prime_pool_[j];
    T* limb = words.data() + j * n;
    for (std::size_t k = 0; k < n && k < c.size(); ++k) {
      const T v = static_cast<T>(static_cast<long long>(c[k]));
      limb[k] = v + (p & (T(0) - (v >> (8 * sizeof(T) - 1))));
    }
  }
  // Replaces any secret already stored under this id, then transforms the stored secret in place
  // across the whole pool.
  auto it = secrets_.insert_or_assign(id, std::move(secret)).first;
  const long long total = static_cast<long long>(N) * pool.GetNumTotal();
  DvView<T> resident(it->second.View(0).data(), static_cast<int>(total), N * pool.num_aux);
  context_->ntt_handler_.NTT(resident, pool, resident, true);
}

template <typename T>
bool UserInterface<T>::HasSecret(SecretId id) const {
  const auto in_use = EnterPublic();
  auto it = secrets_.find(id);
  // True only when a secret is stored under id and its view holds at least one word.
  return it != secrets_.end() && it->second.ConstView(0).TotalSize() > 0;
}

template <typename T>
DvView<T> UserInterface<T>::MainSecretView(SecretId id, int k) {
  const auto in_use = Enter();
  Secret<T>& s = client_detail::MapAt(secrets_, id);
  const int N = Param().GetSecret(id).ring.degree;
  DvView<T> all = s.View(0);
  // The view starts at limb k: with N = 1024 and k = 2, it skips 2048 words and shrinks by the
  // same amount.
  const long long offset = static_cast<long long>(k) * N;
  return DvView<T>(all.data() + offset, static_cast<int>(all.TotalSize() - offset),
                   N * Param().GetMaxNumAux());
}

template <typename T>
DvConstView<T> UserInterface<T>::MainSecretConstView(SecretId id, int k) const {
  const auto in_use = Enter();
  const Secret<T>& s = client_detail::MapAt(secrets_, id);
  const int N = Param().GetSecret(id).ring.degree;
  DvConstView<T> all = s.ConstView(0);
  const long long offset = static_cast<long long>(k) * N;
  return DvConstView<T>(all.data() + offset, static_cast<int>(all.TotalSize() - offset),
                        N * Param().GetMaxNumAux());
}

// Instantiated for both word types the client supports.
template class UserInterface<unsigned int>;
template class UserInterface<unsigned long long>;

}  // namespace tavorin
