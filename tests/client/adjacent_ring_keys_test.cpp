// Promotion and descent keys of a two-ring chain, checked through the row
// identity with the lower secret embedded as s_l(Y^2).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "death_test.h"
#include "tavorin/ntt_handler.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

using T = unsigned long long;
using U128 = unsigned __int128;

// Seeds differ only in their first byte, so distinct k give distinct, reproducible client seeds.
prng::Seed FixedSeed(int k) {
  prng::Seed s{};
  s[0] = static_cast<std::uint8_t>(k);
  return s;
}

// Montgomery product a*b/R mod q, from first principles (R^-1 cached per q).
T MontQ(T a, T b, T q) {
  // The cache is per thread. Its initial q of 0 never equals a real modulus, so the first call
  // always computes the inverse.
  static thread_local T last_q = 0;
  static thread_local U128 inv = 0;
  if (q != last_q) {
    // base is 2^64 mod q, and square-and-multiply raises it to q - 2, giving R^-1 by Fermat for
    // prime q.
    U128 base = (static_cast<U128>(1) << 64) % q, e = q - 2;
    inv = 1;
    while (e) {
      if (e & 1) inv = inv * base % q;
      base = base * base % q;
      e >>= 1;
    }
    last_q = q;
  }
  // a*b fits in 128 bits, and reducing before multiplying by inv (< q) keeps the second product in
  // range too.
  return static_cast<T>(static_cast<U128>(a) * b % q * inv % q);
}

// Members are destroyed in reverse order: the client first, then the context, then the parameters.
struct Ring {
  std::unique_ptr<Parameter<T>> param;
  std::shared_ptr<ClientContext<T>> context;
  std::unique_ptr<UserInterface<T>> client;
};

// lower is the lower ring's client, or nullptr when none is attached. seed keeps each client's
// randomness distinct and repeatable.
Ring MakeRing(int log_degree, RingType type, const UserInterface<T>* lower, int seed) {
  auto recipe = testkit::MiddleRecipe<T>();
  recipe.log_degree = log_degree;
  Ring r;
  r.param = testkit::Build(recipe, type);
  r.context = ClientContext<T>::Create(*r.param);
  r.client = std::make_unique<UserInterface<T>>(r.context, false, prng::Backend::kShake128, false,
                                                FixedSeed(seed), lower);
  return r;
}

// Layout-ordered words of a pool-sized buffer.
std::vector<T> Chain(const Parameter<T>& p, const T* pool_words, const NPInfo& np) {
  const int N = p.Degree();
  std::vector<T> out;
  const T* q = pool_words + static_cast<long long>(p.GetMaxNumTer() - np.num_ter) * N;
  out.insert(out.end(), q, q + static_cast<long long>(np.GetNumQ()) * N);
  const T* aux = pool_words + static_cast<long long>(p.GetMaxNumQ()) * N;
  out.insert(out.end(), aux, aux + static_cast<long long>(np.num_aux) * N);
  return out;
}

void CheckRows(const Ring& up, const EvaluationKey<T>& key, const std::vector<T>& enc,
               const std::vector<T>& target) {
  // For each gadget row the check forms bx + ax*enc and subtracts P*target on that row's Q limbs,
  // where P is the aux-prime product. What remains must be one small error polynomial.
  const NPInfo np = key.GetNP();
  const Parameter<T>& p = *up.param;
  const int N = p.Degree();
  const int num_q = np.GetNumQ();
  const int a = np.num_aux;
  const std::vector<T> primes = p.GetPrimeVector(np);
  // Rows are ceil(num_q / a); for example num_q = 5 and a = 2 give 3.
  ASSERT_EQ(key.GetBeta(), (num_q + a - 1) / a);
  for (int row = 0; row < key.GetBeta(); ++row) {
    DeviceVector<T> d(N * np.GetNumTotal());
    for (int j = 0; j < np.GetNumTotal(); ++j) {
      const T q = primes[j];
      U128 pm = 1;
      // pm is the product of all aux primes reduced mod the current limb's prime.
      for (int i = 0; i < a; ++i) pm = pm * primes[num_q + i] % q;
      for (int k = 0; k < N; ++k) {
        const size_t w = static_cast<size_t>(j) * N + k;
        // The Montgomery product divides by R, matching how the key's ax is combined with the
        // encoded secret.
        U128 v = static_cast<U128>(key.Bx(row).data()[w]) + MontQ(key.Ax(row).data()[w], enc[w], q);
        // Row r covers Q limbs r*a through r*a + a - 1; with a = 2, row 1 covers limbs 2 and 3.
        // Adding q minus the term subtracts without going negative, and v stays below 3q.
        if (j < num_q && j / a == row) v += q - static_cast<T>(pm * target[w] % q);
        d.data()[w] = static_cast<T>(v % q);
      }
    }
    DvView<T> view = d.View(N * a, 0);
    // Returns the difference to coefficients so it can be read as signed integers.
    up.context->ntt_handler_.INTT(view, np, view, true);
    for (int k = 0; k < N; ++k) {
      long long e0 = 0;
      for (int j = 0; j < np.GetNumTotal(); ++j) {
        const T q = primes[j], v = d.data()[static_cast<size_t>(j) * N + k];
        // Centers each residue into roughly (-q/2, q/2], so q - 3 reads as -3.
        const long long e = v > q / 2 ? -static_cast<long long>(q - v) : static_cast<long long>(v);
        if (j == 0) e0 = e;
        // Equal centered values on every limb mean the error is one small integer lifted by CRT,
        // not merely small modulo each prime separately.
        ASSERT_EQ(e, e0) << "row " << row << " coefficient " << k;
      }
      ASSERT_LE(std::llabs(e0), 19);
    }
  }
}

