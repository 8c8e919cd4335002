// Small integer routines under the prime tables, the transform and the encoder.
#pragma once

#include <type_traits>

#include "tavorin/fail.h"

namespace tavorin {

// Log2Ceil is ceil(log2 x): the bit length of x - 1. Fails for x <= 0.
template <typename Int = int>
int Log2Ceil(Int x);

// BitReverseInt returns the low num_bits bits of x in reverse order, for
// 0 <= num_bits <= 32 and x below 2^num_bits; 0 when num_bits <= 0.
template <typename Int = int>
std::make_unsigned_t<Int> BitReverseInt(std::make_unsigned_t<Int> x, int num_bits);

// IsPowOfTwo tests x & (x - 1) == 0 for positive x.
template <typename I>
inline bool IsPowOfTwo(I x) {
  if (x <= 0) Fail("IsPowOfTwo only accepts positive values");
  return (x & (x - 1)) == 0;
}

namespace primeutil {
namespace detail {

// __gcd_extended returns g = gcd(a, b) and sets a*x + b*y = g.
template <typename I>
I __gcd_extended(I a, I b, I& x, I& y);

}  // namespace detail

// PowMod returns base^exponent mod p for the prime p and any signed exponent;
// a negative exponent of a base divisible by p takes the plain failure path.
template <typename T>
T PowMod(T base, long long exponent, T p);

// FindGenerator returns the smallest primitive root modulo the prime p.
// Results are remembered per prime for the life of the process.
template <typename T>
T FindGenerator(T p);

}  // namespace primeutil

// InvMod returns the inverse of a modulo m in [0, m), for a coprime to m.
template <typename T>
inline T InvMod(T a, T m) {
  using S = std::conditional_t<(sizeof(T) > 4), long long, int>;
  const T r = a % m;
  if (r == 0) FailPlain("Inverse of 0 is undefined in InvMod");
  S x, y;
  primeutil::detail::__gcd_extended<S>(static_cast<S>(r), static_cast<S>(m), x, y);
  return x < 0 ? static_cast<T>(x + static_cast<S>(m)) : static_cast<T>(x);
}

}  // namespace tavorin
