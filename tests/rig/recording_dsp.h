#pragma once

// What the recording test DSP library keeps of each call it receives, and the
// two functions a test reaches it by (dlsym on the same library file, which the
// loader hands out once per process).

#include <cstddef>
#include <cstdint>

#include "pelorix/dsp_contract.h"

namespace pelorix::test {

struct RecordedDspCall {
    enum Kind : int32_t { kInit = 1, kProcess = 2, kDeinit = 3 };
    int32_t kind;
    uint32_t recordSize;                        // the size argument
    void* contextArgument;                      // init, deinit: the slot address; process: the context value
    void* contextAfter;                         // init, deinit: what the slot holds on return
    uint8_t record[sizeof(DspProcessRequest)];  // the record's bytes (init: the first 293)
    char backendLibrary[64];                    // init: the texts the record points to
    char modelPath[512];
};

using RecordedDspCallCountFn = size_t (*)();
using RecordedDspCallAtFn = const RecordedDspCall* (*)(size_t index);

}  // namespace pelorix::test
