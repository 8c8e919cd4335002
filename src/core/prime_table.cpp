/*
 * These are the default table-space hooks: a single space, number 0, whose tables are malloc'd
 * copies released with free.
 */
#include "tavorin/prime_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tavorin {

int PrimeTableSpaceCount() { return 1; }

int PrimeTableSpace() { return 0; }

void* PrimeTableAlloc(int /*space*/, const void* data, unsigned long bytes) {
  // A zero-byte request still allocates, so a null result always means failure.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  if (bytes != 0) std::memcpy(p, data, bytes);
  return p;
}

void PrimeTableFree(int /*space*/, void* p) { std::free(p); }

}  // namespace tavorin
