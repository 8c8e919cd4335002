// Per-limb kernels of the element-wise handler. They check nothing: every
// pointer covers the N words (N/2 for the fold's destination) it is given, and
// words are in [0, q) of the limb's prime q (q_inv = q^-1 mod 2^w).
#pragma once

#include <vector>

#include "core/isa_internal.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::elementwise {

// out[k] := MontMul(a[k], b[k]). out may be a or b.
template <typename T>
void MultLimb(T* out, const T* a, const T* b, int N, T q, T q_inv);

// out[k] := ins[0][k] + ins[1][k] + ... mod q, each partial sum reduced once,
// for count >= 1 summands. out may be one of them.
template <typename T>
void SumLimb(T* out, const T* const* ins, int count, int N, T q);

// out[k] := MontMul(a[k], s[k]) + b[k] mod q. out may be an input.
template <typename T>
void MultAddLimb(T* out, const T* a, const T* s, const T* b, int N, T q, T q_inv);

// outs[l][k] := ins[l][map[k]] for l < count and k < N; no output overlaps an
// input.
template <typename T>
void GatherLimbs(T* const* outs, const T* const* ins, int count, const int* map, int N);

// dst[j] := src[j] + src[N-1-j] mod q for j < N/2.
template <typename T>
void FoldLimb(T* dst, const T* src, int N, T q);

// AutomorphismIndexMap returns, for the N transform-domain positions of a limb
// whose root order is 2^e, the position that X -> X^g moves into each:
// brv_e((g*(brv_e(r) + 1) - 1) mod 2^e).
std::vector<int> AutomorphismIndexMap(int N, int e, unsigned int g);

namespace internal {

// The instruction sets the kernels can run on, all giving identical words;
// kAuto picks the widest the processor supports.
using Isa = core_detail::Isa;

bool IsaSupported(Isa isa);
// SetIsaForTesting forces one supported instruction set; kAuto restores the
// processor's choice.
void SetIsaForTesting(Isa isa);

}  // namespace internal
}  // namespace tavorin::elementwise

#pragma GCC visibility pop
