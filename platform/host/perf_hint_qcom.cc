// Host stand-in for the Qualcomm performance hint. A host's libOpenCL has no
// such function, and the library binds every import at load, so it lives
// here: it finds the context's platform and forwards to that platform's
// extension function, or reports CL_INVALID_OPERATION when there is none.

#include <memory>
#include <new>

#include "platform/opencl.h"

extern "C" cl_int clSetPerfHintQCOM(cl_context context, cl_perf_hint perfHint) {
    if (context == nullptr) {
        return CL_INVALID_CONTEXT;
    }
    size_t devicesSize = 0;
    cl_int status = clGetContextInfo(context, CL_CONTEXT_DEVICES, 0, nullptr, &devicesSize);
    if (status != CL_SUCCESS) {
        return status;
    }
    if (devicesSize < sizeof(cl_device_id)) {
        return CL_INVALID_CONTEXT;
    }
    // A C entry point: a failed allocation is a status, not an exception.
    const size_t count = devicesSize / sizeof(cl_device_id);
    std::unique_ptr<cl_device_id[]> devices(new (std::nothrow) cl_device_id[count]);
    if (devices == nullptr) {
        return CL_OUT_OF_HOST_MEMORY;
    }
    status =
        clGetContextInfo(context, CL_CONTEXT_DEVICES, count * sizeof(cl_device_id), devices.get(), nullptr);
    if (status != CL_SUCCESS) {
        return status;
    }
    const cl_device_id device = devices[0];
    cl_platform_id platform = nullptr;
    status = clGetDeviceInfo(device, CL_DEVICE_PLATFORM, sizeof(platform), &platform, nullptr);
    if (status != CL_SUCCESS) {
        return status;
    }
    auto forward = reinterpret_cast<clSetPerfHintQCOM_fn>(
        clGetExtensionFunctionAddressForPlatform(platform, "clSetPerfHintQCOM"));
    if (forward == nullptr) {
        return CL_INVALID_OPERATION;
    }
    return forward(context, perfHint);
}
