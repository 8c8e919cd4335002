// The parameter set of one ring: degree, prime pools, levels and their
// scales, the Galois table, the secret descriptors and the key-switch policy.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tavorin/np_info.h"
#include "tavorin/ring_id.h"

namespace tavorin {

// SecretId indexes a parameter set's descriptor list; -1 means unset.
using SecretId = std::int32_t;

// SecretDescriptor describes one ternary secret used under a parameter set.
struct SecretDescriptor {
  RingId ring;
  int hamming_weight = 0;
  // log2 of the largest modulus P*Q a key under this secret may use.
  double max_log_pq = 0.0;
};

// KeyMode chooses between the default key and a level-specific key. kAmbient
// follows the calling thread's AmbientKeyMode() (and, when that is kAmbient
// too, the parameter set's level-specific flag); any value other than kAmbient
// and kLevelSpecific behaves as kDefaultKey.
enum class KeyMode : int {
  kAmbient = 0,
  kDefaultKey = 1,
  kLevelSpecific = 2,
};

// KeySwitchConfig names the primes a key-switching key covers.
struct KeySwitchConfig {
  int num_aux = 0;
  int num_ter = 0;
  int num_main = 0;
  bool default_key = false;
};

// AmbientKeyMode is the calling thread's key mode, kAmbient on every new
// thread. The application sets it by assigning through the reference; the
// library only reads it.
KeyMode& AmbientKeyMode();

// Parameter is the parameter set of one ring, validated completely by its
// constructor and read-only afterwards apart from the secret and key-switch
// setters (which must not run while another thread reads the set). It must
// outlive everything built on it: containers keep its basis, handlers keep a
// pointer to it.
template <typename T>
class Parameter {
  static_assert(ResidueWord<T>, "Parameter takes unsigned int or unsigned long long words");

 public:
  using LevelPair = std::pair<int, int>;  // (num_main, num_ter)

  static constexpr int galois_number_ = 5;
  static constexpr int key_switch_aux_kernel_limit_ = 30;
  static constexpr int kLevelUnknown = -1000;
  static constexpr double kMinLogPQMargin = 4.0;
  static constexpr LevelPair kZeroPair{0, 0};
  static constexpr int word_size_ = static_cast<int>(sizeof(T));
  static constexpr int extra_bits_ = 1;

  // Builds and validates the set of one ring; any violated rule ends the
  // process through Fail with a message naming it ("Parameter: ...",
  // "Invalid level configuration at level {}", "Prime is not NTT-friendly"...).
  // - log_degree: log2 N, 1 to 26.
  // - base_scale: the scale of level 0 (e.g. 2^45 with 45-bit main primes), a
  //   finite positive number; every higher level's scale follows from it and
  //   the primes it adds.
  // - max_residual_level: the highest level a fresh ciphertext may be sent at
  //   (sent to the evaluator as the default encryption level; adjacent-ring
  //   maps accept levels up to it). Usually the max level.
  // - level_config: level i is (num_main, num_ter): its modulus Q is the first
  //   num_ter terminal and the first num_main main primes. Levels grow strictly
  //   by num_main + num_ter (ties: more main primes) and level 0 has a prime.
  // - main: the rescaling primes, one consumed per level (as wide as the scale).
  // - aux: the auxiliary primes P, used only by key-switching keys; at least
  //   one. Keys at high levels need enough of them (their count and the budget
  //   decide the key layout, see ResolveKeySwitchConfig).
  // - ter: the terminal primes, which a level keeps under its main primes
  //   (level 0 usually holds terminal primes alone, wider than the scale so a
  //   decrypted value has room); may be empty.
  // - additional_base: (main, ter) counts that level 0 has beyond the short
  //   base, the layout of the dense-to-sparse key; (0, 0) makes it level 0.
  // - default_num_aux: aux primes of the default key; negative means all.
  // - ring_type: kStandard (N/2 complex slots) or kConjugateInvariant (N real).
  // Every prime is distinct, prime, below 2^31 (32-bit words) or 2^63 (64-bit
  // words) and = 1 mod 2N (mod 4N on the conjugate-invariant ring).
  // The secret descriptors start as a dense secret of weight N/2 with budget
  // N / 65536 * 1730 bits of P*Q, and a sparse one of weight 32 (SetMaxLogPQ,
  // SetDenseHammingWeight and SetSparseHammingWeight change them).
  //
  // A valid example: N = 2^13, two levels above level 0, 64-bit words:
  //   Parameter<unsigned long long> p(13, std::ldexp(1.0, 45), 2, {{0, 1}, {1, 1}, {2, 1}},
  //       {35184365273089ULL, 35184350330881ULL},  // main, 45 bits
  //       {1152921504606584833ULL},                 // aux, 60 bits
  //       {288230376135196673ULL},                  // ter, 58 bits
  //       {0, 0}, -1, RingType::kStandard);
  Parameter(int log_degree, double base_scale, int max_residual_level,
            std::vector<LevelPair> level_config, const std::vector<T>& main,
            const std::vector<T>& aux, const std::vector<T>& ter,
            const LevelPair& additional_base, int default_num_aux, RingType ring_type);
  // The pools and the level configuration are copied (they are constant);
  // everything else is taken over, leaving the source without a basis. Move
  // only before a context is built on the set: contexts keep its address.
  Parameter(Parameter&& other);
  Parameter(const Parameter&) = delete;
  Parameter& operator=(const Parameter&) = delete;
  Parameter& operator=(Parameter&&) = delete;
  ~Parameter();

