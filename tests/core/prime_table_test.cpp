// Prime and inverse tables of the parameter set. This executable replaces the
// four table-space hooks with counting ones that forward to the library's own,
// so every table the parameter set stores or releases is seen here.
#include "tavorin/prime_table.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "death_test.h"
#include "tavorin/parameter.h"

namespace {

std::atomic<int> g_space_count{1};
thread_local int t_space = 0;
std::atomic<int> g_allocs[2];
std::atomic<int> g_frees[2];
std::atomic<int> g_null_frees{0};

void ResetCounts() {
  for (auto& a : g_allocs) a = 0;
  for (auto& f : g_frees) f = 0;
  g_null_frees = 0;
}

// Library resolves the library's definition of a hook behind this one.
template <typename F>
F Library(const char* mangled) {
  auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, mangled));
  if (f == nullptr) std::abort();
  return f;
}

}  // namespace

namespace tavorin {

int PrimeTableSpaceCount() { return g_space_count.load(); }

int PrimeTableSpace() { return t_space; }

void* PrimeTableAlloc(int space, const void* data, unsigned long bytes) {
  static const auto next =
      Library<void* (*)(int, const void*, unsigned long)>("_ZN7tavorin15PrimeTableAllocEiPKvm");
  ++g_allocs[space];
  return next(space, data, bytes);
}

void PrimeTableFree(int space, void* p) {
  static const auto next = Library<void (*)(int, void*)>("_ZN7tavorin14PrimeTableFreeEiPv");
  ++g_frees[space];
  if (p == nullptr) ++g_null_frees;
  next(space, p);
}

namespace {

struct Layout {
  const char* name;
  int num_ter, num_main, num_aux;
};

const Layout kLayouts[] = {
    {"two_ter_two_main_one_aux", 2, 2, 1},
    {"no_terminal", 0, 3, 2},
    {"three_ter_one_main_three_aux", 3, 1, 3},
};

// NTT-friendly for degree 256 on both rings (p = 1 mod 1024).
template <typename T>
std::vector<T> Primes();
template <>
std::vector<unsigned int> Primes() {
  return {0x7fffd801, 0x7ffef401, 0x7ffeac01, 0x7ffe9001, 0x7ffe8801,
          0x7ffe6001, 0x7ffe3401, 0x7ffe2401, 0x7ffe1801};
}
template <>
std::vector<unsigned long long> Primes() {
  return {0x3fffffffffffac01, 0x3fffffffffffa801, 0x3fffffffffff0001,
          0x3ffffffffffe8001, 0x3ffffffffffe7401, 0x3ffffffffffe5001,
          0x3ffffffffffdd801, 0x3ffffffffffd9001, 0x3ffffffffffd8c01};
}

// MakeParameter takes the pools from Primes() in the order ter, main, aux, with
// levels (1, 0), (2, 0), ..., (main, 0), (main, 1), ..., (main, ter).
template <typename T>
Parameter<T> MakeParameter(const Layout& l) {
  const std::vector<T> p = Primes<T>();
  const std::vector<T> ter(p.begin(), p.begin() + l.num_ter);
  const std::vector<T> main(p.begin() + l.num_ter, p.begin() + l.num_ter + l.num_main);
  const std::vector<T> aux(p.begin() + l.num_ter + l.num_main,
                           p.begin() + l.num_ter + l.num_main + l.num_aux);
  std::vector<std::pair<int, int>> levels;
  for (int m = 1; m <= l.num_main; ++m) levels.emplace_back(m, 0);
  for (int t = 1; t <= l.num_ter; ++t) levels.emplace_back(l.num_main, t);
  return Parameter<T>(8, 1 << 20, 0, levels, main, aux, ter, {0, 0}, -1, RingType::kStandard);
}

template <typename T>
std::vector<T> Words(const T* p, std::size_t n) {
  return std::vector<T>(p, p + n);
}

// Inverses are checked against their primes: p * inv = 1 modulo 2^w.
template <typename T>
void ExpectInverses(const std::vector<T>& primes, const T* inv) {
  for (std::size_t i = 0; i < primes.size(); ++i) {
    EXPECT_EQ(static_cast<T>(primes[i] * inv[i]), T{1}) << "word " << i;
  }
}

template <typename T>
class PrimeTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCounts(); }
};
using WordTypes = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(PrimeTableTest, WordTypes);

