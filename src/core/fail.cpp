/*
 * Implements the library's fatal exits. Each prints its text to standard error and ends the
 * process with status 1. In a fuzz build whose driver has switched on unwinding, each instead
 * throws FailureReached carrying the same text.
 */
#include "tavorin/fail.h"

#include <cstdlib>
#include <iostream>

#ifdef TAVORIN_FUZZ_HOOKS
#include <atomic>

#include "core/fuzz_hook_internal.h"
#endif

namespace tavorin {

#ifdef TAVORIN_FUZZ_HOOKS
namespace fuzz {
namespace {
std::atomic<bool> unwinding{false};
}  // namespace

void UnwindOnFailure() { unwinding.store(true); }
}  // namespace fuzz
#define TAVORIN_UNWIND_IF_FUZZING(text) \
  if (fuzz::unwinding.load(std::memory_order_relaxed)) throw fuzz::FailureReached{text}
#else
#define TAVORIN_UNWIND_IF_FUZZING(text) (void)0
#endif

void Fail(const std::string& message) {
  TAVORIN_UNWIND_IF_FUZZING("ERROR: " + message);
  std::cerr << "ERROR: " << message << std::endl;
  std::cerr.flush();
  std::exit(1);
}

void FailPlain(const char* text, bool newline) {
  TAVORIN_UNWIND_IF_FUZZING(text);
  std::cerr << text;
  if (newline) std::cerr << std::endl;
  std::cerr.flush();
  std::exit(1);
}

}  // namespace tavorin
