/*
 * Expands a seed into polynomial limbs of uniform words below each prime and wraps the SHAKE and
 * AES-CTR expanders behind Prng. Work is cut into tasks of one limb and one 256-coefficient chunk
 * each. Every task reads its own stream keyed by the seed, the limb number and the chunk number,
 * so output does not depend on how tasks are spread over threads. SHAKE tasks run in groups
 * permuted together by the multi-state Keccak. AES tasks each run a counter-mode keystream through
 * the buffered sampler. Prng holds one expander in a variant and dispatches Squeeze, word sampling
 * and expansion to it.
 */
#include "tavorin/prng.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "core/secure_wipe_internal.h"
#include "core/worker_pool_internal.h"
#include "prng/keccak_internal.h"
#include "prng/prng_internal.h"
#include "tavorin/fail.h"
#include "tavorin/secure_wipe.h"
#include "tavorin/worker_pool.h"

namespace tavorin::prng {

static_assert(std::endian::native == std::endian::little, "stream bytes are read as little-endian words");

namespace detail {
namespace {

// Writes the little-endian bytes of v; the static_assert above guarantees that the memcpy yields
// that order.
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// ChunkCount is the number of 256-coefficient chunks of one limb.
inline int ChunkCount(int N) { return (N + 255) / 256; }

}  // namespace

void SetFailingThreadStartForTesting(int index) { core_detail::SetFailingThreadStartForTesting(index); }
void SetWorkerCountForTesting(int n) { core_detail::SetWorkerCountForTesting(n); }

// Splits count tasks into contiguous ranges of per = ceil(count / n) tasks. For count 10 and
// ranges 4: per is 3, giving ranges 0-2, 3-5, 6-8 and 9. For count 10 and ranges 6: per is 2, so
// only 5 ranges are used. With count 0 or a single range, everything runs inline.
void ForEachChunkParallel(int count, const std::function<void(int)>& task, int ranges) {
  const int n = std::min(std::max(ranges, 1), count);
  if (n <= 1) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  const int per = (count + n - 1) / n;
  const int used = (count + per - 1) / per;
  core_detail::ParallelFor(used, used, [&](int r, int) {
    const int end = std::min(r * per + per, count);
    for (int k = r * per; k < end; ++k) task(k);
  });
}

// The task streams. A task covers limb p, chunk c of the output.

// Expansion covers limbs first .. first + num_primes - 1 of a polynomial:
// out and primes start at limb `first`, and the task streams carry the
// polynomial's own limb numbers. With `parallel` the tasks go to the pool,
// else they all run on the calling thread.

// ExpandShake runs the SHAKE tasks in groups of `ways` consecutive tasks whose
// states are permuted together; each task still reads only its own stream.
template <typename T>
void ExpandShake(const std::uint8_t* seed, std::size_t rate, T* out, const T* primes, int first,
                 int num_primes, int N, bool parallel) {
  const int chunks = ChunkCount(N);
  const int tasks = num_primes * chunks;
  // Read once, so every group agrees on ways and on the lane layout.
  const KeccakImpl impl = ActiveKeccakImpl();
  const int ways = KeccakWays(impl);
  std::uint64_t seed_lanes[4];
  // The 32 seed bytes become four little-endian lanes, shared by every task.
  std::memcpy(seed_lanes, seed, 32);
  auto group_task = [&](int group) {
    constexpr int kMaxWays = 8;
    // Zero-initialised and sized for the widest form, so the lanes past the 40 input bytes start
    // at zero, as KeccakAbsorbBlock's memset would leave them.
    alignas(64) std::uint64_t lanes[25 * kMaxWays] = {};
    BlockSampler<T> samplers[kMaxWays];
    const int begin_task = group * ways;
    const int in_group = std::min(ways, tasks - begin_task);
    for (int j = 0; j < ways; ++j) {
      // Lanes 0..3 the seed, lane 4 = LE32 p | LE32 c, then the SHAKE padding
      // of a 40-byte input. Unused ways of the last group run on a dummy task.
      const int t = begin_task + std::min(j, in_group - 1);
      const int p = t / chunks;
      const int c = t % chunks;
      for (int i = 0; i < 4; ++i) lanes[i * ways + j] = seed_lanes[i];
      // The limb number sits in the low 32 bits and the chunk in the high 32 bits. Each task's
      // input is therefore seed || LE32(first + p) || LE32(c), and the stream is the same
      // whichever first the caller splits at.
      lanes[4 * ways + j] = static_cast<std::uint32_t>(first + p) | (static_cast<std::uint64_t>(c) << 32);
      // Together with the next line, this is the padding KeccakAbsorbBlock gives a 40-byte input:
      // 0x1F at byte 40 and 0x80 at byte rate - 1. For a rate of 168, that last byte is the top
      // byte of lane 20.
      lanes[5 * ways + j] = 0x1F;
      lanes[(rate / 8 - 1) * ways + j] ^= 0x80ULL << 56;
      if (j < in_group) {
        const int begin = 256 * c;
        // A chunk's length is min(256, N - begin); for N = 600, the third chunk starts at 512 and
        // holds 88 words. With bound primes[p] - 1, each word falls in [0, prime).
        samplers[j].Start(out + static_cast<std::size_t>(p) * N + begin, std::min(begin + 256, N) - begin,
                          primes[p] - 1);
      }
    }
    // Permutes before the first read, as KeccakSqueeze does when position equals the rate, so each
    // task sees the same bytes SHAKE would give for its 40-byte input. Tasks that are already done
    // keep being permuted in lockstep, but they are not read.
    for (;;) {
      bool busy = false;
      for (int j = 0; j < in_group; ++j) busy = busy || !samplers[j].Done();
      if (!busy) break;
      KeccakF1600Multi(impl, lanes);
      for (int j = 0; j < in_group; ++j) {
        if (samplers[j].Done()) continue;
        std::uint8_t* slot = samplers[j].Slot();
        // Copies state j's rate bytes into the sampler one lane at a time, because the lanes of
        // one state are ways apart.
        for (std::size_t i = 0; i < rate / 8; ++i) std::memcpy(slot + 8 * i, &lanes[i * ways + j], 8);
        samplers[j].Consume(rate);
      }
    }
    SecureWipe(lanes, sizeof(lanes));
  };
  const int groups = (tasks + ways - 1) / ways;
  if (parallel) {
    // Groups, not single tasks, are spread over WorkerCount() ranges.
    prng::ForEachChunkParallel(groups, group_task);
  } else {
    for (int g = 0; g < groups; ++g) group_task(g);
  }
  SecureWipe(seed_lanes, sizeof(seed_lanes));
}

template <typename T, typename Cipher>
void ExpandAes(const Cipher& cipher, T* out, const T* primes, int first, int num_primes, int N,
               bool parallel) {
  const int chunks = ChunkCount(N);
  auto task = [&](int t) {
    const int p = t / chunks;
    const int c = t % chunks;
    const int begin = 256 * c;
    const int len = std::min(begin + 256, N) - begin;
    std::uint8_t counter[16] = {};
    // The counter block holds the limb number in bytes 0-3 and the chunk in bytes 4-7, both
    // little-endian, with the rest zero. This mirrors the SHAKE task numbering.
    StoreLe32(counter, static_cast<std::uint32_t>(first + p));
    StoreLe32(counter + 4, static_cast<std::uint32_t>(c));
    aes_detail::AesCtrKeystream<Cipher> stream(cipher, counter);
    SampleUniformBuffered<T>(out + static_cast<std::size_t>(p) * N + begin, len, primes[p] - 1,
                             [&](std::uint8_t* dst, std::size_t n) { stream.Squeeze(dst, n); });
  };
  if (parallel) {
    prng::ForEachChunkParallel(num_primes * chunks, task);
  } else {
    for (int t = 0; t < num_primes * chunks; ++t) task(t);
  }
}

// Reaches Prng's expander_ and dispatches on the alternative it holds. Expansion here is always
// serial, so each thread calling ExpandSeededLimbs does its own share. An empty (monostate) Prng
// writes nothing.
struct PrngAccess {
  template <typename T>
  static void ExpandLimbs(const Prng& prng, T* out, const T* primes, int first, int count, int N) {
    std::visit([&](const auto& e) { Limbs(e, out, primes, first, count, N); }, prng.expander_);
  }
  template <typename T>
  static void Limbs(const std::monostate&, T*, const T*, int, int, int) {}
  template <typename Ops, typename T>
  static void Limbs(const ShakeExpander<Ops>& e, T* out, const T* primes, int first, int count, int N) {
    ExpandShake<T>(e.seed_, Ops::kRate, out, primes, first, count, N, false);
  }
  template <typename Drbg, typename T>
  static void Limbs(const AesCtrDrbgExpander<Drbg>& e, T* out, const T* primes, int first, int count,
                    int N) {
    ExpandAes<T>(e.drbg_.GetCipher(), out, primes, first, count, N, false);
  }
};

template <typename T>
void ExpandSeededLimbs(const Prng& prng, T* out, const T* primes, int first, int count, int N) {
  PrngAccess::ExpandLimbs(prng, out, primes, first, count, N);
}

// These explicit instantiations match the extern template declarations in prng_internal.h for
// 32-bit and 64-bit words.
template void ExpandSeededLimbs<unsigned int>(const Prng&, unsigned int*, const unsigned int*, int, int, int);
template void ExpandSeededLimbs<unsigned long long>(const Prng&, unsigned long long*, const unsigned long long*,
                                                    int, int, int);

}  // namespace detail

template <typename T>
void SampleUniformRange(T* out, int count, T bound,
                        const std::function<void(std::uint8_t*, std::size_t)>& squeeze) {
  // Uses the same scope as Prng::Squeeze, so bytes spilled by the draws leave no trace below the
  // caller.
  const core_detail::SecretScope scope;
  detail::SampleUniformRangeWith<T>(out, count, bound, squeeze);
}

template void SampleUniformRange<unsigned int>(unsigned int*, int, unsigned int,
                                               const std::function<void(std::uint8_t*, std::size_t)>&);
template void SampleUniformRange<unsigned long long>(
    unsigned long long*, int, unsigned long long, const std::function<void(std::uint8_t*, std::size_t)>&);

void ForEachChunkParallel(int count, const std::function<void(int)>& task) {
  detail::ForEachChunkParallel(count, task, WorkerCount());
}

// ShakeExpander

template <typename Ops>
ShakeExpander<Ops>::ShakeExpander(const std::uint8_t* seed) {
  // Keeps the seed as well as absorbing it: ExpandSeededPolynomial derives its task streams from
  // seed_, so squeezing state_ never changes what expansion writes. kSeedBytes must be below the
  // rate, or KeccakAbsorbBlock fails.
  std::memcpy(seed_, seed, kSeedBytes);
  detail::KeccakAbsorbBlock(&state_, seed_, kSeedBytes, Ops::kRate);
}

template <typename Ops>
ShakeExpander<Ops>::~ShakeExpander() {
  SecureWipe(seed_, sizeof(seed_));
  SecureWipe(&state_, sizeof(state_));
}

template <typename Ops>
void ShakeExpander<Ops>::Squeeze(std::uint8_t* out, std::size_t len) {
  // Continues the single stream of SHAKE of the seed; consecutive calls read on from where the
  // last one stopped.
  detail::KeccakSqueeze(out, len, &state_, Ops::kRate);
}

template <typename Ops>
template <typename T>
void ShakeExpander<Ops>::ExpandSeededPolynomial(T* out, const T* primes, int num_primes, int N) const {
  // Expands all limbs from limb 0, spreading the groups over the worker pool.
  detail::ExpandShake<T>(seed_, Ops::kRate, out, primes, 0, num_primes, N, true);
}

template class ShakeExpander<Shake128Ops>;
template class ShakeExpander<Shake256Ops>;
template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<unsigned int>(unsigned int*, const unsigned int*,
                                                                               int, int) const;
template void ShakeExpander<Shake128Ops>::ExpandSeededPolynomial<unsigned long long>(
    unsigned long long*, const unsigned long long*, int, int) const;
template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<unsigned int>(unsigned int*, const unsigned int*,
                                                                               int, int) const;
template void ShakeExpander<Shake256Ops>::ExpandSeededPolynomial<unsigned long long>(
    unsigned long long*, const unsigned long long*, int, int) const;

// AesCtrDrbgExpander

template <typename Drbg>
template <typename T>
void AesCtrDrbgExpander<Drbg>::ExpandSeededPolynomial(T* out, const T* primes, int num_primes, int N) const {
  detail::ExpandAes<T>(drbg_.GetCipher(), out, primes, 0, num_primes, N, true);
}

template class AesCtrDrbgExpander<Aes128CtrDrbg>;
template class AesCtrDrbgExpander<Aes256CtrDrbg>;
template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<unsigned int>(unsigned int*,
                                                                                      const unsigned int*, int,
                                                                                      int) const;
template void AesCtrDrbgExpander<Aes128CtrDrbg>::ExpandSeededPolynomial<unsigned long long>(
    unsigned long long*, const unsigned long long*, int, int) const;
template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<unsigned int>(unsigned int*,
                                                                                      const unsigned int*, int,
                                                                                      int) const;
template void AesCtrDrbgExpander<Aes256CtrDrbg>::ExpandSeededPolynomial<unsigned long long>(
    unsigned long long*, const unsigned long long*, int, int) const;

// Prng

Prng::Prng(Backend backend, const Seed& seed) {
  // emplace<1> through emplace<4> build the backend's expander from the seed bytes. A backend
  // value outside the four cases reaches Fail.
  switch (backend) {
    case Backend::kShake128:
      expander_.emplace<1>(seed.data());
      return;
    case Backend::kShake256:
      expander_.emplace<2>(seed.data());
      return;
    case Backend::kAes128Ctr:
      expander_.emplace<3>(seed.data());
      return;
    case Backend::kAes256Ctr:
      expander_.emplace<4>(seed.data());
      return;
  }
  Fail("Prng: unknown backend :(");
}

// Leaves other empty, so a moved-from Prng writes nothing on Squeeze or on expansion.
Prng::Prng(Prng&& other) noexcept : expander_(std::move(other.expander_)) { other.expander_.emplace<0>(); }

Prng& Prng::operator=(Prng&& other) noexcept {
  // Without this guard, a self-move would reset the only copy of the expander to empty.
  if (this != &other) {
    expander_ = std::move(other.expander_);
    other.expander_.emplace<0>();
  }
  return *this;
}

// The stream may key secrets: its bytes, and what the permutation or the
// cipher spilled of them, leave no trace below the caller.
void Prng::Squeeze(std::uint8_t* out, std::size_t len) {
  const core_detail::SecretScope scope;
  std::visit(
      [&](auto& e) {
        // An empty Prng leaves out untouched.
        if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) e.Squeeze(out, len);
      },
      expander_);
}

