// Table fillers, traversals and the backend switch of the split FFT, for the
// library and its tests.
#pragma once

#include "core/isa_internal.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::reim {

// FracRevBits(j) is the binary fraction whose digits after the point are the
// bits of j from the least significant upward: 1 -> 0.5, 2 -> 0.25, 3 -> 0.75.
double FracRevBits(unsigned j);

// Fillers write the twiddles of M values whose block angle is `angle` (turns)
// from twiddles[position] on and return the position after the last entry.
int FillFwdBfs16(int M, double angle, double* twiddles, int position);
int FillFwdRec16(int M, double angle, double* twiddles, int position);
int FillBfs16(int M, double angle, double* twiddles, int position);
int FillRec16(int M, double angle, double* twiddles, int position);

// Traversals over M values (M > 16), reading the tables the fillers wrote;
// they return the position after the entries read.
int FftBfs16(int M, double* re, double* im, const double* twiddles, int position);
int FftRec16(int M, double* re, double* im, const double* twiddles, int position);
int IfftBfs16(int M, double* re, double* im, const double* twiddles, int position);
int IfftRec16(int M, double* re, double* im, const double* twiddles, int position);

namespace internal {

// The instruction sets the execute functions can run on. All give identical
// bits; kAuto picks the widest the processor supports.
using Isa = core_detail::Isa;

// IsaSupported reports whether this processor can run `isa`.
bool IsaSupported(Isa isa);
// SetIsaForTesting forces the execute functions onto one instruction set
// (which must be supported); kAuto restores the choice by the processor.
void SetIsaForTesting(Isa isa);

}  // namespace internal
}  // namespace tavorin::reim

#pragma GCC visibility pop
