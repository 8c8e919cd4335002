#include "tavorin/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/race_check_internal.h"
#include "core/secure_wipe_internal.h"
#include "core/worker_pool_internal.h"
#include "tavorin/fail.h"

namespace tavorin {
namespace core_detail {
namespace {

// Job is one ParallelFor call, on its caller's stack. It stays queued while it
// wants more threads; the caller returns only once no worker holds it.
struct Job {
  const TaskFn* task = nullptr;
  int count = 0;
  int slots = 0;
  bool secret = false;  // started inside a SecretScope
  std::atomic<int> next{0};
  // Under the pool's mutex:
  int next_slot = 1;
  int active = 0;
  bool queued = false;
  Job* later = nullptr;
};

int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

class Pool {
 public:
  Pool() : cpus_(AffinityCpus()) {
    pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); }, [] { Get().AfterForkInChild(); });
  }

  // Get is the process's pool. It is never destroyed: a static destructor
  // would tear it down under workers that are still inside a task when some
  // thread ends the process.
  static Pool& Get() {
    static const BuiltOnce<Pool*> pool([] { return new Pool(); });
    return *pool.Get();
  }

  int Count() const {
    if (forked_.load(std::memory_order_relaxed)) return 1;
    const int forced = forced_.load(std::memory_order_relaxed);
    if (forced > 0) return forced;
    return std::min(cpus_, limit_.load(std::memory_order_relaxed));
  }

  void Run(int count, int slots, const TaskFn& task);

  std::atomic<int> limit_{INT_MAX};
  std::atomic<int> forced_{0};
  std::atomic<int> failing_start_{-1};
  std::atomic<int> started_{0};

 private:
  void Grow(int want);
  void WorkerMain();
  void Dequeue(Job* job);
  static void RunTasks(Job& job, int slot);

  // The child has none of the parent's threads and no caller of its own
  // waiting: it gets fresh, unheld synchronisation and runs serially.
  void AfterForkInChild() {
    new (&mu_) std::mutex;
    new (&work_cv_) std::condition_variable;
    new (&done_cv_) std::condition_variable;
    head_ = nullptr;
    tail_ = nullptr;
    threads_ = 0;
    forked_.store(true);
  }

  const int cpus_;
  std::atomic<bool> forked_{false};
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  Job* head_ = nullptr;  // FIFO of jobs that want threads
  Job* tail_ = nullptr;
  int threads_ = 0;
};

thread_local bool inside_task = false;

// InsideScope marks the thread as running tasks, so that nested calls stay on it.
class InsideScope {
 public:
  InsideScope() : previous_(inside_task) { inside_task = true; }
  ~InsideScope() { inside_task = previous_; }
  InsideScope(const InsideScope&) = delete;
  InsideScope& operator=(const InsideScope&) = delete;

 private:
  bool previous_;
};

void Pool::RunTasks(Job& job, int slot) {
  for (;;) {
    const int i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    (*job.task)(i, slot);
  }
}

void Pool::Dequeue(Job* job) {
  if (!job->queued) return;
  Job** link = &head_;
  Job* prev = nullptr;
  while (*link != job) {
    prev = *link;
    link = &(*link)->later;
  }
  *link = job->later;
  if (tail_ == job) tail_ = prev;
  job->queued = false;
  job->later = nullptr;
}

void Pool::Grow(int want) {
  std::lock_guard<std::mutex> lock(mu_);
  while (threads_ < want) {
    if (started_.load() == failing_start_.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused for testing");
    }
    std::thread([this] { WorkerMain(); }).detach();
    ++threads_;
    started_.fetch_add(1);
  }
}

void Pool::WorkerMain() {
  inside_task = true;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return head_ != nullptr; });
    Job* job = head_;
    if (job->next.load(std::memory_order_relaxed) >= job->count) {
      Dequeue(job);  // every task is taken: nothing left to join
      continue;
    }
    const int slot = job->next_slot++;
    if (job->next_slot >= job->slots) Dequeue(job);
    ++job->active;
    const bool secret = job->secret;
    lock.unlock();
    if (secret) {
      // The share's frames held what the caller's did: wiped when it ends.
      const SecretScope scope;
      RunTasks(*job, slot);
    } else {
      RunTasks(*job, slot);
    }
    lock.lock();
    if (--job->active == 0) done_cv_.notify_all();
  }
}

void Pool::Run(int count, int slots, const TaskFn& task) {
  Grow(slots - 1);
  Job job;
  job.task = &task;
  job.count = count;
  job.slots = slots;
  job.secret = InSecretScope();
  {
    std::lock_guard<std::mutex> lock(mu_);
    job.queued = true;
    if (tail_ != nullptr) {
      tail_->later = &job;
    } else {
      head_ = &job;
    }
    tail_ = &job;
    // Signalled under the lock, though after it would be as correct:
    // valgrind's thread checkers flag a signal sent without the waiters' mutex.
    for (int k = 1; k < slots; ++k) work_cv_.notify_one();
  }
  std::exception_ptr thrown;
  {
    InsideScope scope;
    try {
      RunTasks(job, 0);
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  Dequeue(&job);
  if (thrown) job.next.store(count);
  done_cv_.wait(lock, [&] { return job.active == 0; });
  lock.unlock();
  // A task of the caller's own share threw: the workers have let go of the
  // job, so the exception may leave (the unfinished tasks stay undone).
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

void ParallelFor(int count, int max_slots, const TaskFn& task) {
  if (count <= 0) return;
  int slots = std::min(count, max_slots);
  if (slots > 1 && !inside_task) slots = std::min(slots, Pool::Get().Count());
  if (slots <= 1 || inside_task) {
    InsideScope scope;
    for (int i = 0; i < count; ++i) task(i, 0);
    return;
  }
  Pool::Get().Run(count, slots, task);
}

bool InsideTask() { return inside_task; }

void SetWorkerCountForTesting(int n) { Pool::Get().forced_.store(std::max(0, n)); }
void SetFailingThreadStartForTesting(int index) { Pool::Get().failing_start_.store(index); }
int StartedThreadsForTesting() { return Pool::Get().started_.load(); }

}  // namespace core_detail

void SetWorkerLimit(int n) {
  if (n < 1) Fail("SetWorkerLimit: limit must be at least 1");
  core_detail::Pool::Get().limit_.store(n);
}

int WorkerCount() { return core_detail::Pool::Get().Count(); }

}  // namespace tavorin
