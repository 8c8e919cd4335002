// Helpers shared by the key generator, the planner, the adjacent-ring keys
// and encryption.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "arith/ntt_internal.h"
#include "core/device_vector_internal.h"
#include "core/race_check_internal.h"
#include "core/worker_pool_internal.h"
#include "prng/prng_internal.h"
#include "prng/sampling_internal.h"
#include "tavorin/client_ops.h"
#include "tavorin/device_vector.h"
#include "tavorin/secure_wipe.h"
#include "tavorin/user_interface.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::client_detail {

// SignedInverses views the prime inverses as the signed words the
// reduction kernels take.
template <typename T>
const typename ClientOps<T>::SignedWord* SignedInverses(const T* inverses) {
  return reinterpret_cast<const typename ClientOps<T>::SignedWord*>(inverses);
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
    detail::AdviseHugePages(words.data(), static_cast<std::size_t>(n) * sizeof(T));
  }
  ~SecretWords() { WipeOnPool(words.data(), static_cast<std::size_t>(words.capacity()) * sizeof(T)); }
  SecretWords(const SecretWords&) = delete;
  SecretWords& operator=(const SecretWords&) = delete;

  DvConstView<T> ConstView() const { return words.ConstView(0, 0); }

  DeviceVector<T> words;
};

// ErrorDraws owns the errors of one call (integers, or the stream words they
// are made from), left unwritten until they are drawn (so that the draw, not
// the caller, first touches the pages), and wipes them on release. From one
// huge page on it starts on a huge-page boundary and asks for huge pages, so
// that the draw faults its pages in a few at a time.
template <typename W>
class ErrorDraws {
 public:
  explicit ErrorDraws(std::size_t n) : n_(n) {
    constexpr std::size_t kHuge = detail::kHugePageBytes;
    const std::size_t bytes = std::max<std::size_t>(n * sizeof(W), 1);
    v_ = static_cast<W*>(bytes >= kHuge ? std::aligned_alloc(kHuge, (bytes + kHuge - 1) & ~(kHuge - 1))
                                        : std::malloc(bytes));
    if (v_ == nullptr) throw std::bad_alloc();
    detail::AdviseHugePages(v_, bytes);
  }
  ~ErrorDraws() {
    WipeOnPool(v_, n_ * sizeof(W));
    std::free(v_);
  }
  ErrorDraws(const ErrorDraws&) = delete;
  ErrorDraws& operator=(const ErrorDraws&) = delete;
  W* data() { return v_; }

 private:
  W* v_;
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
// waits; it publishes the total when it ends, also by an exception. Each
// handover is marked for valgrind's race checkers (race_check_internal.h).
class DrawProgress {
 public:
  void Publish(int drawn) {
    core_detail::HappensBefore(&drawn_);
    drawn_.store(drawn, std::memory_order_release);
    drawn_.notify_all();
  }
  // Add counts one more of `total` parts finished in any order; waiters wake
  // only when the last one is in.
  void Add(int total) {
    core_detail::HappensBefore(&drawn_);
    if (drawn_.fetch_add(1, std::memory_order_acq_rel) + 1 == total) drawn_.notify_all();
  }
  void WaitFor(int drawn) const {
    for (int v = drawn_.load(std::memory_order_acquire); v < drawn; v = drawn_.load(std::memory_order_acquire)) {
      drawn_.wait(v, std::memory_order_acquire);
    }
    core_detail::HappensAfter(&drawn_);
  }

 private:
  core_detail::UncheckedAtomic<int> drawn_{0};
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

// kErrorParams is the client's error distribution.
template <typename T>
inline constexpr DiscreteNormalParams kErrorParams{0.0, UserInterface<T>::kErrorStandardDeviation, 6.0};

// ErrorTasks draws the integer errors of `polys` polynomials of N values
// each, with the values of drawing them one after another from `stream`, on
// the tasks of the caller's ParallelFor: task 0 calls Pull, which takes every
// polynomial's stream words in turn, and the tasks that need polynomial i call
// Get(i), which turns chunks of its words into integers (the conversion, not
// the stream, is most of the cost) until all are made. A task waits only for
// task 0 and for chunks other running tasks have taken, never for a task not
// yet started.
class ErrorTasks {
 public:
  ErrorTasks(prng::Prng& stream, const DiscreteNormalParams& params, int polys, int N)
      : stream_(stream),
        params_(params),
        polys_(polys),
        n_(N),
        chunks_(std::max(1, N / kChunk)),
        words_(2 * static_cast<std::size_t>(polys) * N),
        values_(static_cast<std::size_t>(polys) * N),
        progress_(new Progress[static_cast<std::size_t>(polys)]) {}

