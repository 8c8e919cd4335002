/*
 * Encodes the identities of key-switching keys as int indices and looks keys up in an EvkMap keyed
 * by (index, secret). The exact encoders pack a rotation and the aux, ter and main prime counts
 * into fixed bit fields, then add a kind marker. Fixed indices name the default keys, and
 * adjacent-ring indices are computed from level, direction and ring type. The direct getters look
 * up one index and fail when it is absent. The best-key getters scan the map once through
 * SelectBest, which filters by secret, kind and layout coverage and ranks what remains with
 * EvkLayoutRanksBefore; the returned references point into the map.
 */
#include "tavorin/evk_map.h"

#include <fmt/format.h>

#include <string>

#include "tavorin/fail.h"

namespace tavorin {

namespace {

// Both bounds are inclusive, so lo and hi themselves pass.
void CheckRange(int v, int lo, int hi, const char* message) {
  if (v < lo || v > hi) Fail(message);
}

// Key-index field layouts shared by the exact encoders.
int RotationFields(int rotation, int num_aux, int num_ter, int num_main) {
  // Rotation takes bits 0-14, num_aux bits 15-19, num_ter bits 20-22 and num_main starts at bit
  // 23; the encoders' range checks keep each value inside its field. Example: (5, 2, 1, 3) gives 5
  // + 65536 + 1048576 + 25165824 = 26279941.
  return rotation | (num_aux << 15) | (num_ter << 20) | (num_main << 23);
}
// num_aux takes bits 0-4, num_ter bits 5-7 and num_main starts at bit 8. Example: (2, 1, 3) gives
// 2 | 32 | 768 = 802.
int LayoutFields(int num_aux, int num_ter, int num_main) {
  return num_aux | (num_ter << 5) | (num_main << 8);
}

// Kind tests of the best-key lookups.
template <typename T>
bool IsRotationKey(int index, int rotation) {
  // The conjugation key's fixed index is never a default rotation key.
  if (index == EvkMap<T>::kConjugationKeyIndex) return false;
  // A default rotation key is stored under the rotation number itself.
  if (index == rotation) return true;
  // An exact rotation key carries the rotation in its low 15 bits, lies at or above the exact
  // marker and has none of the rotated-multiplication marker bits set.
  return (index & 0x7FFF) == rotation && index >= EvkMap<T>::kExactRotationKeyMarker &&
         (index & EvkMap<T>::kRotatedMultiplicationKeyMarker) == 0;
}
bool IsRotatedMultiplicationKey(int index, int rotation) {
  // The unsigned shift keeps the sign bit, so a negative index gives a value above 1 and is
  // rejected; only indices whose top three bits are 001 qualify.
  return (static_cast<unsigned int>(index) >> 29) == 1 && (index & 0x7FFF) == rotation;
}
template <typename T>
bool IsMultiplicationKey(int index) {
  // Besides the fixed index, any positive index whose bits 28-30 read 6 counts as a multiplication
  // key, whatever its layout fields hold.
  return index == EvkMap<T>::kMultiplicationKeyIndex || (index > 0 && ((index >> 28) & 7) == 6);
}
template <typename T>
bool IsConjugationKey(int index) {
  // Same test as for multiplication keys, with bits 28-30 equal to 7.
  return index == EvkMap<T>::kConjugationKeyIndex || (index > 0 && ((index >> 28) & 7) == 7);
}

// SelectBest walks the map once and keeps the best candidate of the kind.
// level -1 (rotations only) selects the candidate with the most Q primes.
template <typename T, typename KindTest>
const EvaluationKey<T>* SelectBest(const EvkMap<T>& map, SecretId id,
                                   const Parameter<T>& parameter, int level, int num_aux,
                                   KindTest kind) {
  // The needed layout is asked for with zero aux primes, since aux is filtered separately. Level
  // -1 needs nothing, so every layout covers it.
  const NPInfo need = level == -1 ? NPInfo(0, 0, 0) : parameter.LevelToNP(level, 0);
  const EvaluationKey<T>* best = nullptr;
  NPInfo best_np(0, 0, 0);
  for (const auto& [k, key] : map) {
    if (k.secret != id || !kind(k.index)) continue;
    const NPInfo np = key.GetNP();
    // A negative num_aux, such as -1, accepts any aux count; otherwise the count must match
    // exactly.
    if (num_aux >= 0 && np.num_aux != num_aux) continue;
    // A key whose layout has fewer main or ter primes than the level needs cannot serve it.
    if (np.num_main < need.num_main || np.num_ter < need.num_ter) continue;
    // The comparisons are strict, so among equally ranked candidates the one met first in the
    // map's iteration order is kept.
    const bool better = best == nullptr ||
                        (level == -1 ? np.GetNumQ() > best_np.GetNumQ()
                                     : EvkLayoutRanksBefore(need.num_main, np, best_np));
    if (better) {
      best = &key;
      best_np = np;
    }
  }
  return best;
}

template <typename T>
void CheckLevel(const Parameter<T>& parameter, int level, const char* message) {
  // Valid levels are 0 through size - 1; an empty level config gives -1 here and every level
  // fails.
  const int max_level = static_cast<int>(parameter.LevelConfig().size()) - 1;
  if (level < 0 || level > max_level) Fail(message);
}

}  // namespace

// The digit count is ceil((need_main + num_ter) / num_aux). Example: need_main 5, num_ter 1,
// num_aux 2 gives (5 + 1 + 2 - 1) / 2 = 3. A layout with no aux primes returns 0, so it ranks
// ahead of any layout that has digits.
int EvkDigitCount(int need_main, const NPInfo& key) {
  if (key.num_aux == 0) return 0;
  return (need_main + key.num_ter + key.num_aux - 1) / key.num_aux;
}

// Fewer digits wins first. With equal digits and equal aux, fewer Q primes wins; with equal digits
// and different aux, fewer aux wins. Example: need_main 4 with layouts (main 4, ter 0, aux 2) and
// (main 4, ter 0, aux 4) gives 2 and 1 digits, so the aux-4 layout ranks first.
bool EvkLayoutRanksBefore(int need_main, const NPInfo& candidate, const NPInfo& best) {
  const int dc = EvkDigitCount(need_main, candidate);
  const int db = EvkDigitCount(need_main, best);
  if (dc != db) return dc < db;
  if (candidate.num_aux == best.num_aux) return candidate.GetNumQ() < best.GetNumQ();
  return candidate.num_aux < best.num_aux;
}

template <typename T>
int EvkMap<T>::RotationKeyIndexExact(int rotation, int num_aux, int num_ter, int num_main) {
  // The accepted ranges are the largest values the 15-, 5-, 3- and 6-bit fields hold, so no field
  // spills into the next one.
  CheckRange(rotation, 1, 32767, "RotationKeyIndexExact: rotation index out of range");
  CheckRange(num_aux, 1, 31, "RotationKeyIndexExact: num_aux out of range");
  CheckRange(num_ter, 0, 7, "RotationKeyIndexExact: num_ter out of range");
  CheckRange(num_main, 0, 63, "RotationKeyIndexExact: num_main out of range");
  return RotationFields(rotation, num_aux, num_ter, num_main) | kExactRotationKeyMarker;
}

template <typename T>
int EvkMap<T>::RotatedMultiplicationKeyIndex(int rotation) {
  CheckRange(rotation, 1, 32767, "RotatedMultiplicationKeyIndex: rotation index out of range");
  // No layout fields are packed here, so this index is one per rotation, and best-key lookups
  // match it through its low 15 bits.
  return rotation | kRotatedMultiplicationKeyMarker;
}

template <typename T>
int EvkMap<T>::RotatedMultiplicationKeyIndexExact(int rotation, int num_aux, int num_ter,
                                                  int num_main) {
  CheckRange(rotation, 1, 32767,
             "RotatedMultiplicationKeyIndexExact: rotation index out of range");
  CheckRange(num_aux, 1, 31, "RotatedMultiplicationKeyIndexExact: num_aux out of range");
  CheckRange(num_ter, 0, 7, "RotatedMultiplicationKeyIndexExact: num_ter out of range");
  CheckRange(num_main, 0, 63, "RotatedMultiplicationKeyIndexExact: num_main out of range");
  return RotationFields(rotation, num_aux, num_ter, num_main) | kRotatedMultiplicationKeyMarker;
}

template <typename T>
int EvkMap<T>::MultiplicationKeyIndexExact(int num_aux, int num_ter, int num_main) {
  CheckRange(num_aux, 1, 31, "MultiplicationKeyIndexExact: num_aux out of range");
  CheckRange(num_ter, 0, 7, "MultiplicationKeyIndexExact: num_ter out of range");
  CheckRange(num_main, 0, 63, "MultiplicationKeyIndexExact: num_main out of range");
  return LayoutFields(num_aux, num_ter, num_main) | kExactMultiplicationKeyMarker;
}

template <typename T>
int EvkMap<T>::ConjugationKeyIndexExact(int num_aux, int num_ter, int num_main) {
  CheckRange(num_aux, 1, 31, "ConjugationKeyIndexExact: num_aux out of range");
  CheckRange(num_ter, 0, 7, "ConjugationKeyIndexExact: num_ter out of range");
  CheckRange(num_main, 0, 63, "ConjugationKeyIndexExact: num_main out of range");
  return LayoutFields(num_aux, num_ter, num_main) | kExactConjugationKeyMarker;
}

template <typename T>
int EvkMap<T>::AdjacentRingKeyIndex(int level, bool promotion, RingType type) {
  if (level < 0) Fail("AdjacentRingKeyIndex: negative level");
  // The value is computed in long long so that a large level cannot overflow before the range
  // check. Promotion adds 1, so promotion and descent indices for the same level and type differ
  // in parity and never coincide. Example: level 0, type 0 gives -55555555 for promotion and
  // -55555556 for descent.
  const long long v = (promotion ? 1LL : 0LL) - 2LL * static_cast<int>(type) -
                      4LL * level - 1LL - 55555555LL;
  // A result below INT_MIN cannot be stored in an int index, so such levels fail.
  if (v < -(1LL << 31)) Fail("AdjacentRingKeyIndex: level is too large");
  return static_cast<int>(v);
}

template <typename T>
int EvkMap<T>::PromotionKeyIndex(int level, RingType lower_type) {
  return AdjacentRingKeyIndex(level, true, lower_type);
}

template <typename T>
int EvkMap<T>::DescentKeyIndex(int level, RingType lower_type) {
  return AdjacentRingKeyIndex(level, false, lower_type);
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetEvk(const EvkIndex& k) const {
  const auto it = this->find(k);
  if (it == this->end()) {
    Fail(fmt::format("GetEvk: Key not found for index {} (secret {})", k.index, k.secret));
  }
  // The reference points into the map and stays valid only while that entry remains there;
  // rebuilding the same slot erases it.
  return it->second;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetMultiplicationKey(SecretId id) const {
  return GetEvk({kMultiplicationKeyIndex, id});
}
template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetConjugationKey(SecretId id) const {
  return GetEvk({kConjugationKeyIndex, id});
}
template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetDenseToSparseKey(SecretId id) const {
  return GetEvk({kDenseToSparseKeyIndex, id});
}
template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetSparseToDenseKey(SecretId id) const {
  return GetEvk({kSparseToDenseKeyIndex, id});
}
template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetMultiplicationKeyExact(SecretId id, int num_aux,
                                                             int num_ter, int num_main) const {
  // The exact getters run the encoder first, so out-of-range layout counts fail before any lookup.
  return GetEvk({MultiplicationKeyIndexExact(num_aux, num_ter, num_main), id});
}
template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetConjugationKeyExact(SecretId id, int num_aux, int num_ter,
                                                          int num_main) const {
  return GetEvk({ConjugationKeyIndexExact(num_aux, num_ter, num_main), id});
}
template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetPromotionKey(SecretId id, int level,
                                                   RingType lower_type) const {
  return GetEvk({PromotionKeyIndex(level, lower_type), id});
}
template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetDescentKey(SecretId id, int level,
                                                 RingType lower_type) const {
  return GetEvk({DescentKeyIndex(level, lower_type), id});
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetRotationKey(int rotation, SecretId id,
                                                  const Parameter<T>& parameter, int level,
                                                  KeyMode, int num_aux) const {
  // Level -1 skips the level check and makes SelectBest prefer the key with the most Q primes.
  if (rotation < 1) Fail("GetRotationKey: Invalid rotation index");
  if (level != -1) CheckLevel(parameter, level, "GetRotationKey: invalid level");
  const EvaluationKey<T>* best =
      SelectBest(*this, id, parameter, level, num_aux,
                 [rotation](int index) { return IsRotationKey<T>(index, rotation); });
  const std::string message = fmt::format(
      "GetRotationKey: no compatible key found for rotation {} at level {} (secret {})", rotation,
      level, id);
  if (best == nullptr) Fail(message);
  return *best;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetRotatedMultiplicationKey(int rotation, SecretId id,
                                                               const Parameter<T>& parameter,
                                                               int level, int num_aux) const {
  if (rotation < 1) Fail("GetRotatedMultiplicationKey: Invalid rotation index");
  // Unlike rotation lookups, level -1 is rejected here, because CheckLevel runs without exception.
  CheckLevel(parameter, level, "GetRotatedMultiplicationKey: invalid level");
  const EvaluationKey<T>* best =
      SelectBest(*this, id, parameter, level, num_aux, [rotation](int index) {
        return IsRotatedMultiplicationKey(index, rotation);
      });
  const std::string message = fmt::format(
      "GetRotatedMultiplicationKey: no compatible key found for rotation {} at level {} (secret "
      "{})",
      rotation, level, id);
  if (best == nullptr) Fail(message);
  return *best;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetMultiplicationKey(SecretId id, const Parameter<T>& parameter,
                                                        int level, KeyMode, int num_aux) const {
  CheckLevel(parameter, level, "GetMultiplicationKey: invalid level");
  const EvaluationKey<T>* best = SelectBest(*this, id, parameter, level, num_aux,
                                            [](int index) { return IsMultiplicationKey<T>(index); });
  const std::string message =
      fmt::format("GetMultiplicationKey: no compatible key found at level {} (secret {})", level, id);
  if (best == nullptr) Fail(message);
  return *best;
}

template <typename T>
const EvaluationKey<T>& EvkMap<T>::GetConjugationKey(SecretId id, const Parameter<T>& parameter,
                                                     int level, KeyMode, int num_aux) const {
  CheckLevel(parameter, level, "GetConjugationKey: invalid level");
  const EvaluationKey<T>* best = SelectBest(*this, id, parameter, level, num_aux,
                                            [](int index) { return IsConjugationKey<T>(index); });
  const std::string message =
      fmt::format("GetConjugationKey: no compatible key found at level {} (secret {})", level, id);
  if (best == nullptr) Fail(message);
  return *best;
}

// These are the only instantiations, one for each word type.
template class EvkMap<unsigned int>;
template class EvkMap<unsigned long long>;

}  // namespace tavorin
