// The worker pool: every task once, exclusive slots, nested and concurrent
// calls, the cap, the affinity mask, fork and exit while workers are busy.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/worker_pool_internal.h"
#include "death_test.h"
#include "tavorin/fail.h"
#include "tavorin/prng.h"
#include "tavorin/worker_pool.h"

namespace tavorin {
namespace {

using core_detail::ParallelFor;

class WorkerPoolThreadedTest : public ::testing::Test {
 protected:
  void TearDown() override { core_detail::SetWorkerCountForTesting(0); }
};

// Every index once; a slot never runs two tasks at once and stays below both
// max_slots and the worker count; the caller is slot 0.
TEST_F(WorkerPoolThreadedTest, RunsEachTaskOnceOnExclusiveSlots) {
  const struct {
    int workers, count, max_slots;
  } cases[] = {{1, 50, 8}, {2, 50, 8}, {3, 7, 8}, {8, 200, 8}, {8, 200, 3}, {8, 1, 8}, {4, 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " tasks, " << c.workers << " workers, " << c.max_slots
                                      << " slots");
    core_detail::SetWorkerCountForTesting(c.workers);
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.count));
    std::vector<std::atomic<int>> busy(8);
    std::atomic<bool> overlap{false}, out_of_range{false}, caller_elsewhere{false};
    const std::thread::id caller = std::this_thread::get_id();
    ParallelFor(c.count, c.max_slots, [&](int i, int slot) {
      if (slot < 0 || slot >= std::min(c.workers, c.max_slots)) {
        out_of_range = true;
        return;
      }
      if (busy[slot]++ != 0) overlap = true;
      if ((slot == 0) != (std::this_thread::get_id() == caller)) caller_elsewhere = true;
      hits[static_cast<std::size_t>(i)]++;
      std::this_thread::yield();
      busy[slot]--;
    });
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << i;
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(out_of_range);
    EXPECT_FALSE(caller_elsewhere);
  }
}

// A task's own ParallelFor runs inline on its thread; callers on several
// threads at once each get all their tasks done.
TEST_F(WorkerPoolThreadedTest, NestedAndConcurrentCalls) {
  core_detail::SetWorkerCountForTesting(4);
  constexpr int kCallers = 3, kOuter = 16, kInner = 8;
  std::vector<std::atomic<int>> hits(kCallers * kOuter * kInner);
  std::atomic<bool> inner_moved{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      ParallelFor(kOuter, 4, [&](int i, int) {
        const std::thread::id here = std::this_thread::get_id();
        EXPECT_TRUE(core_detail::InsideTask());
        ParallelFor(kInner, 4, [&](int k, int slot) {
          if (std::this_thread::get_id() != here || slot != 0) inner_moved = true;
          hits[static_cast<std::size_t>((t * kOuter + i) * kInner + k)]++;
        });
      });
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_FALSE(inner_moved);
  EXPECT_FALSE(core_detail::InsideTask());
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}

// A throwing task of the caller's own share leaves the call only after the
// workers let go of the job.
TEST_F(WorkerPoolThreadedTest, CallerExceptionWaitsForWorkers) {
  core_detail::SetWorkerCountForTesting(4);
  std::atomic<int> running{0}, peak_after{0};
  std::atomic<bool> returned{false};
  EXPECT_THROW(ParallelFor(64, 4,
                           [&](int, int slot) {
                             running++;
                             if (slot == 0) throw std::runtime_error("task");
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             if (returned) peak_after++;
                             running--;
                           }),
               std::runtime_error);
  returned = true;
  EXPECT_EQ(running.load(), 1);  // only the thrown task never finished
  EXPECT_EQ(peak_after.load(), 0);
}

TEST(WorkerPoolTest, LimitCapsTheCount) {
  SetWorkerLimit(1);
  EXPECT_EQ(WorkerCount(), 1);
  std::atomic<bool> elsewhere{false};
  const std::thread::id caller = std::this_thread::get_id();
  ParallelFor(100, 8, [&](int, int) {
    if (std::this_thread::get_id() != caller) elsewhere = true;
  });
  EXPECT_FALSE(elsewhere);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  SetWorkerLimit(2);
  EXPECT_EQ(WorkerCount(), std::min(2, CPU_COUNT(&set)));
  SetWorkerLimit(INT_MAX);
  EXPECT_GE(WorkerCount(), 1);
}

TEST(WorkerPoolDeathTest, LimitMustBePositive) {
  EXPECT_FAIL(SetWorkerLimit(0), "SetWorkerLimit: limit must be at least 1");
  EXPECT_FAIL(SetWorkerLimit(-3), "SetWorkerLimit: limit must be at least 1");
}

// The pool's size is the affinity mask's CPU count when it is first used (the
// death-test child is a fresh process: its pool is not started yet).
TEST(WorkerPoolDeathTest, CountFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (want > cpus.size()) continue;
    SCOPED_TRACE(want);
    EXPECT_EXIT(
        {
          cpu_set_t set;
          CPU_ZERO(&set);
          for (std::size_t k = 0; k < want; ++k) CPU_SET(cpus[k], &set);
          if (sched_setaffinity(0, sizeof(set), &set) != 0) std::_Exit(3);
          std::_Exit(WorkerCount() == static_cast<int>(want) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Fail on one thread while pool threads are inside a task: the process ends
// with the message and status 1 (nothing tears the pool down under them).
TEST(WorkerPoolDeathTest, FailWhileWorkersAreInsideATask) {
  EXPECT_FAIL(
      {
        core_detail::SetWorkerCountForTesting(4);
        std::atomic<int> inside{0};
        std::thread caller([&] {
          ParallelFor(4, 4, [&](int, int) {
            inside++;
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
        });
        while (inside.load() < 4) std::this_thread::yield();
        Fail("stopped while the workers run");
      },
      "stopped while the workers run");
}

// A forked child computes on its calling thread only, with the parent's
// results, and never waits on the parent's threads.
TEST(WorkerPoolTest, ForkedChildRunsOnItsCallingThread) {
  core_detail::SetWorkerCountForTesting(4);
  const unsigned long long primes[] = {1152921504606584833ULL, 1099510054913ULL};
  prng::Seed seed{};
  seed[0] = 7;
  std::vector<unsigned long long> want(2 * 4096);
  prng::Prng(prng::Backend::kShake256, seed).ExpandSeededPolynomial(want.data(), primes, 2, 4096);
  ASSERT_GE(core_detail::StartedThreadsForTesting(), 3);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(60);  // a hang ends the child by signal, failing the test
    bool ok = WorkerCount() == 1;
    const std::thread::id self = std::this_thread::get_id();
    ParallelFor(64, 8, [&](int, int slot) { ok = ok && slot == 0 && std::this_thread::get_id() == self; });
    std::vector<unsigned long long> got(want.size());
    prng::Prng(prng::Backend::kShake256, seed).ExpandSeededPolynomial(got.data(), primes, 2, 4096);
    std::_Exit(ok && got == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  core_detail::SetWorkerCountForTesting(0);
}

}  // namespace
}  // namespace tavorin
