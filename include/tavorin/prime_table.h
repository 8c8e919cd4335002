// Table-space hooks: where the parameter set's contiguous prime and inverse
// tables live. A build that keeps tables in another memory space replaces these
// four exported functions (they are ordinary, interposable symbols); this one
// has a single space in ordinary heap memory.
#pragma once

namespace tavorin {

// PrimeTableSpaceCount is the number of table spaces (1 here). Read once by
// every parameter set at construction.
int PrimeTableSpaceCount();

// PrimeTableSpace is the calling thread's current table space (0 here).
int PrimeTableSpace();

// PrimeTableAlloc stores a copy of `bytes` bytes from `data` in `space` and
// returns its address; it throws std::bad_alloc when memory is exhausted.
void* PrimeTableAlloc(int space, const void* data, unsigned long bytes);

// PrimeTableFree releases a table from PrimeTableAlloc; null is accepted.
void PrimeTableFree(int space, void* p);

}  // namespace tavorin
