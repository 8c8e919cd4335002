// The planner: which keys a request makes, under which indices and layouts,
// what it prints, and that a second call makes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "death_test.h"
#include "tavorin/user_interface.h"
#include "testkit.h"

namespace tavorin {
namespace {

using T = unsigned long long;
using Made = std::set<std::tuple<int, int, int, int>>;  // index, main, ter, aux

// Every client in this file is built from this one seed, whose first byte alone is set, so that
// runs are repeatable.
prng::Seed FixedSeed() {
  prng::Seed s{};
  s[0] = 42;
  return s;
}

// Members initialize in declaration order: param must stay above context, and context above ui,
// since each is built from the one before it.
struct Client {
  std::unique_ptr<Parameter<T>> param = testkit::Tiny<T>(5);
  std::shared_ptr<ClientContext<T>> context = ClientContext<T>::Create(*param);
  UserInterface<T> ui{context, false, prng::Backend::kShake128, false, FixedSeed()};
};

// Flattens the key map into (index, main, ter, aux) tuples taken from each key's NPInfo, so that
// tests compare which keys exist and their layouts without looking at key material.
Made Keys(const UserInterface<T>& ui) {
  Made out;
  for (const auto& [k, key] : ui.GetEvkMap()) {
    const NPInfo np = key.GetNP();
    out.insert({k.index, np.num_main, np.num_ter, np.num_aux});
  }
  return out;
}

// Concatenates the Bx part of each of the key's GetBeta() rows; the tests compare these words to
// tell a kept key from a regenerated one, and Ax is not included.
std::vector<T> Words(const UserInterface<T>& ui, const EvkIndex& k) {
  const auto& key = ui.GetEvkMap().GetEvk(k);
  std::vector<T> w;
  for (int r = 0; r < key.GetBeta(); ++r) w.insert(w.end(), key.Bx(r).data(), key.Bx(r).data() + key.Bx(r).size());
  return w;
}

// Rebuilds the planner's printout: it counts every Bx and Ax word of every row of every key, takes
// 8 bytes per word and divides by 2^30 for GiB; the second line is added only when log_pq is
// positive.
std::string Report(const UserInterface<T>& ui, double log_pq, double budget, const std::string& label) {
  double words = 0;
  for (const auto& [k, key] : ui.GetEvkMap())
    for (int r = 0; r < key.GetBeta(); ++r) words += key.Bx(r).size() + key.Ax(r).size();
  // snprintf truncates anything longer than 255 characters instead of overflowing the buffer.
  char line[256];
  std::snprintf(line, sizeof line, "[KSK] total key material: %zu keys, %.2f GiB\n", ui.GetEvkMap().size(),
                words * 8 / 1073741824.0);
  std::string out = line;
  if (log_pq > 0) {
    std::snprintf(line, sizeof line,
                  "[KSK] tightest KSK modulus across all keys: logPQ = %.1f bits (ring budget %.1f bits, key %s)\n",
                  log_pq, budget, label.c_str());
    out += line;
  }
  return out;
}

// Packs a rotation and a layout into one key index: r in the low bits, aux from bit 15, ter from
// bit 20 and main from bit 23, ORed with marker; e.g. Exact(0x40000000, 1, 2, 2, 3) = 0x41A10001.
// No field is masked, so an r of 1 << 15 or more would overlap aux.
int Exact(int marker, int r, int aux, int ter, int main) {
  return marker | r | aux << 15 | ter << 20 | main << 23;
}
// Works like Exact but has no rotation: aux starts at bit 0, ter at bit 5 and main at bit 8, so
// ExactMode(m, 2, 2, 1) = m | 0x142.
int ExactMode(int marker, int aux, int ter, int main) { return marker | aux | ter << 5 | main << 8; }

// One planner case: the trace name, whether the client is built with basic keys, the ambient mode
// set while the case runs, how the request is filled, and the keys that should appear beyond those
// present before planning.
struct Scenario {
  const char* name;
  bool basic_keys;
  KeyMode ambient;
  void (*fill)(EvkRequest&);
  Made expected;  // beyond the basic keys
};

// Tiny set, N = 32: 16 slots, levels (m, 2) for m = 0..3, every exact layout
// of level m is (m, 2, 2), the default layout (3, 2, 2).
const std::vector<Scenario>& Scenarios() {
  // Built once, on the first call; each lambda captures nothing, so it converts to the plain
  // function pointer in Scenario::fill.
  static const std::vector<Scenario> kScenarios = {
      {"powers_of_two_by_default_and_exact_mult_conj", false, KeyMode::kAmbient,
       [](EvkRequest& q) {
         // Requests r = 1, 2, 4 and 8; 16 would equal the slot count, which the death test below
         // shows is rejected.
         for (int r = 1; r < 16; r *= 2) q.AddRequest(r, 3, KeyMode::kDefaultKey, -1);
         for (int level : {1, 3}) {
           q.RequestMultiplicationKey(level, KeyMode::kLevelSpecific, -1);
           q.RequestConjugationKey(level, KeyMode::kLevelSpecific, -1);
         }
       },
       {{1, 3, 2, 2}, {2, 3, 2, 2}, {4, 3, 2, 2}, {8, 3, 2, 2},
        {ExactMode(0x60000000, 2, 2, 1), 1, 2, 2}, {ExactMode(0x60000000, 2, 2, 3), 3, 2, 2},
        {ExactMode(0x70000000, 2, 2, 1), 1, 2, 2}, {ExactMode(0x70000000, 2, 2, 3), 3, 2, 2}}},
      {"ambient_mode_2_makes_exact_keys", false, KeyMode::kLevelSpecific,
       [](EvkRequest& q) {
         // Four requests but only two keys are expected: the aux-2 request adds nothing beyond the
         // one before it, and rotation 0 adds no key.
         q.AddRequest(1, 3, KeyMode::kAmbient, -1);
         q.AddRequest(1, 0, KeyMode::kAmbient, -1);
         q.AddRequest(1, 0, KeyMode::kAmbient, 2);
         q.AddRequest(0, 3, KeyMode::kAmbient, -1);
       },
       {{Exact(0x40000000, 1, 2, 2, 3), 3, 2, 2}, {Exact(0x40000000, 1, 2, 2, 0), 0, 2, 2}}},
      // The default key of rotation 5 serves the top-level exact request as
      // well as the exact key would; the level-1 key needs fewer Q primes.
      {"mixed_default_covers_exact", false, KeyMode::kAmbient,
       [](EvkRequest& q) {
         q.AddRequest(5, 1, KeyMode::kDefaultKey, -1);
         q.AddRequest(5, 3, KeyMode::kDefaultKey, -1);
         q.AddRequest(5, 3, KeyMode::kLevelSpecific, -1);
         q.AddRequest(5, 1, KeyMode::kLevelSpecific, -1);
         q.RequestRotatedMultiplicationKey(5, 3, KeyMode::kLevelSpecific, -1);
       },
       {{5, 3, 2, 2}, {Exact(0x40000000, 5, 2, 2, 1), 1, 2, 2},
        {Exact(0x20000000, 5, 2, 2, 3), 3, 2, 2}}},
      // The stored basic keys cover the top-level exact requests.
      {"basic_keys_cover_exact_mult_conj", true, KeyMode::kAmbient,
       [](EvkRequest& q) {
         for (int level : {2, 3}) {
           q.RequestMultiplicationKey(level, KeyMode::kLevelSpecific, -1);
           q.RequestConjugationKey(level, KeyMode::kLevelSpecific, -1);
         }
         // The expected set has no extra entry for this default-mode request.
         q.RequestMultiplicationKey(2, KeyMode::kDefaultKey, -1);
       },
       {{ExactMode(0x60000000, 2, 2, 2), 2, 2, 2}, {ExactMode(0x70000000, 2, 2, 2), 2, 2, 2}}},
  };
  return kScenarios;
}

TEST(KeyPlannerTest, ScenariosMakeTheirKeysReportAndAreIdempotent) {
  for (const Scenario& sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    // AmbientKeyMode() is global state, so it is set for each case and reset at the end of the
    // loop; no ASSERT in between can skip that reset.
    AmbientKeyMode() = sc.ambient;
    auto param = testkit::Tiny<T>(5);
    auto context = ClientContext<T>::Create(*param);
    UserInterface<T> ui(context, false, prng::Backend::kShake128, sc.basic_keys, FixedSeed());
    const SecretId id = param->NativeSecretId();
    // This is the baseline of keys present before planning, and with basic_keys set it holds the
    // keys made at construction, which are then left out of `made`.
    const Made basic = Keys(ui);
    EvkRequest request;
    sc.fill(request);
    ::testing::internal::CaptureStdout();
    ui.PrepareRotationKey(request, id, false);
    const std::string first = ::testing::internal::GetCapturedStdout();
    Made made;
    for (const auto& k : Keys(ui))
      if (!basic.count(k)) made.insert(k);
    EXPECT_EQ(made, sc.expected);
    // Every key's logPQ is the whole pool or less against 350 bits; the
    // first key made holds the smallest margin.
    EXPECT_EQ(first.substr(0, first.find('\n') + 1), Report(ui, 0, 0, "").substr(0, first.find('\n') + 1));
    EXPECT_NE(first.find("[KSK] tightest KSK modulus across all keys: logPQ = "), std::string::npos);

    // Snapshots every key's words, basic keys included, before the repeated call.
    std::vector<std::pair<EvkIndex, std::vector<T>>> words;
    for (const auto& [k, key] : ui.GetEvkMap()) words.push_back({k, Words(ui, k)});
    ::testing::internal::CaptureStdout();
    ui.PrepareRotationKey(request, id, false);
    // A second call with the same request must print the same report and, by the next line's
    // check, leave every key's Bx words unchanged.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), first);
    for (const auto& [k, w] : words) EXPECT_EQ(Words(ui, k), w) << k.index;

    ::testing::internal::CaptureStdout();
    // Its output is captured only so that it stays out of the test log.
    ui.RegenerateRotationKeys(request, id);
    ::testing::internal::GetCapturedStdout();
    for (const auto& [k, w] : words) {
      const auto index = k.index;
      // A key counts as planned if any key this request made has its index; the count() lookup is
      // a shortcut for the layout (0, 0, 0), and the lambda scans the whole set.
      const bool planned = made.count({index, 0, 0, 0}) || [&] {
        for (const auto& m : made)
          if (std::get<0>(m) == index) return true;
        return false;
      }();
      if (planned) {
        EXPECT_NE(Words(ui, k), w) << k.index;
      }
    }
    // Restores the default mode for later cases and tests.
    AmbientKeyMode() = KeyMode::kAmbient;
  }
}

TEST(KeyPlannerTest, ReportWithoutKeysAndTheSingleRotationForm) {
  Client c;
  ::testing::internal::CaptureStdout();
  // An empty request prints only the total line, because the tightest-modulus line needs at least
  // one key.
  c.ui.PrepareRotationKey(EvkRequest(), c.param->NativeSecretId(), false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[KSK] total key material: 0 keys, 0.00 GiB\n");
  ::testing::internal::CaptureStdout();
  c.ui.PrepareRotationKey(3, c.param->NativeSecretId(), -1, false, KeyMode::kLevelSpecific);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Keys(c.ui), (Made{{Exact(0x40000000, 3, 2, 2, 3), 3, 2, 2}}));
  // The key label is the packed index printed in decimal, and the expected line shows 340 bits
  // against a budget of 350.
  EXPECT_EQ(out, Report(c.ui, 340.0, 350.0, std::to_string(Exact(0x40000000, 3, 2, 2, 3))));
}

TEST(KeyPlannerDeathTest, Failures) {
  Client c;
  const SecretId id = c.param->NativeSecretId();
  // The sparse secret id was never prepared on this client, so the handle is unknown.
  EXPECT_FAIL(c.ui.PrepareRotationKey(EvkRequest(), c.param->SparseSecretId(), false),
              "PrepareRotationKey: unknown secret handle");
  struct Row {
    const char* name;
    void (*fill)(EvkRequest&);
    const char* message;
  };
  // Aux constraints of 3 or 1 cannot match the planned layouts, which all have aux 2 in this set;
  // rotation 16 equals the slot count.
  const Row rows[] = {
      {"rotation_aux", [](EvkRequest& q) { q.AddRequest(1, 3, KeyMode::kLevelSpecific, 3); },
       "PrepareRotationKey: planned key aux count does not match request constraint"},
      {"rotated_mult_aux",
       [](EvkRequest& q) { q.RequestRotatedMultiplicationKey(1, 3, KeyMode::kLevelSpecific, 1); },
       "PrepareRotationKey: planned rotated-mult aux count does not match request constraint"},
      {"conjugation_aux", [](EvkRequest& q) { q.RequestConjugationKey(3, KeyMode::kLevelSpecific, 1); },
       "PrepareRotationKey: planned conjugation aux count does not match request constraint"},
      {"multiplication_aux",
       [](EvkRequest& q) { q.RequestMultiplicationKey(3, KeyMode::kLevelSpecific, 1); },
       "PrepareRotationKey: planned multiplication aux count does not match request constraint"},
      {"rotation_too_large", [](EvkRequest& q) { q.AddRequest(16, 3, KeyMode::kDefaultKey, -1); },
       "Invalid rotation index 16"},
  };
  // The same client serves every row, but each row fills a fresh request.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EvkRequest q;
    row.fill(q);
    EXPECT_FAIL(c.ui.PrepareRotationKey(q, id, false), row.message);
  }
}

}  // namespace
}  // namespace tavorin
