#include "common/result_code.h"

namespace pelorix {

const char* ResultCodeToString(Result code) {
    static constexpr const char* kUnknown = "unknow error code";
    static constexpr const char* kFailureNames[] = {
        "RC_Error",           "RC_NoImplementation", "RC_NullPointer", "RC_OutOfMemory",
        "RC_NoEntity",        "RC_NoInterface",      "RC_Busy",        "RC_InvalidArgument",
        "RC_IndexOutOfRange", "RC_OutOfTime",        "RC_Retry",       nullptr,
        "RC_OpenFailed",      "RC_RWFailed",         "RC_InitFailed",
    };
    if (code == RC_OK) {
        return "RC_OK";
    }
    if (code == RC_NG) {
        return "RC_NG";
    }
    const uint32_t index = static_cast<uint32_t>(code) - static_cast<uint32_t>(RC_Error);
    if (index < sizeof(kFailureNames) / sizeof(kFailureNames[0]) && kFailureNames[index] != nullptr) {
        return kFailureNames[index];
    }
    return kUnknown;
}

}  // namespace pelorix
