/*
 * Tests ElementWiseHandler and its limb kernels against reference arithmetic done in 128-bit
 * integers: the Montgomery product, accumulation, PAccum, the conjugate-pair fold, Galois factors,
 * and Permute on both ring types. The fixture builds one small parameter set and a handler on it,
 * and records the smallest prime of the whole set as the bound for random words. Inputs usually
 * carry more Q limbs and their own aux part, and Read maps each limb through the layout rule so
 * the expected values come from the right words. Other tests check that every instruction set
 * gives the portable results, and that each refused call fails with its exact message.
 */
#include "tavorin/element_wise_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arith/element_wise_kernels_internal.h"
#include "death_test.h"
#include "tavorin/ntt.h"
#include "tavorin/number_theory.h"
#include "testkit.h"

namespace tavorin {
namespace {

using U128 = unsigned __int128;

// Bits in a word: 32 or 64. 2^kWidth is the Montgomery radix R used by ToMont.
template <typename T>
constexpr int kWidth = 8 * static_cast<int>(sizeof(T));

// Reference arithmetic on wide integers.
template <typename T>
T MulMod(T a, T b, T q) {
  // Both factors are below 2^64, so their product fits in 128 bits before the reduction.
  return static_cast<T>(static_cast<U128>(a) * b % q);
}
template <typename T>
T PowModRef(T a, unsigned long long e, T q) {
  // 1 % q is 0 when q is 1, so the result is reduced even when e is 0.
  T r = 1 % q;
  // Square-and-multiply over the bits of e. For e = 5 (binary 101), r takes a at bit 0 and a^4 at
  // bit 2, giving a^5.
  for (; e != 0; e >>= 1, a = MulMod(a, a, q))
    if (e & 1) r = MulMod(r, a, q);
  return r;
}
// x * 2^w mod q: the Montgomery form of a plain residue.
template <typename T>
T ToMont(T x, T q) {
  // The shift is done in 128 bits, so x < q shifted by 32 or 64 never overflows.
  return static_cast<T>((static_cast<U128>(x) << kWidth<T>) % q);
}

// Reverses the low `bits` bits of x. With 3 bits, 1 (001) maps to 4 (100) and 6 (110) maps to 3
// (011).
unsigned Rev(unsigned x, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1u) << (bits - 1 - i);
  return r;
}

// A polynomial buffer of `limbs` limbs with its own aux part, filled with
// words below every prime of the set.
template <typename T>
struct Poly {
  // All Q limbs come first, then the aux limbs, with N words per limb.
  std::vector<T> words;
  // The number of trailing words that form the aux part. The views take it as their third
  // argument.
  int aux_words = 0;
  DvConstView<T> View() const {
    return DvConstView<T>(words.data(), static_cast<int>(words.size()), aux_words);
  }
  DvView<T> MutView() {
    return DvView<T>(words.data(), static_cast<int>(words.size()), aux_words);
  }
};

// Every word is below the smallest prime of the set, so it is a valid residue in any limb. The aux
// part is the last aux_limbs * N words.
template <typename T>
Poly<T> RandomPoly(int N, int q_limbs, int aux_limbs, T bound, std::mt19937_64& rng) {
  Poly<T> p;
  p.words.resize(static_cast<std::size_t>(N) * (q_limbs + aux_limbs));
  for (T& w : p.words) w = static_cast<T>(rng() % bound);
  p.aux_words = N * aux_limbs;
  return p;
}

template <typename T>
class ElementWiseTest : public ::testing::Test {
 protected:
  // bound_ starts at all ones and is lowered to the smallest main, ter or aux prime.
  void SetUp() override {
    param_ = testkit::Tiny<T>(3);
    handler_ = std::make_unique<ElementWiseHandler<T>>(*param_);
    N_ = param_->Degree();
    const NPInfo all(param_->GetMaxNumMain(), param_->GetMaxNumTer(), param_->GetMaxNumAux());
    bound_ = ~T{0};
    for (T q : param_->GetPrimeVector(all)) bound_ = std::min(bound_, q);
  }

