#pragma once

// The reference denoiser on the library's GPU runtime: the same four stages
// as kernels built from the .cl file (the shared integer header in front),
// dispatched on the runtime's queue as OpenCLHandle::Call dispatches (but
// keeping each call's status and event) on the state memory of the stream's
// pool path, with the frames imported through the runtime's memory cache.

#include <cstdint>
#include <memory>
#include <string>

#include "denoise_cpu.h"

// The runtime's memory object, without its headers in this one.
typedef struct _cl_mem* cl_mem;

namespace pelorix {
class OpenCLHandle;
class ClMemCache;
struct KernelArg;
struct KernelWorkSize;
}  // namespace pelorix

namespace pelorix::reference {

class GpuDenoiser {
  public:
    GpuDenoiser();
    ~GpuDenoiser();
    GpuDenoiser(const GpuDenoiser&) = delete;
    GpuDenoiser& operator=(const GpuDenoiser&) = delete;

    // `cpu` (already initialised) lends its tables and state for the life of
    // this object. The kernels come from the binary cached in `cacheDir` for
    // this source and device, else from `kernelFile`, whose binary is then
    // cached. False with `problem` set when anything fails.
    bool Init(CpuDenoiser& cpu, const std::string& kernelFile, const std::string& cacheDir, int32_t perfLevel,
              std::string& problem);

    // One frame; `inFd` and `outFd` are the buffers' share descriptors (-1:
    // plain memory), `inSize` and `outSize` their sizes. False with `problem`
    // set when the device fails; the device has then ended every kernel of
    // the frame, so the state and the frame's buffers are the caller's again.
    bool Process(const uint16_t* input, int inFd, uint64_t inSize, uint16_t* output, int outFd,
                 uint64_t outSize, int32_t intK, int32_t intB, int bitDepth, std::string& problem);

    // Whether the platform offers a device the GPU runtime takes: without
    // one, "auto" runs on the pool without asking the runtime (which would
    // report the missing device as an error).
    static bool DeviceOffered();

    // Where the kernels came from: the .cl file or the cached .bin.
    const std::string& KernelSource() const { return mKernelSource; }

  private:
    struct Buffers;
    bool Build(const std::string& kernelFile, const std::string& cacheDir, std::string& problem);
    bool Run(const uint16_t* input, int inFd, uint64_t inSize, uint16_t* output, int outFd, uint64_t outSize,
             int32_t intK, int32_t intB, int bitDepth, std::string& problem);
    // The spatial pyramid's kernels (none without a level): the status of
    // the first that fails, with `problem` set.
    int32_t EnqueuePyramid(int prev, cl_mem corrected, std::string& problem);
    // One kernel on the queue: the status of the first call that fails.
    int32_t Dispatch(const char* name, const KernelWorkSize& size, const KernelArg* args, uint32_t count);
    // After a failure: the queue finished, or else every kernel of the frame ended.
    void Settle(std::string& problem);
    void ReleaseEvents();

    CpuDenoiser* mCpu = nullptr;
    std::unique_ptr<OpenCLHandle> mCl;
    std::unique_ptr<ClMemCache> mCache;
    std::unique_ptr<Buffers> mBuffers;
    int32_t mDeviceRestart = 0;  // the frame's restart as the device decided it, read at its end
    std::string mKernelSource;
    bool mTablesUploaded = false;
};

}  // namespace pelorix::reference
