#pragma once

#include "api/handle.h"
#include "common/result_code.h"
#include "pelorix/pelorix_algo.h"

namespace pelorix {

// The DSP algorithm library, as a device keeps it, and the QNN backend that it
// is asked to run the model on.
inline constexpr const char* kDspLibraryFile = "/odm/lib64/libnimbrel_cdsp.so";
inline constexpr const char* kQnnBackendLibrary = "libQnnHtpV73.so";
inline constexpr uint32_t kDspInitRecordSize = sizeof(DspInitRecord);

// Loads the DSP library into the handle, resolves its three entry points and
// asks it to load the model for this stream. RC_InitFailed when the library or
// an entry point is missing, RC_Error when the library refuses the model. On
// failure whatever was loaded stays in the handle for HandleTeardown to close.
Result LoadQNN(PelorixHandle* handle, const PelorixInitParam* param);

}  // namespace pelorix