  // Word k of limb `limb` of `in` under the layout rule for np.
  T Read(const Poly<T>& in, const NPInfo& np, int limb, int k) const {
    // Q limbs are indexed directly. A limb at or past np's Q count is an aux limb and is shifted
    // past the input's unused Q limbs.
    std::size_t at = static_cast<std::size_t>(limb) * N_ + k;
    // Example: N = 8, input with 5 Q and 2 aux limbs (56 words, 16 aux), np with 3 Q limbs. Limb 3
    // maps to 24 + (56 - 16 - 24) = 40, the first aux word.
    if (limb >= np.GetNumQ()) at += in.words.size() - in.aux_words - std::size_t(N_) * np.GetNumQ();
    return in.words[at];
  }

  std::unique_ptr<Parameter<T>> param_;
  std::unique_ptr<ElementWiseHandler<T>> handler_;
  int N_ = 0;
  T bound_ = 0;
  // A fixed seed keeps every run on the same words.
  std::mt19937_64 rng_{7};
};

using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(ElementWiseTest, WordTypes);

TYPED_TEST(ElementWiseTest, InvPrimesAreMontgomeryConstants) {
  using T = TypeParam;
  // An empty prime list gives an empty list of inverses.
  EXPECT_TRUE(cpu_ntt::detail::InvPrimes(std::vector<T>{}).empty());
  const std::vector<T> primes =
      this->param_->GetPrimeVector(NPInfo(this->param_->GetMaxNumMain(), 0, 1));
  const auto inv = cpu_ntt::detail::InvPrimes(primes);
  // The inverses are signed, with the width of a word.
  static_assert(sizeof(inv[0]) == sizeof(T) && std::is_signed_v<typename decltype(inv)::value_type>);
  ASSERT_EQ(inv.size(), primes.size());
  // The product wraps modulo 2^w in T, so q * inv must be exactly 1 in word arithmetic.
  for (std::size_t i = 0; i < primes.size(); ++i)
    EXPECT_EQ(static_cast<T>(primes[i] * static_cast<T>(inv[i])), T{1}) << primes[i];
}

// Inputs hold more Q primes than np and their own aux parts, so every case also
// exercises the layout rule: skipped Q limbs, aux read after the input's Q part.
TYPED_TEST(ElementWiseTest, MultIsTheMontgomeryProduct) {
  using T = TypeParam;
  // 2 main + 1 ter gives 3 Q limbs, plus 1 aux limb, so 4 limbs in all. a skips its Q limbs 3 and
  // 4; b's layout matches np exactly.
  const NPInfo np(2, 1, 1);
  const int N = this->N_;
  const std::vector<T> primes = this->param_->GetPrimeVector(np);
  Poly<T> a = RandomPoly<T>(N, 5, 2, this->bound_, this->rng_);
  Poly<T> b = RandomPoly<T>(N, 3, 1, this->bound_, this->rng_);
  std::vector<T> out_words(static_cast<std::size_t>(N) * 4);
  // One output of 4 limbs, whose last N words are its aux part.
  std::vector<DvView<T>> outs = {DvView<T>(out_words.data(), N * 4, N)};
  this->handler_->Mult(outs, np, {a.View()}, {b.View()});
  for (int i = 0; i < 4; ++i) {
    const T q = primes[i];
    for (int k = 0; k < N; ++k) {
      const T got = out_words[static_cast<std::size_t>(i) * N + k];
      const T x = this->Read(a, np, i, k), y = this->Read(b, np, i, k);
      ASSERT_LT(got, q);
      // got * 2^w = x * y (mod q).
      ASSERT_EQ(ToMont(got, q), MulMod(x, y, q)) << "limb " << i << " word " << k;
    }
  }
  // The Montgomery form of 1 is the identity.
  Poly<T> one;
  // Montgomery 1 (R mod q) in each of the 4 limbs, laid out exactly as np.
  one.words.resize(static_cast<std::size_t>(N) * 4);
  one.aux_words = N;
  for (int i = 0; i < 4; ++i)
    std::fill_n(one.words.begin() + i * N, N, ToMont(T{1}, primes[i]));
  Poly<T> x = RandomPoly<T>(N, 3, 1, this->bound_, this->rng_);
  // Mult of x by R mod q gives x * R * R^-1 = x in each limb.
  this->handler_->Mult(outs, np, {x.View()}, {one.View()});
  // Word-for-word equality holds only because x has exactly np's 3 Q limbs and 1 aux limb.
  EXPECT_EQ(out_words, x.words);
}

TYPED_TEST(ElementWiseTest, AccumSumsEverySummand) {
  using T = TypeParam;
  // 3 + 2 Q limbs and 2 aux limbs make the 7 limbs counted by n. The polys have the same shape.
  const NPInfo np(3, 2, 2);
  const int N = this->N_, n = 7;
  const std::vector<T> primes = this->param_->GetPrimeVector(np);
  std::vector<Poly<T>> polys;
  for (int s = 0; s < 4; ++s) polys.push_back(RandomPoly<T>(N, 5, 2, this->bound_, this->rng_));
  // count 0 checks that an empty sum overwrites the preset fill with zeros.
  for (int count : {0, 1, 3}) {
    SCOPED_TRACE(count);
    std::vector<std::vector<DvConstView<T>>> ins;
    // Entry s pairs one summand per output: output j takes polys[s + j].
    for (int s = 0; s < count; ++s) ins.push_back({polys[s].View(), polys[s + 1].View()});
    std::vector<T> w0(std::size_t(N) * n, 12345), w1(std::size_t(N) * n, 6789);
    std::vector<DvView<T>> outs = {DvView<T>(w0.data(), N * n, 2 * N),
                                   DvView<T>(w1.data(), N * n, 2 * N)};
    this->handler_->Accum(outs, np, ins);
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < N; ++k) {
          // At most 3 summands are added in 128 bits before one final reduction.
          U128 sum = 0;
          for (int s = 0; s < count; ++s) sum += this->Read(polys[s + j], np, i, k);
          const T got = (j == 0 ? w0 : w1)[std::size_t(i) * N + k];
          ASSERT_EQ(got, static_cast<T>(sum % primes[i])) << j << " " << i << " " << k;
        }
  }
}

