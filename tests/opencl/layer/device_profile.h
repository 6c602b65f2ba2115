#pragma once

// Control of the device-profile layer: an OpenCL layer (loaded by the ICD
// loader through OPENCL_LAYERS) that makes the host's OpenCL implementation
// look like an Arm or a Qualcomm GPU, with their vendor extensions, records
// what the runtime asks of it, and makes named entry points fail on demand.
// Tests link the layer; the loader's copy and theirs are the same library.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/opencl.h"

#define PELORIX_PROFILE_API __attribute__((visibility("default")))

namespace pelorix::test::profile {

enum class Platforms {
    kReal,             // the implementation's own platforms
    kNone,             // no platform at all
    kFirstWithoutGpu,  // an extra platform without devices ahead of the real ones
};

struct ImportRecord {
    cl_mem_flags flags = 0;
    std::vector<cl_import_properties_arm> properties;  // up to and with the terminating 0
    int fd = -1;
    size_t size = 0;
};

struct IonRecord {
    cl_mem_flags flags = 0;
    size_t size = 0;
    cl_uint allocationType = 0;
    cl_uint hostCachePolicy = 0;
    int fd = -1;
    void* hostPtr = nullptr;
};

// One call of an entry point through the layer; `failed` when the layer
// made it fail (Fail); `blocking` for a read, write or map that asked to
// return only once it was done.
struct CallRecord {
    std::string entry;
    bool failed;
    bool blocking = false;
};

struct KernelArgRecord {
    cl_uint index;
    size_t size;
};

// One kernel dispatch through the layer: the kernel's name and its range.
struct DispatchRecord {
    std::string kernel;
    cl_uint workDim;
    size_t global[3];
    size_t local[3];  // all 0: left to the implementation
};

// Back to a plain profile: vendor from PELORIX_CL_VENDOR (the implementation's
// own when unset), real platforms, no faults, counts and records cleared.
PELORIX_PROFILE_API void Reset();

// The vendor string the device reports; "ARM" also offers clImportMemoryARM
// and the printf properties, "QUALCOMM" the ION host pointer and clSetPerfHintQCOM.
PELORIX_PROFILE_API void SetVendor(const std::string& vendor);
PELORIX_PROFILE_API void SetPlatforms(Platforms platforms);
PELORIX_PROFILE_API void HideGpu(bool hide);
// CL_DEVICE_MAX_WORK_ITEM_SIZES reported instead of the device's own.
PELORIX_PROFILE_API void SetWorkItemSizes(const std::vector<size_t>& sizes);
// CL_KERNEL_WORK_GROUP_SIZE and CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE
// reported for every kernel instead of the implementation's own (0: its own);
// a dispatch whose work group exceeds the reported limit then fails with
// CL_INVALID_WORK_GROUP_SIZE, as on a device that cannot run it.
PELORIX_PROFILE_API void SetKernelWorkGroup(size_t limit, size_t preferredMultiple);

// The call of `entry` after `skip` more calls fails once with `status`.
// Creation calls return null, unless `keepObject`: then they create the
// object and still report the status. A failed lookup through
// clGetExtensionFunctionAddressForPlatform returns null.
PELORIX_PROFILE_API void Fail(const std::string& entry, cl_int status, unsigned skip = 0,
                              bool keepObject = false);

// Calls of one entry point (the OpenCL ones the runtime uses and the two
// extension functions) since the last Reset; an empty name counts them all.
PELORIX_PROFILE_API unsigned long Calls(const std::string& entry = "");

// Every call counted above, in the order the layer saw them (across threads,
// in the order they entered it), since the last Reset or ClearCallLog.
PELORIX_PROFILE_API std::vector<CallRecord> CallLog();
PELORIX_PROFILE_API void ClearCallLog();

PELORIX_PROFILE_API std::vector<cl_context_properties> LastContextProperties();
PELORIX_PROFILE_API cl_command_queue_properties LastQueueProperties();
PELORIX_PROFILE_API std::string LastBuildOptions();
PELORIX_PROFILE_API std::vector<KernelArgRecord> KernelArgs();
// Every clEnqueueNDRangeKernel since the last Reset, failed ones included.
PELORIX_PROFILE_API std::vector<DispatchRecord> Dispatches();
PELORIX_PROFILE_API std::vector<cl_perf_hint> PerfHints();
PELORIX_PROFILE_API ImportRecord LastImport();
PELORIX_PROFILE_API IonRecord LastIon();
PELORIX_PROFILE_API size_t LastImageRowPitch();
// Printf properties the Arm profile took off the context's list.
PELORIX_PROFILE_API void* PrintfCallback();
PELORIX_PROFILE_API size_t PrintfBufferSize();
// Kernel timing. While it is on, queues are made with profiling enabled
// (LastQueueProperties still gives what the caller asked for) and every
// dispatch's event is kept; KernelTimes waits for the kept events and gives,
// per kernel in the order first dispatched, the dispatches and their summed
// time on the device (start to end), then lets the events go.
struct KernelTime {
    std::string kernel;
    unsigned long dispatches = 0;
    double seconds = 0;
};
PELORIX_PROFILE_API void SetKernelTiming(bool on);
PELORIX_PROFILE_API std::vector<KernelTime> KernelTimes();
// Memory objects made through the layer and not yet destroyed.
PELORIX_PROFILE_API long LiveMemObjects();
// True on a thread while it runs an OpenCL call through the layer (the
// layer's and the implementation's own allocations happen then).
PELORIX_PROFILE_API bool InsideCall();

}  // namespace pelorix::test::profile
