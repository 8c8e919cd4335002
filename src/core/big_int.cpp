/*
 * Wraps a libtommath mp_int behind a heap-allocated Rep so callers never see the library type.
 * Each BigInt owns its Rep: constructors allocate and initialize it, and the destructor clears the
 * mp_int and deletes the Rep. Arithmetic is static and writes into a caller-supplied out. Every
 * library status passes through Check, which turns any code other than MP_OKAY into a Fail
 * carrying the operation's label.
 */
#include "tavorin/big_int.h"

#include <tommath.h>

#include <string>

#include "tavorin/fail.h"

namespace tavorin {

struct BigInt::Rep {
  mp_int v;
};

namespace {

// Builds the message from the label and libtommath's text for the error code, so a failed addition
// reads "BigInt::Add failed: " followed by that text.
void Check(mp_err err, const char* label) {
  if (err != MP_OKAY) Fail(std::string(label) + " failed: " + mp_error_to_string(err));
}

}  // namespace

BigInt::BigInt(uint64_t v) : rep_(new Rep) {
  Check(mp_init_u64(&rep_->v, v), "BigInt::BigInt(uint64_t)");
}

BigInt::BigInt(double x) : rep_(new Rep) {
  Check(mp_init(&rep_->v), "BigInt::BigInt(double)");
  Check(mp_set_double(&rep_->v, x), "BigInt::BigInt(double)");
}

BigInt::BigInt(const BigInt& other) : rep_(new Rep) {
  Check(mp_init_copy(&rep_->v, &other.rep_->v), "BigInt::BigInt(const BigInt&)");
}

// Self-assignment is skipped. Otherwise mp_copy fills the already initialized rep_->v, so no new
// Rep is allocated.
BigInt& BigInt::operator=(const BigInt& other) {
  if (this != &other) Check(mp_copy(&other.rep_->v, &rep_->v), "BigInt::operator=");
  return *this;
}

BigInt::~BigInt() {
  mp_clear(&rep_->v);
  delete rep_;
}

uint64_t BigInt::GetUnsigned() const {
  // Negative values are rejected before the signed 64-bit read, so the cast never turns a negative
  // number into a large unsigned one.
  if (mp_isneg(&rep_->v)) Fail("BigInt::GetUnsigned: negative value");
  return static_cast<uint64_t>(mp_get_i64(&rep_->v));
}

double BigInt::GetDouble() const { return mp_get_double(&rep_->v); }

bool BigInt::IsPrime(uint64_t v) {
  const BigInt a(v);
  mp_bool result = MP_NO;
  // A negative trial count selects the deterministic test, exact for 64 bits.
  Check(mp_prime_is_prime(&a.rep_->v, -1, &result), "BigInt::IsPrime");
  return result == MP_YES;
}

void BigInt::Neg(BigInt& out, const BigInt& a) {
  Check(mp_neg(&a.rep_->v, &out.rep_->v), "BigInt::Neg");
}

void BigInt::Add(BigInt& out, const BigInt& a, const BigInt& b) {
  Check(mp_add(&a.rep_->v, &b.rep_->v, &out.rep_->v), "BigInt::Add");
}

void BigInt::Sub(BigInt& out, const BigInt& a, const BigInt& b) {
  Check(mp_sub(&a.rep_->v, &b.rep_->v, &out.rep_->v), "BigInt::Sub");
}

void BigInt::Mult(BigInt& out, const BigInt& a, const BigInt& b) {
  Check(mp_mul(&a.rep_->v, &b.rep_->v, &out.rep_->v), "BigInt::Mult");
}

void BigInt::Div2(BigInt& out, const BigInt& a) {
  if (mp_isneg(&a.rep_->v)) Fail("BigInt::Div2: negative value");
  // Because negative inputs are rejected, halving is floor division: 7 becomes 3.
  Check(mp_div_2(&a.rep_->v, &out.rep_->v), "BigInt::Div2");
}

void BigInt::Mod(BigInt& out, const BigInt& a, const BigInt& m) {
  Check(mp_mod(&a.rep_->v, &m.rep_->v, &out.rep_->v), "BigInt::Mod");
}

// Reduces a into out, then recenters it by subtracting m when the remainder exceeds half. For m =
// 7, half = 3 and a = 12, the remainder 5 exceeds 3, so out becomes -2.
void BigInt::NormalizeMod(BigInt& out, const BigInt& a, const BigInt& m, const BigInt& half) {
  // m and half may alias out; read them before the remainder lands there.
  if (&out == &m || &out == &half) {
    const BigInt m_copy(m), half_copy(half);
    NormalizeMod(out, a, m_copy, half_copy);
    return;
  }
  Check(mp_mod(&a.rep_->v, &m.rep_->v, &out.rep_->v), "BigInt::NormalizeMod");
  if (mp_cmp(&out.rep_->v, &half.rep_->v) == MP_GT) {
    Check(mp_sub(&out.rep_->v, &m.rep_->v, &out.rep_->v), "BigInt::NormalizeMod");
  }
}

}  // namespace tavorin