TYPED_TEST(ElementWiseTest, PAccumIsBPlusAS) {
  using T = TypeParam;
  // 5 Q limbs and no aux limbs.
  const NPInfo np(3, 2, 0);
  const int N = this->N_, n = 5;
  const std::vector<T> primes = this->param_->GetPrimeVector(np);
  Poly<T> a = RandomPoly<T>(N, n, 0, this->bound_, this->rng_);
  Poly<T> b = RandomPoly<T>(N, n, 0, this->bound_, this->rng_);
  // s has 2 extra aux limbs past the 5 Q limbs; only its first 5 limbs are read.
  Poly<T> s = RandomPoly<T>(N, n, 2, this->bound_, this->rng_);  // a secret with aux limbs
  std::vector<T> out_words(std::size_t(N) * n);
  std::vector<DvView<T>> outs = {DvView<T>(out_words.data(), N * n, 0)};
  this->handler_->PAccum(outs, np, {{a.View()}, {b.View()}}, {s.View()});
  for (int i = 0; i < n; ++i) {
    const T q = primes[i];
    // R^-1 mod q, to undo the Montgomery product's factor.
    const T r_inv = InvMod<T>(ToMont(T{1}, q), q);
    for (int k = 0; k < N; ++k) {
      const std::size_t at = std::size_t(i) * N + k;
      // The expected word is the Montgomery product of a and s, plus b, all mod q.
      const T want = static_cast<T>(
          (MulMod(MulMod(a.words[at], s.words[at], q), r_inv, q) + U128{b.words[at]}) % q);
      ASSERT_EQ(out_words[at], want) << i << " " << k;
    }
  }
}

TYPED_TEST(ElementWiseTest, FoldConjugatePairs) {
  using T = TypeParam;
  // Two Q limbs of N = 8 words each. The output keeps N/2 words per limb.
  const NPInfo np(1, 1, 0);
  const int N = this->N_;
  ASSERT_EQ(N, 8);
  const std::vector<T> primes = this->param_->GetPrimeVector(np);
  // Limb 0 sums small words; limb 1 sums q-1 and q-2, which wraps.
  std::vector<T> src = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  src[8] = primes[1] - 1;
  src[15] = primes[1] - 2;
  std::vector<T> dst(8, 99);
  DvView<T> dv(dst.data(), 8, 0);
  this->handler_->FoldConjugatePairs(dv, DvConstView<T>(src.data(), 16, 0), np);
  // Word k is paired with word N-1-k. Limb 0 gives 1+8 = 2+7 = ... = 9. Limb 1 gives (q-1)+(q-2) =
  // 2q-3, which reduces to q-3; its other pairs are 0.
  EXPECT_EQ(dst, (std::vector<T>{9, 9, 9, 9, primes[1] - 3, 0, 0, 0}));
}

