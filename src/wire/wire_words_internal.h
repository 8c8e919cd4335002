// Word runs and the copy kernels of the receivers: every received word is
// checked against its limb's prime while it is copied into the container, so
// the data is read once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavorin/device_vector.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::wire_detail {

// WordRun is `count` words of T held as raw little-endian bytes: a record's or
// a container's words, or a run inside a received message, possibly
// unaligned. It does not own the bytes; they must outlive it.
template <typename T>
struct WordRun {
  const unsigned char* bytes = nullptr;
  std::size_t count = 0;

  std::size_t Bytes() const { return count * sizeof(T); }
};

template <typename T>
WordRun<T> RunOf(const HostVector<T>& v) {
  return {reinterpret_cast<const unsigned char*>(v.data()), v.size()};
}
template <typename T>
WordRun<T> RunOf(const DeviceVector<T>& v) {
  return {reinterpret_cast<const unsigned char*>(v.data()), static_cast<std::size_t>(v.size())};
}

// CopyBelow copies n words from src to dst and returns false when any of them
// is q or more (dst then holds all n words regardless).
template <typename T>
bool CopyBelow(T* dst, const unsigned char* src, std::size_t n, T q);

// AddBelow adds n words of src into dst modulo q (dst words below q) and
// returns false when a src word is q or more.
template <typename T>
bool AddBelow(T* dst, const unsigned char* src, std::size_t n, T q);

// SetWordKernelForTesting picks the kernels' instruction set: 0 the portable
// loop, 1 AVX2, 2 AVX-512 (each only where the processor has it); -1 restores
// the choice by the processor.
void SetWordKernelForTesting(int isa);

extern template bool CopyBelow(unsigned int*, const unsigned char*, std::size_t, unsigned int);
extern template bool CopyBelow(unsigned long long*, const unsigned char*, std::size_t, unsigned long long);
extern template bool AddBelow(unsigned int*, const unsigned char*, std::size_t, unsigned int);
extern template bool AddBelow(unsigned long long*, const unsigned char*, std::size_t, unsigned long long);

}  // namespace tavorin::wire_detail

#pragma GCC visibility pop
