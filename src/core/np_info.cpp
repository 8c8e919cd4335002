/*
 * Implements prime-count records and the prime chains built from a parameter basis. Every NPInfo
 * construction, copy and assignment rejects negative counts. GetPrimeVector first checks that each
 * count fits its list in the basis, then builds the chain.
 */
#include "tavorin/np_info.h"

#include "tavorin/fail.h"

namespace tavorin {

namespace {

void CheckCounts(int num_main, int num_ter, int num_aux) {
  if (num_main < 0) Fail("Negative num_main given");
  if (num_ter < 0) Fail("Negative num_ter given");
  if (num_aux < 0) Fail("Negative num_aux given");
}

}  // namespace

NPInfo::NPInfo(int num_main, int num_ter, int num_aux)
    : num_main(num_main), num_ter(num_ter), num_aux(num_aux) {
  CheckCounts(num_main, num_ter, num_aux);
}

// The copy checks the source's counts again before taking them, so a copy never holds a negative
// count.
NPInfo::NPInfo(const NPInfo& other) {
  CheckCounts(other.num_main, other.num_ter, other.num_aux);
  num_main = other.num_main;
  num_ter = other.num_ter;
  num_aux = other.num_aux;
}

NPInfo& NPInfo::operator=(const NPInfo& other) {
  CheckCounts(other.num_main, other.num_ter, other.num_aux);
  num_main = other.num_main;
  num_ter = other.num_ter;
  num_aux = other.num_aux;
  return *this;
}

template <typename T>
ParameterBasis<T>::ParameterBasis(RingId ring, const std::vector<T>& main,
                                  const std::vector<T>& ter, const std::vector<T>& aux)
    : ring_(ring), main_(main), ter_(ter), aux_(aux) {}

template <typename T>
void ParameterBasis<T>::AssertValidNP(const NPInfo& np) const {
  // Each count may run from 0 to its list's length, so a prefix of that length always exists to
  // take.
  if (np.num_main < 0 || static_cast<size_t>(np.num_main) > main_.size()) {
    Fail("Invalid number of main primes");
  }
  if (np.num_ter < 0 || static_cast<size_t>(np.num_ter) > ter_.size()) {
    Fail("Invalid number of terminal primes");
  }
  if (np.num_aux < 0 || static_cast<size_t>(np.num_aux) > aux_.size()) {
    Fail("Invalid number of aux primes (np)");
  }
}

template <typename T>
std::vector<T> ParameterBasis<T>::GetPrimeVector(const NPInfo& np) const {
  AssertValidNP(np);
  std::vector<T> chain;
  chain.reserve(static_cast<size_t>(np.GetNumTotal()));
  // Terminal primes come first, in reverse order, followed by the leading main primes and then the
  // leading aux primes. Example: ter {t0,t1,t2} with num_ter 2, num_main 1 and num_aux 1 gives t1,
  // t0, m0, a0.
  for (int i = np.num_ter - 1; i >= 0; --i) chain.push_back(ter_[i]);
  chain.insert(chain.end(), main_.begin(), main_.begin() + np.num_main);
  chain.insert(chain.end(), aux_.begin(), aux_.begin() + np.num_aux);
  return chain;
}

template class ParameterBasis<unsigned int>;
template class ParameterBasis<unsigned long long>;

}  // namespace tavorin
