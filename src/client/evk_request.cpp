/*
 * Records the evaluation keys a computation will need, as counts in per-kind maps. Each map is
 * keyed by level, resolved key mode and required aux count, plus the rotation for rotations and
 * rotated multiplications. A mode of kAmbient is replaced by AmbientKeyMode() when the request is
 * made, so the stored key keeps the mode in effect at that moment. Repeated requests raise a count
 * instead of adding entries.
 */
#include "tavorin/evk_request.h"

#include "tavorin/fail.h"

namespace tavorin {

namespace {

KeyMode Resolve(KeyMode mode) { return mode == KeyMode::kAmbient ? AmbientKeyMode() : mode; }

void CheckLevelAndAux(int level, int num_aux) {
  if (level < 0) Fail("Invalid level");
  if (num_aux < -1) Fail("Invalid required aux count");
}

}  // namespace

void EvkRequest::AddRequest(int rotation, int level, KeyMode mode, int num_aux) {
  // Rotation 0 is accepted here, whereas rotated multiplications need at least 1.
  if (rotation < 0) Fail("Invalid rotation index");
  CheckLevelAndAux(level, num_aux);
  ++num_requests_made_;
  ++rotations_[EvkRequestKey{rotation, level, Resolve(mode), num_aux}];
}

void EvkRequest::RequestConjugationKey(int level, KeyMode mode, int num_aux) {
  CheckLevelAndAux(level, num_aux);
  ++conjugations_[EvkKeyModeRequest{level, Resolve(mode), num_aux}];
}

void EvkRequest::RequestMultiplicationKey(int level, KeyMode mode, int num_aux) {
  CheckLevelAndAux(level, num_aux);
  ++multiplications_[EvkKeyModeRequest{level, Resolve(mode), num_aux}];
}

void EvkRequest::RequestRotatedMultiplicationKey(int rotation, int level, KeyMode mode,
                                                 int num_aux) {
  if (rotation <= 0) Fail("Invalid rotation index");
  CheckLevelAndAux(level, num_aux);
  ++rotated_multiplications_[EvkRequestKey{rotation, level, Resolve(mode), num_aux}];
}

void EvkRequest::AbsorbConjAndMult(const EvkRequest& other) {
  // Rotation requests and num_requests_made_ are left out; only the three other maps are merged,
  // count by count.
  for (const auto& [k, count] : other.conjugations_) conjugations_[k] += count;
  for (const auto& [k, count] : other.multiplications_) multiplications_[k] += count;
  for (const auto& [k, count] : other.rotated_multiplications_) {
    rotated_multiplications_[k] += count;
  }
}

}  // namespace tavorin
