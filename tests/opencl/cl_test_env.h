#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "host/log_capture.h"
#include "host/temp_dir.h"
#include "layer/device_profile.h"
#include "opencl/opencl_handle.h"
#include "pelorix/pelorix_algo.h"

namespace pelorix::test {
using namespace pelorix::host;

// Kernels of the tests, kept tiny: the host implementation compiles them
// with LLVM, and its kernel cache is shared by every test process.
inline constexpr const char* kKernelsA =
    "__kernel void add(__global const uchar* in, __global uchar* out, int v) {\n"
    "    size_t i = get_global_id(0);\n"
    "    out[i] = (uchar)(in[i] + v);\n"
    "}\n"
    "__kernel void fill(__global uchar* out, int v) { out[get_global_id(0)] = (uchar)v; }\n"
    "__kernel void pixel(__write_only image2d_t im) {\n"
    "    int x = get_global_id(0), y = get_global_id(1);\n"
    "    write_imageui(im, (int2)(x, y), (uint4)(x, y, 7, 9));\n"
    "}\n";
inline constexpr const char* kKernelsB =
    "__kernel void only_b(__global uchar* out, int v) { out[get_global_id(0)] = (uchar)(v + 1); }\n";
inline constexpr const char* kBrokenKernel = "__kernel void broken(__global uchar* out) { out[0] = nope; }\n";

inline constexpr const char* kArm = "ARM";
inline constexpr const char* kQcom = "QUALCOMM";

// One shared allocation (a memfd, mapped by the "host") and image buffers
// that lie at offsets inside it, as the camera service hands them out.
class SharedAllocation {
  public:
    explicit SharedAllocation(uint32_t size);
    ~SharedAllocation();
    SharedAllocation(const SharedAllocation&) = delete;
    SharedAllocation& operator=(const SharedAllocation&) = delete;

    // A buffer of `size` bytes at `offset`; lives as long as the allocation.
    ibuf* View(uint32_t offset, uint32_t size);
    uint8_t* Data() { return mData; }
    int Fd() const { return mFd; }
    uint32_t Size() const { return mSize; }

  private:
    struct ViewObject {
        ibuf table;
        SharedAllocation* owner;
        uint32_t offset;
        uint32_t size;
    };
    static ViewObject* Self(ibuf* self) { return reinterpret_cast<ViewObject*>(self); }

    int mFd = -1;
    uint8_t* mData = nullptr;
    uint32_t mSize;
    std::vector<std::unique_ptr<ViewObject>> mViews;
};

// Allocation failures on demand. The test binary's operator new counts the
// allocations of the thread that armed it, leaving out those made inside an
// OpenCL call (the layer's and the implementation's own) and those of the
// log capture, and throws std::bad_alloc at the n-th (nothrow forms return
// null). Each run of a sweep below builds what it needs unarmed, runs the
// operation armed, and then checks it unarmed.
struct AllocationSweep {
    std::function<void()> setUp;                              // before the operation, counted nothing
    std::function<void()> operation;                          // run with its n-th allocation failing
    std::function<void(unsigned long n, bool failed)> check;  // failed: the n-th allocation was reached
};
// Runs the sweep for n = 1, 2, ... until the operation makes fewer than n
// allocations; an exception that leaves the operation fails the test.
// Returns the number of allocations the operation makes.
unsigned long SweepAllocationFailures(const AllocationSweep& sweep);

// OpenCL objects created through the layer since the last profile::Reset and
// not released: programs, kernels, events, queues and contexts.
long UnreleasedObjects();

// Every test starts from a plain device profile and captures the log.
class ClTest : public ::testing::Test {
  protected:
    void SetUp() override { profile::Reset(); }

    // Initialises `handle` on a device of the given vendor; fails the test if it cannot.
    void InitOn(OpenCLHandle& handle, const char* vendor, bool profiling = false);
    // Writes a kernel file into the scratch folder.
    std::string KernelFile(const std::string& name, const std::string& text) {
        return mDir.Write(name, text);
    }
    // A device binary of `source`, built by the implementation for the handle's device.
    std::string BinaryFile(OpenCLHandle& handle, const std::string& name, const char* source);
    // The captured error lines, each as "name: body".
    std::vector<std::string> Errors() const;

    TempDir mDir;
    LogCapture mLog;
};

}  // namespace pelorix::test
