#include "wire/wire_words_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tavorin::wire_detail {
namespace {

// The loops are written once and compiled for each instruction set below; the
// comparisons stay branch-free so that they vectorise. Words are loaded through
// memcpy: a run inside a message need not be aligned.
template <typename T>
[[gnu::always_inline]] inline bool CopyBelowLoop(T* __restrict dst, const unsigned char* __restrict src,
                                                 std::size_t n, T q) {
  T bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    T w;
    std::memcpy(&w, src + i * sizeof(T), sizeof(T));
    bad |= static_cast<T>(w >= q);
    dst[i] = w;
  }
  return bad == 0;
}

template <typename T>
[[gnu::always_inline]] inline bool AddBelowLoop(T* __restrict dst, const unsigned char* __restrict src,
                                                std::size_t n, T q) {
  T bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    T w;
    std::memcpy(&w, src + i * sizeof(T), sizeof(T));
    bad |= static_cast<T>(w >= q);
    const T s = dst[i] + w;  // both below q < 2^(w-1): no wrap
    dst[i] = s >= q ? s - q : s;
  }
  return bad == 0;
}

template <typename T>
bool CopyBelowDefault(T* dst, const unsigned char* src, std::size_t n, T q) {
  return CopyBelowLoop(dst, src, n, q);
}
template <typename T>
[[gnu::target("avx2")]] bool CopyBelowAvx2(T* dst, const unsigned char* src, std::size_t n, T q) {
  return CopyBelowLoop(dst, src, n, q);
}
template <typename T>
[[gnu::target("avx512f")]] bool CopyBelowAvx512(T* dst, const unsigned char* src, std::size_t n, T q) {
  return CopyBelowLoop(dst, src, n, q);
}
template <typename T>
bool AddBelowDefault(T* dst, const unsigned char* src, std::size_t n, T q) {
  return AddBelowLoop(dst, src, n, q);
}
template <typename T>
[[gnu::target("avx2")]] bool AddBelowAvx2(T* dst, const unsigned char* src, std::size_t n, T q) {
  return AddBelowLoop(dst, src, n, q);
}
template <typename T>
[[gnu::target("avx512f")]] bool AddBelowAvx512(T* dst, const unsigned char* src, std::size_t n, T q) {
  return AddBelowLoop(dst, src, n, q);
}

enum class Isa { kDefault, kAvx2, kAvx512 };

Isa Supported() {
  static const Isa isa = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Isa::kAvx512;
    if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
    return Isa::kDefault;
  }();
  return isa;
}

std::atomic<int> forced_isa{-1};

Isa Detect() {
  const int forced = forced_isa.load(std::memory_order_relaxed);
  const Isa best = Supported();
  return forced < 0 ? best : static_cast<Isa>(std::min(forced, static_cast<int>(best)));
}

}  // namespace

void SetWordKernelForTesting(int isa) { forced_isa.store(isa, std::memory_order_relaxed); }

template <typename T>
bool CopyBelow(T* dst, const unsigned char* src, std::size_t n, T q) {
  switch (Detect()) {
    case Isa::kAvx512:
      return CopyBelowAvx512(dst, src, n, q);
    case Isa::kAvx2:
      return CopyBelowAvx2(dst, src, n, q);
    default:
      return CopyBelowDefault(dst, src, n, q);
  }
}

template <typename T>
bool AddBelow(T* dst, const unsigned char* src, std::size_t n, T q) {
  switch (Detect()) {
    case Isa::kAvx512:
      return AddBelowAvx512(dst, src, n, q);
    case Isa::kAvx2:
      return AddBelowAvx2(dst, src, n, q);
    default:
      return AddBelowDefault(dst, src, n, q);
  }
}

template bool CopyBelow(unsigned int*, const unsigned char*, std::size_t, unsigned int);
template bool CopyBelow(unsigned long long*, const unsigned char*, std::size_t, unsigned long long);
template bool AddBelow(unsigned int*, const unsigned char*, std::size_t, unsigned int);
template bool AddBelow(unsigned long long*, const unsigned char*, std::size_t, unsigned long long);

}  // namespace tavorin::wire_detail