  // Ring and levels. A level is an index into the level configuration
  // (0 .. MaxLevel()); level -1 is the short base.
  RingType GetRingType() const;
  bool IsConjugateInvariant() const;
  int GetMaxNumSlots() const;  // N/2, or N on the conjugate-invariant ring
  int LogNthRoot() const;  // log2 M
  int GetGaloisFactor(int i) const;  // 5^i mod M for i < slots; 1 at i = slots
  double GetScale(int level) const;  // level -1 is the short base
  double GetRescalePrimeProd(int level) const;  // 1 <= level <= max level
  // LevelToNP: the level's layout with num_aux aux primes (0 .. aux pool size,
  // else "Invalid number of aux primes (level)"). Level -1 is the short base;
  // other levels outside the configuration throw std::out_of_range.
  NPInfo LevelToNP(int level, int num_aux) const;
  // NPToLevel: the level whose layout np is (its aux count is ignored), -1 for
  // the short base; "NPInfo not found" otherwise. NoFail returns kLevelUnknown.
  int NPToLevel(const NPInfo& np) const;
  int NPToLevelNoFail(const NPInfo& np) const;
  // The primes of np in chain order: terminal reversed, main, aux.
  std::vector<T> GetPrimeVector(const NPInfo& np) const;
  // Fails unless np's counts fit the pools.
  void AssertValidNP(const NPInfo& np) const;

  int GetMaxNumMain() const { return static_cast<int>(main_primes_.size()); }
  int GetMaxNumTer() const { return static_cast<int>(ter_primes_.size()); }
  int GetMaxNumQ() const { return num_q_primes_; }
  int GetMaxNumAux() const { return num_aux_primes_; }
  int MaxResidualLevel() const { return max_residual_level_; }
  const std::shared_ptr<const ParameterBasis<T>>& GetBasisParameters() const { return basis_; }

