// The frame path allocates nothing: after init every frame of a stream, on
// the pool's workers included, runs on the memory the stream was given,
// whatever the frame brings (motion, a new noise model, a new bit depth, a
// scene cut). This binary puts its own malloc in front of the C library's,
// so every allocation of the process is seen, wherever it is made.

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "denoise_cpu.h"
#include "dsp/denoise_scene.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* memory);
}

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void Count() {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
    Count();
    return __libc_realloc(memory, size);
}

void* memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** memory, size_t alignment, size_t size) {
    Count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *memory = p;
    return 0;
}

void free(void* memory) {
    __libc_free(memory);
}

}  // extern "C"

namespace pelorix::test {
namespace {

using reference::CpuDenoiser;
using reference::DenoiseSettings;

// Allocations made while it lives.
class AllocationCount {
  public:
    AllocationCount() {
        gAllocations.store(0);
        gCounting.store(true);
    }
    ~AllocationCount() { gCounting.store(false); }
    long Seen() const { return gAllocations.load(); }
};

TEST(DenoiseAllocationTest, TheCounterSeesAllocationsOfEveryKind) {
    // Without this the test below could pass with an interposition that
    // does not take.
    AllocationCount count;
    std::unique_ptr<int> viaNew(new int(1));
    void* viaMalloc = std::malloc(16);
    void* viaAligned = nullptr;
    ASSERT_EQ(posix_memalign(&viaAligned, 4096, 4096), 0);
    EXPECT_EQ(count.Seen(), 3);
    std::free(viaMalloc);
    std::free(viaAligned);
}

TEST(DenoiseAllocationTest, NoFrameAllocatesAfterInit) {
    constexpr int kW = 192;
    constexpr int kH = 128;
    const RawFrame clean = MakeScene(kW, kH, 5);
    const RawFrame other = MakeScene(kW, kH, 77);
    // Every kind of frame, each made before counting starts: still, a pan, a
    // new noise model (tables and the carry of the history), a new bit
    // depth (a restart), another scene (a cut).
    struct Frame {
        RawFrame in;
        int32_t intK;
        int32_t intB;
        int bits;
    };
    std::vector<Frame> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back({AddNoise(clean, kIntK, kIntB, 10 + i), kIntK, kIntB, 10});
    }
    for (int i = 0; i < 3; ++i) {
        frames.push_back(
            {AddNoise(MakeScene(kW, kH, 5, 2 * (i + 1), i + 1), kIntK, kIntB, 20 + i), kIntK, kIntB, 10});
    }
    frames.push_back({AddNoise(clean, 2 * kIntK, kIntB, 30), 2 * kIntK, kIntB, 10});
    frames.push_back({AddNoise(clean, 2 * kIntK, 3 * kIntB, 31), 2 * kIntK, 3 * kIntB, 10});
    frames.push_back({AddNoise(clean, kIntK, kIntB, 32), kIntK, kIntB, 12});
    frames.push_back({AddNoise(other, kIntK, kIntB, 33), kIntK, kIntB, 10});
    frames.push_back({AddNoise(other, kIntK, kIntB, 34), kIntK, kIntB, 10});
    RawFrame out = FlatFrame(kW, kH);

    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        CpuDenoiser denoiser;
        ASSERT_TRUE(denoiser.Init(kW, kH, DenoiseSettings{}, threads));
        AllocationCount count;
        for (const Frame& f : frames) {
            denoiser.Process(f.in.samples.data(), out.samples.data(), f.intK, f.intB, f.bits);
        }
        EXPECT_EQ(count.Seen(), 0) << "allocations over " << frames.size() << " frames";
    }
}

}  // namespace
}  // namespace pelorix::test
