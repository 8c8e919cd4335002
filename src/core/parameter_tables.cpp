// The parameter set's contiguous prime and inverse tables, one set per table
// space, stored through the table-space hooks.
#include <fmt/format.h>

#include <mutex>

#include "core/race_check_internal.h"
#include "tavorin/fail.h"
#include "tavorin/parameter.h"
#include "tavorin/prime_table.h"

namespace tavorin {

template <typename T>
void Parameter<T>::InitPrimeTables() {
  const int spaces = PrimeTableSpaceCount();
  if (spaces < 1) Fail("PrimeTableSpaceCount must be positive");
  prime_table_slots_.clear();
  prime_table_slots_.resize(static_cast<std::size_t>(spaces));
  // once_flag is neither movable nor copyable: the vector is built at its size.
  prime_table_once_ = std::vector<std::once_flag>(static_cast<std::size_t>(spaces));
}

template <typename T>
void Parameter<T>::ReleasePrimeTables() {
  for (std::size_t i = 0; i < prime_table_slots_.size(); ++i) {
    const PrimeTableSet* set = prime_table_slots_[i].get();
    if (set == nullptr) continue;
    const int space = static_cast<int>(i);
    for (T* p : set->prime_tables) PrimeTableFree(space, p);
    for (T* p : set->inv_prime_tables) PrimeTableFree(space, p);
  }
  prime_table_slots_.clear();
}

template <typename T>
std::unique_ptr<typename Parameter<T>::PrimeTableSet> Parameter<T>::BuildTables(int space) const {
  auto set = std::make_unique<PrimeTableSet>();
  const std::size_t q = static_cast<std::size_t>(num_q_primes_);
  set->prime_tables.reserve(q + 1);
  set->inv_prime_tables.reserve(q + 1);
  set->prime_tables.push_back(nullptr);
  set->inv_prime_tables.push_back(nullptr);
  std::vector<T> words;
  words.reserve(q + aux_primes_.size());
  const auto store = [&](const std::vector<T>& chain, const std::vector<T>& aux, std::size_t i) {
    words.assign(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(i));
    words.insert(words.end(), aux.begin(), aux.end());
    return static_cast<T*>(PrimeTableAlloc(space, words.data(), words.size() * sizeof(T)));
  };
  for (std::size_t i = 1; i <= q; ++i) {
    set->prime_tables.push_back(store(chain_, aux_primes_, i));
    set->inv_prime_tables.push_back(store(chain_inverses_, aux_inverses_, i));
  }
  return set;
}

template <typename T>
const typename Parameter<T>::PrimeTableSet& Parameter<T>::TablesFor(int space) const {
  const int count = static_cast<int>(prime_table_slots_.size());
  if (space < 0 || space >= count) {
    Fail(fmt::format("Invalid prime table space {}, expected 0-{}", space, count - 1));
  }
  const auto i = static_cast<std::size_t>(space);
  std::call_once(prime_table_once_[i], [&] {
    prime_table_slots_[i] = BuildTables(space);
    core_detail::HappensBefore(&prime_table_slots_[i]);
  });
  core_detail::HappensAfter(&prime_table_slots_[i]);
  return *prime_table_slots_[i];
}

template <typename T>
void Parameter<T>::WarmTables(int space) const {
  TablesFor(space < 0 ? PrimeTableSpace() : space);
}

template <typename T>
const typename Parameter<T>::PrimeTableSet& Parameter<T>::CurrentTables() const {
  return TablesFor(PrimeTableSpace());
}

namespace {

// ChainOffset is the position of np's chain inside the table of prefix length
// (terminal pool + np.num_main): its first (pool - np.num_ter) words are the
// terminal primes np lacks. A terminal count beyond the pool would point
// before the table, so it fails.
int ChainOffset(const NPInfo& np, int ter_pool, const char* who) {
  if (np.num_main + ter_pool == 0 || np.num_ter > ter_pool) {
    Fail(std::string("Invalid np for ") + who);
  }
  return ter_pool - np.num_ter;
}

// ModDownPointer picks, from one kind of tables, the terminal primes np has
// and np2 lacks (from np.num_ter - 1 down to np2.num_ter) followed by the aux
// primes. When np2 keeps every terminal prime, that is the aux part alone,
// which entry 0 (null) cannot give; it is taken from the first table that has
// a chain part to skip.
template <typename T>
const T* ModDownPointer(const std::vector<T*>& tables, const NPInfo& np, const NPInfo& np2,
                        int ter_pool, const char* who) {
  if (np.num_ter > ter_pool || np2.num_ter > np.num_ter) {
    Fail(std::string("Invalid np for ") + who);
  }
  if (np2.num_ter == ter_pool) {
    const int prefix = ter_pool == 0 ? 1 : ter_pool;
    return tables.at(static_cast<std::size_t>(prefix)) + prefix;
  }
  return tables.at(static_cast<std::size_t>(ter_pool - np2.num_ter)) + (ter_pool - np.num_ter);
}

}  // namespace

template <typename T>
const T* Parameter<T>::GetPrimesPtr(const NPInfo& np) const {
  const int ter = GetMaxNumTer();
  const int offset = ChainOffset(np, ter, "GetPrimesPtr");
  return CurrentTables().prime_tables.at(static_cast<std::size_t>(ter + np.num_main)) + offset;
}

template <typename T>
const T* Parameter<T>::GetInvPrimesPtr(const NPInfo& np) const {
  const int ter = GetMaxNumTer();
  const int offset = ChainOffset(np, ter, "GetInvPrimesPtr");
  return CurrentTables().inv_prime_tables.at(static_cast<std::size_t>(ter + np.num_main)) +
         offset;
}

template <typename T>
const T* Parameter<T>::__GetPrimesPtrModDownWithTerPrimes(const NPInfo& np,
                                                          const NPInfo& np2) const {
  return ModDownPointer<T>(CurrentTables().prime_tables, np, np2, GetMaxNumTer(),
                           "__GetPrimesPtrModDownWithTerPrimes");
}

template <typename T>
const T* Parameter<T>::__GetInvPrimesPtrModDownWithTerPrimes(const NPInfo& np,
                                                             const NPInfo& np2) const {
  return ModDownPointer<T>(CurrentTables().inv_prime_tables, np, np2, GetMaxNumTer(),
                           "__GetInvPrimesPtrModDownWithTerPrimes");
}

#define TAVORIN_INSTANTIATE_TABLES(T)                                                         \
  template void Parameter<T>::InitPrimeTables();                                              \
  template void Parameter<T>::ReleasePrimeTables();                                           \
  template std::unique_ptr<Parameter<T>::PrimeTableSet> Parameter<T>::BuildTables(int) const; \
  template const Parameter<T>::PrimeTableSet& Parameter<T>::TablesFor(int) const;             \
  template void Parameter<T>::WarmTables(int) const;                                          \
  template const Parameter<T>::PrimeTableSet& Parameter<T>::CurrentTables() const;            \
  template const T* Parameter<T>::GetPrimesPtr(const NPInfo&) const;                          \
  template const T* Parameter<T>::GetInvPrimesPtr(const NPInfo&) const;                       \
  template const T* Parameter<T>::__GetPrimesPtrModDownWithTerPrimes(const NPInfo&,           \
                                                                     const NPInfo&) const;    \
  template const T* Parameter<T>::__GetInvPrimesPtrModDownWithTerPrimes(const NPInfo&,        \
                                                                        const NPInfo&) const;
TAVORIN_INSTANTIATE_TABLES(unsigned int)
TAVORIN_INSTANTIATE_TABLES(unsigned long long)
#undef TAVORIN_INSTANTIATE_TABLES

}  // namespace tavorin
