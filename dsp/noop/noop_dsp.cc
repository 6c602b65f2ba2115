// A DSP algorithm library that accepts every stream and every frame at once
// and never touches the output: a benchmark sees only the cost of the library
// around it, and the harness's copy check has something to catch.

#include <cstdint>

#include "pelorix/dsp_contract.h"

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
