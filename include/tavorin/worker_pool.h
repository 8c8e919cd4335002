// The library's worker threads: one pool per process, started on first use
// and kept until exit. Key generation, seed expansion, encryption, decryption,
// encoding and decoding split their work over it; no result depends on how
// many threads it has.
//
// Size: as many threads, the calling one included, as the process may run on
// CPUs (its affinity mask when the pool is first used), or fewer under
// SetWorkerLimit. Pool threads only ever compute on buffers that the calling
// thread owns for the duration of the call; every check runs on the calling
// thread before they start, so a failure is always reported from it.
//
// Exit: the pool is never destroyed, so exit() (and with it Fail) may run on
// any thread while workers are inside a task.
//
// fork(): a child may call every library function, but only on its calling
// thread: the pool has no threads there, starts none, and WorkerCount() is 1.
// Fork while no library call runs on another thread (the child inherits no
// lock held by a call in progress); exec restores a full pool.
#pragma once

namespace tavorin {

// SetWorkerLimit caps how many threads, the calling one included, a library
// call started from now on may use: n = 1 runs everything on the calling
// thread. Threads already started are kept (they wait); calls in progress keep
// their count. Any thread may call it at any time. Fails
// "SetWorkerLimit: limit must be at least 1" for n < 1.
void SetWorkerLimit(int n);

// WorkerCount is the number of threads, the calling one included, that a
// library call started now may use: min(CPUs of the affinity mask, limit);
// 1 in a forked child.
int WorkerCount();

}  // namespace tavorin
