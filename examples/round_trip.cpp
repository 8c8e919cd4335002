// A few NTT-friendly primes with their smallest generators.
#include <cstdio>

#include "tavorin/number_theory.h"

int main() {
  const unsigned long long primes[] = {65537ULL, 998244353ULL, 576460752355065857ULL};
  for (unsigned long long p : primes) {
    std::printf("%llu: generator %llu\n", p, tavorin::primeutil::FindGenerator(p));
  }
  return 0;
}
