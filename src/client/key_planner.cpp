// The rotation-key planner: requests become key-switch configurations, one
// default-layout key per rotation where the default key applies, and exact
// keys for the rest, minus every exact key a better key already serves.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "tavorin/fail.h"
#include "tavorin/user_interface.h"

namespace tavorin {
namespace {

// A request after its level and mode are resolved to a configuration; required_aux is the
// request's own aux count, and a negative value means the request fixes none, so Covers then skips
// the aux checks. The mode passes give every request rotation 0.
struct ResolvedRequest {
  int rotation;
  int level;
  int required_aux;
  KeySwitchConfig config;
};

// One exact key planned at one key index. Plan sets maker_rotation equal to rotation and
// default_key to false; level is the highest level of the requests that mapped to this index.
struct PlannedKey {
  int rotation;
  int maker_rotation;
  int level;
  int key_index;
  int num_aux;
  int num_ter;
  int num_main;
  bool default_key;

  NPInfo Layout() const { return NPInfo(num_main, num_ter, num_aux); }
};

// kAmbient is resolved to the current AmbientKeyMode() when the request is planned; every other
// mode passes through unchanged.
KeyMode EffectiveMode(KeyMode mode) { return mode == KeyMode::kAmbient ? AmbientKeyMode() : mode; }

// Covers: candidate layout c serves every request that k serves at least as
// well as k would, by the key map's own ranking.
template <typename T>
bool Covers(const NPInfo& c, const PlannedKey& k, const std::vector<ResolvedRequest>& requests,
            const Parameter<T>& param) {
  // Only requests that k itself serves are checked: same rotation, a level not above k's, at least
  // the main and ter primes the level needs, and the fixed aux count if there is one. For each
  // such request, c must meet the same needs and must not lose to k in EvkLayoutRanksBefore. If k
  // serves no request, the loop finds nothing to fail, and c covers it.
  const NPInfo key = k.Layout();
  for (const ResolvedRequest& r : requests) {
    if (r.rotation != k.rotation || r.level > k.level) continue;
    // The smallest layout that the request's level needs; both k and c are measured against it.
    const NPInfo need = param.LevelToNP(r.level, 0);
    if (key.num_main < need.num_main || key.num_ter < need.num_ter) continue;
    if (r.required_aux >= 0 && r.required_aux != key.num_aux) continue;
    if (c.num_main < need.num_main || c.num_ter < need.num_ter) return false;
    if (r.required_aux >= 0 && r.required_aux != c.num_aux) return false;
    if (EvkLayoutRanksBefore(need.num_main, key, c)) return false;
  }
  return true;
}

// Planned keys are keyed by key index, so requests that map to the same exact index share one key.
// A repeat only raises the level, and the layout stays that of the first config. For example,
// requests at levels 3 and 7 that map to index 40 give one key at level 7.
void Plan(std::map<int, PlannedKey>& planned, int rotation, int level, int index,
          const KeySwitchConfig& c) {
  auto it = planned.find(index);
  if (it != planned.end()) {
    it->second.level = std::max(it->second.level, level);
    return;
  }
  planned.emplace(index, PlannedKey{rotation, rotation, level, index, c.num_aux, c.num_ter,
                                    c.num_main, false});
}

}  // namespace

template <typename T>
void UserInterface<T>::PrepareRotationKey(const EvkRequest& request, SecretId id, bool force) {
  const auto in_use = Enter();
  const Parameter<T>& param = Param();
  const SecretId native = param.NativeSecretId();
  // Only the client's native secret has keys planned here; any other handle fails before anything
  // is made.
  if (id != native) Fail("PrepareRotationKey: unknown secret handle");

  // The layout of a key already stored for the native secret at this index, or nullopt if there is
  // none.
  auto stored_layout = [&](int index) -> std::optional<NPInfo> {
    auto it = evk_map_.find(EvkIndex{index, native});
    if (it == evk_map_.end()) return std::nullopt;
    return it->second.GetNP();
  };
  auto default_layout = [&](int main) {
    const KeySwitchConfig c = param.DefaultKeySwitchConfigForMain(main, native);
    return NPInfo(c.num_main, c.num_ter, c.num_aux);
  };

  // Select keeps the planned keys no earlier key serves as well and makes
  // those not yet stored. any_rotation: a kept key covers keys of any
  // rotation (conjugation and multiplication have none).
  auto select = [&](const std::map<int, PlannedKey>& planned,
                    const std::vector<ResolvedRequest>& requests,
                    const std::function<std::optional<NPInfo>(int)>& default_candidate,
                    bool any_rotation, const std::function<void(const PlannedKey&)>& make) {
    std::vector<PlannedKey> keys;
    for (const auto& entry : planned) keys.push_back(entry.second);
    // Within a rotation, keys with more ter primes, then more main primes, then fewer aux primes,
    // then a higher level come first. Each key is then tested only against keys kept before it in
    // this order.
    std::sort(keys.begin(), keys.end(), [](const PlannedKey& x, const PlannedKey& y) {
      if (x.rotation != y.rotation) return x.rotation < y.rotation;
      if (x.num_ter != y.num_ter) return x.num_ter > y.num_ter;
      if (x.num_main != y.num_main) return x.num_main > y.num_main;
      if (x.num_aux != y.num_aux) return x.num_aux < y.num_aux;
      return x.level > y.level;
    });
    std::vector<PlannedKey> kept;
    for (const PlannedKey& k : keys) {
      if (!force) {
        bool covered = false;
        // With force set, no key is dropped as covered. Without it, the default candidate is tried
        // first, and only if it has primes at all (GetNumTotal() > 0); after that come the keys
        // already kept.
        const std::optional<NPInfo> candidate = default_candidate(k.maker_rotation);
        if (candidate && candidate->GetNumTotal() > 0) {
          covered = Covers(*candidate, k, requests, param);
        }
        for (std::size_t j = 0; !covered && j < kept.size(); ++j) {
          if (any_rotation || kept[j].rotation == k.rotation) {
            covered = Covers(kept[j].Layout(), k, requests, param);
          }
        }
        if (covered) continue;
      }
      kept.push_back(k);
      // A kept key that is already stored is not remade unless force is set. It stays in kept all
      // the same, so it can still cover later keys.
      if (!force && evk_map_.find(EvkIndex{k.key_index, native}) != evk_map_.end()) continue;
      make(k);
    }
  };

  // Passes 1 and 2: rotations and rotated multiplications.
  auto rotation_pass = [&](const std::map<EvkRequestKey, int>& entries, const char* aux_message,
                           const std::function<int(int, const KeySwitchConfig&)>& exact_index,
                           const std::function<int(int)>& default_index,
                           const std::function<void(int, int, const NPInfo&)>& maker) {
    std::vector<ResolvedRequest> requests;
    std::map<int, PlannedKey> planned;
    std::map<int, int> defaults;  // rotation -> largest num_main
    for (const auto& entry : entries) {
      const EvkRequestKey& r = entry.first;
      // Rotation 0 is skipped: it never produces a request or a key here.
      if (r.rotation == 0) continue;
      const KeySwitchConfig c =
          param.ResolveKeySwitchConfig(r.level, EffectiveMode(r.mode), false, native);
      // A request that fixes its aux count must get exactly that count from the resolved config,
      // or planning fails with the pass's message.
      if (r.num_aux >= 0 && r.num_aux != c.num_aux) Fail(aux_message);
      requests.push_back(ResolvedRequest{r.rotation, r.level, r.num_aux, c});
      // Default-layout requests keep only the largest num_main per rotation. For example, rotation
      // 5 requested with default main counts 3 and 6 gets a single default key with
      // default_layout(6).
      if (c.default_key) {
        auto [it, inserted] = defaults.emplace(r.rotation, c.num_main);
        if (!inserted) it->second = std::max(it->second, c.num_main);
      } else {
        Plan(planned, r.rotation, r.level, exact_index(r.rotation, c), c);
      }
    }
    // The default keys are handed to maker before select runs, so exact keys are pruned against
    // defaults that this pass has already requested.
    for (const auto& [rotation, main] : defaults) {
      maker(default_index(rotation), rotation, default_layout(main));
    }
    select(
        planned, requests,
        [&](int rotation) -> std::optional<NPInfo> {
          // A default planned in this pass wins; otherwise the stored key at the rotation's
          // default index is used, if there is one.
          auto it = defaults.find(rotation);
          if (it != defaults.end()) return default_layout(it->second);
          return stored_layout(default_index(rotation));
        },
        false, [&](const PlannedKey& k) { maker(k.key_index, k.maker_rotation, k.Layout()); });
  };

  // Passes 3 and 4: conjugations and multiplications, whose default keys
  // come from the basic keys only.
  auto mode_pass = [&](const std::map<EvkKeyModeRequest, int>& entries, bool multiplication,
                       const char* aux_message,
                       const std::function<int(const KeySwitchConfig&)>& exact_index,
                       int fixed_index, const std::function<void(int, const NPInfo&)>& maker) {
    std::vector<ResolvedRequest> requests;
    std::map<int, PlannedKey> planned;
    for (const auto& entry : entries) {
      const EvkKeyModeRequest& r = entry.first;
      const KeySwitchConfig c =
          param.ResolveKeySwitchConfig(r.level, EffectiveMode(r.mode), multiplication, native);
      if (r.num_aux >= 0 && r.num_aux != c.num_aux) Fail(aux_message);
      requests.push_back(ResolvedRequest{0, r.level, r.num_aux, c});
      // No default key is made in these passes. Only exact configs are planned, and every one of
      // them sits at rotation 0.
      if (!c.default_key) Plan(planned, 0, r.level, exact_index(c), c);
    }
    // Read once before select, this is the key stored at the fixed index before this pass made
    // anything. It is the candidate for every planned key, whatever its rotation.
    const std::optional<NPInfo> stored = stored_layout(fixed_index);
    select(
        planned, requests, [&](int) { return stored; }, true,
        [&](const PlannedKey& k) { maker(k.key_index, k.Layout()); });
  };

  // Pass 1: plain rotations, whose default key index is the rotation itself.
  rotation_pass(
      request.AllRequests(), "PrepareRotationKey: planned key aux count does not match request constraint",
      [](int r, const KeySwitchConfig& c) {
        return EvkMap<T>::RotationKeyIndexExact(r, c.num_aux, c.num_ter, c.num_main);
      },
      [](int r) { return r; },
      [&](int index, int r, const NPInfo& np) { PrepareRotationKeyForNP(index, r, np, force); });
  // Pass 2: rotated multiplications, with their own exact and default index spaces.
  rotation_pass(
      request.RotatedMultiplicationRequests(),
      "PrepareRotationKey: planned rotated-mult aux count does not match request constraint",
      [](int r, const KeySwitchConfig& c) {
        return EvkMap<T>::RotatedMultiplicationKeyIndexExact(r, c.num_aux, c.num_ter, c.num_main);
      },
      [](int r) { return EvkMap<T>::RotatedMultiplicationKeyIndex(r); },
      [&](int index, int r, const NPInfo& np) {
        PrepareRotatedMultiplicationKeyForNP(index, r, np, force);
      });
  mode_pass(
      request.ConjugationRequests(), false,
      "PrepareRotationKey: planned conjugation aux count does not match request constraint",
      [](const KeySwitchConfig& c) {
        return EvkMap<T>::ConjugationKeyIndexExact(c.num_aux, c.num_ter, c.num_main);
      },
      EvkMap<T>::kConjugationKeyIndex,
      [&](int index, const NPInfo& np) { PrepareConjugationKey(index, np); });
  // The true flag tells ResolveKeySwitchConfig that these requests are multiplications;
  // conjugations pass false.
  mode_pass(
      request.MultiplicationRequests(), true,
      "PrepareRotationKey: planned multiplication aux count does not match request constraint",
      [](const KeySwitchConfig& c) {
        return EvkMap<T>::MultiplicationKeyIndexExact(c.num_aux, c.num_ter, c.num_main);
      },
      EvkMap<T>::kMultiplicationKeyIndex,
      [&](int index, const NPInfo& np) { PrepareMultiplicationKey(index, np); });

  // The report counts every key of the map, seeded A rows in full.
  double words = 0.0;
  for (const auto& entry : evk_map_) {
    const EvaluationKey<T>& key = entry.second;
    // Each key counts the sizes of its Bx and Ax rows over all GetBeta() rows.
    for (int r = 0; r < key.GetBeta(); ++r) {
      words += static_cast<double>(key.Bx(r).size()) + static_cast<double>(key.Ax(r).size());
    }
  }
  // 1073741824 is 2^30 bytes. For example, 2^28 words of a 4-byte T give 1.00 GiB.
  const double gib = words * static_cast<double>(sizeof(T)) / 1073741824.0;
  // Clients on other threads print theirs to the same stream: one report at a
  // time, whole.
  static std::mutex report_mutex;
  const std::lock_guard<std::mutex> lock(report_mutex);
  std::cout << fmt::format("[KSK] total key material: {} keys, {:.2f} GiB", evk_map_.size(), gib)
            << std::endl;
  // The tightest-modulus line is printed only once a positive logPQ has been recorded.
  if (tightest_log_pq_ > 0) {
    std::cout << fmt::format(
                     "[KSK] tightest KSK modulus across all keys: logPQ = {:.1f} bits (ring budget "
                     "{:.1f} bits, key {})",
                     tightest_log_pq_, tightest_budget_, tightest_label_)
              << std::endl;
  }
}

template <typename T>
void UserInterface<T>::PrepareRotationKey(int rotation, SecretId id, int level, bool force,
                                          KeyMode mode) {
  const auto in_use = Enter();
  // A negative level selects the top level, the last entry of LevelConfig.
  if (level < 0) level = static_cast<int>(Param().LevelConfig().size()) - 1;
  EvkRequest request;
  // An aux count of -1 puts no aux constraint on the request.
  request.AddRequest(rotation, level, mode, -1);
  PrepareRotationKey(request, id, force);
}

template <typename T>
void UserInterface<T>::RegenerateRotationKeys(const EvkRequest& request, SecretId id) {
  const auto in_use = Enter();
  // With force set, nothing is pruned as covered and keys that are already stored are made again.
  PrepareRotationKey(request, id, true);
}

#define TAVORIN_INSTANTIATE_KEY_PLANNER(T)                                                     \
  template void UserInterface<T>::PrepareRotationKey(const EvkRequest&, SecretId, bool);       \
  template void UserInterface<T>::PrepareRotationKey(int, SecretId, int, bool, KeyMode);       \
  template void UserInterface<T>::RegenerateRotationKeys(const EvkRequest&, SecretId);
// Instantiated for both word types the client supports.
TAVORIN_INSTANTIATE_KEY_PLANNER(unsigned int)
TAVORIN_INSTANTIATE_KEY_PLANNER(unsigned long long)
#undef TAVORIN_INSTANTIATE_KEY_PLANNER

}  // namespace tavorin