TYPED_TEST(ElementWiseTest, GaloisFactors) {
  const int slots = this->param_->GetMaxNumSlots();
  // Amount -1 maps to 2N-1, the factor of conjugation.
  EXPECT_EQ(this->handler_->PermuteAmountToGaloisFactor(-1), 2u * this->N_ - 1);
  EXPECT_EQ(this->handler_->PermuteAmountToGaloisFactor(0), 1u);
  EXPECT_EQ(this->handler_->PermuteAmountToGaloisFactor(1), 5u);
  // The factor is 5^amount reduced mod 2N. For N = 8, 25 mod 16 = 9.
  EXPECT_EQ(this->handler_->PermuteAmountToGaloisFactor(2), 25u % (2 * this->N_));
  // The test expects 5^slots to be 1 mod 2N, so the factors repeat with period slots.
  EXPECT_EQ(this->handler_->PermuteAmountToGaloisFactor(slots), 1u);
}

// A primitive 2^k-th root of unity modulo q (q = 1 mod 2^k), found by trial.
template <typename T>
T RootOfUnity(T q, int order) {
  for (T x = 2;; ++x) {
    // r has order dividing `order`. For a power-of-two order, r is primitive exactly when
    // r^(order/2) is not 1. Such an r exists because q = 1 mod order.
    const T r = PowModRef<T>(x, (q - 1) / order, q);
    if (PowModRef<T>(r, order / 2, q) != 1) return r;
  }
}

// Transform-domain words by naive evaluation: word j = a(root^(step*brv(j)+1))
// in Montgomery form.
template <typename T>
std::vector<T> Evaluate(const std::vector<T>& coeffs, int N, T q, T root, int step,
                        unsigned long long g = 1) {
  // N is a power of two, so its trailing zero count is log2 N.
  const int log_n = __builtin_ctz(static_cast<unsigned>(N));
  std::vector<T> out(N);
  for (int j = 0; j < N; ++j) {
    // The evaluation point is root^(g * (step * Rev(j) + 1)). With g = 1 this is the plain
    // transform order; with g it is the image under X -> X^g.
    const T x = PowModRef<T>(root, g * (static_cast<unsigned long long>(step) * Rev(j, log_n) + 1), q);
    U128 sum = 0;
    T power = 1;
    for (int k = 0; k < N; ++k, power = MulMod(power, x, q))
      sum = (sum + MulMod(coeffs[k], power, q)) % q;
    out[j] = ToMont(static_cast<T>(sum), q);
  }
  return out;
}

// a(X^g) mod X^N + 1 formed on coefficients: X^k -> +-X^(kg mod 2N).
template <typename T>
std::vector<T> SubstituteNegacyclic(const std::vector<T>& a, int N, unsigned g, T q) {
  std::vector<T> out(N, 0);
  for (int k = 0; k < N; ++k) {
    // X^N = -1, so exponents at or past N land on X^(e - N) with a minus sign. Example: N = 8, g =
    // 5, k = 3 gives e = 15, which goes to word 7 negated.
    const unsigned long long e = static_cast<unsigned long long>(k) * g % (2 * N);
    const T c = a[k] % q;
    T& slot = out[e % N];
    // (q - c) % q sends c = 0 to 0 rather than to q.
    slot = static_cast<T>((U128{slot} + (e < static_cast<unsigned>(N) ? c : (q - c) % q)) % q);
  }
  return out;
}

