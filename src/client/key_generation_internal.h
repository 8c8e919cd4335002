// Helpers shared by the key generator, the planner, the adjacent-ring keys
// and encryption.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/worker_pool_internal.h"
#include "tavorin/client_ops.h"
#include "tavorin/device_vector.h"
#include "tavorin/secure_wipe.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::client_detail {

// SignedInverses views the prime inverses as the signed words the
// reduction kernels take.
template <typename T>
const typename ClientOps<T>::SignedWord* SignedInverses(const T* inverses) {
  return reinterpret_cast<const typename ClientOps<T>::SignedWord*>(inverses);
}

// AdviseHugePages asks the kernel to back the whole 2 MiB pages inside a
// fresh buffer of `bytes` with huge pages before it is first written: a key
// row is tens of megabytes, and faulting it in 4 KiB at a time costs as much
// as computing it. Only a hint; nothing changes when it is refused.
inline void AdviseHugePages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// WipeOnPool is SecureWipe of a large buffer, a megabyte per task; on the
// calling thread alone when the pool cannot take it (it runs in destructors).
inline void WipeOnPool(void* p, std::size_t bytes) noexcept {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const int pieces = static_cast<int>((bytes + kPiece - 1) / kPiece);
  try {
    core_detail::ParallelFor(pieces, pieces, [&](int k, int) {
      const std::size_t at = static_cast<std::size_t>(k) * kPiece;
      SecureWipe(static_cast<char*>(p) + at, std::min(kPiece, bytes - at));
    });
  } catch (...) {
    SecureWipe(p, bytes);
  }
}

// SecretWords owns a buffer of secret-derived words (a rotated, conjugated,
// squared or embedded secret, a key digit's error) and wipes all of it when
// it is released: any one of them gives the secret away.
template <typename T>
struct SecretWords {
  explicit SecretWords(long long n) : words(static_cast<int>(n)) {
    AdviseHugePages(words.data(), static_cast<std::size_t>(n) * sizeof(T));
  }
  ~SecretWords() { WipeOnPool(words.data(), static_cast<std::size_t>(words.capacity()) * sizeof(T)); }
  SecretWords(const SecretWords&) = delete;
  SecretWords& operator=(const SecretWords&) = delete;

  DvConstView<T> ConstView() const { return words.ConstView(0, 0); }

  DeviceVector<T> words;
};

// ErrorDraws owns the integer errors of one call, left unwritten until they
// are drawn (so that the draw, not the caller, first touches the pages), and
// wipes them on release.
class ErrorDraws {
 public:
  explicit ErrorDraws(std::size_t n) : v_(new int[n]), n_(n) {}
  ~ErrorDraws() { SecureWipe(v_.get(), n_ * sizeof(int)); }
  ErrorDraws(const ErrorDraws&) = delete;
  ErrorDraws& operator=(const ErrorDraws&) = delete;
  int* data() { return v_.get(); }

 private:
  std::unique_ptr<int[]> v_;
  std::size_t n_;
};

// ErrorLimb writes the residues mod p of the N integer errors x into limb,
// in [0, p): the error is one integer polynomial shared by every prime.
template <typename T>
void ErrorLimb(T* limb, const int* x, int N, T p) {
  if (p > 19) {
    // |x| <= 19 < p: one conditional add of p is the full reduction.
    for (int k = 0; k < N; ++k) {
      const T v = static_cast<T>(static_cast<long long>(x[k]));
      limb[k] = v + (p & (T(0) - (v >> (8 * sizeof(T) - 1))));
    }
  } else {
    const long long q = static_cast<long long>(p);
    for (int k = 0; k < N; ++k) limb[k] = static_cast<T>(((x[k] % q) + q) % q);
  }
}

// DrawProgress lets the tasks of one ParallelFor wait for the random draws
// that its task 0 makes in order (the draws must stay on one stream, in
// order). Task 0 is handed out first, so it is running whenever another task
// waits; it publishes the total when it ends, also by an exception.
class DrawProgress {
 public:
  void Publish(int drawn) {
    drawn_.store(drawn, std::memory_order_release);
    drawn_.notify_all();
  }
  void WaitFor(int drawn) const {
    for (int v = drawn_.load(std::memory_order_acquire); v < drawn; v = drawn_.load(std::memory_order_acquire)) {
      drawn_.wait(v, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<int> drawn_{0};
};

// DrawScope publishes `total` when task 0 ends, however it ends.
class DrawScope {
 public:
  DrawScope(DrawProgress& progress, int total) : progress_(progress), total_(total) {}
  ~DrawScope() { progress_.Publish(total_); }
  DrawScope(const DrawScope&) = delete;
  DrawScope& operator=(const DrawScope&) = delete;

 private:
  DrawProgress& progress_;
  int total_;
};

}  // namespace tavorin::client_detail

#pragma GCC visibility pop
