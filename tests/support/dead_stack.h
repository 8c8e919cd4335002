// What a call leaves in the dead stack below its caller: the frames of the
// calls it made, no longer in use but not overwritten. These helpers clear
// that region, run a call, and look for given 8-byte values in it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavorin::testkit {

// kDeadStackScanBytes is how far below the helpers' frames they clear and
// look: several times the depth of the library's deepest call, under
// sanitizers too.
inline constexpr std::size_t kDeadStackScanBytes = std::size_t{256} << 10;

// kInstrumentedFrames tells whether sanitizers pad every frame of this build
// and keep frames that an optimised build would not (a tail call becomes a
// call), so that the library reaches further below its entry points.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumentedFrames = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kInstrumentedFrames = true;
#else
inline constexpr bool kInstrumentedFrames = false;
#endif
#else
inline constexpr bool kInstrumentedFrames = false;
#endif

// kSmallStackBytes is a thread stack smaller than what the library wipes
// below an entry point, yet roomy enough for each of its calls and a scan.
inline constexpr std::size_t kSmallStackBytes = std::size_t{kInstrumentedFrames ? 64 : 32} << 10;

// StackNeedles is a set of 8-byte values to look for. They are kept masked,
// so that the scan never holds one in a register that a later register save
// (a lazy symbol binding, a signal) could put on the stack itself.
class StackNeedles {
 public:
  // Add takes one value; zero, which dead stack is full of, is skipped.
  void Add(std::uint64_t word);
  // AddWords takes the 8 bytes at every `step` bytes of the `bytes` bytes at
  // p.
  void AddWords(const void* p, std::size_t bytes, std::size_t step = 8);
  std::size_t size() const { return masked_.size(); }
  // The masked values, sorted.
  const std::vector<std::uint64_t>& Masked() const { return masked_; }

 private:
  std::vector<std::uint64_t> masked_;
};

// StackResidue: how many needles lie in the region, at any byte offset, and
// the largest distance below the scanning frame of one (0 when none).
struct StackResidue {
  int count = 0;
  std::size_t deepest = 0;
};

// FramesOnThreadStack tells whether this build keeps frames on the thread's
// stack. AddressSanitizer's detection of use after return moves them to
// frames of its own on the heap, where these scans cannot see them.
bool FramesOnThreadStack();
inline constexpr const char* kFramesOffStackReason =
    "frames live on AddressSanitizer's fake stack (detect_stack_use_after_return)";

// ResidueAfter clears the region of `depth` bytes below its frame, runs fn
// (whose frames lie in that region) and scans the region for needles. A
// smaller depth keeps it inside a small stack.
StackResidue ResidueAfter(const StackNeedles& needles, const std::function<void()>& fn,
                          std::size_t depth = kDeadStackScanBytes);

// ZeroedAfter fills the region of `depth` bytes below its frame with a
// non-zero byte, runs fn and counts the bytes of the region that are zero
// then: what fn's wipe zeroed, less what its frames left non-zero.
std::size_t ZeroedAfter(const std::function<void()>& fn, std::size_t depth = kDeadStackScanBytes);

// ResidueBelowCaller scans the region below the calling function's frame
// without clearing it first: what earlier calls from the same depth (the
// tasks a pool thread ran before) left there.
StackResidue ResidueBelowCaller(const StackNeedles& needles);

// AtDepth runs fn `bytes` further down the stack than its caller, touching
// every KiB on the way, so that a stack that grows is mapped down to there.
void AtDepth(std::size_t bytes, const std::function<void()>& fn);

// PlantBelowCaller leaves `count` words of `words` in a dead frame of its own
// below the caller, at an odd byte offset: the positive control of a scan.
void PlantBelowCaller(const std::uint64_t* words, int count);

}  // namespace tavorin::testkit
