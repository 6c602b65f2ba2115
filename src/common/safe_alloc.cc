#include "common/safe_alloc.h"

#include <atomic>
#include <cstdlib>

#include "common/log.h"

namespace pelorix {

namespace {

// Zero when the library is loaded. Atomic read-modify-write on a signed
// integer wraps, which is the behaviour the counters are meant to have.
std::atomic<int32_t> gAllocTimes{0};
std::atomic<int32_t> gAllocTotal{0};

// The value the counter now holds, computed the way the atomic did it.
int32_t WrappingAdd(int32_t before, int32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(before) + static_cast<uint32_t>(delta));
}

}  // namespace

void* SafeNewInner(const char* file, const char* function, unsigned int line, int size) {
    if (size <= 0) {
        PLOGW("the memory size %d you want to malloced is negative!!", size);
        return nullptr;
    }
    void* block = std::malloc(static_cast<size_t>(size));
    if (block == nullptr) {
        PLOGE("malloc failed!");
        return nullptr;
    }
    // The values logged are the ones this allocation produced, not whatever
    // another thread has made of the counters since.
    const int32_t times = WrappingAdd(gAllocTimes.fetch_add(1, std::memory_order_relaxed), 1);
    const int32_t total = WrappingAdd(gAllocTotal.fetch_add(size, std::memory_order_relaxed), size);
    PLOGI("%s %s %d - memory - malloced memory %d of total %d location 0x%p times %d", file, function, line,
          size, total, block, times);
    return block;
}

void SafeDelete(const void* block) {
    if (block == nullptr) {
        return;
    }
    const int32_t times = WrappingAdd(gAllocTimes.fetch_sub(1, std::memory_order_relaxed), -1);
    PLOGI("- memory - free memory 0x%p times %d", block, times);
    std::free(const_cast<void*>(block));
}

int32_t SafeAllocTimes() {
    return gAllocTimes.load(std::memory_order_relaxed);
}

int32_t SafeAllocTotal() {
    return gAllocTotal.load(std::memory_order_relaxed);
}

}  // namespace pelorix