  // Secret descriptors. Handles index the descriptor list; the constructor
  // registers the native (dense) secret and its sparse companion.
  // RegisterSecret returns the handle of d, appending it unless an equal one
  // exists; the same ring and weight with another budget fails. References
  // and pointers to a descriptor stay valid for the life of the set:
  // registering another one never moves the others.
  int RegisterSecret(const SecretDescriptor& d);
  // CheckSecret fails for -1 ("CheckSecret: unset secret handle (untagged
  // container?)") and for handles past the list.
  void CheckSecret(SecretId id) const;
  const SecretDescriptor& GetSecret(SecretId id) const;
  double GetMaxLogPQ(SecretId id) const;
  const SecretDescriptor& BootSecret() const;
  const SecretDescriptor& ResidualSecret() const;
  SecretId NativeSecretId() const { return native_secret_; }
  SecretId ResidualSecretId() const { return residual_secret_; }
  SecretId SparseSecretId() const { return sparse_secret_; }
  int GetDenseHammingWeight() const;
  int GetSparseHammingWeight() const;
  // Sparse weight <= h <= N, else "SetDenseHammingWeight: ...". Set before any
  // client is built on the set: secrets are derived with the weight.
  void SetDenseHammingWeight(int h);
  // 0 < h <= dense weight; h equal to the dense weight turns sparse
  // encapsulation (and its switching keys) off.
  void SetSparseHammingWeight(int h);
  bool IsUsingSparseSecretEncapsulation() const;
  // Sets the budget (log2 of the largest P*Q of a key, bits; > 0) of the dense
  // (native and residual) secret only. Larger budgets allow larger keys at a
  // cost in security.
  void SetMaxLogPQ(double b);

  // Key-switch settings. Level-specific keys (on by default) are fitted to
  // their level; with the flag cleared every KeyMode behaves as kDefaultKey.
  bool IsLevelSpecificKS() const { return level_specific_ks_; }
  void SetLevelSpecificKS(bool v) { level_specific_ks_ = v; }
  // The most aux primes a key may use, 1 to 30.
  int GetMaxKeySwitchAux() const { return max_key_switch_aux_; }
  void SetMaxKeySwitchAux(int v);

  // Key-switch configuration: which primes a key for a level and secret covers.
  // ResolveKeySwitchConfig is the policy the key planner follows: the default
  // key where it covers the level and the mode allows it, else the level's own
  // layout with an aux count fitted to the secret's budget.
  int OptimalNumAuxImpl(int n, double logQ, double budget) const;
  int OptimalNumAuxExact(int num_main, int num_ter, SecretId id) const;
  int OptimalNumAuxForRelinExact(int level, SecretId id) const;
  int DefaultKeyMaxMain(SecretId id) const;
  int MaxMainUpToLevel(int level) const;
  bool IsDefaultKeyApplicable(int level, SecretId id) const;
  KeySwitchConfig DefaultKeySwitchConfigForMain(int m, SecretId id) const;
  KeySwitchConfig DefaultKeySwitchConfig(int level, SecretId id) const;
  // The bool arguments have no effect.
  KeySwitchConfig BootKeySwitchConfig(int level, bool, SecretId id) const;
  KeySwitchConfig ResolveKeySwitchConfig(int level, KeyMode mode, bool, SecretId id) const;
  int GetSSENumAux() const;
  int GetStDNumAux() const;

  // Read access to the derived fields.
  int LogDegree() const { return log_degree_; }
  int Degree() const { return degree_; }
  int DefaultNumDigits() const { return default_num_digits_; }
  int DefaultNumAux() const { return default_num_aux_; }
  double BaseScale() const { return base_scale_; }
  int MaxLevel() const { return max_level_; }
  const std::vector<T>& MainPrimes() const { return main_primes_; }
  const std::vector<T>& TerPrimes() const { return ter_primes_; }
  const std::vector<T>& AuxPrimes() const { return aux_primes_; }
  const std::vector<LevelPair>& LevelConfig() const { return level_config_; }
  const LevelPair& AdditionalBase() const { return additional_base_; }
  const std::vector<int>& GaloisTable() const { return galois_table_; }
  const std::deque<SecretDescriptor>& SecretDescriptors() const { return secrets_; }
  // log2 of the product of all terminal primes.
  double LogTerProduct() const { return log_ter_product_; }
  // Entry k is the sum of log2 of the first k primes of the pool.
  const std::vector<double>& LogTerPrefix() const { return log_ter_prefix_; }
  const std::vector<double>& LogMainPrefix() const { return log_main_prefix_; }
  const std::vector<double>& LogAuxPrefix() const { return log_aux_prefix_; }
  // All terminal primes in reverse pool order, then all main primes.
  const std::vector<T>& Chain() const { return chain_; }
  // p^-1 mod 2^w of every chain prime and every aux prime.
  const std::vector<T>& ChainInverses() const { return chain_inverses_; }
  const std::vector<T>& AuxInverses() const { return aux_inverses_; }
  const NPInfo& ShortBase() const { return short_base_; }
  const std::vector<double>& Scales() const { return scales_; }
  const std::vector<double>& RescaleProducts() const { return rescale_products_; }

