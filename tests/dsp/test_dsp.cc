// DSP algorithm libraries for tests, one build per behaviour (see
// CMakeLists.txt): each entry point answers with its configured result, and
// the recording build keeps a copy of every record it is handed.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/dsp_contract.h"
#include "dsp/recording_dsp.h"

#ifndef DSP_INIT_RESULT
#define DSP_INIT_RESULT 0
#endif
#ifndef DSP_PROCESS_RESULT
#define DSP_PROCESS_RESULT 0
#endif
#ifndef DSP_DEINIT_RESULT
#define DSP_DEINIT_RESULT 0
#endif
#ifndef DSP_HAS_DEINIT
#define DSP_HAS_DEINIT 1
#endif
#ifndef DSP_RECORDING
#define DSP_RECORDING 0
#endif

#define DSP_EXPORT extern "C" __attribute__((visibility("default")))

using pelorix::test::RecordedDspCall;

namespace {

int gContext;  // every stream gets the same token: nothing to release

#if DSP_RECORDING
constexpr size_t kMaxCalls = 256;
RecordedDspCall gCalls[kMaxCalls];
size_t gCallCount = 0;

RecordedDspCall* NextCall(int32_t kind, uint32_t size, void* contextArgument, const void* record,
                          size_t recordBytes) {
    if (gCallCount >= kMaxCalls) {
        return nullptr;
    }
    RecordedDspCall* call = &gCalls[gCallCount++];
    std::memset(call, 0, sizeof(*call));
    call->kind = kind;
    call->recordSize = size;
    call->contextArgument = contextArgument;
    if (record != nullptr) {
        std::memcpy(call->record, record, recordBytes);
    }
    return call;
}
#endif

}  // namespace

#if DSP_RECORDING
DSP_EXPORT size_t RecordedDspCallCount() {
    return gCallCount;
}
DSP_EXPORT const RecordedDspCall* RecordedDspCallAt(size_t index) {
    return index < gCallCount ? &gCalls[index] : nullptr;
}
#endif

DSP_EXPORT int32_t QnnDspAlgoInit(void** context, const DspInitRecord* record, uint32_t recordSize) {
#if DSP_RECORDING
    RecordedDspCall* call =
        NextCall(RecordedDspCall::kInit, recordSize, context, record, sizeof(DspInitRecord));
    if (call != nullptr && record != nullptr) {
        std::snprintf(call->backendLibrary, sizeof(call->backendLibrary), "%s",
                      record->backendLibrary != nullptr ? record->backendLibrary : "(null)");
        std::snprintf(call->modelPath, sizeof(call->modelPath), "%s",
                      record->modelPath != nullptr ? record->modelPath : "(null)");
    }
#else
    (void)record;
    (void)recordSize;
#endif
    if (DSP_INIT_RESULT != 0) {
        return DSP_INIT_RESULT;
    }
    *context = &gContext;
#if DSP_RECORDING
    if (call != nullptr) {
        call->contextAfter = *context;
    }
#endif
    return 0;
}

DSP_EXPORT int32_t QnnDspAlgoProcess(void* context, const DspProcessRequest* request, uint32_t requestSize) {
#if DSP_RECORDING
    NextCall(RecordedDspCall::kProcess, requestSize, context, request, sizeof(DspProcessRequest));
#else
    (void)context;
    (void)requestSize;
#endif
    if (DSP_PROCESS_RESULT != 0) {
        return DSP_PROCESS_RESULT;
    }
    const uint64_t bytes =
        2ull * static_cast<uint32_t>(request->imageWidth) * static_cast<uint32_t>(request->imageHeight);
    if (bytes > request->inputSize || bytes > request->outputSize) {
        return 6;
    }
    std::memmove(request->outputBuffer, request->inputBuffer, bytes);
    return 0;
}

#if DSP_HAS_DEINIT
DSP_EXPORT int32_t QnnDspAlgoDeinit(void** context) {
#if DSP_RECORDING
    RecordedDspCall* call = NextCall(RecordedDspCall::kDeinit, 0, context, nullptr, 0);
#endif
    *context = nullptr;
#if DSP_RECORDING
    if (call != nullptr) {
        call->contextAfter = *context;
    }
#endif
    return DSP_DEINIT_RESULT;
}
#endif
