// Arbitrary-precision integers for prime tests and for splitting and composing
// residues wider than a word.
#pragma once

#include <cstdint>

namespace tavorin {

// BigInt owns one heap-allocated integer of the underlying big-number library.
// It copies deeply and has no move operations (a move copies). Every library
// error ends the process through Fail with "<operation> failed: <library text>".
// Static operations take the result first; it may alias an operand.
class BigInt {
 public:
  explicit BigInt(uint64_t v);
  // The integer part of x (truncated toward zero); x must be finite.
  explicit BigInt(double x);
  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  ~BigInt();

  // The low 64 bits of a non-negative value.
  uint64_t GetUnsigned() const;
  double GetDouble() const;

  static bool IsPrime(uint64_t v);
  static void Neg(BigInt& out, const BigInt& a);
  static void Add(BigInt& out, const BigInt& a, const BigInt& b);
  static void Sub(BigInt& out, const BigInt& a, const BigInt& b);
  static void Mult(BigInt& out, const BigInt& a, const BigInt& b);
  // out = floor(a / 2) for a >= 0.
  static void Div2(BigInt& out, const BigInt& a);
  // out = a mod m, in [0, m) for positive m.
  static void Mod(BigInt& out, const BigInt& a, const BigInt& m);
  // out = the representative of a modulo m in (half - m, half]; half = m / 2
  // gives the centred remainder.
  static void NormalizeMod(BigInt& out, const BigInt& a, const BigInt& m, const BigInt& half);

 private:
  struct Rep;  // wraps the library's integer, kept out of this header
  Rep* rep_;
};

}  // namespace tavorin
