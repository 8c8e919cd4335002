// The receivers under fuzzing, shared by the libFuzzer drivers, the seed
// writer and the replay of found inputs in the test suite.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::fuzz {

// Target is one receiver family; its name is the driver's, the seed
// directory's and the regression directory's.
enum class Target { kParameter, kCiphertext, kPlaintext, kPlainValues, kEvkMap, kMultiRingEvkMap };

struct TargetName {
  Target target;
  const char* name;
};
inline constexpr TargetName kTargets[] = {
    {Target::kParameter, "ReceiveParameter"},
    {Target::kCiphertext, "ReceiveCiphertext"},
    {Target::kPlaintext, "ReceivePlaintext"},
    {Target::kPlainValues, "ReceivePlainValues"},
    {Target::kEvkMap, "ReceiveEvkMap"},
    {Target::kMultiRingEvkMap, "ReceiveMultiRingEvkMap"},
};
std::optional<Target> FindTarget(std::string_view name);

// The parameter sets every input is received under: a small one (N = 32, with
// N = 16 below it for the key chains) and the realistic one (N = 2^16), each
// for 32-bit and for 64-bit words.
inline constexpr const char* kSetNames[] = {"small32", "realistic32", "small64", "realistic64"};
inline constexpr int kNumSets = 4;

// Path is how a message is read: by the receiver of its kind, or as an
// application holding only the payload would, through the public record
// decoder of its encoding and the record's conversion.
enum class Path { kReceiver, kRecord };

// Receivers holds the parameter sets and contexts; building them takes a few
// seconds, so a driver builds them once.
class Receivers {
 public:
  Receivers();
  ~Receivers();
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  // Receive reads `message` along `path` as `target`'s kind under set `set`
  // (an index of kSetNames). It ends as the library does: with a result,
  // through Fail, or with cereal's exception on truncated portable-binary input.
  void Receive(Target target, int set, Path path, const std::string& message) const;

  // Seeds returns valid messages for `target` under every set, in both
  // encodings, each with the set that accepts it. The realistic sets send at
  // level 0 only, and still their messages take mebibytes.
  struct Seed {
    int set;
    std::string message;
  };
  std::vector<Seed> Seeds(Target target) const;

 private:
  template <typename T>
  struct Sets;
  std::unique_ptr<Sets<unsigned int>> narrow_;
  std::unique_ptr<Sets<unsigned long long>> wide_;
};

}  // namespace tavorin::fuzz
