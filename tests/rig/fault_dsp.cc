// The DSP algorithm library of the tests, one source built into one library
// per behaviour (pelorix_fault_dsp in CMakeLists.txt). A build is chosen by
// these switches, each off unless set:
//   PELORIX_DSP_INIT_RESULT=n     QnnDspAlgoInit answers n instead of taking the stream
//   PELORIX_DSP_PROCESS_RESULT=n  QnnDspAlgoProcess answers n instead of processing
//   PELORIX_DSP_DEINIT_RESULT=n   QnnDspAlgoDeinit answers n (after releasing the stream)
//   PELORIX_DSP_NO_INIT           QnnDspAlgoInit is missing
//   PELORIX_DSP_NO_DEINIT         QnnDspAlgoDeinit is missing
//   PELORIX_DSP_UNRESOLVED        needs a symbol nobody defines: loading fails
//   PELORIX_DSP_RECORDING         keeps a copy of every call and its record
//                                 (RecordedDspCallCount / RecordedDspCallAt)
//   PELORIX_DSP_OWN_CONTEXT       checks every argument and holds a context from
//                                 malloc per stream, so that a stream the caller
//                                 forgets to release shows as a leak; without it
//                                 every stream gets the same token
//   PELORIX_DSP_SCRIBBLE          a failing process call first fills the output with 0xA5
//   PELORIX_DSP_INVERT            a processed frame is the input inverted byte by
//                                 byte, never to be mistaken for a copy; without
//                                 it the frame (2 x width x height bytes) is copied
//   PELORIX_DSP_FLAKY             fails, with 7, the process calls FlakyFrameFails picks
//   PELORIX_DSP_FUZZ              touches every byte the request names; process
//                                 fails for odd frame indices, init for widths
//                                 that are multiples of 97
// With PELORIX_TEST_DSP_EVENTS set, each entry appends its name to that file.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flaky_schedule.h"
#include "pelorix/dsp_contract.h"
#include "recording_dsp.h"

#ifndef PELORIX_DSP_INIT_RESULT
#define PELORIX_DSP_INIT_RESULT 0
#endif
#ifndef PELORIX_DSP_PROCESS_RESULT
#define PELORIX_DSP_PROCESS_RESULT 0
#endif
#ifndef PELORIX_DSP_DEINIT_RESULT
#define PELORIX_DSP_DEINIT_RESULT 0
#endif

#define DSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kContextMagic = 0x50445350;  // "PDSP"

struct Context {
    uint32_t magic;
    uint64_t frames;
};

[[maybe_unused]] int gToken;  // the context of every stream without PELORIX_DSP_OWN_CONTEXT