  void Pull() {
    DrawScope scope(pulled_, polys_);
    for (int i = 0; i < polys_; ++i) {
      random_detail::DrawNormalWords(stream_, n_, Words(i));
      pulled_.Publish(i + 1);
    }
  }

  const int* Get(int i) {
    Progress& p = progress_[static_cast<std::size_t>(i)];
    int* values = values_.data() + static_cast<std::size_t>(i) * n_;
    pulled_.WaitFor(i + 1);
    for (int c = p.next.fetch_add(1); c < chunks_; c = p.next.fetch_add(1)) {
      const int begin = static_cast<int>(static_cast<long long>(n_) * c / chunks_);
      const int end = static_cast<int>(static_cast<long long>(n_) * (c + 1) / chunks_);
      random_detail::NormalsFromWords(Words(i), begin, end, params_, values);
      p.made.Add(chunks_);
    }
    p.made.WaitFor(chunks_);
    return values;
  }

 private:
  // Values per chunk: enough to repay taking a chunk, few enough that an
  // error splits over many of the limbs' tasks.
  static constexpr int kChunk = 4096;
  struct Progress {
    std::atomic<int> next{0};  // the next chunk to take
    DrawProgress made;         // chunks made
  };
  std::uint64_t* Words(int i) { return words_.data() + 2 * static_cast<std::size_t>(i) * n_; }

  prng::Prng& stream_;
  const DiscreteNormalParams params_;
  const int polys_, n_, chunks_;
  ErrorDraws<std::uint64_t> words_;
  ErrorDraws<int> values_;
  DrawProgress pulled_;
  std::unique_ptr<Progress[]> progress_;
};

// LimbTasks is what the tasks of one RunLimbTasks read and write: `rows`
// pairs (A, B) of `total` limbs of N words each, on the layout's chain.
template <typename T>
struct LimbTasks {
  const prng::Prng* streams;  // one per row, from its A's seed
  prng::Prng* error_stream;   // the client stream
  const ForwardLimbs<T>* transform;
  const T* chain;  // the layout's primes, as the expansion takes them
  const T* pool;   // the client's prime pool, for the error residues
  T* const* a;     // each row's A
  T* const* b;     // each row's B
  int N, rows, total, num_q, ter_offset, aux_offset;
};

// RunLimbTasks makes the rows of a ciphertext or a key on the pool. Task 0
// pulls the stream words of the rows' errors in turn (see ErrorTasks); task
// 1 + i * total + j makes limb j of row i: A's limb from the row's seed, then,
// once the row's error is made (the limbs share that work), the error's
// residues transformed in place in B, and last finish(i, j, a_limb, b_limb),
// which makes B from them word by word (no error polynomial is left behind).
// The words are those of making the rows one by one; only who computes them
// changes.
template <typename T, typename Finish>
void RunLimbTasks(const LimbTasks<T>& t, Finish&& finish) {
  const int N = t.N;
  const int tasks = t.rows * t.total;
  const int slots = LimbParallelism(N, tasks);
  ErrorTasks errors(*t.error_stream, kErrorParams<T>, t.rows, N);
  SecretWords<T> scratch(t.transform->ConjugateInvariant() ? static_cast<long long>(N) * slots : 0);
  core_detail::ParallelFor(1 + tasks, slots, [&](int task, int slot) {
    if (task == 0) {
      errors.Pull();
      return;
    }
    const int i = (task - 1) / t.total;
    const int j = (task - 1) % t.total;
    const long long at = static_cast<long long>(j) * N;
    T* a_limb = t.a[i] + at;
    T* b_limb = t.b[i] + at;
    prng::detail::ExpandSeededLimbs(t.streams[i], a_limb, t.chain + j, j, 1, N);
    const int* e = errors.Get(i);
    const T p = t.pool[static_cast<std::size_t>(j < t.num_q ? t.ter_offset + j : t.aux_offset + j)];
    ErrorLimb(b_limb, e, N, p);
    t.transform->Run(b_limb, j, SlotScratch(scratch.words.data(), slot, N), true);
    finish(i, j, a_limb, b_limb);
  });
}

}  // namespace tavorin::client_detail

#pragma GCC visibility pop
