// Marks for valgrind's race checkers, helgrind and drd. They follow locks and
// condition variables, but take an atomic's accesses for plain ones: a
// handover through an atomic looks to them like a race on the atomic and on
// everything it hands over. The marks are valgrind client requests, a few
// register moves that change nothing outside valgrind (keep them out of
// per-word loops all the same), and nothing at all where valgrind's headers
// are missing.
#pragma once

#include <atomic>

#if __has_include(<valgrind/helgrind.h>) && __has_include(<valgrind/drd.h>)
#include <valgrind/helgrind.h>
// After helgrind.h, drd.h keeps helgrind's happens-before requests, which drd
// serves too.
#include <valgrind/drd.h>
#define TAVORIN_RACE_MARKS 1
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
