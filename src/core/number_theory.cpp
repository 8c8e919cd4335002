#include "tavorin/number_theory.h"

#include "core/number_theory_internal.h"

#include <bit>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tavorin {

template <typename Int>
int Log2Ceil(Int x) {
  if (x <= 0) Fail("Log2Ceil only accepts positive values");
  return 32 - std::countl_zero(static_cast<unsigned int>(x - 1));
}

template <typename Int>
std::make_unsigned_t<Int> BitReverseInt(std::make_unsigned_t<Int> x, int num_bits) {
  static_assert(sizeof(Int) == 4, "BitReverseInt reverses 32-bit words");
  if (num_bits > static_cast<int>(sizeof(Int) * 8)) {
    Fail("BitReverseInt only accepts num_bits <= sizeof(Int) * 8");
  }
  // A shift by the full width would be undefined; nothing is left to reverse.
  if (num_bits <= 0) return 0;
  static constexpr unsigned char table[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
      R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
  };
  const unsigned int r = (static_cast<unsigned int>(table[x & 0xff]) << 24) |
                         (static_cast<unsigned int>(table[(x >> 8) & 0xff]) << 16) |
                         (static_cast<unsigned int>(table[(x >> 16) & 0xff]) << 8) |
                         static_cast<unsigned int>(table[(x >> 24) & 0xff]);
  return r >> (32 - num_bits);
}

template int Log2Ceil<int>(int);
template unsigned int BitReverseInt<int>(unsigned int, int);

namespace primeutil {
namespace detail {

template <typename I>
I __gcd_extended(I a, I b, I& x, I& y) {
  if (a == 0) {
    x = 0;
    y = 1;
    return b;
  }
  I x1, y1;
  const I g = __gcd_extended(b % a, a, x1, y1);
  x = y1 - (b / a) * x1;
  y = x1;
  return g;
}

template int __gcd_extended<int>(int, int, int&, int&);
template long long __gcd_extended<long long>(long long, long long, long long&, long long&);

}  // namespace detail

namespace {

template <typename T>
T MulMod(T a, T b, T p) {
  if constexpr (sizeof(T) == 4) {
    return static_cast<T>(static_cast<unsigned long long>(a) * b % p);
  } else {
    return static_cast<T>(static_cast<unsigned __int128>(a) * b % p);
  }
}

}  // namespace

template <typename T>
T PowMod(T base, long long exponent, T p) {
  base %= p;
  if (base == 0) {
    if (exponent < 0) FailPlain("Negative power of 0 is undefined in PowMod");
    return 0;
  }
  const long long order = static_cast<long long>(p - 1);
  const long long h = exponent % order;
  const unsigned long long m = h < 0 ? 0ULL - static_cast<unsigned long long>(h)
                                     : static_cast<unsigned long long>(h);
  const unsigned long long half = static_cast<unsigned long long>(order) / 2;
  const bool folded = m > half;
  unsigned long long k = folded ? static_cast<unsigned long long>(order) - m : m;
  // base^k is the wanted power when the base is inverted exactly in the cases
  // where a non-negative remainder is folded or a negative one is not.
  if ((h >= 0) == folded) base = InvMod(base, p);
  T result = 1;
  while (k > 0) {
    if (k & 1) result = MulMod(result, base, p);
    base = MulMod(base, base, p);
    k >>= 1;
  }
  return result;
}

namespace detail {

template <typename T>
T SearchGenerator(T p) {
  if (p < 3) FailPlain("Cannot find a generator");
  const T n = p - 1;
  // Trial division may stop once i*i exceeds the remaining cofactor: what is
  // left is then prime. Same factor list as dividing up to sqrt(n), far sooner.
  // Past 2, only odd i can divide what is left.
  std::vector<T> factors;
  T r = n;
  if (r % 2 == 0) {
    factors.push_back(2);
    while (r % 2 == 0) r /= 2;
  }
  for (T i = 3; static_cast<unsigned __int128>(i) * i <= r; i += 2) {
    if (r % i == 0) {
      factors.push_back(i);
      while (r % i == 0) r /= i;
    }
  }
  if (r >= 2) factors.push_back(r);
  for (T g = 2; g <= n; ++g) {
    bool generator = true;
    for (T f : factors) {
      if (PowMod<T>(g, static_cast<long long>(n / f), p) == 1) {
        generator = false;
        break;
      }
    }
    if (generator) return g;
  }
  FailPlain("Cannot find a generator");
}

template unsigned int SearchGenerator<unsigned int>(unsigned int);
template unsigned long long SearchGenerator<unsigned long long>(unsigned long long);

}  // namespace detail

template <typename T>
T FindGenerator(T p) {
  static std::mutex mutex;
  // Made under the lock, which valgrind's thread checkers follow (a static's
  // guard they do not), and never destroyed.
  static std::unordered_map<T, T>* cache = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (cache == nullptr) cache = new std::unordered_map<T, T>;
    if (auto it = cache->find(p); it != cache->end()) return it->second;
  }
  // Searched outside the lock so that distinct primes proceed in parallel; a
  // race on one prime computes the same value twice.
  const T g = detail::SearchGenerator(p);
  std::lock_guard<std::mutex> lock(mutex);
  cache->emplace(p, g);
  return g;
}

template unsigned int PowMod<unsigned int>(unsigned int, long long, unsigned int);
template unsigned long long PowMod<unsigned long long>(unsigned long long, long long,
                                                       unsigned long long);
template unsigned int FindGenerator<unsigned int>(unsigned int);
template unsigned long long FindGenerator<unsigned long long>(unsigned long long);

}  // namespace primeutil
}  // namespace tavorin
