#include "api/bypass_copy.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/file_util.h"
#include "common/log.h"
#include "common/switches.h"
#include "platform/platform.h"

namespace pelorix {

namespace {

constexpr const char* kDumpDirectory = "/data/vendor/camera/img/";

void DumpFrame(const char* prefix, uint64_t frameIndex, const void* data, uint64_t byteCount) {
    char name[64];
    std::snprintf(name, sizeof(name), "%s%s%" PRIu64 ".raw", kDumpDirectory, prefix, frameIndex);
    char path[4096];
    if (!platform::DevicePath(name, path, sizeof(path))) {
        return;
    }
    // The file utilities count in 32 bits; a frame of 2^31 bytes or more is
    // not dumped rather than dumped short, and the user who asked is told.
    if (byteCount > 0x7FFFFFFF) {
        PLOGE("frame of %" PRIu64 " bytes is too large to dump to %s", byteCount, path);
        return;
    }
    WriteFile(path, data, static_cast<int>(byteCount));
}

}  // namespace

Result memcpyBypass(const PelorixProcessParam* param, int32_t width, int32_t height) {
    ibuf* input = param->inputIbuf;
    ibuf* output = param->outputIbuf;
    // A missing entry (getAddr or getSize) is treated like a missing address:
    // in bypass nothing else has looked at the buffer objects.
    void* inputAddr = (input != nullptr && input->getAddr != nullptr) ? input->getAddr(input) : nullptr;
    void* outputAddr = (inputAddr != nullptr && output != nullptr && output->getAddr != nullptr)
                           ? output->getAddr(output)
                           : nullptr;
    if (inputAddr == nullptr || outputAddr == nullptr || input->getSize == nullptr ||
        output->getSize == nullptr) {
        PLOGE("Preprocess parameters have one or more nullptr");
        return RC_NullPointer;
    }

    const uint32_t pixels = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    const uint64_t byteCount = 2 * static_cast<uint64_t>(pixels);

    // Nothing upstream bounds the byte count by the buffers themselves (in
    // bypass it comes straight from the init record), so check it here rather
    // than copy or dump past either buffer.
    const uint32_t inputSize = input->getSize(input);
    const uint32_t outputSize = output->getSize(output);
    if (byteCount > inputSize || byteCount > outputSize) {
        PLOGE("frame of %" PRIu64 " bytes does not fit the buffers: inputSize = %u, outputSize = %u",
              byteCount, inputSize, outputSize);
        return RC_Error;
    }

    const bool dump = GetAlgoSwitches()->dumpInOut.On();
    if (dump) {
        DumpFrame("pelorix_src", param->frameIndex, inputAddr, byteCount);
    }
    PLOGD("------------------------NIMBREL ALGO byPass: 4k in-N-out------------------------");
    std::memcpy(outputAddr, inputAddr, byteCount);
    if (dump) {
        DumpFrame("pelorix_dst", param->frameIndex, outputAddr, byteCount);
    }
    return RC_OK;
}

}  // namespace pelorix