TEST(AdjacentRingKeysTest, PromotionAndDescentKeysForEveryCoveredLevel) {
  for (RingType lower_type : {RingType::kStandard, RingType::kConjugateInvariant}) {
    SCOPED_TRACE(static_cast<int>(lower_type));
    Ring low = MakeRing(14, lower_type, nullptr, 1);
    Ring up = MakeRing(15, RingType::kStandard, low.client.get(), 2);
    // One promotion key and one descent key are expected for each level from 0 to last, hence
    // 2*(last+1) map entries.
    up.client->PrepareAdjacentRingKeys(*low.client);
    const Parameter<T>& p = *up.param;
    // Covered levels stop at the smaller of the two rings' maximum residual levels.
    const int last = std::min(p.MaxResidualLevel(), low.param->MaxResidualLevel());
    ASSERT_GE(last, 0);
    EXPECT_EQ(up.client->GetEvkMap().size(), 2u * (last + 1));

    // The embedded lower secret, independently: from the lower secret's
    // transform words, duplicated (same ring type) or mirrored per block.
    const NPInfo pool(p.GetMaxNumMain(), p.GetMaxNumTer(), p.GetMaxNumAux());
    const int Nl = low.param->Degree();
    const DvConstView<T> sl = low.client->MainSecretConstView(low.param->NativeSecretId(), 0);
    // The upper ring has twice the degree, so each lower limb block of Nl words grows to 2Nl.
    std::vector<T> embedded(2 * static_cast<size_t>(sl.TotalSize()));
    for (long long b = 0; b < sl.TotalSize() / Nl; ++b)
      for (int i = 0; i < Nl; ++i) {
        const T v = sl.data()[b * Nl + i];
        if (lower_type == RingType::kStandard) {
          // For a standard lower ring each transform word is duplicated into two adjacent slots.
          // The block below checks that this really is s_l(Y^2).
          embedded[2 * (b * Nl + i)] = embedded[2 * (b * Nl + i) + 1] = v;
        } else {
          // For a conjugate-invariant lower ring word i also lands at its mirror 2Nl - 1 - i
          // within the doubled block.
          embedded[2 * b * Nl + i] = v;
          embedded[2 * b * Nl + 2 * Nl - 1 - i] = v;
        }
      }
    if (lower_type == RingType::kStandard) {
      // s_l(Y^2) in coefficients: the lower coefficients at even positions.
      DeviceVector<T> c(static_cast<int>(embedded.size()));
      std::copy(embedded.begin(), embedded.end(), c.data());
      DvView<T> v = c.View(p.Degree() * pool.num_aux, 0);
      up.context->ntt_handler_.INTT(v, pool, v, true);
      // Only the first limb's coefficients are inspected; every odd coefficient must be zero.
      for (int k = 1; k < p.Degree(); k += 2) ASSERT_EQ(c.data()[k], 0u);
    }
    const T* su = up.client->MainSecretConstView(p.NativeSecretId(), 0).data();
    for (int level = 0; level <= last; ++level) {
      SCOPED_TRACE(level);
      // Every level's keys exist with their layout; the identity is checked
      // on all levels of one chain and the two ends of the other.
      const bool check = lower_type == RingType::kStandard || level == 0 || level == last;
      const auto& promo = up.client->GetEvkMap().GetPromotionKey(p.NativeSecretId(), level, lower_type);
      const auto& desc = up.client->GetEvkMap().GetDescentKey(p.NativeSecretId(), level, lower_type);
      const NPInfo np = promo.GetNP();
      const NPInfo want = p.LevelToNP(level, 0);
      EXPECT_EQ(np.num_main, want.num_main);
      EXPECT_EQ(np.num_ter, want.num_ter);
      // The aux count is chosen by the lower ring's parameters for the level's main and ter
      // counts.
      EXPECT_EQ(np.num_aux, low.param->OptimalNumAuxExact(want.num_main, want.num_ter, 0));
      if (!check) continue;
      // The promotion key must decrypt under the upper secret to P times the embedded lower
      // secret, and the descent key must do the reverse.
      CheckRows(up, promo, Chain(p, su, np), Chain(p, embedded.data(), np));
      CheckRows(up, desc, Chain(p, embedded.data(), np), Chain(p, su, np));
    }
  }
}