  // Prime tables. For every prefix length i of the chain (0 .. GetMaxNumQ()),
  // prime_tables[i] holds chain[0 .. i-1] followed by every aux prime, and
  // inv_prime_tables[i] their inverses mod 2^w; entry 0 is null. Each table
  // space gets its own set, built on first use and released with the set.
  struct PrimeTableSet {
    std::vector<T*> prime_tables;
    std::vector<T*> inv_prime_tables;
  };
  // TablesFor returns the set of a space (0 <= space < the hook's count at
  // construction), building it under the space's once flag on first use; any
  // number of threads may race on it.
  const PrimeTableSet& TablesFor(int space) const;
  // WarmTables builds ahead of use; a negative space means the current one.
  void WarmTables(int space) const;
  const PrimeTableSet& CurrentTables() const;  // TablesFor(PrimeTableSpace())
  std::unique_ptr<PrimeTableSet> BuildTables(int space) const;
  // np's chain followed by every aux prime (np.num_aux plays no part), in the
  // current space's tables; valid until the set is destroyed.
  const T* GetPrimesPtr(const NPInfo& np) const;
  const T* GetInvPrimesPtr(const NPInfo& np) const;
  // The terminal primes np has and np2 lacks, np.num_ter - 1 down to
  // np2.num_ter, followed by every aux prime.
  const T* __GetPrimesPtrModDownWithTerPrimes(const NPInfo& np, const NPInfo& np2) const;
  const T* __GetInvPrimesPtrModDownWithTerPrimes(const NPInfo& np, const NPInfo& np2) const;

 private:
  // Sizes the per-space slots and once flags from PrimeTableSpaceCount().
  void InitPrimeTables();
  // Returns every built table through PrimeTableFree, space by space.
  void ReleasePrimeTables();

  int log_degree_;
  int degree_;
  int default_num_digits_;
  int num_q_primes_;
  int default_num_aux_;
  int num_aux_primes_;
  double base_scale_;
  int max_residual_level_;
  int max_level_;
  const std::vector<T> main_primes_;
  const std::vector<T> ter_primes_;
  const std::vector<T> aux_primes_;
  const std::vector<LevelPair> level_config_;
  LevelPair additional_base_;
  std::shared_ptr<const ParameterBasis<T>> basis_;
  std::vector<int> galois_table_;
  // A deque: appending keeps every earlier descriptor where it is.
  std::deque<SecretDescriptor> secrets_;
  SecretId residual_secret_ = -1;
  SecretId native_secret_ = -1;
  SecretId sparse_secret_ = -1;
  bool level_specific_ks_ = true;
  int max_key_switch_aux_ = key_switch_aux_kernel_limit_;
  double log_ter_product_ = 0.0;
  std::vector<double> log_ter_prefix_;
  std::vector<double> log_main_prefix_;
  std::vector<double> log_aux_prefix_;
  std::vector<T> chain_;
  std::vector<T> chain_inverses_;
  std::vector<T> aux_inverses_;
  mutable std::vector<std::unique_ptr<PrimeTableSet>> prime_table_slots_;
  mutable std::vector<std::once_flag> prime_table_once_;
  NPInfo short_base_{0, 0, 0};
  std::vector<double> scales_;
  std::vector<double> rescale_products_;
};

extern template class Parameter<unsigned int>;
extern template class Parameter<unsigned long long>;

}  // namespace tavorin
