// Prime counts of a polynomial and the prime pools they index.
//
// A polynomial is held over a prefix of each of three pools: main and terminal
// primes (together its Q part) and aux primes (the P part, used only while key
// switching). Its residues are stored in chain order: the first num_ter
// terminal primes in reverse (terminal num_ter - 1 first), then main primes
// 0 .. num_main - 1, then aux primes 0 .. num_aux - 1, N words per prime.
#pragma once

#include <concepts>
#include <vector>

#include "tavorin/ring_id.h"

namespace tavorin {

// ResidueWord is the word type of a residue: exactly these two.
template <typename T>
concept ResidueWord = std::same_as<T, unsigned int> || std::same_as<T, unsigned long long>;

// NPInfo counts the primes of each pool a polynomial uses. Every count is
// non-negative; the constructor, the copy and the assignment all enforce it.
struct NPInfo {
  int num_main = 0;
  int num_ter = 0;
  int num_aux = 0;

  NPInfo(int num_main, int num_ter, int num_aux);
  NPInfo(const NPInfo& other);
  NPInfo& operator=(const NPInfo& other);

  int GetNumQ() const { return num_main + num_ter; }
  int GetNumTotal() const { return num_main + num_ter + num_aux; }
  bool IsSubsetOf(const NPInfo& other) const {
    return num_main <= other.num_main && num_ter <= other.num_ter && num_aux <= other.num_aux;
  }
  bool IsSupersetOf(const NPInfo& other) const {
    return num_main >= other.num_main && num_ter >= other.num_ter && num_aux >= other.num_aux;
  }
};

// ParameterBasis holds the three pools of one ring. It is built once by the
// parameter set and shared, immutable, by it and every container bound to it.
template <typename T>
class ParameterBasis {
  static_assert(ResidueWord<T>, "ParameterBasis takes unsigned int or unsigned long long words");

 public:
  // Pools in the order main, terminal, aux.
  ParameterBasis(RingId ring, const std::vector<T>& main, const std::vector<T>& ter,
                 const std::vector<T>& aux);

  RingId Ring() const { return ring_; }

  // Fails unless each count of np is within its pool.
  void AssertValidNP(const NPInfo& np) const;

  // The chain of np (see the top of this file), np.GetNumTotal() primes.
  std::vector<T> GetPrimeVector(const NPInfo& np) const;

  const std::vector<T>& MainPrimes() const { return main_; }
  const std::vector<T>& TerPrimes() const { return ter_; }
  const std::vector<T>& AuxPrimes() const { return aux_; }

 private:
  RingId ring_;
  std::vector<T> main_;
  std::vector<T> ter_;
  std::vector<T> aux_;
};

extern template class ParameterBasis<unsigned int>;
extern template class ParameterBasis<unsigned long long>;

}  // namespace tavorin
