/*
 * Supplies shared test fixtures: fixed prime tables, a Take helper that copies a slice of one
 * table into the word type T, and recipes that fill a ParameterSetRecipe for the tiny, middle and
 * realistic sets from slices of those tables. Build turns a recipe into a Parameter and then
 * applies its optional setters, so a caller gets a recipe first and builds it second. The
 * templates are instantiated here only for unsigned int and unsigned long long. Two helpers close
 * the file: a reference draw of sparse signed secret coefficients, and a counter-driven word
 * source whose shared atomic state tests set to replay the same seeds.
 */
#include "testkit.h"

#include <cmath>
#include <utility>

#include "tavorin/fail.h"

namespace tavorin::testkit {

// The recipes below read these tables by index range, so reordering or shortening a table changes
// which primes a set gets and can make Take fail.
const std::vector<unsigned long long> kNttPrimes30 = {
    1073479681ULL, 1068236801ULL, 1062469633ULL, 1056440321ULL, 1056178177ULL, 1053818881ULL,
    1052508161ULL, 1051721729ULL, 1049100289ULL, 1045430273ULL, 1037303809ULL, 1036779521ULL,
    1023148033ULL, 1019478017ULL, 1018429441ULL, 1015283713ULL, 1012924417ULL, 1010565121ULL,
    1007681537ULL, 1006108673ULL, 1005060097ULL, 1004535809ULL, 998244353ULL, 995622913ULL,
    993263617ULL, 985661441ULL, 983826433ULL, 980156417ULL, 979107841ULL, 977534977ULL,
    976224257ULL, 975175681ULL, 972029953ULL, 971243521ULL, 969146369ULL, 962854913ULL,
    962592769ULL, 958922753ULL, 958136321ULL, 957349889ULL, 951582721ULL, 950009857ULL,
    948699137ULL, 946339841ULL, 943718401ULL, 940572673ULL, 938475521ULL, 935329793ULL,
    932970497ULL, 925892609ULL, 924844033ULL, 919601153ULL, 919339009ULL, 918552577ULL,
    914096129ULL, 913309697ULL, 909377537ULL, 908328961ULL, 907804673ULL, 907542529ULL,
    907018241ULL, 903086081ULL, 900464641ULL, 899678209ULL,
};
const std::vector<unsigned long long> kNttPrimes31 = {
    2146959361ULL, 2142502913ULL, 2135162881ULL, 2134638593ULL,
};
const std::vector<unsigned long long> kNttPrimes40 = {
    1099510054913ULL, 1099507695617ULL, 1099504549889ULL, 1099502714881ULL, 1099500617729ULL,
    1099499569153ULL, 1099498258433ULL, 1099489607681ULL,
};
const std::vector<unsigned long long> kNttPrimes45 = {
    35184365273089ULL, 35184350330881ULL, 35184345088001ULL, 35184339320833ULL, 35184330145793ULL,
    35184329097217ULL, 35184320708609ULL, 35184318087169ULL, 35184316776449ULL, 35184314941441ULL,
    35184307077121ULL, 35184306290689ULL, 35184301047809ULL, 35184297639937ULL, 35184290562049ULL,
    35184284270593ULL, 35184281387009ULL, 35184279552001ULL, 35184275619841ULL, 35184272736257ULL,
    35184270114817ULL, 35184269590529ULL, 35184267231233ULL, 35184259891201ULL, 35184252813313ULL,
    35184252026881ULL, 35184249929729ULL, 35184243638273ULL, 35184242065409ULL, 35184240230401ULL,
    35184239706113ULL, 35184234725377ULL,
};
const std::vector<unsigned long long> kNttPrimes50 = {
    1125899902124033ULL, 1125899886395393ULL, 1125899884036097ULL, 1125899882987521ULL,
    1125899870404609ULL, 1125899865948161ULL, 1125899862016001ULL, 1125899861753857ULL,
};
const std::vector<unsigned long long> kNttPrimes58 = {
    288230376135196673ULL, 288230376131788801ULL, 288230376129691649ULL, 288230376128643073ULL,
    288230376126545921ULL, 288230376122613761ULL, 288230376121040897ULL, 288230376115535873ULL,
};
const std::vector<unsigned long long> kNttPrimes60 = {
    1152921504606584833ULL, 1152921504598720513ULL, 1152921504592429057ULL, 1152921504581419009ULL,
    1152921504580894721ULL, 1152921504578273281ULL, 1152921504577748993ULL, 1152921504577486849ULL,
};
const std::vector<unsigned long long> kNttPrimes63 = {
    9223372036836950017ULL, 9223372036829347841ULL, 9223372036824629249ULL, 9223372036818075649ULL,
};

template <typename T>
std::vector<T> Take(const std::vector<unsigned long long>& list, size_t first, size_t count) {
  // A range past the end fails at once instead of reading out of bounds; Take(kNttPrimes40, 0, 9)
  // fails because that table holds 8.
  if (first + count > list.size()) Fail("testkit::Take: not enough primes in the list");
  std::vector<T> out;
  out.reserve(count);
  for (size_t i = first; i < first + count; ++i) {
    // ~T{0} is the largest value of T, 4294967295 for unsigned int, so any 40-bit or wider prime
    // fails for 32-bit words; this is why the 32-bit recipes draw only from kNttPrimes30.
    if (list[i] > static_cast<unsigned long long>(static_cast<T>(~T{0}))) {
      Fail("testkit::Take: prime does not fit the word");
    }
    out.push_back(static_cast<T>(list[i]));
  }
  return out;
}

namespace {

// Gives num_main + 1 pairs with the same terminal count; MainLevels(3, 2) is (0,2), (1,2), (2,2),
// (3,2).
std::vector<std::pair<int, int>> MainLevels(int num_main, int num_ter) {
  std::vector<std::pair<int, int>> levels;
  for (int m = 0; m <= num_main; ++m) levels.emplace_back(m, num_ter);
  return levels;
}

}  // namespace

template <typename T>
ParameterSetRecipe<T> TinyRecipe(int log_degree) {
  // Any other degree fails, including 6, so a test cannot build a tiny set the header does not
  // list.
  if (log_degree != 3 && log_degree != 4 && log_degree != 5 && log_degree != 7) {
    Fail("testkit::TinyRecipe: tiny sets have N = 8, 16, 32 or 128");
  }
  ParameterSetRecipe<T> s;
  // log_degree 3 gives the name "tiny8".
  s.name = "tiny" + std::to_string(1 << log_degree);
  s.log_degree = log_degree;
  s.level_config = MainLevels(3, 2);
  s.max_residual_level = 3;
  s.additional_base = {0, 1};
  // The 64-bit sets take ter, main and aux from three separate tables. The 32-bit sets take all
  // three from kNttPrimes30 at indices 0-1, 2-4 and 5-6, so no prime serves in two pools.
  if constexpr (sizeof(T) == 8) {
    s.base_scale = std::ldexp(1.0, 40);
    s.ter = Take<T>(kNttPrimes50, 0, 2);
    s.main = Take<T>(kNttPrimes40, 0, 3);
    s.aux = Take<T>(kNttPrimes60, 0, 2);
    s.max_log_pq = 350.0;
  } else {
    s.base_scale = std::ldexp(1.0, 30);
    s.ter = Take<T>(kNttPrimes30, 0, 2);
    s.main = Take<T>(kNttPrimes30, 2, 3);
    s.aux = Take<T>(kNttPrimes30, 5, 2);
    s.max_log_pq = 220.0;
  }
  // Below N = 64 the default sparse weight 32 exceeds the dense weight N/2.
  if (log_degree < 6) s.sparse_hamming_weight = (1 << log_degree) / 4;
  return s;
}

template <typename T>
ParameterSetRecipe<T> MiddleRecipe() {
  ParameterSetRecipe<T> s;
  s.additional_base = {0, 1};
  if constexpr (sizeof(T) == 8) {
    s.name = "middle16384";
    s.log_degree = 14;
    s.base_scale = std::ldexp(1.0, 40);
    s.level_config = MainLevels(5, 2);
    s.ter = Take<T>(kNttPrimes50, 0, 2);
    s.main = Take<T>(kNttPrimes40, 0, 5);
    s.aux = Take<T>(kNttPrimes60, 0, 2);
  } else {
    s.name = "middle8192";
    s.log_degree = 13;
    s.base_scale = std::ldexp(1.0, 30);
    s.level_config = MainLevels(3, 2);
    s.ter = Take<T>(kNttPrimes30, 0, 2);
    s.main = Take<T>(kNttPrimes30, 2, 3);
    s.aux = Take<T>(kNttPrimes30, 5, 2);
  }
  // The last level index, which is num_main: 5 for the 64-bit middle set and 3 for the 32-bit one.
  s.max_residual_level = static_cast<int>(s.level_config.size()) - 1;
  return s;
}

template <typename T>
ParameterSetRecipe<T> RealisticRecipe() {
  ParameterSetRecipe<T> s;
  s.name = "realistic65536";
  s.log_degree = 16;
  s.additional_base = {0, 1};
  if constexpr (sizeof(T) == 8) {
    s.base_scale = std::ldexp(1.0, 45);
    s.level_config = MainLevels(25, 3);
    s.ter = Take<T>(kNttPrimes58, 0, 3);
    s.main = Take<T>(kNttPrimes45, 0, 25);
    s.aux = Take<T>(kNttPrimes60, 0, 5);
  } else {
    s.base_scale = std::ldexp(1.0, 30);
    s.level_config = MainLevels(40, 3);
    s.ter = Take<T>(kNttPrimes30, 0, 3);
    s.main = Take<T>(kNttPrimes30, 3, 40);
    // The 32-bit pools use indices 0-2, 3-42 and 43-50, which are 51 of the table's 64 primes and
    // do not overlap.
    s.aux = Take<T>(kNttPrimes30, 43, 8);
  }
  s.max_residual_level = static_cast<int>(s.level_config.size()) - 1;
  return s;
}

template <typename T>
std::unique_ptr<Parameter<T>> Build(const ParameterSetRecipe<T>& recipe, RingType ring) {
  // The recipe fields are passed in the constructor's argument order. The two budget fields go
  // through setters afterwards instead.
  auto p = std::make_unique<Parameter<T>>(recipe.log_degree, recipe.base_scale,
                                          recipe.max_residual_level, recipe.level_config, recipe.main,
                                          recipe.aux, recipe.ter, recipe.additional_base,
                                          recipe.default_num_aux, ring);
  // A zero field skips its setter, so the value the constructor chose stays.
  if (recipe.max_log_pq > 0) p->SetMaxLogPQ(recipe.max_log_pq);
  if (recipe.sparse_hamming_weight > 0) p->SetSparseHammingWeight(recipe.sparse_hamming_weight);
  return p;
}

// The templates are defined in this file, so other files can link only against the types
// instantiated below.
#define TAVORIN_TESTKIT_INSTANTIATE(T)                                                     \
  template std::vector<T> Take<T>(const std::vector<unsigned long long>&, size_t, size_t); \
  template ParameterSetRecipe<T> TinyRecipe<T>(int);                                       \
  template ParameterSetRecipe<T> MiddleRecipe<T>();                                        \
  template ParameterSetRecipe<T> RealisticRecipe<T>();                                     \
  template std::unique_ptr<Parameter<T>> Build<T>(const ParameterSetRecipe<T>&, RingType);
TAVORIN_TESTKIT_INSTANTIATE(unsigned int)
TAVORIN_TESTKIT_INSTANTIATE(unsigned long long)
#undef TAVORIN_TESTKIT_INSTANTIATE

std::vector<std::int8_t> SwappingSecretCoefficients(int N, int h, prng::Prng& prng) {
  std::vector<int> r(static_cast<std::size_t>(N));
  for (int k = 0; k < N; ++k) r[k] = k;
  // Each step swaps a drawn later index into slot i, so r[0..i] ends up holding distinct
  // positions. All h shuffle words are drawn before any sign word, and that order of draws from
  // the stream must stay as it is.
  for (int i = 0; i < h; ++i) std::swap(r[i], r[i + prng.SampleUniformWord<unsigned int>(N - 1 - i)]);
  std::vector<int> bits(static_cast<std::size_t>(h));
  // Each sign takes one separate word drawn with bound 1, after the whole shuffle.
  for (int& b : bits) b = static_cast<int>(prng.SampleUniformWord<unsigned int>(1));
  std::vector<std::int8_t> c(static_cast<std::size_t>(N), 0);
  // A bit of 0 gives +1 and a bit of 1 gives -1 at the drawn position; the other N - h
  // coefficients stay 0.
  for (int i = 0; i < h; ++i) c[r[i]] = static_cast<std::int8_t>(1 - 2 * bits[i]);
  return c;
}

// Tests set this state before drawing, so the same start gives the same sequence of words.
std::atomic<std::uint64_t> insecure_device_state{0};

std::uint64_t InsecureCounterDevice() {
  // The atomic add returns the new state, so concurrent callers each mix a different value. The
  // two multiply rounds and the final shift then mix that state into the returned word.
  std::uint64_t z = (insecure_device_state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace tavorin::testkit
