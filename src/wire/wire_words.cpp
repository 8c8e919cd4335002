#include "wire/wire_words_internal.h"

#include <algorithm>
#include <cstring>

#include "core/isa_internal.h"

namespace tavorin::wire_detail {
namespace {

// BelowLoop copies the words (kAdd false) or adds them in. It is written once
// and compiled for each instruction set below; the comparisons stay
// branch-free so that it vectorises. Words are loaded through memcpy: a run
// inside a message need not be aligned.
template <typename T, bool kAdd>
[[gnu::always_inline]] inline bool BelowLoop(T* __restrict dst, const unsigned char* __restrict src,
                                             std::size_t n, T q) {
  T bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    T w;
    std::memcpy(&w, src + i * sizeof(T), sizeof(T));
    bad |= static_cast<T>(w >= q);
    if constexpr (kAdd) {
      const T s = dst[i] + w;  // both below q < 2^(w-1): no wrap
      dst[i] = s >= q ? s - q : s;
    } else {
      dst[i] = w;
    }
  }
  return bad == 0;
}

template <typename T, bool kAdd>
bool BelowPortable(T* dst, const unsigned char* src, std::size_t n, T q) {
  return BelowLoop<T, kAdd>(dst, src, n, q);
}
template <typename T, bool kAdd>
[[gnu::target("avx2")]] bool BelowAvx2(T* dst, const unsigned char* src, std::size_t n, T q) {
  return BelowLoop<T, kAdd>(dst, src, n, q);
}
template <typename T, bool kAdd>
[[gnu::target("avx512f")]] bool BelowAvx512(T* dst, const unsigned char* src, std::size_t n, T q) {
  return BelowLoop<T, kAdd>(dst, src, n, q);
}

constinit core_detail::KernelChoice<core_detail::Isa, 3> kernels({
    {},
    {core_detail::kCpuAvx2},
    {core_detail::kCpuAvx512F},
});

template <typename T, bool kAdd>
bool Below(T* dst, const unsigned char* src, std::size_t n, T q) {
  return kernels.Pick(BelowPortable<T, kAdd>, BelowAvx2<T, kAdd>, BelowAvx512<T, kAdd>)(dst, src, n, q);
}

}  // namespace

void SetWordKernelForTesting(int isa) {
  if (isa < 0) {
    kernels.Unpin();
  } else {
    kernels.Pin(static_cast<core_detail::Isa>(std::min(isa, static_cast<int>(kernels.Best()))));
  }
}

template <typename T>
bool CopyBelow(T* dst, const unsigned char* src, std::size_t n, T q) {
  return Below<T, false>(dst, src, n, q);
}

template <typename T>
bool AddBelow(T* dst, const unsigned char* src, std::size_t n, T q) {
  return Below<T, true>(dst, src, n, q);
}

template bool CopyBelow(unsigned int*, const unsigned char*, std::size_t, unsigned int);
template bool CopyBelow(unsigned long long*, const unsigned char*, std::size_t, unsigned long long);
template bool AddBelow(unsigned int*, const unsigned char*, std::size_t, unsigned int);
template bool AddBelow(unsigned long long*, const unsigned char*, std::size_t, unsigned long long);

}  // namespace tavorin::wire_detail