// Permute on the standard ring against the real transform of a(X^g).
TYPED_TEST(ElementWiseTest, PermuteIsTheAutomorphismOnTheStandardRing) {
  using T = TypeParam;
  const NPInfo np(2, 1, 1);
  const int N = this->N_, n = 4;
  const std::vector<T> primes = this->param_->GetPrimeVector(np);
  std::vector<T> coeffs(N);
  for (T& c : coeffs) c = static_cast<T>(this->rng_() % this->bound_);
  // The input: every limb is NTT(a) of its prime, laid out as np.
  std::vector<T> in_words(std::size_t(N) * n);
  for (int i = 0; i < n; ++i) {
    // Every limb holds the same coefficients, transformed under its own prime.
    std::copy(coeffs.begin(), coeffs.end(), in_words.begin() + i * N);
    cpu_ntt::NttOneLimb(in_words.data() + i * N, cpu_ntt::BuildTwiddles(primes[i], N), N, true);
  }
  const DvConstView<T> in(in_words.data(), N * n, N);
  const int slots = this->param_->GetMaxNumSlots();
  // slots acts as the identity factor and -1 as conjugation. The other amounts are nontrivial
  // rotations.
  for (int amount : {0, 1, 2, 3, slots - 1, slots, -1}) {
    SCOPED_TRACE(amount);
    const unsigned g = this->handler_->PermuteAmountToGaloisFactor(amount);
    std::vector<T> out_words(std::size_t(N) * n, 0);
    std::vector<DvView<T>> outs = {DvView<T>(out_words.data(), N * n, N)};
    this->handler_->Permute(outs, np, amount, {in});
    for (int i = 0; i < n; ++i) {
      // The expected limb is built on coefficients and then transformed, so it does not rest on
      // the handler's index map.
      std::vector<T> want = SubstituteNegacyclic(coeffs, N, g, primes[i]);
      cpu_ntt::NttOneLimb(want.data(), cpu_ntt::BuildTwiddles(primes[i], N), N, true);
      EXPECT_EQ(std::vector<T>(out_words.begin() + i * N, out_words.begin() + (i + 1) * N), want)
          << "limb " << i;
    }
    if (amount == -1) {
      // Conjugation is an involution.
      std::vector<T> back(std::size_t(N) * n);
      std::vector<DvView<T>> outs2 = {DvView<T>(back.data(), N * n, N)};
      // The first output, viewed as const, becomes the input of the second conjugation.
      this->handler_->Permute(outs2, np, -1, {DvConstView<T>(outs[0])});
      EXPECT_EQ(back, in_words);
    }
  }
}

// On the conjugate-invariant ring word j is a(zeta^(4 brv(j) + 1)), zeta a
// primitive 4N-th root; the image of X -> X^g is a(zeta^(g (4 brv(j) + 1))).
TYPED_TEST(ElementWiseTest, PermuteOnTheConjugateInvariantRing) {
  using T = TypeParam;
  // log_n 3 and 5 give degrees 8 and 32.
  for (int log_n : {3, 5}) {
    SCOPED_TRACE(log_n);
    auto param = testkit::Tiny<T>(log_n, RingType::kConjugateInvariant);
    const ElementWiseHandler<T> handler(*param);
    const int N = param->Degree();
    const NPInfo np(1, 1, 1);
    const std::vector<T> primes = param->GetPrimeVector(np);
    std::vector<T> coeffs(N);
    for (T& c : coeffs) c = static_cast<T>(this->rng_() % this->bound_);
    std::vector<T> roots, in_words;
    for (T q : primes) {
      // Each prime gets its own primitive 4N-th root; the same root is used for the input and for
      // the expected output.
      roots.push_back(RootOfUnity<T>(q, 4 * N));
      const std::vector<T> limb = Evaluate(coeffs, N, q, roots.back(), 4);
      in_words.insert(in_words.end(), limb.begin(), limb.end());
    }
    const DvConstView<T> in(in_words.data(), N * 3, N);
    for (int amount : {1, 2, N - 1, N}) {
      SCOPED_TRACE(amount);
      // g multiplies the exponent of every evaluation point in the expected limbs.
      const unsigned g = handler.PermuteAmountToGaloisFactor(amount);
      std::vector<T> out_words(std::size_t(N) * 3);
      std::vector<DvView<T>> outs = {DvView<T>(out_words.data(), N * 3, N)};
      handler.Permute(outs, np, amount, {in});
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::vector<T>(out_words.begin() + i * N, out_words.begin() + (i + 1) * N),
                  Evaluate(coeffs, N, primes[i], roots[i], 4, g))
            << "limb " << i;
    }
  }
}