void Event(const char* name) {
    const char* path = std::getenv("PELORIX_TEST_DSP_EVENTS");
    if (path == nullptr) {
        return;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const size_t length = std::strlen(name);
    if (write(fd, name, length) == static_cast<ssize_t>(length)) {
        (void)!write(fd, "\n", 1);
    }
    close(fd);
}

[[maybe_unused]] bool ValidContext(void* context) {
    return context != nullptr && static_cast<Context*>(context)->magic == kContextMagic;
}

#if defined(PELORIX_DSP_RECORDING)
using pelorix::test::RecordedDspCall;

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

#if defined(PELORIX_DSP_RECORDING)
DSP_EXPORT size_t RecordedDspCallCount() {
    return gCallCount;
}
DSP_EXPORT const RecordedDspCall* RecordedDspCallAt(size_t index) {
    return index < gCallCount ? &gCalls[index] : nullptr;
}
#endif

#if defined(PELORIX_DSP_UNRESOLVED)
extern "C" int pelorix_test_dsp_symbol_nobody_defines(void);
#endif

#if !defined(PELORIX_DSP_NO_INIT)
DSP_EXPORT int32_t QnnDspAlgoInit(void** context, const DspInitRecord* record, uint32_t recordSize) {
    Event("init");
#if defined(PELORIX_DSP_UNRESOLVED)
    if (pelorix_test_dsp_symbol_nobody_defines() != 0) {
        return 1;
    }
#endif
#if defined(PELORIX_DSP_RECORDING)
    RecordedDspCall* call =
        NextCall(RecordedDspCall::kInit, recordSize, context, record, sizeof(DspInitRecord));
    if (call != nullptr && record != nullptr) {
        std::snprintf(call->backendLibrary, sizeof(call->backendLibrary), "%s",
                      record->backendLibrary != nullptr ? record->backendLibrary : "(null)");
        std::snprintf(call->modelPath, sizeof(call->modelPath), "%s",
                      record->modelPath != nullptr ? record->modelPath : "(null)");
    }
#endif
#if defined(PELORIX_DSP_OWN_CONTEXT)
    if (context == nullptr || record == nullptr || recordSize != sizeof(DspInitRecord) ||
        *context != nullptr || record->modelPath == nullptr || record->backendLibrary == nullptr) {
        return 2;
    }
#else
    (void)record;
    (void)recordSize;
#endif
    if (PELORIX_DSP_INIT_RESULT != 0) {
        return PELORIX_DSP_INIT_RESULT;
    }
#if defined(PELORIX_DSP_FUZZ)
    if (record->imageWidth % 97 == 0) {
        return 6;
    }
    // Read the texts through to their ends: they must be alive and terminated.
    volatile size_t lengths = std::strlen(record->modelPath) + std::strlen(record->backendLibrary);
    (void)lengths;
#endif
#if defined(PELORIX_DSP_OWN_CONTEXT)
    Context* state = static_cast<Context*>(std::malloc(sizeof(Context)));
    if (state == nullptr) {
        return 3;
    }
    state->magic = kContextMagic;
    state->frames = 0;
    *context = state;
#else
    *context = &gToken;
#endif
#if defined(PELORIX_DSP_RECORDING)
    if (call != nullptr) {
        call->contextAfter = *context;
    }
#endif
    return 0;
}
#endif

DSP_EXPORT int32_t QnnDspAlgoProcess(void* context, const DspProcessRequest* request, uint32_t requestSize) {
    if (std::getenv("PELORIX_TEST_DSP_EVENTS") != nullptr) {
        Event("process");
    }
#if defined(PELORIX_DSP_RECORDING)
    NextCall(RecordedDspCall::kProcess, requestSize, context, request, sizeof(DspProcessRequest));
#endif
#if defined(PELORIX_DSP_OWN_CONTEXT)
    if (!ValidContext(context) || request == nullptr || requestSize != sizeof(DspProcessRequest)) {
        return 2;
    }
    ++static_cast<Context*>(context)->frames;
#else
    (void)context;
    (void)requestSize;
#endif
    [[maybe_unused]] auto* input = static_cast<const uint8_t*>(request->inputBuffer);
    [[maybe_unused]] auto* output = static_cast<uint8_t*>(request->outputBuffer);
    if (PELORIX_DSP_PROCESS_RESULT != 0) {
#if defined(PELORIX_DSP_SCRIBBLE)
        if (output != nullptr && request->outputSize > 0) {
            std::memset(output, 0xA5, request->outputSize);
        }
#endif
        return PELORIX_DSP_PROCESS_RESULT;
    }
#if defined(PELORIX_DSP_FUZZ)
    // Every byte the request names must be there: past the end of a buffer
    // lies a guard page.
    uint8_t sum = 0;
    for (uint64_t i = 0; i < request->inputSize; ++i) {
        sum = static_cast<uint8_t>(sum + input[i]);
    }
    if (request->frameIndex & 1) {
        return 4;
    }
    for (uint64_t i = 0; i < request->outputSize; ++i) {
        output[i] =
            static_cast<uint8_t>(pelorix::test::FlakyProcessedByte(i < request->inputSize ? input[i] : sum));
    }
    return 0;
#else
#if defined(PELORIX_DSP_FLAKY)
    if (pelorix::test::FlakyFrameFails(request->frameIndex)) {
        return 7;
    }
#endif
#if defined(PELORIX_DSP_INVERT)
    if (input == nullptr || output == nullptr || request->outputSize < request->inputSize) {
        return 8;
    }
    for (uint64_t i = 0; i < request->inputSize; ++i) {
        output[i] = pelorix::test::FlakyProcessedByte(input[i]);
    }
#else
    const uint64_t bytes =
        2ull * static_cast<uint32_t>(request->imageWidth) * static_cast<uint32_t>(request->imageHeight);
    if (bytes > request->inputSize || bytes > request->outputSize) {
        return 6;
    }
    std::memmove(output, input, bytes);
#endif
    return 0;
#endif
}

#if !defined(PELORIX_DSP_NO_DEINIT)
DSP_EXPORT int32_t QnnDspAlgoDeinit(void** context) {
    Event("deinit");
#if defined(PELORIX_DSP_RECORDING)
    RecordedDspCall* call = NextCall(RecordedDspCall::kDeinit, 0, context, nullptr, 0);
#endif
#if defined(PELORIX_DSP_OWN_CONTEXT)
    if (context == nullptr || !ValidContext(*context)) {
        return 2;
    }
    Context* state = static_cast<Context*>(*context);
    state->magic = 0;
    std::free(state);
#endif
    *context = nullptr;
#if defined(PELORIX_DSP_RECORDING)
    if (call != nullptr) {
        call->contextAfter = *context;
    }
#endif
    return PELORIX_DSP_DEINIT_RESULT;
}
#endif