// Every layout: the words behind each pointer against the chain of its NPInfo
// followed by the whole aux pool; the aux count of the NPInfo plays no part.
TYPED_TEST(PrimeTableTest, PointersMatchChainThenAuxPool) {
  using T = TypeParam;
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const Parameter<T> param = MakeParameter<T>(l);
    const std::vector<T>& aux = param.AuxPrimes();
    const std::vector<T>& ter = param.TerPrimes();
    for (int m = 0; m <= l.num_main; ++m) {
      for (int t = 0; t <= l.num_ter; ++t) {
        if (m + l.num_ter == 0) continue;
        SCOPED_TRACE(::testing::Message() << "num_main " << m << ", num_ter " << t);
        std::vector<T> want = param.GetPrimeVector(NPInfo(m, t, 0));
        want.insert(want.end(), aux.begin(), aux.end());
        const T* primes = param.GetPrimesPtr(NPInfo(m, t, 0));
        EXPECT_EQ(Words(primes, want.size()), want);
        ExpectInverses(want, param.GetInvPrimesPtr(NPInfo(m, t, 0)));
        for (int a = 1; a <= l.num_aux; ++a) {
          EXPECT_EQ(param.GetPrimesPtr(NPInfo(m, t, a)), primes);
        }
        // Mod-down: the terminal primes t has beyond t2, highest first, then aux.
        for (int t2 = 0; t2 <= t; ++t2) {
          std::vector<T> down(ter.rbegin() + (l.num_ter - t), ter.rend() - t2);
          down.insert(down.end(), aux.begin(), aux.end());
          const NPInfo np(m, t, 0), np2(m, t2, 0);
          EXPECT_EQ(Words(param.__GetPrimesPtrModDownWithTerPrimes(np, np2), down.size()), down)
              << "np2.num_ter " << t2;
          ExpectInverses(down, param.__GetInvPrimesPtrModDownWithTerPrimes(np, np2));
        }
      }
    }
    const int q = l.num_ter + l.num_main;
    EXPECT_EQ(g_allocs[0].load(), 2 * q);
    EXPECT_THROW(param.GetPrimesPtr(NPInfo(l.num_main + 1, 0, 0)), std::out_of_range);
    ResetCounts();
  }
}

// Terminal pool [t0, t1], main pool [m0, m1], aux pool [a0].
TYPED_TEST(PrimeTableTest, KnownLayout) {
  using T = TypeParam;
  const Parameter<T> param = MakeParameter<T>(kLayouts[0]);
  const std::vector<T> p = Primes<T>();
  const T t0 = p[0], t1 = p[1], m0 = p[2], a0 = p[4];
  EXPECT_EQ(Words(param.GetPrimesPtr(NPInfo(1, 1, 3)), 3), (std::vector<T>{t0, m0, a0}));
  EXPECT_EQ(Words(param.GetPrimesPtr(NPInfo(0, 0, 0)), 1), (std::vector<T>{a0}));
  EXPECT_EQ(Words(param.__GetPrimesPtrModDownWithTerPrimes(NPInfo(1, 2, 0), NPInfo(1, 0, 0)), 3),
            (std::vector<T>{t1, t0, a0}));
  EXPECT_EQ(Words(param.__GetPrimesPtrModDownWithTerPrimes(NPInfo(1, 2, 0), NPInfo(1, 1, 0)), 2),
            (std::vector<T>{t1, a0}));
  EXPECT_EQ(Words(param.__GetPrimesPtrModDownWithTerPrimes(NPInfo(1, 2, 0), NPInfo(1, 2, 0)), 1),
            (std::vector<T>{a0}));
}

// The hooks: nothing stored until first use, 2 Q tables stored once, and
// 2 (Q + 1) releases (the two null entries included) with the set.
TYPED_TEST(PrimeTableTest, HookCallsOverTheLifecycle) {
  using T = TypeParam;
  const Layout& l = kLayouts[2];
  const int q = l.num_ter + l.num_main;
  { const Parameter<T> unused = MakeParameter<T>(l); }
  EXPECT_EQ(g_allocs[0].load(), 0);
  EXPECT_EQ(g_frees[0].load(), 0);
  {
    Parameter<T> param = MakeParameter<T>(l);
    param.WarmTables(-1);
    EXPECT_EQ(g_allocs[0].load(), 2 * q);
    const T* before = param.GetPrimesPtr(NPInfo(1, 1, 0));
    EXPECT_EQ(&param.CurrentTables(), &param.TablesFor(0));
    EXPECT_EQ(param.CurrentTables().prime_tables.size(), static_cast<std::size_t>(q + 1));
    EXPECT_EQ(param.CurrentTables().prime_tables[0], nullptr);
    // A move hands the built tables over; the source releases nothing.
    Parameter<T> moved(std::move(param));
    EXPECT_EQ(moved.GetPrimesPtr(NPInfo(1, 1, 0)), before);
    EXPECT_EQ(g_allocs[0].load(), 2 * q);
  }
  EXPECT_EQ(g_frees[0].load(), 2 * (q + 1));
  EXPECT_EQ(g_null_frees.load(), 2);
  EXPECT_EQ(g_allocs[1].load() + g_frees[1].load(), 0);
}

