// Internals of the number theory, reachable by tests and benchmarks.
#pragma once

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::primeutil::detail {

// SearchGenerator is FindGenerator without the per-prime cache: every call
// factors p - 1 and tries candidates afresh.
template <typename T>
T SearchGenerator(T p);

}  // namespace tavorin::primeutil::detail

#pragma GCC visibility pop
