// The library's one reaction to a broken rule: report and end the process.
#pragma once

#include <string>

namespace tavorin {

// Fail writes "ERROR: " + message and a newline to standard error, flushes, and
// exits with status 1 (exit handlers and static destructors run). It never returns.
[[noreturn]] void Fail(const std::string& message);

// FailPlain is the low-level failure path of the number theory, the transform
// tables and the sampler: the text goes out without the "ERROR: " prefix, with
// a trailing newline only when `newline` is set, then the process exits with 1.
[[noreturn]] void FailPlain(const char* text, bool newline = true);

}  // namespace tavorin
