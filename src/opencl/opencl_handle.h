#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result_code.h"
#include "opencl/cl_holder.h"
#include "opencl/kernel_args.h"
#include "platform/opencl.h"

namespace pelorix {

enum GpuVendor : int32_t {
    VENDOR_NONE = -1,  // before an Init has read the device's vendor
    VENDOR_ARM = 0,
    VENDOR_QCOM = 1,
};

// Makes an OpenCL memory object that aliases a host allocation, named by its
// CPU address and its share descriptor; null on failure.
using CreateClMemFn =
    std::function<cl_mem(cl_context context, const void* ptr, int fd, unsigned long bufSize)>;

// The GPU compute runtime: one device, context and command queue, the
// programs built from kernel files and the events of dispatched kernels.
// Init, Deinit and BuildCLFile exclude each other; dispatch, sizing and hints
// take no lock, so the caller keeps them apart from those three.
class OpenCLHandle {
  public:
    OpenCLHandle() = default;
    ~OpenCLHandle() = default;
    OpenCLHandle(const OpenCLHandle&) = delete;
    OpenCLHandle& operator=(const OpenCLHandle&) = delete;

    Result Init(bool enableProfiling);
    void Deinit();

    // Kernel files: ".cl" source or ".bin" device binary; the file built last
    // is the one Call takes its kernels from.
    Result BuildCLFile(const std::string& path);

    Result Call(const std::string& name, const KernelWorkSize* workSize, const KernelArg* args,
                size_t argSize);
    Result Finish();
    void Profiling(const std::string& name, cl_event event);

    // Every divisor of n once, largest first; null when the list cannot be had.
    static std::unique_ptr<std::vector<size_t>> getFactors(size_t n);
    // One work-group size per device dimension, from the divisors of n.
    std::unique_ptr<std::vector<size_t>> GetMaxLocalWorkSizes(size_t n);
    // Level 0 (high), 1 (normal) or 2 (low); only Qualcomm GPUs take hints.
    Result SetPerfHint(int32_t level);

    cl_mem CreateClMemARM(cl_context context, const void* ptr, int fd, unsigned long bufSize);
    cl_mem CreateClMemQCOM(cl_context context, const void* ptr, int fd, unsigned long bufSize);

    static const char* GetClErrorName(cl_int status);
    // The Arm printf extension's callback: one info line per chunk of kernel output.
    static void PrintfCallback(const char* buffer, size_t length, size_t complete, void* userData);

    // What the memory-object operations and callers read.
    cl_device_id Device() const { return mDevice.get(); }
    cl_context Context() const { return mContext.get(); }
    cl_command_queue CommandQueue() const { return mCommandQueue.get(); }
    const CreateClMemFn& CreateClMem() const { return mCreateClMem; }
    int32_t Vendor() const { return mVendor; }
    bool ProfilingEnabled() const { return mProfiling; }
    const std::string& CurrentFile() const { return mCurrentFile; }
    // The program built from `path`, or null; owned by the handle. A caller
    // that keeps kernels in a binary cache reads them from it.
    cl_program Program(const std::string& path) const {
        const auto found = mPrograms.find(path);
        return found != mPrograms.end() ? found->second.get() : nullptr;
    }
    size_t EventCount() const { return mEvents.size(); }
    uint64_t MaxComputeUnits() const { return mMaxComputeUnits; }
    uint64_t MaxWorkGroupSize() const { return mMaxWorkGroupSize; }
    uint64_t MaxWorkItemDimensions() const { return mMaxWorkItemDimensions; }
    const size_t* MaxWorkItemSizes() const { return mMaxWorkItemSizes.get(); }

  private:
    // Callers hold mMutex.
    Result BuildSource(const std::string& path);
    Result BuildBinary(const std::string& path);
    Result BuildProgram(cl_program program);

    std::mutex mMutex;
    bool mInited = false;
    std::unordered_set<std::string> mBuiltFiles;
    ClDevice mDevice;
    ClContext mContext;
    ClCommandQueue mCommandQueue;
    std::unordered_map<std::string, ClProgram> mPrograms;
    std::unordered_set<ClEvent> mEvents;
    cl_context_properties mContextProperties[7] = {};
    bool mProfiling = false;
    uint64_t mMaxComputeUnits = 0;
    uint64_t mMaxWorkGroupSize = 0;
    uint64_t mMaxWorkItemDimensions = 0;
    std::unique_ptr<size_t[]> mMaxWorkItemSizes;
    clImportMemoryARM_fn mClImportMemoryARM = nullptr;
    std::string mCurrentFile;
    int32_t mVendor = VENDOR_NONE;
    CreateClMemFn mCreateClMem;
};

}  // namespace pelorix