// With two spaces each thread's current space gets its own tables, built and
// released with that space's number.
TYPED_TEST(PrimeTableTest, SpacesAreBuiltIndependently) {
  using T = TypeParam;
  g_space_count = 2;
  {
    const Parameter<T> param = MakeParameter<T>(kLayouts[0]);
    g_space_count = 1;  // the count is read once, at construction
    const T* in0 = param.GetPrimesPtr(NPInfo(2, 2, 0));
    EXPECT_EQ(g_allocs[1].load(), 0);
    t_space = 1;
    const T* in1 = param.GetPrimesPtr(NPInfo(2, 2, 0));
    t_space = 0;
    EXPECT_NE(in0, in1);
    EXPECT_EQ(Words(in0, 5), Words(in1, 5));
    EXPECT_EQ(g_allocs[0].load(), 8);
    EXPECT_EQ(g_allocs[1].load(), 8);
  }
  g_space_count = 1;
  EXPECT_EQ(g_frees[0].load(), 10);
  EXPECT_EQ(g_frees[1].load(), 10);
}

TEST(PrimeTableHooksTest, LibraryHooksUseOneHeapSpace) {
  EXPECT_EQ(Library<int (*)()>("_ZN7tavorin20PrimeTableSpaceCountEv")(), 1);
  EXPECT_EQ(Library<int (*)()>("_ZN7tavorin15PrimeTableSpaceEv")(), 0);
  const unsigned long long words[3] = {1, 2, 3};
  void* copy = PrimeTableAlloc(0, words, sizeof words);
  EXPECT_NE(copy, static_cast<const void*>(words));
  EXPECT_EQ(Words(static_cast<const unsigned long long*>(copy), 3),
            (std::vector<unsigned long long>{1, 2, 3}));
  PrimeTableFree(0, copy);
  PrimeTableFree(0, nullptr);
}

template <typename T>
class PrimeTableThreadedTest : public PrimeTableTest<T> {};
TYPED_TEST_SUITE(PrimeTableThreadedTest, WordTypes);

// Threads racing on a fresh set get one pointer, from tables built once.
TYPED_TEST(PrimeTableThreadedTest, FirstUseBuildsOnce) {
  using T = TypeParam;
  const Layout& l = kLayouts[0];
  const Parameter<T> param = MakeParameter<T>(l);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const T*> seen(kThreads), seen_inv(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = param.GetPrimesPtr(NPInfo(2, 1, 0));
      seen_inv[i] = param.GetInvPrimesPtr(NPInfo(2, 1, 0));
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(seen_inv[i], seen_inv[0]);
  }
  EXPECT_EQ(g_allocs[0].load(), 2 * (l.num_ter + l.num_main));
  std::vector<T> want = param.GetPrimeVector(NPInfo(2, 1, 0));
  want.push_back(param.AuxPrimes()[0]);
  EXPECT_EQ(Words(seen[0], want.size()), want);
}

template <typename T>
class PrimeTableDeathTest : public ::testing::Test {};
TYPED_TEST_SUITE(PrimeTableDeathTest, WordTypes);

TYPED_TEST(PrimeTableDeathTest, SpacesAndLayouts) {
  using T = TypeParam;
  const Parameter<T> param = MakeParameter<T>(kLayouts[0]);  // two terminal primes
  const Parameter<T> no_ter = MakeParameter<T>(kLayouts[1]);
  EXPECT_FAIL(param.TablesFor(1), "Invalid prime table space 1, expected 0-0");
  EXPECT_FAIL(param.TablesFor(-1), "Invalid prime table space -1, expected 0-0");
  EXPECT_FAIL(no_ter.GetPrimesPtr(NPInfo(0, 0, 1)), "Invalid np for GetPrimesPtr");
  EXPECT_FAIL(no_ter.GetInvPrimesPtr(NPInfo(0, 0, 0)), "Invalid np for GetInvPrimesPtr");
  EXPECT_FAIL(param.GetPrimesPtr(NPInfo(1, 3, 0)), "Invalid np for GetPrimesPtr");
  EXPECT_FAIL(param.GetInvPrimesPtr(NPInfo(1, 3, 0)), "Invalid np for GetInvPrimesPtr");
  EXPECT_FAIL(param.__GetPrimesPtrModDownWithTerPrimes(NPInfo(1, 3, 0), NPInfo(1, 0, 0)),
              "Invalid np for __GetPrimesPtrModDownWithTerPrimes");
  EXPECT_FAIL(param.__GetInvPrimesPtrModDownWithTerPrimes(NPInfo(1, 1, 0), NPInfo(1, 2, 0)),
              "Invalid np for __GetInvPrimesPtrModDownWithTerPrimes");
  EXPECT_FAIL(
      {
        g_space_count = 0;
        MakeParameter<T>(kLayouts[0]);
      },
      "PrimeTableSpaceCount must be positive");
}

}  // namespace
}  // namespace tavorin
