/*
 * Checks that Prng::ExpandSeededPolynomial reproduces fixed reference fingerprints for both word
 * widths, for each backend and forced Keccak/AES kernel pair, and for several worker counts. It
 * also checks that expansion leaves the Prng's squeeze stream unchanged, and that
 * ForEachChunkParallel runs contiguous ranges per thread and recovers after a failed thread start.
 * The typed tests take their primes and expected rows from the Fixture specialisation for the word
 * type. TearDown undoes the worker count and kernels each test forces, so no setting leaks into
 * the next test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "core/worker_pool_internal.h"
#include "prng/aes_internal.h"
#include "prng/keccak_internal.h"
#include "prng/prng_internal.h"
#include "tavorin/prng.h"

namespace tavorin::prng {
namespace {

// Builds the seed bytes 0, 1, …, 31, the seed every reference row was computed from.
Seed Seed0To31() {
  Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Expected expansions of the seed 00 .. 1f, computed once with an independent
// Python reading of the rule (hashlib SHAKE over seed | LE32 p | LE32 c, and
// the cryptography package's AES-CTR from the block LE32 p | LE32 c | 0^8).
// Each row: first word, last word, and two fingerprints of all words: the sum
// and the index-weighted sum, both mod 2^64.
struct ExpansionCase {
  // backend is cast straight to Backend. N is the word count per prime, so one run writes 3 * N
  // words.
  int backend;
  int N;
  unsigned long long first, last, sum, weighted;
};

template <typename T>
struct Fixture;

template <>
struct Fixture<unsigned int> {
  // Three moduli, all below 2^31. Words in block i / N must lie below the i / N-th prime.
  static constexpr unsigned int kPrimes[] = {1073479681u, 268042241u, 2147352577u};
  static constexpr ExpansionCase kCases[] = {
    {0, 2, 0x278b4efb, 0x391e2bd2, 0xb8e4d909, 0x235d156af},
    {0, 128, 0x278b4efb, 0x46384787, 0x34bcd98962, 0x30c94303d7fb},
    {0, 256, 0x278b4efb, 0x88da1ef, 0x6af8e4cd96, 0xc40f569ee11d},
    {0, 512, 0x278b4efb, 0x26b157f4, 0xd4084dae04, 0x30a83a9919231},
    {0, 1000, 0x278b4efb, 0x7145a173, 0x1989fdda148, 0xb4b4433bf1ca4},
    {1, 2, 0x86facca, 0x42f12b3a, 0xa61d8df5, 0x26cbf3497},
    {1, 128, 0x86facca, 0x1f4edc94, 0x312335e5f0, 0x2b00fd0474b2},
    {1, 256, 0x86facca, 0x3d7a83ee, 0x688e554000, 0xbc44bf97b546},
    {1, 512, 0x86facca, 0x48a9b5f, 0xd3afd871e4, 0x2ff96349848ce},
    {1, 1000, 0x86facca, 0x357afd17, 0x1a247d96a0a, 0xb91a9ed85e4ea},
    {2, 2, 0x289e9f1e, 0x27bb5bfc, 0xc894a78d, 0x1e7cee4fc},
    {2, 128, 0x289e9f1e, 0x26487b5e, 0x30f397e5a5, 0x2b07f357c0cc},
    {2, 256, 0x289e9f1e, 0x59e05cd5, 0x6213a5fbec, 0xabdf585c6831},
    {2, 512, 0x289e9f1e, 0x19518241, 0xcb33708e0e, 0x2d71cda5a53f1},
    {2, 1000, 0x289e9f1e, 0x31f997a0, 0x18d915e3568, 0xad4ee5010313d},
    {3, 2, 0x360090f2, 0x5349d5eb, 0xb5fd6b86, 0x20ceae7c5},
    {3, 128, 0x360090f2, 0x5c91fafe, 0x31f92e0db2, 0x2ca6f0fa039a},
    {3, 256, 0x360090f2, 0x7c845cd1, 0x64f627f5bd, 0xb341c7fa8213},
    {3, 512, 0x360090f2, 0xeba1fbf, 0xcc2e053634, 0x2de1c841f505f},
    {3, 1000, 0x360090f2, 0x4f396f8e, 0x1938461e869, 0xb27987c8930eb},
  };
};

template <>
struct Fixture<unsigned long long> {
  // First modulus is just below 2^60, the third just above 2^40, so the 64-bit paths see primes of
  // several sizes.
  static constexpr unsigned long long kPrimes[] = {1152921504606584833ULL, 1073479681ULL, 1099510054913ULL};
  static constexpr ExpansionCase kCases[] = {
    {0, 2, 0x6e1b8bb678b4efb, 0x198bb91e2b, 0x14ab1e5e21b5894e, 0xdc96881990dd058},
    {0, 128, 0x6e1b8bb678b4efb, 0xacaf6b2b3e, 0xd384d181793ad724, 0xb50b47df673b4360},
    {0, 256, 0x6e1b8bb678b4efb, 0x5d4b433e78, 0x68465dd54465951, 0x30e46e20f433a1ba},
    {0, 512, 0x6e1b8bb678b4efb, 0x28cd49468a, 0xa27c47fe0bb252a2, 0xfb35be79ce4729c8},
    {0, 1000, 0x6e1b8bb678b4efb, 0x841924f603, 0xb9c979b2edf4c021, 0xdef684caea96a79d},
    {1, 2, 0x9dd7a486facca, 0x986442f12b, 0xe2052fff15143d3, 0xe1678966d3a0239},
    {1, 128, 0x9dd7a486facca, 0xb3d1381f54, 0xcc01f3bbfb6a7279, 0x961579effdcea2fc},
    {1, 256, 0x9dd7a486facca, 0xe280af9d1b, 0x38b4eba41682a4d7, 0x9a154cabdfa34331},
    {1, 512, 0x9dd7a486facca, 0x9960c07e5f, 0x1ef9802e0998e6cc, 0xd4c145eb2dc5ee8a},
    {1, 1000, 0x9dd7a486facca, 0xdadea46745, 0x7c4a223776e36a8e, 0x7b6eda143281815f},
    {2, 2, 0x1050f20a89e9f1e, 0xdfef27bb5b, 0x9dd63716428c245, 0x8d85ac561147d30},
    {2, 128, 0x1050f20a89e9f1e, 0xbe57a377af, 0xe6da561c13432411, 0xf63994becd5f9531},
    {2, 256, 0x1050f20a89e9f1e, 0x90860f31b6, 0xd10a114559584af7, 0x65a477390259f341},
    {2, 512, 0x1050f20a89e9f1e, 0x239eab163e, 0xd2706241c5e9189c, 0xecee92252a80d21a},
    {2, 1000, 0x1050f20a89e9f1e, 0x3b1618805a, 0x5a95499d6c3756dc, 0xce95eeb1e96bb98f},
    {3, 2, 0x9f492ab60090f2, 0x7fc35349d5, 0x1167973900289ef, 0x77350ac715d5d6},
    {3, 128, 0x9f492ab60090f2, 0x6825827e0d, 0xebd731f1272dd890, 0x265d4f998b0dcd05},
    {3, 256, 0x9f492ab60090f2, 0x1bd1aa9969, 0x3f96de41f57d853, 0x9343cfc8ceeb9ff},
    {3, 512, 0x9f492ab60090f2, 0xb3001ba13, 0x59c12c5eab96ea5b, 0x4414d3a995c5c874},
    {3, 1000, 0x9f492ab60090f2, 0x424070cd4c, 0xd55ebd4779d92067, 0x725ceb68af61b92a},
  };
};

template <typename T>
class SeedExpansionTest : public ::testing::Test {
 protected:
  // Resets the worker count with 0 and reselects the best kernels, because the typed test forces
  // both for every case.
  void TearDown() override {
    detail::SetWorkerCountForTesting(0);
    detail::SetKeccakImpl(detail::BestKeccakImpl());
    detail::SetAesImpl(detail::BestAesImpl());
  }
};

// Each forced stream kernel (scalar / AVX2 / AVX-512 Keccak, software / AES-NI
// / VAES AES) that this CPU supports, paired by index.
std::vector<std::pair<detail::KeccakImpl, detail::AesImpl>> KernelPairs() {
  std::vector<std::pair<detail::KeccakImpl, detail::AesImpl>> pairs;
  for (int k = 0; k < 3; ++k) {
    // k is clamped to the best kernel the CPU offers, so the list always holds three pairs,
    // possibly with repeats: with best Keccak 0 and best AES 2 the pairs are (0,0), (0,1), (0,2).
    const auto keccak = static_cast<detail::KeccakImpl>(std::min(k, static_cast<int>(detail::BestKeccakImpl())));
    const auto aes = static_cast<detail::AesImpl>(std::min(k, static_cast<int>(detail::BestAesImpl())));
    pairs.emplace_back(keccak, aes);
  }
  return pairs;
}
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(SeedExpansionTest, WordTypes);

TYPED_TEST(SeedExpansionTest, MatchesReferenceForAnyWorkerCount) {
  using T = TypeParam;
  constexpr int kNumPrimes = 3;
  for (const auto& [keccak, aes] : KernelPairs()) {
    detail::SetKeccakImpl(keccak);
    detail::SetAesImpl(aes);
    for (const ExpansionCase& c : Fixture<T>::kCases) {
      // The output must not depend on how many workers split the expansion, including counts that
      // divide N unevenly or exceed it.
      for (int workers : {1, 2, 3, 64}) {
        SCOPED_TRACE(::testing::Message() << "backend " << c.backend << " N " << c.N << " workers " << workers
                                          << " kernels " << static_cast<int>(keccak) << "/" << static_cast<int>(aes));
        detail::SetWorkerCountForTesting(workers);
        Prng prng(static_cast<Backend>(c.backend), Seed0To31());
        // One extra word preset to 7 sits past the 3 * N outputs and shows any write beyond them.
        std::vector<T> out(kNumPrimes * c.N + 1, T{7});
        prng.ExpandSeededPolynomial<T>(out.data(), Fixture<T>::kPrimes, kNumPrimes, c.N);
        EXPECT_EQ(out.back(), T{7});  // nothing past num_primes * N
        out.pop_back();
        unsigned long long sum = 0, weighted = 0;
        bool in_range = true;
        for (std::size_t i = 0; i < out.size(); ++i) {
          sum += out[i];
          // Both sums wrap mod 2^64 through unsigned arithmetic, as the reference fingerprints do.
          weighted += i * static_cast<unsigned long long>(out[i]);
          // i / N selects the block's prime: with N = 128, word 200 lies in block 1 and must be
          // below kPrimes[1].
          in_range = in_range && out[i] < Fixture<T>::kPrimes[i / c.N];
        }
        EXPECT_TRUE(in_range);
        EXPECT_EQ(out.front(), c.first);
        EXPECT_EQ(out.back(), c.last);
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(weighted, c.weighted);
      }
    }
  }
}

// Expansion uses its own task streams: the Prng's stream is untouched.
TEST(SeedExpansionTest, LeavesTheSqueezeStreamAlone) {
  for (int backend = 0; backend < 4; ++backend) {
    Prng a(static_cast<Backend>(backend), Seed0To31());
    Prng b(static_cast<Backend>(backend), Seed0To31());
    std::vector<unsigned int> out(512);
    const unsigned int prime = 1073479681u;
    // Only a expands. Both then squeeze 64 bytes, and equal output shows expansion did not advance
    // a's stream.
    a.ExpandSeededPolynomial<unsigned int>(out.data(), &prime, 1, 512);
    std::uint8_t x[64], y[64];
    a.Squeeze(x, 64);
    b.Squeeze(y, 64);
    EXPECT_EQ(0, std::memcmp(x, y, 64)) << backend;
  }
}

// A prime of 1 gives bound 0: all-zero words.
TEST(SeedExpansionTest, PrimeOneGivesZeros) {
  Prng prng(Backend::kShake256, Seed0To31());
  // Every word below a modulus of 1 is 0, so the first block must be all zero. The preset 5 shows
  // any word left unwritten there.
  const unsigned long long primes[] = {1, 1152921504606584833ULL};
  std::vector<unsigned long long> out(2 * 300, 5);
  prng.ExpandSeededPolynomial<unsigned long long>(out.data(), primes, 2, 300);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(out[i], 0u) << i;
}

// ForEachChunkParallel: every index exactly once, each contiguous range on
// one thread and in order, never more threads than ranges.
TEST(ForEachChunkParallelThreadedTest, RunsEachIndexOnce) {
  const struct {
    int count, workers, ranges;
  } cases[] = {{0, 4, 0}, {1, 8, 1}, {10, 4, 4}, {9, 8, 5}, {5, 1, 1}, {64, 64, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " tasks on " << c.workers);
    std::vector<std::atomic<int>> hits(c.count);
    std::vector<std::thread::id> who(c.count);
    std::vector<int> order(c.count);
    // clock gives each task call a global sequence number, used to check order within a range.
    std::atomic<int> clock{0};
    detail::SetWorkerCountForTesting(c.workers);
    detail::ForEachChunkParallel(
        c.count,
        [&](int i) {
          hits[i]++;
          who[i] = std::this_thread::get_id();
          order[i] = clock++;
        },
        c.workers);
    detail::SetWorkerCountForTesting(0);
    std::vector<std::thread::id> distinct;
    // per is the range length implied by the expected range count: (10 + 3) / 4 = 3 for 10 tasks
    // in 4 ranges. Zero tasks use 1 to avoid dividing by zero.
    const int per = c.ranges == 0 ? 1 : (c.count + c.ranges - 1) / c.ranges;
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(hits[i].load(), 1);
      // Away from a range start, an index must run on the same thread as its predecessor, after
      // it.
      if (i % per != 0) {
        EXPECT_EQ(who[i], who[i - 1]) << i;
        EXPECT_GT(order[i], order[i - 1]) << i;
      }
      // Collects the distinct threads used, which may not exceed the number of ranges.
      if (std::find(distinct.begin(), distinct.end(), who[i]) == distinct.end()) distinct.push_back(who[i]);
    }
    EXPECT_LE(static_cast<int>(distinct.size()), c.ranges);
    // A single range runs on the calling thread itself.
    if (c.ranges == 1) {
      EXPECT_EQ(who[0], std::this_thread::get_id());
    }
  }
}

// A pool thread that cannot start: the error reaches the caller before any
// task ran (no std::terminate), and the next call starts it and runs.
TEST(ForEachChunkParallelThreadedTest, FailedThreadStartThrowsAndRecovers) {
  // started is the pool's thread count before the test. The final check expects exactly two more
  // threads once the retry succeeds.
  const int started = core_detail::StartedThreadsForTesting();
  detail::SetWorkerCountForTesting(started + 3);
  detail::SetFailingThreadStartForTesting(started + 1);
  const int count = started + 3;
  std::vector<std::atomic<int>> hits(count);
  bool thrown = false;
  try {
    ForEachChunkParallel(count, [&](int i) { hits[i]++; });
  } catch (const std::system_error&) {
    thrown = true;
  }
  detail::SetFailingThreadStartForTesting(-1);
  EXPECT_TRUE(thrown);
  // No task may have run: the thread start failed before any work was handed out.
  for (int i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 0) << i;
  // With failure injection turned off, the same call must run every index once on top of the zero
  // hits.
  ForEachChunkParallel(count, [&](int i) { hits[i]++; });
  detail::SetWorkerCountForTesting(0);
  for (int i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
  EXPECT_EQ(core_detail::StartedThreadsForTesting(), started + 2);
}

// Expansion on many threads at once from several callers (run under TSan).
TEST(SeedExpansionThreadedTest, ConcurrentExpansionsAgree) {
  const unsigned long long primes[] = {1152921504606584833ULL, 1099510054913ULL};
  std::vector<unsigned long long> want(2 * 1024);
  // The reference result is computed on this thread before any caller starts.
  Prng(Backend::kAes128Ctr, Seed0To31()).ExpandSeededPolynomial<unsigned long long>(want.data(), primes, 2, 1024);
  std::vector<std::vector<unsigned long long>> got(3, std::vector<unsigned long long>(want.size()));
  std::vector<std::thread> callers;
  for (auto& g : got) {
    // Each caller builds its own Prng and writes only to its own vector g. Since got is never
    // resized, the captured reference stays valid until join.
    callers.emplace_back([&] {
      Prng(Backend::kAes128Ctr, Seed0To31()).ExpandSeededPolynomial<unsigned long long>(g.data(), primes, 2, 1024);
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tavorin::prng