template <typename T>
T Prng::SampleUniformWord(T bound) {
  const core_detail::SecretScope scope;
  T out = 0;
  // A bound of 0 draws no bytes and yields 0. Otherwise, masked attempts of bit_width(bound) bits
  // are drawn until one is at most bound.
  detail::SampleUniformRangeWith<T>(&out, 1, bound,
                                    [this](std::uint8_t* dst, std::size_t n) { Squeeze(dst, n); });
  // out lives in this frame, above what the scope wipes.
  const T word = out;
  SecureWipe(&out, sizeof(out));
  return word;
}

template <typename T>
void Prng::ExpandSeededPolynomial(T* out, const T* primes, int num_primes, int N) {
  std::visit(
      [&](const auto& e) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
          // An empty Prng writes nothing into out.
          e.ExpandSeededPolynomial(out, primes, num_primes, N);
        }
      },
      expander_);
}

template unsigned int Prng::SampleUniformWord<unsigned int>(unsigned int);
template unsigned long long Prng::SampleUniformWord<unsigned long long>(unsigned long long);
template void Prng::ExpandSeededPolynomial<unsigned int>(unsigned int*, const unsigned int*, int, int);
template void Prng::ExpandSeededPolynomial<unsigned long long>(unsigned long long*, const unsigned long long*,
                                                               int, int);

}  // namespace tavorin::prng
