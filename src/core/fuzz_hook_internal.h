// The fuzz build's failure path (TAVORIN_FUZZ_HOOKS only): lets an in-process
// fuzz driver go on with the next input after one that ends in Fail.
#pragma once

#include <string>

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::fuzz {

// FailureReached is what Fail and FailPlain throw once UnwindOnFailure has
// run. It is no std::exception, so no handler on the way mistakes it for an
// error of its own; `message` is the text the failure would have printed.
struct FailureReached {
  std::string message;
};

// UnwindOnFailure makes every later Fail and FailPlain, on any thread, throw
// FailureReached instead of ending the process. Fuzz drivers call it once at
// start-up; the tests of the same build never do, so their death tests still
// see the process end.
void UnwindOnFailure();

}  // namespace tavorin::fuzz

#pragma GCC visibility pop
