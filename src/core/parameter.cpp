/*
 * Parameter<T> checks a parameter set once at construction and derives the tables that later
 * getters read. These tables are the modulus chain (terminal primes reversed, then main primes)
 * with its word inverses, Galois exponents, and per-level scales and rescale products. It also
 * builds log2 prefix sums of each prime pool. Secret descriptors live in secrets_ and are
 * addressed by the integer handles that RegisterSecret returns, and every reader checks a handle
 * through CheckSecret first. Key-switch sizing compares the log2 sums against a descriptor's
 * max_log_pq budget. Levels map to (num_main, num_ter) pairs through level_config_, which must be
 * strictly increasing under LevelLess so NPToLevelNoFail can binary-search it.
 */
#include "tavorin/parameter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "tavorin/big_int.h"
#include "tavorin/fail.h"
#include "tavorin/number_theory.h"

namespace tavorin {

// Each thread has its own mode, starting at kAmbient. It is returned by reference so a caller can
// change it for its own thread, and ResolveKeySwitchConfig reads it whenever it is passed
// kAmbient.
KeyMode& AmbientKeyMode() {
  thread_local KeyMode ambient = KeyMode::kAmbient;
  return ambient;
}

namespace {

// p^-1 mod 2^w for an odd p: with R = 2^w, q = floor((R - 1) / p) and
// r = R - q*p = R mod p, Euclid on (r, p) gives x*r + y*p = 1, and
// p*(y - x*q) = 1 - x*(r + q*p) = 1 - x*R, which is 1 mod R.
template <typename T>
T InverseModWord(T p) {
  using S = std::conditional_t<(sizeof(T) > 4), long long, int>;
  const T q = static_cast<T>(~T{0}) / p;
  const T r = static_cast<T>(T{0} - q * p);
  S x, y;
  // The Bezout coefficients can be negative, hence the signed type S. The constructor's top-bit
  // check keeps p, and so r, within S's range.
  primeutil::detail::__gcd_extended<S>(static_cast<S>(r), static_cast<S>(p), x, y);
  // Unsigned wraparound makes this y - x*q mod 2^w. For p = 3 with w = 32: q = 1431655765 and r =
  // 1, Euclid gives x = 1 and y = 0, and the result is 2863311531; 3 * 2863311531 = 2*2^32 + 1.
  return static_cast<T>(static_cast<T>(y) - static_cast<T>(x) * q);
}

template <typename T>
std::vector<double> Log2PrefixSums(const std::vector<T>& pool) {
  // sums[k] is the log2 of the product of the first k primes, so any sub-range is a difference of
  // two entries. For example, pool {8, 4} gives {0, 3, 5}.
  std::vector<double> sums(pool.size() + 1, 0.0);
  for (size_t k = 0; k < pool.size(); ++k) {
    sums[k + 1] = sums[k] + std::log2(static_cast<double>(pool[k]));
  }
  return sums;
}

// Levels are ordered by total Q count, then by num_main.
bool LevelLess(const std::pair<int, int>& a, const std::pair<int, int>& b) {
  const int qa = a.first + a.second;
  const int qb = b.first + b.second;
  // Pairs are (num_main, num_ter). (2,1) < (1,3) because 3 < 4, and (1,2) < (2,1) because the
  // totals tie and 1 < 2. Two pairs are equivalent only when they are equal.
  return qa < qb || (qa == qb && a.first < b.first);
}

}  // namespace

template <typename T>
Parameter<T>::Parameter(int log_degree, double base_scale, int max_residual_level,
                        std::vector<LevelPair> level_config, const std::vector<T>& main,
                        const std::vector<T>& aux, const std::vector<T>& ter,
                        const LevelPair& additional_base, int default_num_aux,
                        RingType ring_type)
    : main_primes_(main), ter_primes_(ter), aux_primes_(aux),
      level_config_(std::move(level_config)) {
  // degree_ is 2^log_degree, so 16 gives 65536.
  if (log_degree < 1 || log_degree > 26) Fail("Parameter: log_degree must be between 1 and 26");
  // Every level's scale derives from it; any other value encodes and decodes to garbage.
  if (!(std::isfinite(base_scale) && base_scale > 0)) {
    Fail("Parameter: base_scale must be a finite positive number");
  }
  log_degree_ = log_degree;
  degree_ = 1 << log_degree;
  const int num_aux_primes = static_cast<int>(aux_primes_.size());
  // A negative default_num_aux means the whole aux pool.
  const int w = default_num_aux < 0 ? num_aux_primes : default_num_aux;
  if (w == 0) Fail("Parameter: at least one auxiliary prime is required");

  num_q_primes_ = static_cast<int>(main_primes_.size() + ter_primes_.size());
  // This is a ceiling division: 10 Q primes with w = 3 give 4 digits.
  default_num_digits_ = (num_q_primes_ + w - 1) / w;
  default_num_aux_ = w;
  num_aux_primes_ = num_aux_primes;
  base_scale_ = base_scale;
  max_residual_level_ = max_residual_level;
  max_level_ = static_cast<int>(level_config_.size()) - 1;
  additional_base_ = additional_base;

  const RingId ring{ring_type, degree_};
  const int n = degree_;
  // The native and residual handles share one descriptor. It has dense weight n/2 and a budget
  // that is linear in n: 1730 at n = 65536 and 865 at 32768.
  residual_secret_ = native_secret_ =
      RegisterSecret(SecretDescriptor{ring, n / 2, (static_cast<double>(n) / 65536.0) * 1730.0});
  sparse_secret_ = RegisterSecret(SecretDescriptor{ring, 32, 120.0});

  const bool conj = secrets_[native_secret_].ring.type == RingType::kConjugateInvariant;
  // m is the order of the roots of unity, 2n or 4n for conjugate-invariant rings. For n = 4096 in
  // the standard ring, every prime must be 8192k + 1.
  const unsigned long long m = conj ? 4ULL * n : 2ULL * n;
  std::unordered_set<T> seen;
  seen.reserve(main_primes_.size() + aux_primes_.size() + ter_primes_.size());
  // Every prime in all three pools is checked for top-bit headroom, the NTT congruence, uniqueness
  // across pools and primality, in that order. The first failing check names the error.
  for (const std::vector<T>* pool : {&main_primes_, &aux_primes_, &ter_primes_}) {
    for (const T p : *pool) {
      // With a 32-bit T this requires p < 2^31.
      if (p >> (8 * sizeof(T) - 1)) Fail("Max prime is too large for the word size");
      if (p < 3 || p % m != 1) Fail("Prime is not NTT-friendly");
      if (!seen.insert(p).second) Fail("Parameter: duplicate prime across modulus pools");
      if (!BigInt::IsPrime(static_cast<uint64_t>(p))) Fail("Parameter: modulus is not prime");
    }
  }

  // The basis is built only after every prime has passed.
  basis_ = std::make_shared<const ParameterBasis<T>>(ring, main_primes_, ter_primes_, aux_primes_);

  if (level_config_.empty()) Fail("Parameter: level configuration must not be empty");
  for (size_t i = 0; i < level_config_.size(); ++i) {
    const auto [lm, lt] = level_config_[i];
    if (lm < 0 || lm > GetMaxNumMain()) {
      Fail(fmt::format("Invalid number of main primes ({}) at level {}", lm, i));
    }
    if (lt < 0 || lt > GetMaxNumTer()) {
      Fail(fmt::format("Invalid number of terminal primes ({}) at level {}", lt, i));
    }
    // Level 0 must exceed kZeroPair, and each level must be strictly greater than the one before
    // it. The list therefore has no duplicates, which equal_range in NPToLevelNoFail relies on.
    const LevelPair& prev = i == 0 ? kZeroPair : level_config_[i - 1];
    if (!LevelLess(prev, level_config_[i])) {
      Fail(fmt::format("Invalid level configuration at level {}", i));
    }
  }

  const int slots = conj ? n : n / 2;
  galois_table_.resize(static_cast<size_t>(slots) + 1);
  galois_table_[0] = 1;
  // Entry k is galois_number_^k mod m. The product is taken in 64 bits because both factors can
  // approach m.
  for (int k = 1; k < slots; ++k) {
    galois_table_[k] = static_cast<int>(
        static_cast<unsigned long long>(galois_number_) * galois_table_[k - 1] % m);
  }
  // The extra entry at index slots is 1, because GetGaloisFactor accepts i up to the slot count
  // inclusive.
  galois_table_[slots] = 1;

  chain_.reserve(static_cast<size_t>(num_q_primes_));
  // With ter {t0,t1} and main {m0,m1,m2}, the chain is t1,t0,m0,m1,m2. Each inverse list keeps its
  // primes' order.
  chain_.assign(ter_primes_.rbegin(), ter_primes_.rend());
  chain_.insert(chain_.end(), main_primes_.begin(), main_primes_.end());
  chain_inverses_.reserve(chain_.size());
  for (const T p : chain_) chain_inverses_.push_back(InverseModWord(p));
  aux_inverses_.reserve(aux_primes_.size());
  for (const T p : aux_primes_) aux_inverses_.push_back(InverseModWord(p));

  // This only sizes the per-space slots. Each space's tables are built from chain_ and the inverse
  // lists on first use.
  InitPrimeTables();

  const LevelPair& level0 = level_config_[0];
  // The short base is level 0 minus additional_base_. Level 0 (3,2) with additional base (1,1)
  // gives (2,1) with num_aux 3, which needs w >= 3.
  const int sb_main = level0.first - additional_base_.first;
  const int sb_ter = level0.second - additional_base_.second;
  if (additional_base_.first < 0 || additional_base_.second < 0 || sb_main < 0 || sb_ter < 0 ||
      sb_main + sb_ter > w) {
    Fail("Invalid additional base configuration");
  }
  short_base_ = NPInfo(sb_main, sb_ter, sb_main + sb_ter);

  // Scales travel on the wire: the products keep this exact order.
  scales_.assign(level_config_.size(), 0.0);
  rescale_products_.assign(level_config_.size(), 0.0);
  scales_[0] = base_scale_;
  // rescale_products_[j] is the product of primes gained between levels divided by the primes
  // lost; per pool, only one of each num/den loop pair runs. Going from (2,0) to (3,0) gives
  // main_primes_[2], and scales_[j] = sqrt(scales_[j-1] * main_primes_[2]).
  for (int j = 1; j <= max_level_; ++j) {
    const auto [m1, t1] = level_config_[j];
    const auto [m0, t0] = level_config_[j - 1];
    double num = 1.0;
    double den = 1.0;
    for (int k = t0; k < t1; ++k) num *= static_cast<double>(ter_primes_[k]);
    for (int k = m0; k < m1; ++k) num *= static_cast<double>(main_primes_[k]);
    for (int k = t1; k < t0; ++k) den *= static_cast<double>(ter_primes_[k]);
    for (int k = m1; k < m0; ++k) den *= static_cast<double>(main_primes_[k]);
    rescale_products_[j] = num / den;
    scales_[j] = std::sqrt(scales_[j - 1] * rescale_products_[j]);
  }

  // This bound keeps default_num_aux_ a valid index into log_aux_prefix_, which DefaultKeyMaxMain
  // reads.
  if (w < 1 || w > num_aux_primes_) Fail("Invalid default number of aux primes");

  log_ter_prefix_ = Log2PrefixSums(ter_primes_);
  log_main_prefix_ = Log2PrefixSums(main_primes_);
  log_aux_prefix_ = Log2PrefixSums(aux_primes_);
  // This is the log2 of the product of all terminal primes.
  log_ter_product_ = log_ter_prefix_.back();
}

// The prime pools and level list are copied rather than moved. The moved-from vectors are left
// empty, so the source's destructor finds no slots in ReleasePrimeTables and each table is freed
// once.
template <typename T>
Parameter<T>::Parameter(Parameter&& other)
    : log_degree_(other.log_degree_),
      degree_(other.degree_),
      default_num_digits_(other.default_num_digits_),
      num_q_primes_(other.num_q_primes_),
      default_num_aux_(other.default_num_aux_),
      num_aux_primes_(other.num_aux_primes_),
      base_scale_(other.base_scale_),
      max_residual_level_(other.max_residual_level_),
      max_level_(other.max_level_),
      main_primes_(other.main_primes_),
      ter_primes_(other.ter_primes_),
      aux_primes_(other.aux_primes_),
      level_config_(other.level_config_),
      additional_base_(other.additional_base_),
      basis_(std::move(other.basis_)),
      galois_table_(std::move(other.galois_table_)),
      secrets_(std::move(other.secrets_)),
      residual_secret_(other.residual_secret_),
      native_secret_(other.native_secret_),
      sparse_secret_(other.sparse_secret_),
      level_specific_ks_(other.level_specific_ks_),
      max_key_switch_aux_(other.max_key_switch_aux_),
      log_ter_product_(other.log_ter_product_),
      log_ter_prefix_(std::move(other.log_ter_prefix_)),
      log_main_prefix_(std::move(other.log_main_prefix_)),
      log_aux_prefix_(std::move(other.log_aux_prefix_)),
      chain_(std::move(other.chain_)),
      chain_inverses_(std::move(other.chain_inverses_)),
      aux_inverses_(std::move(other.aux_inverses_)),
      prime_table_slots_(std::move(other.prime_table_slots_)),
      prime_table_once_(std::move(other.prime_table_once_)),
      short_base_(other.short_base_),
      scales_(std::move(other.scales_)),
      rescale_products_(std::move(other.rescale_products_)) {}

template <typename T>
Parameter<T>::~Parameter() { ReleasePrimeTables(); }

// ---- Ring and levels ----

template <typename T>
RingType Parameter<T>::GetRingType() const {
  // The ring type is read from the native secret's descriptor.
  CheckSecret(native_secret_);
  return secrets_[native_secret_].ring.type;
}

template <typename T>
bool Parameter<T>::IsConjugateInvariant() const {
  return GetRingType() == RingType::kConjugateInvariant;
}

template <typename T>
int Parameter<T>::GetMaxNumSlots() const {
  return IsConjugateInvariant() ? degree_ : degree_ / 2;
}

template <typename T>
int Parameter<T>::LogNthRoot() const {
  // This is log2 of m: 13 for n = 4096 in the standard ring, and 14 for a conjugate-invariant
  // ring.
  return log_degree_ + 1 + (IsConjugateInvariant() ? 1 : 0);
}

template <typename T>
int Parameter<T>::GetGaloisFactor(int i) const {
  if (i < 0 || i > GetMaxNumSlots()) Fail("GetGaloisFactor: Invalid Galois factor index");
  return galois_table_[i];
}

template <typename T>
double Parameter<T>::GetScale(int level) const {
  if (level < -1 || level > max_level_) Fail("GetScale: Invalid level");
  // Level -1, the short base, shares level 0's scale.
  return scales_[level < 0 ? 0 : level];
}

template <typename T>
double Parameter<T>::GetRescalePrimeProd(int level) const {
  // Level 0 has no rescale step, and its entry stays 0.0.
  if (level < 1 || level > max_level_) Fail("GetRescalePrimeProd: Invalid level");
  return rescale_products_[level];
}

template <typename T>
NPInfo Parameter<T>::LevelToNP(int level, int num_aux) const {
  if (num_aux < 0 || num_aux > num_aux_primes_) Fail("Invalid number of aux primes (level)");
  // Level -1 returns the short base with the caller's aux count, capped at the short base's Q
  // count. For other levels, .at throws std::out_of_range on a bad level instead of calling Fail.
  if (level == -1) {
    if (num_aux > short_base_.GetNumQ()) Fail("Invalid number of aux primes for short base");
    return NPInfo(short_base_.num_main, short_base_.num_ter, num_aux);
  }
  const LevelPair& p = level_config_.at(static_cast<size_t>(level));
  return NPInfo(p.first, p.second, num_aux);
}

template <typename T>
int Parameter<T>::NPToLevelNoFail(const NPInfo& np) const {
  const LevelPair key{np.num_main, np.num_ter};
  // A configured level matches on (num_main, num_ter) alone, whatever num_aux is. The short base
  // is tried only when no configured level has that pair.
  const auto [lo, hi] = std::equal_range(level_config_.begin(), level_config_.end(), key, LevelLess);
  if (lo != hi) return static_cast<int>(lo - level_config_.begin());
  if (np.num_main == short_base_.num_main && np.num_ter == short_base_.num_ter &&
      np.num_aux <= short_base_.GetNumQ()) {
    return -1;
  }
  return kLevelUnknown;
}

template <typename T>
int Parameter<T>::NPToLevel(const NPInfo& np) const {
  const int level = NPToLevelNoFail(np);
  if (level == kLevelUnknown) Fail("NPInfo not found");
  return level;
}

template <typename T>
std::vector<T> Parameter<T>::GetPrimeVector(const NPInfo& np) const {
  return basis_->GetPrimeVector(np);
}

template <typename T>
void Parameter<T>::AssertValidNP(const NPInfo& np) const {
  basis_->AssertValidNP(np);
}

// ---- Secret descriptors ----

template <typename T>
int Parameter<T>::RegisterSecret(const SecretDescriptor& d) {
  // An exact match returns its existing handle. The same ring and weight with a different budget
  // fails. Handles stay valid because entries are only appended.
  for (size_t i = 0; i < secrets_.size(); ++i) {
    const SecretDescriptor& s = secrets_[i];
    if (s.ring.type == d.ring.type && s.ring.degree == d.ring.degree &&
        s.hamming_weight == d.hamming_weight) {
      if (s.max_log_pq == d.max_log_pq) return static_cast<int>(i);
      Fail(
          "RegisterSecret: an identical secret (same ring and Hamming weight) is already "
          "registered with a different max_log_pq");
    }
  }
  secrets_.push_back(d);
  return static_cast<int>(secrets_.size()) - 1;
}

template <typename T>
void Parameter<T>::CheckSecret(SecretId id) const {
  if (id < 0) Fail("CheckSecret: unset secret handle (untagged container?)");
  if (static_cast<size_t>(id) >= secrets_.size()) {
    Fail("CheckSecret: the handle does not index this parameter set's descriptor list");
  }
}

template <typename T>
const SecretDescriptor& Parameter<T>::GetSecret(SecretId id) const {
  CheckSecret(id);
  return secrets_[id];
}

template <typename T>
double Parameter<T>::GetMaxLogPQ(SecretId id) const {
  return GetSecret(id).max_log_pq;
}

template <typename T>
const SecretDescriptor& Parameter<T>::BootSecret() const {
  return GetSecret(native_secret_);
}

template <typename T>
const SecretDescriptor& Parameter<T>::ResidualSecret() const {
  return GetSecret(residual_secret_);
}

template <typename T>
int Parameter<T>::GetDenseHammingWeight() const {
  return GetSecret(native_secret_).hamming_weight;
}

template <typename T>
int Parameter<T>::GetSparseHammingWeight() const {
  return GetSecret(sparse_secret_).hamming_weight;
}

template <typename T>
void Parameter<T>::SetDenseHammingWeight(int h) {
  // Both handles name one descriptor in the constructed state, so this writes one entry twice.
  if (h < GetSparseHammingWeight() || h > degree_) {
    Fail(
        "SetDenseHammingWeight: Dense Hamming weight must be at least the sparse Hamming weight "
        "and at most the degree");
  }
  CheckSecret(residual_secret_);
  CheckSecret(native_secret_);
  secrets_[residual_secret_].hamming_weight = h;
  secrets_[native_secret_].hamming_weight = h;
}

template <typename T>
void Parameter<T>::SetSparseHammingWeight(int h) {
  // Equal weights are allowed, and then IsUsingSparseSecretEncapsulation reports false.
  if (h <= 0 || h > GetDenseHammingWeight()) {
    Fail("SetSparseHammingWeight: Sparse Hamming weight must be smaller than dense Hamming weight");
  }
  CheckSecret(sparse_secret_);
  secrets_[sparse_secret_].hamming_weight = h;
}

template <typename T>
bool Parameter<T>::IsUsingSparseSecretEncapsulation() const {
  // With the constructor's weights of n/2 and 32, this holds when n > 64.
  return GetSparseHammingWeight() < GetDenseHammingWeight();
}

template <typename T>
void Parameter<T>::SetMaxLogPQ(double b) {
  if (!(b > 0)) Fail("SetMaxLogPQ: budget must be positive");
  CheckSecret(residual_secret_);
  CheckSecret(native_secret_);
  secrets_[residual_secret_].max_log_pq = b;
  secrets_[native_secret_].max_log_pq = b;
}

template <typename T>
void Parameter<T>::SetMaxKeySwitchAux(int v) {
  if (v < 1 || v > key_switch_aux_kernel_limit_) {
    Fail(fmt::format(
        "SetMaxKeySwitchAux: value {} out of range [1, {}] (compiled kernel ceiling; raise "
        "MAX_SRC_LEN in ModSwitch and key_switch_aux_kernel_limit_ in Parameter to go higher)",
        v, key_switch_aux_kernel_limit_));
  }
  max_key_switch_aux_ = v;
}

// ---- Key-switch configuration ----

template <typename T>
int Parameter<T>::OptimalNumAuxImpl(int n, double logQ, double budget) const {
  // The function returns an aux count k for n Q primes of total log2 logQ, such that
  // log_aux_prefix_[k] + logQ fits the budget. It tries n, or n + 1 when n aux primes do not
  // exceed logQ by kMinLogPQMargin, and then ceil(n/d) for d = 2, 3, and so on.
  const int cap = std::min(num_aux_primes_, max_key_switch_aux_);
  const int fallback = std::min(default_num_aux_, cap);
  const auto fits = [&](int k) { return log_aux_prefix_[k] + logQ <= budget; };
  // With no Q primes it returns the default, clamped to cap.
  if (n < 1) return fallback;
  if (n < cap) {
    int candidate = n;
    // n + 1 <= cap here, so the prefix read stays in range.
    if (log_aux_prefix_[n] - logQ < kMinLogPQMargin && fits(n + 1)) candidate = n + 1;
    if (fits(candidate)) return candidate;
  }
  if (n == cap && fits(n)) return n;
  // For n = 10 where 10 aux primes exceed the budget, it tries 5, 4, 3, and so on, and the first
  // that fits wins.
  for (int d = 2; d <= n; ++d) {
    const int k = (n + d - 1) / d;
    // k may exceed the aux pool: the cap test guards the prefix-sum read.
    if (k <= cap && fits(k)) return k;
  }
  return fallback;
}

template <typename T>
int Parameter<T>::OptimalNumAuxExact(int num_main, int num_ter, SecretId id) const {
  if (num_main < 0 || num_main > GetMaxNumMain() || num_ter < 0 || num_ter > GetMaxNumTer()) {
    Fail("OptimalNumAuxExact: invalid (num_main, num_ter)");
  }
  CheckSecret(id);
  // This is the log2 of the first num_ter terminal primes times the first num_main main primes.
  const double logQ = log_ter_prefix_[num_ter] + log_main_prefix_[num_main];
  return OptimalNumAuxImpl(num_main + num_ter, logQ, secrets_[id].max_log_pq);
}

template <typename T>
int Parameter<T>::OptimalNumAuxForRelinExact(int level, SecretId id) const {
  // Level -1 yields the short base's counts.
  const NPInfo np = LevelToNP(level, 0);
  return OptimalNumAuxExact(np.num_main, np.num_ter, id);
}

template <typename T>
int Parameter<T>::DefaultKeyMaxMain(SecretId id) const {
  CheckSecret(id);
  const double budget = secrets_[id].max_log_pq;
  // The default key always covers every terminal prime and default_num_aux_ aux primes. A budget
  // below that gives -1, and a budget with no room for one main prime gives 0.
  const double base = log_ter_product_ + log_aux_prefix_[default_num_aux_];
  if (budget < base) return -1;
  for (int m = GetMaxNumMain(); m >= 1; --m) {
    // This returns the largest m that fits. With base 400, budget 1000 and main prefixes 0, 250,
    // 500, 750, it gives 2.
    if (base + log_main_prefix_[m] <= budget) return m;
  }
  return 0;
}

template <typename T>
int Parameter<T>::MaxMainUpToLevel(int level) const {
  // A level outside the configuration throws std::out_of_range.
  int best = level_config_.at(static_cast<size_t>(level)).first;
  // The result is the largest num_main over levels 0..level. The .at above has already checked the
  // level, so the [] reads are in range.
  for (int i = 0; i < level; ++i) best = std::max(best, level_config_[i].first);
  return best;
}

template <typename T>
bool Parameter<T>::IsDefaultKeyApplicable(int level, SecretId id) const {
  if (level < 0 || level > max_level_) Fail("IsDefaultKeyApplicable: invalid level");
  // A -1 from DefaultKeyMaxMain makes this false at every level.
  return MaxMainUpToLevel(level) <= DefaultKeyMaxMain(id);
}

template <typename T>
KeySwitchConfig Parameter<T>::DefaultKeySwitchConfigForMain(int m, SecretId id) const {
  if (m < 0 || m > DefaultKeyMaxMain(id)) {
    Fail("DefaultKeySwitchConfigForMain: requested main-prime coverage exceeds the default-key budget");
  }
  // Positions are aux count, terminal count, main count and a flag. The flag is true for
  // default-key configs and false for level-sized ones.
  return KeySwitchConfig{default_num_aux_, GetMaxNumTer(), m, true};
}

template <typename T>
KeySwitchConfig Parameter<T>::DefaultKeySwitchConfig(int level, SecretId id) const {
  if (!IsDefaultKeyApplicable(level, id)) Fail("DefaultKeySwitchConfig: default key cannot cover this level");
  return DefaultKeySwitchConfigForMain(MaxMainUpToLevel(level), id);
}

template <typename T>
KeySwitchConfig Parameter<T>::BootKeySwitchConfig(int level, bool, SecretId id) const {
  const NPInfo np = LevelToNP(level, 0);
  // The bool argument is ignored: the result is always sized for the level's own primes.
  return KeySwitchConfig{OptimalNumAuxExact(np.num_main, np.num_ter, id), np.num_ter, np.num_main,
                         false};
}

template <typename T>
KeySwitchConfig Parameter<T>::ResolveKeySwitchConfig(int level, KeyMode mode, bool,
                                                     SecretId id) const {
  if (level < 0 || level > max_level_) Fail("ResolveKeySwitchConfig: invalid level");
  // An ambient mode still left at kAmbient counts as level-specific below.
  const KeyMode effective = mode == KeyMode::kAmbient ? AmbientKeyMode() : mode;
  const bool level_specific = level_specific_ks_ && (effective == KeyMode::kLevelSpecific ||
                                                     effective == KeyMode::kAmbient);
  // Without level-specific keys, the default key is used when it can cover the level. Otherwise
  // the level-sized config is used in all cases.
  if (!level_specific && IsDefaultKeyApplicable(level, id)) return DefaultKeySwitchConfig(level, id);
  const NPInfo np = LevelToNP(level, 0);
  return KeySwitchConfig{OptimalNumAuxExact(np.num_main, np.num_ter, id), np.num_ter, np.num_main,
                         false};
}

template <typename T>
int Parameter<T>::GetSSENumAux() const {
  // This is level 0's Q count minus additional_base_, the short base size the constructor checked
  // against w.
  return level_config_[0].first + level_config_[0].second - additional_base_.first -
         additional_base_.second;
}

template <typename T>
int Parameter<T>::GetStDNumAux() const {
  // This sizes aux primes for the full chain under the native budget.
  return OptimalNumAuxExact(GetMaxNumMain(), GetMaxNumTer(), native_secret_);
}

// Only 32- and 64-bit words are compiled.
template class Parameter<unsigned int>;
template class Parameter<unsigned long long>;

}  // namespace tavorin
