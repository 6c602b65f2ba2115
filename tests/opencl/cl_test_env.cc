#include "cl_test_env.h"

#include <android/log.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

namespace {

// The allocation hook's state is the arming thread's own.
thread_local unsigned long tFailAt = 0;  // 0: not armed
thread_local unsigned long tCounted = 0;
thread_local bool tFired = false;
thread_local int tUncounted = 0;

bool FailThisAllocation() {
    if (tFailAt == 0 || tUncounted > 0 || pelorix::test::profile::InsideCall()) {
        return false;
    }
    if (++tCounted != tFailAt) {
        return false;
    }
    tFired = true;
    return true;
}

void* Allocate(size_t size) {
    if (FailThisAllocation()) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// The log capture's own allocations are not the library's.
void UncountedLogger(const __android_logger_data* data, const char* message) {
    ++tUncounted;
    pelorix::host::CaptureLine(data->priority, data->tag != nullptr ? data->tag : "", message);
    --tUncounted;
}

}  // namespace

// Every form of the default allocator, so that blocks always pair with free.
void* operator new(size_t size) {
    return Allocate(size);
}
void* operator new[](size_t size) {
    return Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace pelorix::test {

unsigned long SweepAllocationFailures(const AllocationSweep& sweep) {
    // The loader sets up the implementation (and its compiler's statics) on
    // the first OpenCL call of the process, outside any call of the layer.
    cl_uint platforms = 0;
    clGetPlatformIDs(0, nullptr, &platforms);
    for (unsigned long n = 1;; ++n) {
        if (sweep.setUp) {
            sweep.setUp();
        }
        __android_log_set_logger(UncountedLogger);
        tCounted = 0;
        tFired = false;
        tFailAt = n;
        try {
            sweep.operation();
        } catch (...) {
            tFailAt = 0;
            ADD_FAILURE() << "an exception left the operation when allocation " << n << " failed";
        }
        tFailAt = 0;
        const bool failed = tFired;
        sweep.check(n, failed);
        if (!failed) {
            return n - 1;
        }
    }
}

long UnreleasedObjects() {
    using profile::Calls;
    const long created = static_cast<long>(
        Calls("clCreateProgramWithSource") + Calls("clCreateProgramWithBinary") + Calls("clCreateKernel") +
        Calls("clEnqueueNDRangeKernel") + Calls("clCreateCommandQueue") + Calls("clCreateContext"));
    const long released =
        static_cast<long>(Calls("clReleaseProgram") + Calls("clReleaseKernel") + Calls("clReleaseEvent") +
                          Calls("clReleaseCommandQueue") + Calls("clReleaseContext"));
    return created - released;
}

SharedAllocation::SharedAllocation(uint32_t size) : mSize(size) {
    mFd = memfd_create("pelorix-allocation", MFD_CLOEXEC);
    if (mFd < 0 || ftruncate(mFd, size) != 0) {
        std::perror("memfd");
        std::abort();
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
    if (data == MAP_FAILED) {
        std::perror("mmap");
        std::abort();
    }
    mData = static_cast<uint8_t*>(data);
}

SharedAllocation::~SharedAllocation() {
    munmap(mData, mSize);
    close(mFd);
}

ibuf* SharedAllocation::View(uint32_t offset, uint32_t size) {
    auto view = std::make_unique<ViewObject>();
    view->owner = this;
    view->offset = offset;
    view->size = size;
    view->table.getAddr = [](ibuf* self) -> void* { return Self(self)->owner->mData + Self(self)->offset; };
    view->table.getSize = [](ibuf* self) { return Self(self)->size; };
    view->table.getShareFd = [](ibuf* self) { return static_cast<int32_t>(Self(self)->owner->mFd); };
    view->table.getOffset = [](ibuf* self) { return Self(self)->offset; };
    view->table.getBufferSize = [](ibuf* self) { return Self(self)->owner->mSize; };
    mViews.push_back(std::move(view));
    return &mViews.back()->table;
}

void ClTest::InitOn(OpenCLHandle& handle, const char* vendor, bool profiling) {
    profile::SetVendor(vendor);
    ASSERT_EQ(handle.Init(profiling), RC_OK) << "Init on " << vendor;
}

std::string ClTest::BinaryFile(OpenCLHandle& handle, const std::string& name, const char* source) {
    cl_int status = CL_SUCCESS;
    cl_device_id device = handle.Device();
    ClProgram program(clCreateProgramWithSource(handle.Context(), 1, &source, nullptr, &status));
    EXPECT_EQ(status, CL_SUCCESS);
    EXPECT_EQ(clBuildProgram(program.get(), 1, &device, "", nullptr, nullptr), CL_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(clGetProgramInfo(program.get(), CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr),
              CL_SUCCESS);
    std::vector<unsigned char> binary(size);
    unsigned char* binaries = binary.data();
    EXPECT_EQ(clGetProgramInfo(program.get(), CL_PROGRAM_BINARIES, sizeof(binaries), &binaries, nullptr),
              CL_SUCCESS);
    const std::string path = mDir.File(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(binary.data()), static_cast<std::streamsize>(binary.size()));
    return path;
}

std::vector<std::string> ClTest::Errors() const {
    std::vector<std::string> errors;
    for (const LogLine& line : mLog.Lines()) {
        if (line.priority == kLogError) {
            errors.push_back(line.name + ": " + line.body);
        }
    }
    return errors;
}

}  // namespace pelorix::test
