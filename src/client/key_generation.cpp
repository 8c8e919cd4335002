// Key-switching key generation: the one key builder, the makers of every
// single-ring kind, the basic keys and the key accessors.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arith/ntt_internal.h"
#include "client/key_generation_internal.h"
#include "tavorin/fail.h"
#include "tavorin/random.h"
#include "tavorin/user_interface.h"

namespace tavorin {
namespace {

using client_detail::SecretWords;

// The type is twice the word width, so the product of two residues below q never overflows.
template <typename T>
using Wide = std::conditional_t<sizeof(T) == 4, unsigned long long, unsigned __int128>;

// PModQ is P * R mod q in Montgomery form: the product of the aux primes,
// reduced one factor at a time, then lifted by R = 2^w.
template <typename T>
T PModQ(T q, const T* aux, int num_aux) {
  // 1 % q rather than 1 keeps the start reduced even when q is 1. Example: for q = 7 and aux {3,
  // 5}, x goes 3, then 15 % 7 = 1, and 2^32 mod 7 = 4 gives 4 for 32-bit words.
  Wide<T> x = 1 % q;
  for (int j = 0; j < num_aux; ++j) x = (x * aux[j]) % q;
  // x is below q, which is below 2^w, so shifting by w still fits in the wide type.
  return static_cast<T>((x << (8 * sizeof(T))) % q);
}

// KeyLimbs is what finishes the limbs of one key (see BuildEvk).
template <typename T>
struct KeyLimbs {
  const ClientOps<T>* ops;
  const T* primes;
  const typename ClientOps<T>::SignedWord* inverses;
  // The encryption secret's start plus the aux offset, which BuildEvk sets to skip the main limbs
  // absent from the layout.
  InputPtrList<T, 1> enc;
  // Only the Q limbs of the target secret are read, so BuildEvk positions it at the layout's first
  // Q prime without an aux offset.
  const T* target;
  // Holds one entry per Q prime, the pool's P mod q in Montgomery form, indexed by limb.
  const T* p_mod_q;
  // The number of aux primes, which is also the number of Q limbs in each digit.
  int a;
};

// RunKeyLimbs makes the rows of a key, one per digit, on the pool (see
// RunLimbTasks), limb j of digit i finished as B = e - A*s_enc and, on the
// digit's own primes, B += P*s_target. (A function of its own so that the
// tasks, which hold internal types, are not part of an exported template.)
template <typename T>
void RunKeyLimbs(const client_detail::LimbTasks<T>& tasks, const KeyLimbs<T>& k) {
  client_detail::RunLimbTasks(tasks, [&](int i, int j, T* a_limb, T* b_limb) {
    // Limb j starts j * N words into each row and into each secret.
    const long long at = static_cast<long long>(j) * tasks.N;
    OutputPtrList<T, 2> out;
    out.ptrs[0] = b_limb;
    out.ptrs[1] = a_limb;
    k.ops->EncryptZero(out, k.primes + j, k.inverses + j, tasks.num_q - j,
                       InputPtrList<T, 1>{k.enc.data + at, k.enc.aux_offset}, InputPtrList<T, 1>{b_limb, 0},
                       tasks.N);
    // Digit i owns Q limbs i*a up to min((i+1)*a, num_q) - 1; aux limbs (j >= num_q) never receive
    // the P*s_target part. Example: with a 2 and num_q 5, digit 2 owns limb 4 only.
    if (j >= i * k.a && j < std::min((i + 1) * k.a, tasks.num_q)) {
      k.ops->AddEvkPart(b_limb, k.primes + j, k.inverses + j, k.target + at, k.p_mod_q + j, tasks.N);
    }
  });
}

}  // namespace

template <typename T>
void UserInterface<T>::PrepareEvk(int index, const NPInfo& np,
                                  const DeviceVector<T>& encryption_secret,
                                  const DeviceVector<T>& target_secret, SecretId id,
                                  const SecretDescriptor& descriptor, const std::string& name) {
  // The guard is held for the whole build; the other Prepare methods take it themselves before
  // calling BuildEvk directly.
  const auto in_use = Enter();
  BuildEvk(index, np, encryption_secret.ConstView(0, 0), target_secret.ConstView(0, 0), id,
           descriptor, name, false);
}

template <typename T>
void UserInterface<T>::BuildEvk(int index, const NPInfo& np, DvConstView<T> encryption_secret,
                                DvConstView<T> target_secret, SecretId id,
                                const SecretDescriptor& descriptor, const std::string& name,
                                bool sum_rows) {
  const Parameter<T>& param = Param();
  const int N = param.Degree();
  const int num_q = np.GetNumQ();
  const int a = np.num_aux;
  // Without aux primes there are no digits to split Q into.
  if (a == 0) Fail("PrepareEvk: key layout has no aux primes");
  param.AssertValidNP(np);
  // beta is ceil(num_q / a). Example: num_q 5 and a 2 give 3 digits, hence 3 rows.
  const int beta = (num_q + a - 1) / a;

  // A secret is either laid out over the whole pool, like a resident secret,
  // or over exactly the key's layout.
  const long long pool_words = static_cast<long long>(N) * (param.GetMaxNumQ() + param.GetMaxNumAux());
  const long long layout_words = static_cast<long long>(N) * np.GetNumTotal();
  // In the pool, Q primes start at index GetMaxNumTer() - num_ter, so this many words skip the ter
  // limbs the layout leaves out.
  const int q_offset = (param.GetMaxNumTer() - np.num_ter) * N;
  InputPtrList<T, 1> enc;
  if (encryption_secret.TotalSize() == pool_words) {
    // Pool layout: skip the unused ter limbs at the start and pass, as the aux offset, the words
    // of the main limbs past num_main.
    enc = {encryption_secret.data() + q_offset, (param.GetMaxNumMain() - np.num_main) * N};
  } else if (encryption_secret.TotalSize() == layout_words) {
    // A secret sized exactly to the layout is already contiguous, so it needs no offsets.
    enc = {encryption_secret.data(), 0};
  } else {
    Fail("PrepareEvk: encryption secret is not sized correctly");
  }
  const T* target = nullptr;
  if (target_secret.TotalSize() == pool_words) {
    target = target_secret.data() + q_offset;
  } else if (target_secret.TotalSize() == layout_words) {
    target = target_secret.data();
  } else {
    Fail("PrepareEvk: target secret is not sized correctly");
  }

  const std::size_t pool_q = static_cast<std::size_t>(param.GetMaxNumQ());
  const T* aux = prime_pool_.data() + pool_q;
  double log_q = 0.0;
  std::vector<T> p_mod_q(static_cast<std::size_t>(num_q));
  for (int i = 0; i < num_q; ++i) {
    // The layout's Q primes are read at the same pool positions the secrets are offset to.
    const T q = prime_pool_[static_cast<std::size_t>(param.GetMaxNumTer() - np.num_ter + i)];
    log_q += std::log2(static_cast<double>(q));
    // Every Q prime shares the same aux primes, namely the first a of the pool's aux section.
    p_mod_q[static_cast<std::size_t>(i)] = PModQ(q, aux, a);
  }
  double log_p = 0.0;
  for (int j = 0; j < a; ++j) log_p += std::log2(static_cast<double>(aux[j]));
  const double log_pq = log_q + log_p;
  const double budget = descriptor.max_log_pq;
  const std::string too_large = fmt::format(
      "KSK modulus too large: key for {} on {} at {} uses logPQ = {:.2f} bits > budget {:.2f} bits "
      "of its {} encryption secret (h = {}) (num_q = {}, num_aux = {}, beta = {})",
      name, RingLabel(param.BootSecret().ring), LevelLabel(param, np), log_pq, budget,
      RingLabel(descriptor.ring), descriptor.hamming_weight, num_q, a, beta);
  // The negated test also rejects a NaN budget.
  if (!(log_pq <= budget)) Fail(too_large);
  // The key with the smallest remaining margin (budget - logPQ) over the builds so far is
  // recorded, labelled by its index.
  if (budget - log_pq < tightest_budget_ - tightest_log_pq_) {
    tightest_log_pq_ = log_pq;
    tightest_budget_ = budget;
    tightest_label_ = std::to_string(index);
  }

  // The key is made in full before it replaces anything in the map.
  EvaluationKey<T> key(np, beta, N, param.BootSecret().ring.type);
  key.SetSecretId(id);
  key.SetSecretAction(1);
  const T* primes = param.GetPrimesPtr(np);
  const auto* inverses = client_detail::SignedInverses(param.GetInvPrimesPtr(np));
  const int total = np.GetNumTotal();
  const prng::Backend backend = UniformBackend();

  // The random draws keep the order of making the digits one by one: the
  // digits' seeds from the device in turn, and their errors from the client's
  // stream in turn (two independent streams). The seeds are drawn here; the
  // errors' stream words by task 0, digit after digit, while the others run.
  std::vector<prng::Prng> streams;
  streams.reserve(static_cast<std::size_t>(beta));
  for (int i = 0; i < beta; ++i) {
    const prng::Seed seed = Random::FreshSeed();
    streams.emplace_back(backend, seed);
    // Each digit's seed and backend are stored only when IsSeeded() holds, one slot per row.
    if (IsSeeded()) key.MutableSeeds()[static_cast<std::size_t>(i)] = prng::SeedInfo{seed, backend};
  }
  // A key's rows are tens of megabytes, still untouched: the tasks below
  // write them first.
  std::vector<T*> a_rows(static_cast<std::size_t>(beta)), b_rows(static_cast<std::size_t>(beta));
  for (int i = 0; i < beta; ++i) {
    a_rows[static_cast<std::size_t>(i)] = key.MutableAx(i).data();
    b_rows[static_cast<std::size_t>(i)] = key.MutableBx(i).data();
    detail::AdviseHugePages(a_rows[static_cast<std::size_t>(i)], key.Ax(i).size() * sizeof(T));
    detail::AdviseHugePages(b_rows[static_cast<std::size_t>(i)], key.Bx(i).size() * sizeof(T));
  }
  const std::vector<T> chain = param.GetPrimeVector(np);
  const ForwardLimbs<T> transform(chain, N, param.IsConjugateInvariant());
  const client_detail::LimbTasks<T> tasks{streams.data(),
                                          &prng_,
                                          &transform,
                                          chain.data(),
                                          prime_pool_.data(),
                                          a_rows.data(),
                                          b_rows.data(),
                                          N,
                                          beta,
                                          total,
                                          num_q,
                                          param.GetMaxNumTer() - np.num_ter,
                                          param.GetMaxNumQ() - num_q};
  // When this returns, every row of both A and B has been written for all total limbs.
  RunKeyLimbs(tasks, KeyLimbs<T>{&ops_, primes, inverses, enc, target, p_mod_q.data(), a});

  // Only the sparse-to-dense key asks for this here. All beta rows are accumulated into row 0, and
  // a single row has nothing to sum.
  if (sum_rows && beta > 1) {
    std::vector<DvView<T>> outs = key.ViewVector(0, 0);
    std::vector<std::vector<DvConstView<T>>> ins;
    ins.reserve(static_cast<std::size_t>(beta));
    for (int i = 0; i < beta; ++i) ins.push_back(key.ConstViewVector(i, 0));
    context_->element_wise_handler_.Accum(outs, np, ins);
    // Row 0's A is now a sum, no expansion: its seed moves, with the others,
    // to the list of pre-sum seeds.
    if (IsSeeded()) {
      key.MutablePreSumSeeds() = key.GetSeeds();
      // Row 0 no longer comes from one seed, so its seed slot is cleared, while the full list
      // stays in the pre-sum seeds.
      key.MutableSeeds()[0].reset();
    }
  }

  const EvkIndex slot{index, id};
  // emplace does not replace an existing entry, so the old key at this slot is erased first;
  // references obtained through GetEvk to it become invalid.
  evk_map_.erase(slot);
  evk_map_.emplace(slot, std::move(key));
}

template <typename T>
void UserInterface<T>::PrepareRotationKeyForNP(int index, int rotation, const NPInfo& np,
                                               bool force) {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const std::string invalid = fmt::format("Invalid rotation index {}", rotation);
  // Valid rotations run from 1 to GetMaxNumSlots() - 1.
  if (rotation < 1 || rotation >= param.GetMaxNumSlots()) Fail(invalid);
  // Only rings of more than 11111111 slots get here; the conjugation key
  // must neither be taken for the rotation key nor be overwritten by it.
  if (index == EvkMap<T>::kConjugationKeyIndex) {
    Fail(fmt::format("PrepareRotationKeyForNP: rotation {} collides with a fixed key index",
                     rotation));
  }
  const SecretId native = param.NativeSecretId();
  if (!force) {
    auto it = evk_map_.find(EvkIndex{index, native});
    // Unless forced, an existing key whose layout already covers np is kept and nothing is
    // rebuilt.
    if (it != evk_map_.end() && np.IsSubsetOf(it->second.GetNP())) return;
  }
  const DvConstView<T> s = client_detail::MapAt(secrets_, native).ConstView(0);
  const int N = param.Degree();
  SecretWords<T> rotated(static_cast<long long>(N) * np.GetNumTotal());
  std::vector<DvView<T>> outs = {rotated.words.View(N * np.num_aux, 0)};
  // Permuting by the complement GetMaxNumSlots() - rotation gives the rotated main secret.
  // Example: with 16 slots, rotation 3 permutes by 13.
  context_->element_wise_handler_.Permute(
      outs, np, param.GetMaxNumSlots() - rotation,
      {MainSecretConstView(native, param.GetMaxNumTer() - np.num_ter)});
  // The rotated secret, sized to the layout, is the encryption secret, and the whole native secret
  // is the target.
  BuildEvk(index, np, rotated.ConstView(), s, native, param.GetSecret(native),
           fmt::format("rotation {}", rotation), false);
}

template <typename T>
void UserInterface<T>::PrepareRotatedMultiplicationKeyForNP(int index, int rotation,
                                                            const NPInfo& np, bool force) {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const std::string invalid = fmt::format("Invalid rotation index {}", rotation);
  if (rotation < 1 || rotation >= param.GetMaxNumSlots()) Fail(invalid);
  const SecretId native = param.NativeSecretId();
  if (!force) {
    auto it = evk_map_.find(EvkIndex{index, native});
    if (it != evk_map_.end() && np.IsSubsetOf(it->second.GetNP())) return;
  }
  client_detail::MapAt(secrets_, native);
  const int N = param.Degree();
  const long long words = static_cast<long long>(N) * np.GetNumTotal();
  const DvConstView<T> s = MainSecretConstView(native, param.GetMaxNumTer() - np.num_ter);
  SecretWords<T> rotated(words);
  SecretWords<T> squared(words);
  std::vector<DvView<T>> rotated_out = {rotated.words.View(N * np.num_aux, 0)};
  context_->element_wise_handler_.Permute(rotated_out, np, param.GetMaxNumSlots() - rotation, {s});
  std::vector<DvView<T>> squared_out = {squared.words.View(N * np.num_aux, 0)};
  context_->element_wise_handler_.Mult(squared_out, np, {s}, {s});
  // The encryption secret is the rotated s and the target is s squared, both laid out over the
  // key's layout.
  BuildEvk(index, np, rotated.ConstView(), squared.ConstView(), native, param.GetSecret(native),
           fmt::format("multiplication with rotation {}", rotation), false);
}

template <typename T>
void UserInterface<T>::PrepareMultiplicationKey(int index, const NPInfo& np) {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const SecretId native = param.NativeSecretId();
  const DvConstView<T> all = client_detail::MapAt(secrets_, native).ConstView(0);
  const int N = param.Degree();
  const DvConstView<T> s = MainSecretConstView(native, param.GetMaxNumTer() - np.num_ter);
  SecretWords<T> squared(static_cast<long long>(N) * np.GetNumTotal());
  std::vector<DvView<T>> outs = {squared.words.View(N * np.num_aux, 0)};
  // The target s squared is built over the layout, while the whole native secret encrypts. No
  // existing-key check is made, so the key is always rebuilt.
  context_->element_wise_handler_.Mult(outs, np, {s}, {s});
  BuildEvk(index, np, all, squared.ConstView(), native, param.GetSecret(native), "multiplication",
           false);
}

template <typename T>
void UserInterface<T>::PrepareConjugationKey(int index, const NPInfo& np) {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const SecretId native = param.NativeSecretId();
  const DvConstView<T> all = client_detail::MapAt(secrets_, native).ConstView(0);
  const int N = param.Degree();
  SecretWords<T> conjugated(static_cast<long long>(N) * np.GetNumTotal());
  std::vector<DvView<T>> outs = {conjugated.words.View(N * np.num_aux, 0)};
  // A permutation by -1 gives the conjugated secret, which then serves as the encryption secret
  // with the whole native secret as target.
  context_->element_wise_handler_.Permute(
      outs, np, -1, {MainSecretConstView(native, param.GetMaxNumTer() - np.num_ter)});
  BuildEvk(index, np, conjugated.ConstView(), all, native, param.GetSecret(native), "conjugation",
           false);
}

template <typename T>
void UserInterface<T>::PrepareDenseSparseKeys() {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const SecretId native = param.NativeSecretId();
  const SecretId sparse = param.SparseSecretId();
  const DvConstView<T> s = client_detail::MapAt(secrets_, native).ConstView(0);
  const DvConstView<T> s_sp = client_detail::MapAt(secrets_, sparse).ConstView(0);
  // Dense-to-sparse uses the level -1 layout with the SSE aux count: the sparse secret encrypts,
  // and its descriptor's budget applies.
  BuildEvk(EvkMap<T>::kDenseToSparseKeyIndex, param.LevelToNP(-1, param.GetSSENumAux()), s_sp, s,
           native, param.GetSecret(sparse), "dense-to-sparse", false);
  const int max_level = static_cast<int>(param.LevelConfig().size()) - 1;
  // Sparse-to-dense uses the top level's layout with its own aux count, with the dense secret
  // encrypting. It is the only call here that sums rows. Both keys are stored under the native id.
  BuildEvk(EvkMap<T>::kSparseToDenseKeyIndex, param.LevelToNP(max_level, param.GetStDNumAux()), s,
           s_sp, native, param.GetSecret(native), "sparse-to-dense", true);
}

template <typename T>
void UserInterface<T>::PrepareBasicEvks() {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const SecretId native = param.NativeSecretId();
  const bool sparse = param.IsUsingSparseSecretEncapsulation();
  // The sparse secret is created first, because PrepareDenseSparseKeys reads it from secrets_.
  if (sparse && !HasSecret(param.SparseSecretId())) PrepareMainSecret(param.SparseSecretId());
  const int m = param.DefaultKeyMaxMain(native);
  // A negative value means no default layout, so neither the multiplication key nor the
  // conjugation key is built.
  if (m >= 0) {
    const KeySwitchConfig c = param.DefaultKeySwitchConfigForMain(m, native);
    const NPInfo np(c.num_main, c.num_ter, c.num_aux);
    PrepareMultiplicationKey(EvkMap<T>::kMultiplicationKeyIndex, np);
    // A conjugate-invariant parameter gets no conjugation key.
    if (!param.IsConjugateInvariant()) PrepareConjugationKey(EvkMap<T>::kConjugationKeyIndex, np);
  }
  if (sparse) PrepareDenseSparseKeys();
}

template <typename T>
void UserInterface<T>::RegenerateSwitchingKeys(SecretId id) {
  const auto in_use = Enter();
  if (id != Param().NativeSecretId()) Fail("RegenerateSwitchingKeys: unknown secret handle");
  // Only the basic keys are rebuilt, replacing their map entries; rotation keys stay as they are.
  PrepareBasicEvks();
}

template <typename T>
bool UserInterface<T>::HasMultiplicationKey(SecretId id) const {
  const auto in_use = EnterPublic();
  return evk_map_.find(EvkIndex{EvkMap<T>::kMultiplicationKeyIndex, id}) != evk_map_.end();
}

template <typename T>
NPInfo UserInterface<T>::GetNPForEvk(int level) const {
  const auto in_use = EnterPublic();
  const Parameter<T>& param = Param();
  // Level -1 returns the sparse-encapsulation layout directly, with no budget check.
  if (level == -1) return param.LevelToNP(-1, param.GetSSENumAux());
  const int need = param.MaxMainUpToLevel(level);
  const int allowed = param.DefaultKeyMaxMain(param.NativeSecretId());
  const std::string text = fmt::format(
      "GetNPForEvk: level {} needs {} main primes but the default-key budget allows {}", level,
      need, allowed);
  // The layout must hold every main prime needed up to this level within the default-key budget.
  // Example: a need of 6 against an allowance of 5 fails.
  if (allowed < need) Fail(text);
  const KeySwitchConfig c = param.DefaultKeySwitchConfigForMain(need, param.NativeSecretId());
  return NPInfo(c.num_main, c.num_ter, c.num_aux);
}

template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetRotationKey(int rotation, int level, SecretId id,
                                                         KeyMode mode) const {
  const auto in_use = EnterPublic();
  return evk_map_.GetRotationKey(rotation, id, Param(), level, mode);
}

template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetDenseToSparseKey() const {
  const auto in_use = EnterPublic();
  return evk_map_.GetDenseToSparseKey(Param().NativeSecretId());
}

template <typename T>
const EvaluationKey<T>& UserInterface<T>::GetSparseToDenseKey() const {
  const auto in_use = EnterPublic();
  return evk_map_.GetSparseToDenseKey(Param().NativeSecretId());
}

// The macro instantiates every member defined in this file for one word type; it is applied to the
// two types below and then undefined.
#define TAVORIN_INSTANTIATE_KEY_GENERATION(T)                                                     \
  template void UserInterface<T>::PrepareEvk(int, const NPInfo&, const DeviceVector<T>&,          \
                                             const DeviceVector<T>&, SecretId,                    \
                                             const SecretDescriptor&, const std::string&);        \
  template void UserInterface<T>::BuildEvk(int, const NPInfo&, DvConstView<T>, DvConstView<T>,    \
                                           SecretId, const SecretDescriptor&, const std::string&, \
                                           bool);                                                 \
  template void UserInterface<T>::PrepareRotationKeyForNP(int, int, const NPInfo&, bool);         \
  template void UserInterface<T>::PrepareRotatedMultiplicationKeyForNP(int, int, const NPInfo&,   \
                                                                       bool);                     \
  template void UserInterface<T>::PrepareMultiplicationKey(int, const NPInfo&);                   \
  template void UserInterface<T>::PrepareConjugationKey(int, const NPInfo&);                      \
  template void UserInterface<T>::PrepareDenseSparseKeys();                                       \
  template void UserInterface<T>::PrepareBasicEvks();                                             \
  template void UserInterface<T>::RegenerateSwitchingKeys(SecretId);                              \
  template bool UserInterface<T>::HasMultiplicationKey(SecretId) const;                           \
  template NPInfo UserInterface<T>::GetNPForEvk(int) const;                                       \
  template const EvaluationKey<T>& UserInterface<T>::GetRotationKey(int, int, SecretId, KeyMode)  \
      const;                                                                                      \
  template const EvaluationKey<T>& UserInterface<T>::GetDenseToSparseKey() const;                 \
  template const EvaluationKey<T>& UserInterface<T>::GetSparseToDenseKey() const;
TAVORIN_INSTANTIATE_KEY_GENERATION(unsigned int)
TAVORIN_INSTANTIATE_KEY_GENERATION(unsigned long long)
#undef TAVORIN_INSTANTIATE_KEY_GENERATION

}  // namespace tavorin
