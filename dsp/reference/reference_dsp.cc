// Reference DSP algorithm library. It keeps the device library's contract --
// record sizes, texts, a per-stream context, the output written by address --
// and runs the reference RAW video denoiser in place of the model, driven by
// each frame's noise parameters. It never reads or writes past either
// buffer's size and never writes the input.

#include <android/log.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "denoise_cpu.h"
#include "model_file.h"
#include "pelorix/dsp_contract.h"
#if PELORIX_REFERENCE_GPU
#include "denoise_gpu.h"
#endif

// C linkage keeps the plain function name for a lookup by name, and default visibility exports it
// even when the rest of the library is built hidden.
#define DSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using pelorix::reference::CpuDenoiser;
using pelorix::reference::ExecutionPath;
using pelorix::reference::ModelFileStatus;
using pelorix::reference::ModelSettings;

// Init compares the record's backend name with this text exactly, so a folder in front of the name
// is refused.
constexpr const char* kBackend = "libQnnHtpV73.so";
constexpr const char* kTag = "nimbrel_cdsp_ref";

// Result codes of this library; nonzero is failure for the caller.
enum : int32_t {
    kOk = 0,
    kBadArgument = 1,
    kBadRecordSize = 2,
    kBadBackend = 3,
    kNoModel = 4,
    kOutOfMemory = 5,
    kFrameTooLarge = 6,
    kBadModelFile = 7,
    kBadGeometry = 8,
    // Returned by Init when the settings insist on the GPU and it cannot start, and by Process for
    // the frame on which a running GPU path fails.
    kGpuFailed = 9,
};

// A macro rather than a function, so that __func__ and __LINE__ are those of the caller. The ##
// drops the comma before an empty argument list, as in a message without values.
#define REF_LOG(priority, fmt, ...) \
    __android_log_print((priority), kTag, "[%s.%-4d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

// Everything one stream owns. The caller holds it as an opaque pointer from a successful Init
// until Deinit.
struct StreamContext {
    std::string modelPath;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    int32_t perfLevel = 0;
    bool testPower = false;
    // Counts frames delivered, copied or filtered; a refused or failed frame is not counted.
    uint64_t framesProcessed = 0;
    ModelSettings settings;
    CpuDenoiser cpu;
#if PELORIX_REFERENCE_GPU
    // Declared after the pool path, whose state memory it runs on.
    std::unique_ptr<pelorix::reference::GpuDenoiser> gpu;
#endif
};

// A host build keeps its device tree in a folder: the library sits in
// <root>/odm/lib64/, and the model path of the record names a file under
// <root>. The device itself is a root of "". The library is found through its
// own address, so that symbolic links into a run's folder lead back to the
// build tree where the model file is installed.
std::string LibraryFile() {
    // dladdr names the shared object that contains this very function, and realpath follows its
    // links. When either fails the result is empty, and ModelFileOf then uses the model path as
    // given.
    Dl_info info;
    char resolved[PATH_MAX];
    if (dladdr(reinterpret_cast<void*>(&LibraryFile), &info) == 0 || info.dli_fname == nullptr ||
        realpath(info.dli_fname, resolved) == nullptr) {
        return std::string();
    }
    return resolved;
}

std::string ModelFileOf(const char* modelPath) {
    const std::string library = LibraryFile();
    const std::string lib64 = "/odm/lib64/";
    // With the library in /tree/odm/lib64/, the model path /odm/m becomes /tree/odm/m. On a device
    // the match is at 0, the prefix is empty and the path stays as it is. The last match counts,
    // since the root's own path might contain the same folders.
    const size_t at = library.rfind(lib64);
    if (at == std::string::npos) {
        return modelPath;
    }
    const std::string candidate = library.substr(0, at) + modelPath;
    return access(candidate.c_str(), F_OK) == 0 ? candidate : std::string(modelPath);
}

#if PELORIX_REFERENCE_GPU
// The kernels sit beside the library, and so does their cached binary.
int32_t StartGpu(StreamContext& stream) {
    // Only the automatic choice ends quietly here. With the GPU demanded, the start is tried
    // regardless, so that the failure is logged with its reason.
    if (stream.settings.path == ExecutionPath::kAuto && !pelorix::reference::GpuDenoiser::DeviceOffered()) {
        REF_LOG(ANDROID_LOG_INFO, "running on the pool, %d workers (no GPU device offered)",
                stream.cpu.Workers());
        return kOk;
    }
    const std::string library = LibraryFile();
    const std::string dir = library.substr(0, library.rfind('/'));
    stream.gpu.reset(new (std::nothrow) pelorix::reference::GpuDenoiser());
    // Set beforehand because a null from the nothrow new skips Init, which would otherwise be the
    // one to give the reason.
    std::string problem = "no memory for the GPU path";
    if (stream.gpu != nullptr && stream.gpu->Init(stream.cpu, dir + "/" PELORIX_REFERENCE_KERNEL_NAME, dir,
                                                  stream.perfLevel, problem)) {
        REF_LOG(ANDROID_LOG_INFO, "running on the GPU runtime, kernels from %s",
                stream.gpu->KernelSource().c_str());
        return kOk;
    }
    // Process takes a non-null `gpu` as the sign to use it, so a half-started one must go before
    // the stream can run on the pool.
    stream.gpu.reset();
    if (stream.settings.path == ExecutionPath::kGpu) {
        REF_LOG(ANDROID_LOG_ERROR, "GPU path failed: %s", problem.c_str());
        return kGpuFailed;
    }
    REF_LOG(ANDROID_LOG_INFO, "running on the pool, %d workers (GPU path unavailable: %s)",
            stream.cpu.Workers(), problem.c_str());
    return kOk;
}
#endif

// Geometry the filters can run on: whole 2x2 cells, and a frame whose
// sample count fits the 32-bit indices of the filters.
bool FilterableGeometry(int32_t width, int32_t height) {
    // The product is taken in 64 bits, since 65536 x 65536 would not fit in 32. The limit is
    // 1073741823 samples: 32768 x 32768 is one too many, 32768 x 32766 passes.
    return width >= 2 && height >= 2 && width % 2 == 0 && height % 2 == 0 &&
           static_cast<int64_t>(width) * height <= (INT32_MAX / 2);
}

// A missing file is only a warning and the stream runs on the defaults; a malformed one stops
// Init, so that a typing error does not silently change the filter.
int32_t LoadSettings(StreamContext& stream) {
    const std::string file = ModelFileOf(stream.modelPath.c_str());
    std::string problem;
    switch (pelorix::reference::ReadModelFile(file, stream.settings, problem)) {
        case ModelFileStatus::kRead:
            REF_LOG(ANDROID_LOG_INFO, "model file %s, path %s", file.c_str(),
                    pelorix::reference::PathName(stream.settings.path));
            return kOk;
        case ModelFileStatus::kMissing:
            REF_LOG(ANDROID_LOG_WARN, "model file %s not found: built-in defaults, path %s", file.c_str(),
                    pelorix::reference::PathName(stream.settings.path));
            return kOk;
        case ModelFileStatus::kMalformed:
            break;
    }
    REF_LOG(ANDROID_LOG_ERROR, "malformed model file %s", problem.c_str());
    return kBadModelFile;
}

}  // namespace