// Every instruction set gives the portable words, on a degree long enough for
// the vector loops and their tails.
TYPED_TEST(ElementWiseTest, InstructionSetsAgree) {
  using T = TypeParam;
  using elementwise::internal::Isa;
  const int N = 1000;  // not a multiple of any vector width
  // The smallest prime of the set serves as the single modulus for all kernels.
  const T q = this->bound_;
  const T q_inv = cpu_ntt::MontgomeryInverse<T>(q);
  std::vector<T> a(N), b(N), c(N);
  for (int k = 0; k < N; ++k) {
    a[k] = static_cast<T>(this->rng_() % q);
    b[k] = static_cast<T>(this->rng_() % q);
    c[k] = static_cast<T>(this->rng_() % q);
  }
  std::vector<int> map(N);
  // 7 is coprime to 1000, so k -> (7k + 3) mod N is a permutation of the indices.
  for (int k = 0; k < N; ++k) map[k] = static_cast<int>((7 * k + 3) % N);
  const T* three[] = {a.data(), b.data(), c.data()};
  auto run = [&](Isa isa) {
    elementwise::internal::SetIsaForTesting(isa);
    // Eleven result buffers. r[5] and r[7] to r[10] are gather outputs and r[6] is the fold
    // output.
    std::vector<std::vector<T>> r(11, std::vector<T>(N));
    elementwise::MultLimb(r[0].data(), a.data(), b.data(), N, q, q_inv);
    elementwise::MultAddLimb(r[1].data(), a.data(), b.data(), c.data(), N, q, q_inv);
    // SumLimb over the first 1, 2 and 3 of the arrays a, b, c.
    elementwise::SumLimb(r[2].data(), three, 1, N, q);
    elementwise::SumLimb(r[3].data(), three, 2, N, q);
    elementwise::SumLimb(r[4].data(), three, 3, N, q);
    T* outs[] = {r[5].data(), r[7].data(), r[8].data(), r[9].data(), r[10].data()};
    const T* ins[] = {a.data(), b.data(), c.data(), a.data(), b.data()};
    elementwise::GatherLimbs(outs, ins, 5, map.data(), N);
    elementwise::FoldLimb(r[6].data(), b.data(), N, q);
    // Restores automatic selection so that later tests are not pinned to one instruction set.
    elementwise::internal::SetIsaForTesting(Isa::kAuto);
    return r;
  };
  const auto want = run(Isa::kPortable);
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512})
    if (elementwise::internal::IsaSupported(isa)) {
      EXPECT_EQ(run(isa), want) << static_cast<int>(isa);
    }
}

// Reuses the fixture under a name ending in DeathTest, which gtest runs before the other suites.
template <typename T>
class ElementWiseDeathTest : public ElementWiseTest<T> {};
TYPED_TEST_SUITE(ElementWiseDeathTest, WordTypes);

TYPED_TEST(ElementWiseDeathTest, RefusesWhatTheKernelsCannotDo) {
  using T = TypeParam;
  const int N = this->N_;
  const ElementWiseHandler<T>& h = *this->handler_;
  auto ci = testkit::Tiny<T>(3, RingType::kConjugateInvariant);
  const ElementWiseHandler<T> ci_handler(*ci);
  // 16N words give room for non-overlapping regions: the input at 0, and outputs at 8N and 11N.
  std::vector<T> buf(std::size_t(N) * 16);
  const NPInfo q_only(2, 1, 0), with_aux(2, 1, 1);
  const DvConstView<T> poly(buf.data(), N * 3, 0);
  std::vector<DvView<T>> no_outs;
  std::vector<DvView<T>> one_out = {DvView<T>(buf.data() + N * 8, N * 3, 0)};
  std::vector<DvView<T>> two_outs = {one_out[0], DvView<T>(buf.data() + N * 11, N * 3, 0)};
  std::vector<T> dst(std::size_t(N) * 3);
  // fold_dst has the required N/2 words per limb; fold_big has the full N per limb and must be
  // refused.
  DvView<T> fold_dst(dst.data(), N / 2 * 3, 0), fold_big(dst.data(), N * 3, 0);
  const DvConstView<T> fold_src(buf.data(), N * 3, 0), fold_short(buf.data(), N * 3 - 1, 0);
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"conjugation_on_ci_ring", [&] { ci_handler.PermuteAmountToGaloisFactor(-1); },
       "Permute: conjugation is the identity on the conjugate-invariant ring"},
      {"conjugation_on_ci_ring_no_outputs", [&] { ci_handler.Permute(no_outs, q_only, -1, {}); },
       "Permute: conjugation is the identity on the conjugate-invariant ring"},
      {"paccum_two_outputs", [&] { h.PAccum(two_outs, q_only, {{poly}, {poly}}, {poly}); },
       "CPU PAccum: only the decrypt shape is supported"},
      {"paccum_two_secrets", [&] { h.PAccum(one_out, q_only, {{poly}, {poly}}, {poly, poly}); },
       "CPU PAccum: only the decrypt shape is supported"},
      {"paccum_aux", [&] { h.PAccum(one_out, with_aux, {{poly}, {poly}}, {poly}); },
       "CPU PAccum: decrypt requires num_aux == 0"},
      {"fold_aux", [&] { h.FoldConjugatePairs(fold_dst, fold_src, with_aux); },
       "FoldConjugatePairs: aux primes are not supported"},
      {"fold_dst_full_size", [&] { h.FoldConjugatePairs(fold_big, fold_src, q_only); },
       "FoldConjugatePairs: invalid dst size"},
      {"fold_src_short", [&] { h.FoldConjugatePairs(fold_dst, fold_short, q_only); },
       "FoldConjugatePairs: invalid src size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call must fail with exactly the given message.
    EXPECT_FAIL(c.call(), c.message);
  }
}

