// The wipe of what secret work leaves below the stack pointer: the dead frames
// of the calls it made and the registers they used.
#pragma once

#include <cstdint>

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::core_detail {

// SecretScope marks the calling thread as handling secret words for its
// lifetime. When the thread's outermost scope ends, the stack below its
// owner's frame (where every call made meanwhile had its frames) is
// overwritten with zeros, and the vector, mask and integer scratch registers
// are cleared, so that nothing the calls left there is found later, not even
// after a lazy symbol binding or a signal frame saves the registers. The
// wipe reaches 32 KiB down (64 KiB in sanitizer builds), with the stack
// pointer following it, and leaves room for a signal frame and its handler
// above the lowest address of the thread's stack or of the signal stack it
// runs on (on the main thread, above the lowest address RLIMIT_STACK lets
// its stack reach); on a stack that none of these describes, it clears the
// registers alone. Nested scopes add nothing, so a scope begun in a signal
// handler that interrupted another is not wiped when it ends. A pool job
// started inside a scope runs each worker's share inside one too (see
// ParallelFor). Declare it first in a function, so that it ends last.
class SecretScope {
 public:
  SecretScope() noexcept;
  ~SecretScope();
  SecretScope(const SecretScope&) = delete;
  SecretScope& operator=(const SecretScope&) = delete;
};

// EnterSecretScope and LeaveSecretScope are a SecretScope's two halves, for
// an owner that cannot hold one (a type of the public headers); they pair up
// on one thread.
void EnterSecretScope() noexcept;
void LeaveSecretScope() noexcept;

// InSecretScope tells whether the calling thread is inside a scope.
bool InSecretScope() noexcept;

// LimitWipeRegistersForTesting makes the wipe clear the registers as on a
// processor with no more than `registers` (bit 0 AVX, bit 1 AVX-512F; 0 is
// SSE alone); ~0 gives this processor's back. x86-64 only.
void LimitWipeRegistersForTesting(std::uint32_t registers);

}  // namespace tavorin::core_detail

#pragma GCC visibility pop
