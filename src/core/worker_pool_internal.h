// How the library hands work to its pool (see tavorin/worker_pool.h).
#pragma once

#include <functional>

// Declared hidden: internals stay out of the shared library's exports.
#pragma GCC visibility push(hidden)

namespace tavorin::core_detail {

// TaskFn is one task: its index in [0, count) and the slot of the thread
// running it, in [0, max_slots): two tasks of one call with the same slot
// never run at once, so per-slot scratch needs no lock. Tasks must not throw
// and must not call Fail (check everything before the call).
using TaskFn = std::function<void(int index, int slot)>;

// ParallelFor runs task(i, slot) once for every i in [0, count) and returns
// when all have finished. The calling thread takes part as slot 0; at most
// max_slots threads take part, and never more than WorkerCount(). Indices are
// handed out one at a time, in increasing order. It runs everything on the
// calling thread (slot 0, in order) when count or max_slots is at most 1, when
// the pool gives one thread, and inside a task (nested calls add no threads).
// Several callers may run at once; each makes progress on its own tasks. If a
// pool thread cannot start, std::system_error is thrown before any task ran.
// Called inside a SecretScope, every pool thread runs its share inside one.
void ParallelFor(int count, int max_slots, const TaskFn& task);

// InsideTask tells whether the calling thread is running a task.
bool InsideTask();

// SetWorkerCountForTesting makes WorkerCount() return exactly n (the pool
// grows past the CPU count if needed); 0 restores the normal count.
void SetWorkerCountForTesting(int n);

// SetFailingThreadStartForTesting makes the start of pool thread `index`
// (0-based, in the order the process starts them) throw std::system_error;
// -1 disables it.
void SetFailingThreadStartForTesting(int index);

// StartedThreadsForTesting is the number of pool threads started so far.
int StartedThreadsForTesting();

}  // namespace tavorin::core_detail

#pragma GCC visibility pop
