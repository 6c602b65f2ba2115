// DSP algorithm libraries that misbehave on purpose, one source built into
// several libraries by a compile-time choice of fault:
//   PELORIX_DSP_FLAKY            fails the process calls FlakyFrameFails picks
//   PELORIX_DSP_FAIL_INIT        QnnDspAlgoInit fails
//   PELORIX_DSP_FAIL_PROCESS     every process call scribbles on the output, then fails
//   PELORIX_DSP_FAIL_DEINIT      QnnDspAlgoDeinit fails (after releasing its context)
//   PELORIX_DSP_NO_DEINIT        QnnDspAlgoDeinit is missing
//   PELORIX_DSP_NO_INIT          QnnDspAlgoInit is missing
//   PELORIX_DSP_UNRESOLVED       needs a symbol nobody defines: loading fails
//   PELORIX_DSP_FUZZ             touches every byte the request names; process
//                                fails for odd frame indices, init for widths
//                                that are multiples of 97
// Every library that gets that far holds a per-stream context from malloc,
// so a stream the caller forgets to release shows as a leak. With
// PELORIX_TEST_DSP_EVENTS set, each entry appends its name to that file.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/dsp_contract.h"
#include "flaky_schedule.h"

#define DSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kContextMagic = 0x50445350;  // "PDSP"

struct Context {
    uint32_t magic;
    uint64_t frames;
};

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

bool ValidContext(void* context) {
    return context != nullptr && static_cast<Context*>(context)->magic == kContextMagic;
}

}  // namespace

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
    if (context == nullptr || record == nullptr || recordSize != sizeof(DspInitRecord) ||
        *context != nullptr || record->modelPath == nullptr || record->backendLibrary == nullptr) {
        return 2;
    }
#if defined(PELORIX_DSP_FAIL_INIT)
    return 5;
#endif
#if defined(PELORIX_DSP_FUZZ)
    if (record->imageWidth % 97 == 0) {
        return 6;
    }
    // Read the texts through to their ends: they must be alive and terminated.
    volatile size_t lengths = std::strlen(record->modelPath) + std::strlen(record->backendLibrary);
    (void)lengths;
#endif
    Context* state = static_cast<Context*>(std::malloc(sizeof(Context)));
    if (state == nullptr) {
        return 3;
    }
    state->magic = kContextMagic;
    state->frames = 0;
    *context = state;
    return 0;
}
#endif

DSP_EXPORT int32_t QnnDspAlgoProcess(void* context, const DspProcessRequest* request, uint32_t requestSize) {
    if (std::getenv("PELORIX_TEST_DSP_EVENTS") != nullptr) {
        Event("process");
    }
    if (!ValidContext(context) || request == nullptr || requestSize != sizeof(DspProcessRequest)) {
        return 2;
    }
    Context* state = static_cast<Context*>(context);
    ++state->frames;
    auto* output = static_cast<uint8_t*>(request->outputBuffer);
#if defined(PELORIX_DSP_FAIL_PROCESS)
    if (output != nullptr && request->outputSize > 0) {
        std::memset(output, 0xA5, request->outputSize);
    }
    return 3;
#elif defined(PELORIX_DSP_FUZZ)
    auto* input = static_cast<const uint8_t*>(request->inputBuffer);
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
    auto* input = static_cast<const uint8_t*>(request->inputBuffer);
#if defined(PELORIX_DSP_FLAKY)
    if (pelorix::test::FlakyFrameFails(request->frameIndex)) {
        return 7;
    }
#endif
    if (input == nullptr || output == nullptr || request->outputSize < request->inputSize) {
        return 8;
    }
    for (uint64_t i = 0; i < request->inputSize; ++i) {
        output[i] = pelorix::test::FlakyProcessedByte(input[i]);
    }
    return 0;
#endif
}

#if !defined(PELORIX_DSP_NO_DEINIT)
DSP_EXPORT int32_t QnnDspAlgoDeinit(void** context) {
    Event("deinit");
    if (context == nullptr || !ValidContext(*context)) {
        return 2;
    }
    Context* state = static_cast<Context*>(*context);
    state->magic = 0;
    std::free(state);
    *context = nullptr;
#if defined(PELORIX_DSP_FAIL_DEINIT)
    return 9;
#else
    return 0;
#endif
}
#endif
