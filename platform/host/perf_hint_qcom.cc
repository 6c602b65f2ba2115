// Host stand-in for the Qualcomm performance hint. A host's libOpenCL has no
// such function, and the library binds every import at load, so it lives
// here: it finds the context's platform and forwards to that platform's
// extension function, or reports CL_INVALID_OPERATION when there is none.

#include <vector>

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
    std::vector<cl_device_id> devices(devicesSize / sizeof(cl_device_id));
    status = clGetContextInfo(context, CL_CONTEXT_DEVICES, devices.size() * sizeof(cl_device_id),
                              devices.data(), nullptr);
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
