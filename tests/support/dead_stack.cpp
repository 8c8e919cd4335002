#include "dead_stack.h"

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TAVORIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVORIN_TEST_ASAN 1
#endif
#endif
#ifdef TAVORIN_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tavorin::testkit {
namespace {

constexpr std::uint64_t kMask = 0x9e3779b97f4a7c15ULL;

// An 8-byte load from any address, as one instruction (no library call,
// which would put a frame into the region being read).
typedef std::uint64_t __attribute__((aligned(1), may_alias)) UnalignedWord;

// The helpers below are never inlined, so that their frames sit where the
// scan expects them, and not instrumented: a sanitizer would move their
// arrays off the stack or check reads of memory below the stack pointer.
#define TAVORIN_DEAD_STACK_HELPER __attribute__((noinline, no_sanitize("address")))

// ClearBelow sets `depth` bytes below its caller's frame, its own frame
// among them, to `word`.
TAVORIN_DEAD_STACK_HELPER void ClearBelow(std::size_t depth, std::uint64_t word = 0) {
  const std::size_t words = depth / 8;
  volatile std::uint64_t* p = static_cast<std::uint64_t*>(__builtin_alloca(words * 8));
  for (std::size_t i = 0; i < words; ++i) p[i] = word;
}

// ZeroBytesBelow counts the zero bytes of the `depth` bytes below `top`.
TAVORIN_DEAD_STACK_HELPER std::size_t ZeroBytesBelow(const unsigned char* top, std::size_t depth) {
  std::size_t zero = 0;
  for (const volatile unsigned char* p = top - depth; p < top; ++p) zero += *p == 0 ? 1 : 0;
  return zero;
}

// ScanBelow looks at every byte offset of the `depth` bytes below `top`.
TAVORIN_DEAD_STACK_HELPER StackResidue ScanBelow(const unsigned char* top, std::size_t depth,
                                                 const std::uint64_t* sorted, std::size_t n) {
  StackResidue r;
  for (const unsigned char* p = top - depth; p + 8 <= top; ++p) {
    const std::uint64_t w = *reinterpret_cast<const UnalignedWord*>(p);
    if (w == 0) continue;
    const std::uint64_t m = w ^ kMask;
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (sorted[mid] < m) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < n && sorted[lo] == m) {
      ++r.count;
      r.deepest = std::max(r.deepest, static_cast<std::size_t>(top - p));
    }
  }
  return r;
}

}  // namespace

bool FramesOnThreadStack() {
#ifdef TAVORIN_TEST_ASAN
  return __asan_get_current_fake_stack() == nullptr;
#else
  return true;
#endif
}

void StackNeedles::Add(std::uint64_t word) { AddWords(&word, sizeof(word)); }

void StackNeedles::AddWords(const void* p, std::size_t bytes, std::size_t step) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t at = 0; at + 8 <= bytes; at += step) {
    const std::uint64_t w = *reinterpret_cast<const UnalignedWord*>(b + at);
    if (w != 0) masked_.push_back(w ^ kMask);
  }
  std::sort(masked_.begin(), masked_.end());
  masked_.erase(std::unique(masked_.begin(), masked_.end()), masked_.end());
}

TAVORIN_DEAD_STACK_HELPER StackResidue ResidueAfter(const StackNeedles& needles, const std::function<void()>& fn,
                                                    std::size_t depth) {
  const auto* top = static_cast<const unsigned char*>(__builtin_frame_address(0));
  const std::vector<std::uint64_t>& sorted = needles.Masked();
  ClearBelow(depth);
  fn();
  return ScanBelow(top, depth, sorted.data(), sorted.size());
}

TAVORIN_DEAD_STACK_HELPER std::size_t ZeroedAfter(const std::function<void()>& fn, std::size_t depth) {
  const auto* top = static_cast<const unsigned char*>(__builtin_frame_address(0));
  ClearBelow(depth, 0xa5a5a5a5a5a5a5a5ULL);
  fn();
  return ZeroBytesBelow(top, depth);
}

TAVORIN_DEAD_STACK_HELPER StackResidue ResidueBelowCaller(const StackNeedles& needles) {
  const auto* top = static_cast<const unsigned char*>(__builtin_frame_address(0));
  const std::vector<std::uint64_t>& sorted = needles.Masked();
  return ScanBelow(top, kDeadStackScanBytes, sorted.data(), sorted.size());
}

__attribute__((noinline)) void AtDepth(std::size_t bytes, const std::function<void()>& fn) {
  volatile unsigned char* room = static_cast<unsigned char*>(__builtin_alloca(bytes));
  for (std::size_t at = bytes; at > 1024; at -= 1024) room[at - 1024] = 0;
  room[0] = 0;
  fn();
}

TAVORIN_DEAD_STACK_HELPER void PlantBelowCaller(const std::uint64_t* words, int count) {
  unsigned char frame[1 + 128 * 8];
  std::memcpy(frame + 1, words, 8 * static_cast<std::size_t>(std::clamp(count, 0, 128)));
  asm volatile("" : : "r"(frame) : "memory");
}

}  // namespace tavorin::testkit
