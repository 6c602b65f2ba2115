// One task handed to one worker and awaited, against the two bounds that
// frame it: a bare two-semaphore ping-pong between two threads (nothing can
// hand over faster) and a conventional one-task pool on a mutex and a
// condition variable. Then a run of 1 ms tasks over up to four workers, whose
// time should stay close to one task's.

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/thread/thread_pool.h"

namespace pelorix {
namespace {

// Workers on CPUs 0 to 7 (whichever of them exist), the creating thread left
// where it is.
constexpr MThreadAttr kWide{0, 0, nullptr};

// The three round trips run between the same two CPUs, so that they differ
// only in how they hand over: the controller on the first usable CPU, the
// worker on the same CPU (argument 0) or on the second usable one (argument
// 1, the shape of real use). The CPUs are chosen before anything is pinned.
struct CpuPair {
    int controller = 0;
    int other = 0;
};

CpuPair ChooseCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    CpuPair pair;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            (found++ == 0 ? pair.controller : pair.other) = cpu;
        }
    }
    if (found < 2) {
        pair.other = pair.controller;
    }
    return pair;
}

const CpuPair gCpus = ChooseCpus();

void PinCallingThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Pins the controller for one benchmark and restores it afterwards.
class ControllerPin {
  public:
    ControllerPin() {
        pthread_getaffinity_np(pthread_self(), sizeof(mSaved), &mSaved);
        PinCallingThread(gCpus.controller);
    }
    ~ControllerPin() { pthread_setaffinity_np(pthread_self(), sizeof(mSaved), &mSaved); }

  private:
    cpu_set_t mSaved;
};

// Run on the worker; `arg` points to the benchmark's placement argument.
void PinWorkerTask(void* arg, int) {
    PinCallingThread(*static_cast<const int64_t*>(arg) != 0 ? gCpus.other : gCpus.controller);
}

void EmptyTask(void* arg, int) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed);
}

void BM_PoolRoundTrip(benchmark::State& state) {
    ControllerPin pin;
    MThreadPool* pool = MThreadCreate(1, &kWide, nullptr);
    const int64_t placement = state.range(0);
    MThreadRunTask(pool, 0, &PinWorkerTask, const_cast<int64_t*>(&placement));
    MThreadWaitTask(pool, 0);
    std::atomic<int> counter{0};
    for (auto _ : state) {
        MThreadRunTask(pool, 0, &EmptyTask, &counter);
        MThreadWaitTask(pool, 0);
    }
    MThreadDestroy(pool);
    benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_PoolRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void BM_SemaphorePingPong(benchmark::State& state) {
    sem_t ping;
    sem_t pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> counter{0};
    ControllerPin pin;
    const int64_t placement = state.range(0);
    std::thread partner([&] {
        PinWorkerTask(const_cast<int64_t*>(&placement), 0);
        for (;;) {
            sem_wait(&ping);
            if (stop.load(std::memory_order_relaxed)) {
                break;
            }
            EmptyTask(&counter, 0);
            sem_post(&pong);
        }
    });
    for (auto _ : state) {
        sem_post(&ping);
        sem_wait(&pong);
    }
    stop.store(true);
    sem_post(&ping);
    partner.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
    benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_SemaphorePingPong)->Arg(0)->Arg(1)->UseRealTime();

// The usual shape: a mutex-guarded slot, one condition variable per side.
class CondvarPool {
  public:
    CondvarPool() : mWorker([this] { Loop(); }) {}
    ~CondvarPool() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWork.notify_one();
        mWorker.join();
    }
    void Run(MThreadTask task, void* arg) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mIdle.wait(lock, [this] { return mTask == nullptr; });
            mTask = task;
            mArg = arg;
        }
        mWork.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mIdle.wait(lock, [this] { return mTask == nullptr; });
    }

  private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mWork.wait(lock, [this] { return mStop || mTask != nullptr; });
            if (mStop) {
                return;
            }
            MThreadTask task = mTask;
            void* arg = mArg;
            lock.unlock();
            task(arg, 0);
            lock.lock();
            mTask = nullptr;
            mIdle.notify_one();
        }
    }

    std::mutex mMutex;
    std::condition_variable mWork;
    std::condition_variable mIdle;
    MThreadTask mTask = nullptr;
    void* mArg = nullptr;
    bool mStop = false;
    std::thread mWorker;
};

void BM_CondvarPoolRoundTrip(benchmark::State& state) {
    ControllerPin pin;
    CondvarPool pool;
    const int64_t placement = state.range(0);
    pool.Run(&PinWorkerTask, const_cast<int64_t*>(&placement));
    pool.Wait();
    std::atomic<int> counter{0};
    for (auto _ : state) {
        pool.Run(&EmptyTask, &counter);
        pool.Wait();
    }
    benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_CondvarPoolRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return std::max(1, CPU_COUNT(&set));
}

// A millisecond of work, not of sleep: the run has to find a core per task.
void OneMillisecondTask(void*, int) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < end) {
    }
}

void BM_RunTasksAndWait1ms(benchmark::State& state) {
    const int workers = std::min(UsableCores(), 4);
    MThreadPool* pool = MThreadCreate(workers, &kWide, nullptr);
    for (auto _ : state) {
        MThreadRunTasksAndWait(pool, 0, workers, &OneMillisecondTask, nullptr);
    }
    MThreadDestroy(pool);
    state.counters["workers"] = workers;
}
BENCHMARK(BM_RunTasksAndWait1ms)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelorix

BENCHMARK_MAIN();
