// A DSP algorithm library that takes every call and does nothing: process
// returns success and leaves the output buffer as it was.

#include <cstdint>

#include "api/dsp_contract.h"

#define DSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int gContext;
}  // namespace

DSP_EXPORT int32_t QnnDspAlgoInit(void** context, const DspInitRecord*, uint32_t) {
    *context = &gContext;
    return 0;
}

DSP_EXPORT int32_t QnnDspAlgoProcess(void*, const DspProcessRequest*, uint32_t) {
    return 0;
}

DSP_EXPORT int32_t QnnDspAlgoDeinit(void** context) {
    *context = nullptr;
    return 0;
}
