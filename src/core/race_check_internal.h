// Marks for valgrind's race checkers, helgrind and drd. They follow locks and
// condition variables, but take an atomic's accesses for plain ones: a
// handover through an atomic looks to them like a race on the atomic and on
// everything it hands over. So does the first use of a function-local static
// or of std::call_once, whose later callers only read an atomic flag. The
// marks are valgrind client requests, a few register moves that change
// nothing outside valgrind (keep them out of per-word loops all the same), and
// nothing at all in a build configured without valgrind's headers (CMake
// defines TAVORIN_RACE_MARKS where it finds them, and says which it did).
#pragma once

#include <atomic>

#ifdef TAVORIN_RACE_MARKS
#include <valgrind/helgrind.h>
// After helgrind.h, drd.h keeps helgrind's happens-before requests, which drd
// serves too.
#include <valgrind/drd.h>
#endif

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::core_detail {

// HappensBefore goes just before the atomic write that hands the calling
// thread's earlier writes over, HappensAfter just after the atomic read that
// takes them, both naming the same handover address: the checkers then order
// every write made before any HappensBefore(h) before all that follows a
// HappensAfter(h).
inline void HappensBefore([[maybe_unused]] const void* handover) noexcept {
#ifdef TAVORIN_RACE_MARKS
  ANNOTATE_HAPPENS_BEFORE(handover);
#endif
}
inline void HappensAfter([[maybe_unused]] const void* handover) noexcept {
#ifdef TAVORIN_RACE_MARKS
  ANNOTATE_HAPPENS_AFTER(handover);
#endif
}

// BuiltOnce is a function-local static's value, built on first use:
//   static const BuiltOnce<T> value(build);  ...  value.Get()
// Get marks the handover from the thread that built it, the one order that
// the static's guard gives.
template <typename T>
class BuiltOnce {
 public:
  template <typename Build>
  explicit BuiltOnce(Build build) : value_(build()) {
    HappensBefore(this);
  }
  const T& Get() const noexcept {
    HappensAfter(this);
    return value_;
  }

 private:
  T value_;
};

// UncheckedAtomic is a std::atomic that the checkers leave alone: its
// accesses are all atomic. They check its storage again once it is reused
// (they start afresh on memory that is allocated anew, stack or heap).
template <typename T>
class UncheckedAtomic : public std::atomic<T> {
 public:
  explicit UncheckedAtomic(T value) noexcept : std::atomic<T>(value) {
#ifdef TAVORIN_RACE_MARKS
    VALGRIND_HG_DISABLE_CHECKING(this, sizeof(*this));
    DRD_IGNORE_VAR(*this);
#endif
  }
};

}  // namespace tavorin::core_detail

#pragma GCC visibility pop