// Builds a client with no lower ring attached.
Ring TinyRing(int log_degree, RingType type, int seed) {
  Ring r;
  r.param = testkit::Tiny<T>(log_degree, type);
  r.context = ClientContext<T>::Create(*r.param);
  r.client = std::make_unique<UserInterface<T>>(r.context, false, prng::Backend::kShake128, false,
                                                FixedSeed(seed));
  return r;
}

TEST(AdjacentRingKeysDeathTest, ChecksInOrder) {
  Ring tiny_low = TinyRing(4, RingType::kStandard, 8);
  Ring same = TinyRing(4, RingType::kStandard, 3);
  // Two rings of the same degree are not adjacent.
  EXPECT_FAIL(same.client->PrepareAdjacentRingKeys(*tiny_low.client),
              "PrepareAdjacentRingKeys: clients must own adjacent lower/upper rings");
  Ring ci_up = TinyRing(5, RingType::kConjugateInvariant, 4);
  // A conjugate-invariant upper ring is rejected with the same message, even at twice the lower
  // degree.
  EXPECT_FAIL(ci_up.client->PrepareAdjacentRingKeys(*tiny_low.client),
              "PrepareAdjacentRingKeys: clients must own adjacent lower/upper rings");
  // Same pool shape, one prime different.
  auto recipe = testkit::TinyRecipe<T>(5);
  const T changed = recipe.main.back();
  // Overwrites the last main prime with a listed prime not already in the recipe; the loop keeps
  // the last such candidate. The degrees stay adjacent, so only the pool check can fail.
  for (unsigned long long q : testkit::kNttPrimes40)
    if (std::find(recipe.main.begin(), recipe.main.end(), q) == recipe.main.end()) recipe.main.back() = q;
  ASSERT_NE(recipe.main.back(), changed);
  auto param = testkit::Build(recipe, RingType::kStandard);
  auto context = ClientContext<T>::Create(*param);
  UserInterface<T> other(context, false, prng::Backend::kShake128, false, FixedSeed(5));
  EXPECT_FAIL(other.PrepareAdjacentRingKeys(*tiny_low.client),
              "PrepareAdjacentRingKeys: full prime pools differ");
  // A maximum residual level at the level count is not a level.
  auto wide = testkit::TinyRecipe<T>(5);
  // Both recipes get the same out-of-range setting. Because the test expects the layout message,
  // the adjacency and pool checks must pass for this pair first.
  wide.max_residual_level = static_cast<int>(wide.level_config.size());
  auto wide_param = testkit::Build(wide, RingType::kStandard);
  auto wide_context = ClientContext<T>::Create(*wide_param);
  auto narrow = testkit::TinyRecipe<T>(4);
  narrow.max_residual_level = static_cast<int>(narrow.level_config.size());
  auto narrow_param = testkit::Build(narrow, RingType::kStandard);
  auto narrow_context = ClientContext<T>::Create(*narrow_param);
  UserInterface<T> wide_client(wide_context, false, prng::Backend::kShake128, false, FixedSeed(6));
  UserInterface<T> narrow_client(narrow_context, false, prng::Backend::kShake128, false, FixedSeed(7));
  EXPECT_FAIL(wide_client.PrepareAdjacentRingKeys(narrow_client),
              "PrepareAdjacentRingKeys: residual level layouts differ");
}

}  // namespace
}  // namespace tavorin
