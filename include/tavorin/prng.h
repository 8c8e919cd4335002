// Seed expanders over SHAKE and AES counter mode, and Prng, the stream the
// client draws from: byte squeezing, uniform words and the expansion of a
// seed into a uniform RNS polynomial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>

#include "tavorin/aes.h"
#include "tavorin/keccak.h"
#include "tavorin/seed.h"

namespace tavorin::prng {

namespace detail {
struct PrngAccess;
}  // namespace detail

// SampleUniformRange fills out[0 .. count) with words uniform in [0, bound]
// by rejection: each attempt squeezes ceil(bitlen(bound) / 8) fresh bytes,
// reads them little-endian, masks them to bitlen(bound) bits and keeps the
// value if it is at most bound. Bound 0 squeezes 0 bytes per output.
template <typename T>
void SampleUniformRange(T* out, int count, T bound,
                        const std::function<void(std::uint8_t*, std::size_t)>& squeeze);

extern template void SampleUniformRange<unsigned int>(
    unsigned int*, int, unsigned int, const std::function<void(std::uint8_t*, std::size_t)>&);
extern template void SampleUniformRange<unsigned long long>(
    unsigned long long*, int, unsigned long long,
    const std::function<void(std::uint8_t*, std::size_t)>&);

// ForEachChunkParallel runs task(i) once for each i in [0, count) and returns
// once all have finished: [0, count) is cut into WorkerCount() contiguous
// ranges (tavorin/worker_pool.h), each run in order by one of the library's
// pool threads or the caller. If a pool thread cannot start, the
// std::system_error reaches the caller before any task ran.
void ForEachChunkParallel(int count, const std::function<void(int)>& task);

// ExpandSeededPolynomial (every expander): out receives num_primes limbs of N
// words, limb p at out + p * N, uniform in [0, primes[p] - 1], used as-is as
// transform-domain Montgomery values. Chunk c (words 256c .. 256c + 255) of
// limb p reads its own stream: SHAKE of seed | LE32 p | LE32 c, or AES-CTR
// from the counter block LE32 p | LE32 c | 0^8 (big-endian increments), so
// the words do not depend on the thread count. Nothing is checked: out holds
// num_primes * N words and every prime is at least 1. Workers read the
// expander concurrently; it must not change during the call.

struct Shake128Ops {
  static constexpr std::size_t kRate = kShake128Rate;
};
struct Shake256Ops {
  static constexpr std::size_t kRate = kShake256Rate;
};

// ShakeExpander holds the seed and a SHAKE state that absorbed exactly it.
template <typename Ops>
class ShakeExpander {
 public:
  static constexpr std::uint64_t kSeedBytes = 32;

  explicit ShakeExpander(const std::uint8_t* seed);
  ShakeExpander(const ShakeExpander&) = default;
  ShakeExpander& operator=(const ShakeExpander&) = default;
  ~ShakeExpander();

  void Squeeze(std::uint8_t* out, std::size_t len);
  template <typename T>
  void ExpandSeededPolynomial(T* out, const T* primes, int num_primes, int N) const;

 private:
  friend struct detail::PrngAccess;
  std::uint8_t seed_[kSeedBytes];
  KeccakState state_;
};

extern template class ShakeExpander<Shake128Ops>;
extern template class ShakeExpander<Shake256Ops>;

// AesCtrDrbgExpander holds one counter-mode stream keyed from the seed.
template <typename Drbg>
class AesCtrDrbgExpander {
 public:
  static constexpr std::uint64_t kSeedBytes = 32;

  explicit AesCtrDrbgExpander(const std::uint8_t* seed) : drbg_(seed) {}

  void Squeeze(std::uint8_t* out, std::size_t len) { drbg_.Squeeze(out, len); }
  template <typename T>
  void ExpandSeededPolynomial(T* out, const T* primes, int num_primes, int N) const;

 private:
  friend struct detail::PrngAccess;
  Drbg drbg_;
};

extern template class AesCtrDrbgExpander<Aes128CtrDrbg>;
extern template class AesCtrDrbgExpander<Aes256CtrDrbg>;

// Prng is one expander chosen by a backend. It is not copyable: a copy would
// repeat the stream (and with it secret errors); a move leaves the source
// empty and wiped, so it cannot replay the stream either. Its state is wiped
// when it is destroyed. Not synchronised: one thread at a time.
class Prng {
 public:
  Prng(Backend backend, const Seed& seed);
  Prng(const Prng&) = delete;
  Prng& operator=(const Prng&) = delete;
  Prng(Prng&& other) noexcept;
  Prng& operator=(Prng&& other) noexcept;

  // Squeeze writes the next len bytes of the expander's single stream.
  void Squeeze(std::uint8_t* out, std::size_t len);

  // SampleUniformWord returns one word uniform in [0, bound] from the stream.
  template <typename T>
  T SampleUniformWord(T bound);

  // ExpandSeededPolynomial expands the seed (see above); it neither reads nor
  // advances the stream of Squeeze.
  template <typename T>
  void ExpandSeededPolynomial(T* out, const T* primes, int num_primes, int N);

 private:
  friend struct detail::PrngAccess;
  // Index = backend + 1; the empty alternative exists only before construction.
  std::variant<std::monostate, ShakeExpander<Shake128Ops>, ShakeExpander<Shake256Ops>,
               AesCtrDrbgExpander<Aes128CtrDrbg>, AesCtrDrbgExpander<Aes256CtrDrbg>>
      expander_;
};

extern template unsigned int Prng::SampleUniformWord<unsigned int>(unsigned int);
extern template unsigned long long Prng::SampleUniformWord<unsigned long long>(unsigned long long);
extern template void Prng::ExpandSeededPolynomial<unsigned int>(unsigned int*, const unsigned int*, int,
                                                                int);
extern template void Prng::ExpandSeededPolynomial<unsigned long long>(unsigned long long*,
                                                                      const unsigned long long*, int, int);

}  // namespace tavorin::prng
