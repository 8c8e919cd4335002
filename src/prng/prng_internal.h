// Rejection samplers and the worker split behind the seed expansion.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include "tavorin/prng.h"
#include "tavorin/secure_wipe.h"

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::prng::detail {

// UniformRule is the per-attempt shape of a bound: bytes read and bit mask.
template <typename T>
struct UniformRule {
  static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long>);
  explicit UniformRule(T bound)
      : bits(std::bit_width(bound)),
        nbytes((bits + 7) / 8),
        // All ones at the full width: a shift by the word width is undefined.
        mask(bits == static_cast<int>(8 * sizeof(T)) ? ~T{0} : static_cast<T>((T{1} << bits) - 1)) {}
  int bits;
  std::size_t nbytes;
  T mask;
};

// SampleUniformRangeWith is SampleUniformRange over any callable squeeze.
template <typename T, typename Squeeze>
void SampleUniformRangeWith(T* out, int count, T bound, Squeeze&& squeeze) {
  const UniformRule<T> rule(bound);
  if (count < 1) return;
  if (rule.bits == 0) {
    std::uint8_t none[1] = {};
    for (int i = 0; i < count; ++i) {
      squeeze(none, std::size_t{0});
      out[i] = 0;
    }
    return;
  }
  // The draw bytes are as secret as the words they make.
  std::uint8_t buffer[sizeof(T)] = {};
  for (int i = 0; i < count; ++i) {
    for (;;) {
      squeeze(buffer, rule.nbytes);
      T v = 0;
      for (std::size_t k = 0; k < rule.nbytes; ++k) v |= static_cast<T>(buffer[k]) << (8 * k);
      v &= rule.mask;
      if (v <= bound) {
        out[i] = v;
        break;
      }
    }
  }
  SecureWipe(buffer, sizeof(buffer));
}

// SampleUniformBuffered gives the same words from the same stream as
// SampleUniformRangeWith, but pulls the stream in large pieces through
// fill(dst, len) (the stream is read ahead of what the words consume).
template <typename T, typename Fill>
void SampleUniformBuffered(T* out, int count, T bound, Fill&& fill) {
  const UniformRule<T> rule(bound);
  if (count < 1) return;
  if (rule.bits == 0) {
    for (int i = 0; i < count; ++i) out[i] = 0;
    return;
  }
  constexpr std::size_t kPiece = 1344;  // whole SHAKE128 and AES blocks
  std::uint8_t buffer[kPiece + 8] = {};
  std::size_t pos = kPiece;
  std::size_t end = kPiece;
  const std::uint64_t mask = rule.mask;
  for (int i = 0; i < count;) {
    if (end - pos < rule.nbytes) {
      const std::size_t left = end - pos;
      std::memmove(buffer, buffer + pos, left);
      fill(buffer + left, kPiece - left);
      pos = 0;
      end = kPiece;
    }
    std::uint64_t v;
    std::memcpy(&v, buffer + pos, 8);
    pos += rule.nbytes;
    v &= mask;
    out[i] = static_cast<T>(v);
    i += v <= bound ? 1 : 0;
  }
}

// BlockSampler is the same rejection rule fed one whole stream block at a
// time, for task streams that advance in lockstep. Bytes of an attempt that
// straddles two blocks are carried over.
template <typename T>
class BlockSampler {
 public:
  static constexpr std::size_t kMaxBlock = 168;

  BlockSampler() : rule_(T{0}) {}
  void Start(T* out, int count, T bound) {
    rule_ = UniformRule<T>(bound);
    bound_ = bound;
    out_ = out;
    count_ = count;
    i_ = 0;
    left_ = 0;
    if (rule_.bits == 0) {
      for (int k = 0; k < count; ++k) out[k] = 0;
      i_ = count;
    }
  }
  bool Done() const { return i_ >= count_; }
  // Slot is where the next block of `rate` bytes is written before Consume.
  std::uint8_t* Slot() { return buffer_ + left_; }
  void Consume(std::size_t rate) {
    const std::size_t end = left_ + rate;
    const std::size_t nbytes = rule_.nbytes;
    const std::uint64_t mask = rule_.mask;
    std::size_t pos = 0;
    int i = i_;
    while (i < count_ && end - pos >= nbytes) {
      std::uint64_t v;
      std::memcpy(&v, buffer_ + pos, 8);
      pos += nbytes;
      v &= mask;
      out_[i] = static_cast<T>(v);
      i += v <= bound_ ? 1 : 0;
    }
    i_ = i;
    left_ = end - pos;
    std::memmove(buffer_, buffer_ + pos, left_);
  }
 private:
  UniformRule<T> rule_;
  T* out_ = nullptr;
  T bound_ = 0;
  int count_ = 0;
  int i_ = 0;
  std::size_t left_ = 0;
  // Carried bytes (< 8), one block, and slack for the 8-byte loads.
  std::uint8_t buffer_[8 + kMaxBlock + 8] = {};
};

// ForEachChunkParallel with `ranges` contiguous ranges in place of the pool's
// worker count; the ranges run on up to that many pool threads.
void ForEachChunkParallel(int count, const std::function<void(int)>& task, int ranges);

// ExpandSeededLimbs writes limbs first .. first + count - 1 of what
// prng.ExpandSeededPolynomial writes, all on the calling thread: out and
// primes start at limb `first`. Several threads may expand limbs of one prng
// at once.
template <typename T>
void ExpandSeededLimbs(const Prng& prng, T* out, const T* primes, int first, int count, int N);

extern template void ExpandSeededLimbs<unsigned int>(const Prng&, unsigned int*, const unsigned int*, int,
                                                     int, int);
extern template void ExpandSeededLimbs<unsigned long long>(const Prng&, unsigned long long*,
                                                           const unsigned long long*, int, int, int);

// SetWorkerCountForTesting makes the pool give exactly n threads, as on a
// machine with n CPUs; 0 restores the real count.
void SetWorkerCountForTesting(int n);

// SetFailingThreadStartForTesting makes the start of pool thread `index`
// (0-based, in start order) throw std::system_error, as a failed thread
// creation would; -1 disables it.
void SetFailingThreadStartForTesting(int index);

// SetRandomDeviceForTesting makes every draw of the process-wide random
// device return draw() instead (a predictable stream: tests only); nullptr
// restores the kernel's source.
void SetRandomDeviceForTesting(std::uint64_t (*draw)());

}  // namespace tavorin::prng::detail

#pragma GCC visibility pop