// Short lists and views too small for the layout are refused before a word is
// written.
TYPED_TEST(ElementWiseDeathTest, ChecksListsAndViewSizes) {
  using T = TypeParam;
  const int N = this->N_;
  const ElementWiseHandler<T>& h = *this->handler_;
  // Inputs read from the start of buf while outputs sit at 16N, so the two never overlap.
  std::vector<T> buf(std::size_t(N) * 32);
  const NPInfo np(2, 1, 1);  // 3 Q limbs, 1 aux limb
  const DvConstView<T> good(buf.data(), N * 4, N);
  // 3N words with an N-word aux part leave room for only 2 Q limbs.
  const DvConstView<T> short_q(buf.data(), N * 3, N);      // 2 Q limbs
  const DvConstView<T> no_aux(buf.data(), N * 3, 0);       // no aux part
  const DvConstView<T> paccum_in(buf.data(), N * 3, 0);
  const DvConstView<T> paccum_short(buf.data(), N * 3 - 1, 0);
  std::vector<DvView<T>> outs = {DvView<T>(buf.data() + N * 16, N * 4, N)};
  // One word short of the 4N that the layout needs.
  std::vector<DvView<T>> small = {DvView<T>(buf.data() + N * 16, N * 4 - 1, N)};
  std::vector<DvView<T>> paccum_out = {DvView<T>(buf.data() + N * 16, N * 3, 0)};
  std::vector<DvView<T>> paccum_small = {DvView<T>(buf.data() + N * 16, N * 2, 0)};
  const NPInfo q_only(2, 1, 0);
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"mult_short_lhs", [&] { h.Mult(outs, np, {}, {good}); },
       "Mult: input list shorter than output list"},
      {"mult_short_rhs", [&] { h.Mult(outs, np, {good}, {}); },
       "Mult: input list shorter than output list"},
      {"mult_small_output", [&] { h.Mult(small, np, {good}, {good}); }, "Mult: output view too small"},
      {"mult_short_q_part", [&] { h.Mult(outs, np, {good}, {short_q}); },
       "Mult: input view too small for the layout"},
      {"mult_no_aux_part", [&] { h.Mult(outs, np, {no_aux}, {good}); },
       "Mult: input view too small for the layout"},
      {"accum_short_list", [&] { h.Accum(outs, np, {{good}, {}}); },
       "Accum: input list shorter than output list"},
      {"accum_small_output", [&] { h.Accum(small, np, {}); }, "Accum: output view too small"},
      {"accum_short_q_part", [&] { h.Accum(outs, np, {{good}, {short_q}}); },
       "Accum: input view too small for the layout"},
      {"permute_short_list", [&] { h.Permute(outs, np, 1, {}); },
       "Permute: input list shorter than output list"},
      {"permute_small_output", [&] { h.Permute(small, np, 1, {good}); },
       "Permute: output view too small"},
      {"permute_no_aux_part", [&] { h.Permute(outs, np, 1, {no_aux}); },
       "Permute: input view too small for the layout"},
      {"paccum_empty_list", [&] { h.PAccum(paccum_out, q_only, {{paccum_in}, {}}, {paccum_in}); },
       "PAccum: input list shorter than output list"},
      {"paccum_small_output",
       [&] { h.PAccum(paccum_small, q_only, {{paccum_in}, {paccum_in}}, {paccum_in}); },
       "PAccum: output view too small"},
      {"paccum_short_secret",
       [&] { h.PAccum(paccum_out, q_only, {{paccum_in}, {paccum_in}}, {paccum_short}); },
       "PAccum: input view too small for the layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.call(), c.message);
  }
}

}  // namespace
}  // namespace tavorin
