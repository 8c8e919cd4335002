// EvkRequest: the counted list of evaluation keys an application asks the
// planner to make.
#pragma once

#include <compare>
#include <map>

#include "tavorin/parameter.h"

namespace tavorin {

// A rotation or rotated-multiplication request; num_aux -1 means any aux count.
struct EvkRequestKey {
  int rotation = 0;
  int level = 0;
  KeyMode mode = KeyMode::kAmbient;
  int num_aux = -1;

  friend auto operator<=>(const EvkRequestKey&, const EvkRequestKey&) = default;
};

// A conjugation or multiplication request.
struct EvkKeyModeRequest {
  int level = 0;
  KeyMode mode = KeyMode::kAmbient;
  int num_aux = -1;

  friend auto operator<=>(const EvkKeyModeRequest&, const EvkKeyModeRequest&) = default;
};

// EvkRequest counts how often each key was asked for. A mode of kAmbient is
// resolved to the calling thread's AmbientKeyMode() when the request is made.
class EvkRequest {
 public:
  void AddRequest(int rotation, int level, KeyMode mode, int num_aux);
  void RequestConjugationKey(int level, KeyMode mode, int num_aux);
  void RequestMultiplicationKey(int level, KeyMode mode, int num_aux);
  void RequestRotatedMultiplicationKey(int rotation, int level, KeyMode mode, int num_aux);
  // Adds other's conjugation, multiplication and rotated-multiplication
  // counts to this request; its rotations and counter are not taken.
  void AbsorbConjAndMult(const EvkRequest& other);

  const std::map<EvkRequestKey, int>& AllRequests() const { return rotations_; }
  const std::map<EvkKeyModeRequest, int>& ConjugationRequests() const { return conjugations_; }
  const std::map<EvkKeyModeRequest, int>& MultiplicationRequests() const {
    return multiplications_;
  }
  const std::map<EvkRequestKey, int>& RotatedMultiplicationRequests() const {
    return rotated_multiplications_;
  }
  // The number of AddRequest calls that passed validation.
  int NumRequestsMade() const { return num_requests_made_; }

 private:
  std::map<EvkRequestKey, int> rotations_;
  int num_requests_made_ = 0;
  std::map<EvkKeyModeRequest, int> conjugations_;
  std::map<EvkKeyModeRequest, int> multiplications_;
  std::map<EvkRequestKey, int> rotated_multiplications_;
};

}  // namespace tavorin
