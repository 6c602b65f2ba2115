// Reference DSP algorithm library. It keeps the device library's contract --
// record sizes, texts, a per-stream context, the output written by address --
// and stands a plain copy in for the model, so that a host runs the whole
// frame path. It never reads or writes past either buffer's size.

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "pelorix/dsp_contract.h"

#define DSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kBackend = "libQnnHtpV73.so";

// Result codes of this library; nonzero is failure for the caller.
enum : int32_t {
    kOk = 0,
    kBadArgument = 1,
    kBadRecordSize = 2,
    kBadBackend = 3,
    kNoModel = 4,
    kOutOfMemory = 5,
    kFrameTooLarge = 6,
};

struct StreamContext {
    std::string modelPath;
    int32_t imageWidth;
    int32_t imageHeight;
    int32_t perfLevel;
    bool testPower;
    uint64_t framesProcessed;
};

}  // namespace

DSP_EXPORT int32_t QnnDspAlgoInit(void** context, const DspInitRecord* record, uint32_t recordSize) {
    if (context == nullptr || record == nullptr) {
        return kBadArgument;
    }
    if (recordSize != sizeof(DspInitRecord)) {
        return kBadRecordSize;
    }
    if (record->backendLibrary == nullptr || std::strcmp(record->backendLibrary, kBackend) != 0) {
        return kBadBackend;
    }
    if (record->modelPath == nullptr || record->modelPath[0] == '\0') {
        return kNoModel;
    }
    if (record->imageWidth < 0 || record->imageHeight < 0) {
        return kBadArgument;
    }
    // The record lives only for this call: keep copies.
    StreamContext* stream = new (std::nothrow) StreamContext();
    if (stream == nullptr) {
        return kOutOfMemory;
    }
    try {
        stream->modelPath = record->modelPath;
    } catch (const std::bad_alloc&) {
        delete stream;
        return kOutOfMemory;
    }
    stream->imageWidth = record->imageWidth;
    stream->imageHeight = record->imageHeight;
    stream->perfLevel = record->perfLevel;
    stream->testPower = record->testPower != 0;
    stream->framesProcessed = 0;
    *context = stream;
    return kOk;
}

DSP_EXPORT int32_t QnnDspAlgoProcess(void* context, const DspProcessRequest* request, uint32_t requestSize) {
    if (context == nullptr || request == nullptr) {
        return kBadArgument;
    }
    if (requestSize != sizeof(DspProcessRequest)) {
        return kBadRecordSize;
    }
    StreamContext* stream = static_cast<StreamContext*>(context);
    void* input = request->inputBuffer;
    void* output = request->outputBuffer;
    if (input == nullptr || output == nullptr || request->imageWidth < 0 || request->imageHeight < 0) {
        return kBadArgument;
    }
    // Two bytes per pixel; both runModel values end in the same copy here.
    const uint64_t bytes =
        2ull * static_cast<uint64_t>(request->imageWidth) * static_cast<uint64_t>(request->imageHeight);
    if (bytes > request->inputSize || bytes > request->outputSize) {
        return kFrameTooLarge;
    }
    std::memmove(output, input, bytes);
    ++stream->framesProcessed;
    return kOk;
}

DSP_EXPORT int32_t QnnDspAlgoDeinit(void** context) {
    if (context == nullptr || *context == nullptr) {
        return kBadArgument;
    }
    delete static_cast<StreamContext*>(*context);
    *context = nullptr;
    return kOk;
}
