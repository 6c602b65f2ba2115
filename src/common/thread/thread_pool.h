#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

namespace pelorix {

// A fixed set of worker threads, each with a one-task mailbox carried by two
// semaphores. The same task function runs on several workers at once, each
// told its own number; given no pool, the task operations run the tasks one
// after another on the caller's thread.
//
// Mailbox states (end_sem / start_sem):
//   free     1 / 0   nothing pending or running
//   held     0 / 0   a controller took end_sem and writes the mailbox
//   pending  0 / 1   a task or the exit request waits for the worker
//   running  0 / 0   the worker runs the task
// The controller writes task, arg and exitFlag only while it holds end_sem and
// the worker reads them only after taking start_sem, so the semaphores order
// every access. There is no queue: a hand-over to a busy worker blocks until
// that worker is done.

using MThreadTask = void (*)(void* arg, int index);

struct MThreadAttr {
    // 0, 1 or 2: the cluster pattern of the workers; 1 also binds the creating
    // thread to CPUs 4 to 7. Other values are accepted but name no mask, so
    // the workers given them report the failed binding and run unbound.
    int32_t bindCore;
    // 1 asks for SCHED_FIFO; any non-zero value gives every worker nice -20.
    int32_t enableFifo;
    const char* name;  // given to every worker, or null for none
};

struct MThreadInfo {
    pthread_t thread;
    sem_t start_sem;  // posted to hand over a task or the exit request
    sem_t end_sem;    // 1 while the mailbox is free
    int32_t exitFlag;
    int32_t index;
    void* arg;
    MThreadTask task;
    int32_t priority;  // nice value the worker sets on itself at start
    // Index into the core mask table, applied once by the worker at start.
    // A flag change may land while a new worker is still reading it, so both
    // sides access it atomically.
    uint32_t bindCoreFlag;
};

struct MThreadPool {
    MThreadInfo* threads;
    int32_t threadNum;
};

// The core mask table: 0 is CPUs 0 to 7, 1 is CPUs 4 to 7, 2 is CPUs 0 to 3.
inline constexpr uint32_t kCoreMaskCount = 3;
inline constexpr uint32_t kCoreMasks[kCoreMaskCount] = {0xFF, 0xF0, 0x0F};

// The largest pool whose thread-record array fits a tracked allocation.
inline constexpr int32_t kMaxThreadNum = static_cast<int32_t>(0x7FFFFFFF / sizeof(MThreadInfo));

// Null on failure. `status` (may be null) receives the number of threads
// available for work: threadNum on success, 1 (the caller's own thread) on a
// failure after the count was accepted; a refused count leaves it untouched.
// Counts below 1 or above kMaxThreadNum are refused.
MThreadPool* MThreadCreate(int threadNum, const MThreadAttr* attr, int* status);
void MThreadDestroy(MThreadPool* pool);
// Stores `flag` as every worker's binding flag. Running workers bound
// themselves when they started, so none of them moves.
void MThreadChangeBindCoreFlag(MThreadPool* pool, int flag);

// Worker numbers must lie inside the pool. A worker number, or any worker of
// a run, outside it is refused with a warning and nothing is handed over or
// awaited, so a bad number never touches memory outside the pool. A count
// below 1 does nothing.
void MThreadRunTask(MThreadPool* pool, int index, MThreadTask task, void* arg);
void MThreadWaitTask(MThreadPool* pool, int index);
void MThreadRunTasks(MThreadPool* pool, int first, int count, MThreadTask task, void* arg);
void MThreadWaitTasks(MThreadPool* pool, int first, int count);
void MThreadRunTasksAndWait(MThreadPool* pool, int first, int count, MThreadTask task, void* arg);

// A worker's thread function.
void* ThreadProc(MThreadInfo* info);

// Binds the calling thread to the table mask `flag`: the sched_setaffinity
// result, 0 on success. A flag outside the table gives -1 with errno EINVAL
// and leaves the binding as it was.
long MThreadBindCore(unsigned int flag);

// Names `*thread`, or the calling thread when `thread` is null; nothing when
// `name` is null.
void MThreadSetName(const pthread_t* thread, const char* name);

}  // namespace pelorix
