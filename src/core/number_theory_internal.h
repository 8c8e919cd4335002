// Internals of the number theory, reachable by tests and benchmarks.
#pragma once

namespace tavorin::primeutil::detail {

// SearchGenerator is FindGenerator without the per-prime cache: every call
// factors p - 1 and tries candidates afresh.
template <typename T>
T SearchGenerator(T p);

}  // namespace tavorin::primeutil::detail
