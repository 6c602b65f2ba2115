// The Qualcomm driver's performance hint for the Android check build, whose
// OpenCL loader has no such function: no Qualcomm device is here to take it.

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

extern "C" cl_int clSetPerfHintQCOM(cl_context /*context*/, cl_uint /*perfHint*/) {
    return CL_INVALID_OPERATION;
}