// Writes *context only at the very end. Until then the unique_ptr owns the stream, so every early
// return frees whatever has been built so far.
DSP_EXPORT int32_t QnnDspAlgoInit(void** context, const DspInitRecord* record, uint32_t recordSize) {
    if (context == nullptr || record == nullptr) {
        return kBadArgument;
    }
    // The size is compared before any field is read: a record of another size may have another
    // layout.
    if (recordSize != sizeof(DspInitRecord)) {
        return kBadRecordSize;
    }
    if (record->backendLibrary == nullptr || std::strcmp(record->backendLibrary, kBackend) != 0) {
        return kBadBackend;
    }
    if (record->modelPath == nullptr || record->modelPath[0] == '\0') {
        return kNoModel;
    }
    if (!FilterableGeometry(record->imageWidth, record->imageHeight)) {
        REF_LOG(ANDROID_LOG_ERROR, "geometry %d x %d cannot be filtered", record->imageWidth,
                record->imageHeight);
        return kBadGeometry;
    }
    // The record lives only for this call: keep copies.
    std::unique_ptr<StreamContext> stream(new (std::nothrow) StreamContext());
    if (stream == nullptr) {
        return kOutOfMemory;
    }
    try {
        stream->modelPath = record->modelPath;
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    stream->imageWidth = record->imageWidth;
    stream->imageHeight = record->imageHeight;
    stream->perfLevel = record->perfLevel;
    stream->testPower = record->testPower != 0;
    int32_t rc = kOk;
    // Reading the settings builds strings and a set, which may throw. The exception is turned into
    // a code here because the caller across the C interface expects codes.
    try {
        rc = LoadSettings(*stream);
    } catch (const std::bad_alloc&) {
        rc = kOutOfMemory;
    }
    if (rc != kOk) {
        return rc;
    }
    // Runs after the settings are known, as it takes them, and on every path: the GPU works on
    // this object's memory, and the pool is what remains if the GPU is unavailable or fails later.
    if (!stream->cpu.Init(stream->imageWidth, stream->imageHeight, stream->settings.denoise,
                          stream->settings.threads)) {
        REF_LOG(ANDROID_LOG_ERROR, "no memory for the state of a %d x %d stream", stream->imageWidth,
                stream->imageHeight);
        return kOutOfMemory;
    }
#if PELORIX_REFERENCE_GPU
    // Both the automatic and the GPU choice try the GPU. In a build without it the block after the
    // #endif stands alone, so the pool is used whatever path the file names.
    if (stream->settings.path != ExecutionPath::kCpu) {
        try {
            rc = StartGpu(*stream);
        } catch (const std::bad_alloc&) {
            rc = kOutOfMemory;
        }
        if (rc != kOk) {
            return rc;
        }
    } else
#endif
    {
        REF_LOG(ANDROID_LOG_INFO, "running on the pool, %d workers", stream->cpu.Workers());
    }
    *context = stream.release();
    return kOk;
}

// Filters or copies one frame. The checks come first and leave the output untouched when they
// refuse; then the frame takes one of three ways: a plain copy, the GPU if the stream has one, or
// the pool.
DSP_EXPORT int32_t QnnDspAlgoProcess(void* context, const DspProcessRequest* request, uint32_t requestSize) {
    if (context == nullptr || request == nullptr) {
        REF_LOG(ANDROID_LOG_ERROR, "null context %p or request %p", context,
                static_cast<const void*>(request));
        return kBadArgument;
    }
    if (requestSize != sizeof(DspProcessRequest)) {
        REF_LOG(ANDROID_LOG_ERROR, "request of %u bytes, expected %zu", requestSize,
                sizeof(DspProcessRequest));
        return kBadRecordSize;
    }
    StreamContext* stream = static_cast<StreamContext*>(context);
    const uint16_t* input = static_cast<const uint16_t*>(request->inputBuffer);
    uint16_t* output = static_cast<uint16_t*>(request->outputBuffer);
    if (input == nullptr || output == nullptr) {
        REF_LOG(ANDROID_LOG_ERROR, "null buffer: input %p, output %p", request->inputBuffer,
                request->outputBuffer);
        return kBadArgument;
    }
    // Equality with the stream's size also brings over what Init checked: both sides are positive
    // and even, so the casts to unsigned below cannot wrap.
    if (request->imageWidth != stream->imageWidth || request->imageHeight != stream->imageHeight) {
        REF_LOG(ANDROID_LOG_ERROR, "frame %d x %d does not match the stream's %d x %d", request->imageWidth,
                request->imageHeight, stream->imageWidth, stream->imageHeight);
        return kBadArgument;
    }
    // Two bytes per sample: a frame of 4000 x 3000 needs 24000000 bytes in each buffer.
    const uint64_t bytes =
        2ull * static_cast<uint64_t>(request->imageWidth) * static_cast<uint64_t>(request->imageHeight);
    if (bytes > request->inputSize || bytes > request->outputSize) {
        REF_LOG(ANDROID_LOG_ERROR,
                "frame of %llu bytes does not fit the buffers: inputSize = %llu, outputSize = %llu",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(request->inputSize),
                static_cast<unsigned long long>(request->outputSize));
        return kFrameTooLarge;
    }
    // The plain copy comes before the bit width and overlap checks because it needs neither:
    // memmove allows overlapping buffers. It does not touch the denoiser's state.
    if (request->runModel == 0) {
        std::memmove(output, input, bytes);
        ++stream->framesProcessed;
        return kOk;
    }
    if (request->rawBitWidth < 1 || request->rawBitWidth > 16) {
        REF_LOG(ANDROID_LOG_ERROR, "rawBitWidth %d outside 1 to 16", request->rawBitWidth);
        return kBadArgument;
    }
    // The addresses are compared as integers, since ordering pointers into different buffers is
    // not defined by the language. The ranges are half open: with 100 bytes and input at 1000, an
    // output at 1100 only touches it and passes, while one at 1098 is refused.
    const uintptr_t in0 = reinterpret_cast<uintptr_t>(input);
    const uintptr_t out0 = reinterpret_cast<uintptr_t>(output);
    if (in0 < out0 + bytes && out0 < in0 + bytes) {
        REF_LOG(ANDROID_LOG_ERROR, "input and output overlap");
        return kBadArgument;
    }
#if PELORIX_REFERENCE_GPU
    if (stream->gpu != nullptr) {
        std::string problem;
        bool ok = false;
        // Running out of memory joins the ordinary failure below instead of leaving the function
        // as an exception.
        try {
            ok = stream->gpu->Process(input, request->inputFD, request->inputSize, output, request->outputFD,
                                      request->outputSize, request->intK, request->intB, request->rawBitWidth,
                                      problem);
        } catch (const std::bad_alloc&) {
            problem = "out of memory";
        }
        if (ok) {
            ++stream->framesProcessed;
            return kOk;
        }
        // The device's state is lost with it: the pool path starts afresh.
        REF_LOG(ANDROID_LOG_ERROR, "GPU path failed mid-stream (%s): the stream goes on on the pool",
                problem.c_str());
        // The GPU object goes before the restart because it runs on the pool path's memory. This
        // frame is reported as failed and not filtered again; the next call finds `gpu` null and
        // goes to the pool.
        stream->gpu.reset();
        stream->cpu.Restart();
        return kGpuFailed;
    }
#endif
    stream->cpu.Process(input, output, request->intK, request->intB, request->rawBitWidth);
    ++stream->framesProcessed;
    return kOk;
}

// Takes the address of the caller's pointer so that it can be cleared: a second call with the same
// variable gets kBadArgument instead of freeing twice.
DSP_EXPORT int32_t QnnDspAlgoDeinit(void** context) {
    if (context == nullptr || *context == nullptr) {
        return kBadArgument;
    }
    // The cast must name the type Init allocated, or the destructors would not run. Members are
    // destroyed in reverse order of declaration, so the GPU path ends while the memory it runs on
    // still exists.
    delete static_cast<StreamContext*>(*context);
    *context = nullptr;
    return kOk;
}
