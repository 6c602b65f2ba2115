/*
 * Sets up a scratch device tree and small-model records for running frame streams, and measures
 * what the process still holds. The tree takes effect through the PELORIX_DEVICE_ROOT environment
 * variable, which is process-wide state and lasts only as long as the DeviceRoot object. The
 * configuration text and the init record draw on the same model constants, so the two must change
 * together. Descriptor and heap figures cover the whole process and mean something only against an
 * earlier baseline.
 */
#include "stream_rig.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELORIX_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELORIX_SANITIZER_HEAP 1
#endif
#if defined(PELORIX_SANITIZER_HEAP)
// The sanitizers' allocator statistics (their header ships with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace pelorix::test {

std::string SmallModelConfigText() {
    std::string text = ReadWholeFile(PELORIX_SHIPPED_CONFIG);
    const std::string width = "<modelWidth>" + std::to_string(kModelWidth) + "</modelWidth>";
    const std::string height = "<modelHeight>" + std::to_string(kModelHeight) + "</modelHeight>";
    const std::string before = text;
    text = std::regex_replace(text, std::regex("<modelWidth>[^<]*</modelWidth>"), width);
    text = std::regex_replace(text, std::regex("<modelHeight>[^<]*</modelHeight>"), height);
    // regex_replace returns the text unchanged when nothing matches, so a missing element shows
    // only by looking for the new one.
    if (text.find(width) == std::string::npos || text.find(height) == std::string::npos) {
        std::fprintf(stderr, "shipped configuration %s has no model geometry\n", PELORIX_SHIPPED_CONFIG);
        std::abort();
    }
    return text;
}

DeviceRoot::DeviceRoot() {
    std::filesystem::create_directories(Path("/odm/lib64"));
    std::filesystem::create_directories(DumpDirectory());
    setenv("PELORIX_DEVICE_ROOT", mDir.Path().c_str(), 1);
}

DeviceRoot::~DeviceRoot() {
    unsetenv("PELORIX_DEVICE_ROOT");
}

void DeviceRoot::UseDspLibrary(const std::string& library) {
    // create_symlink throws if the path already exists, so any earlier library or link goes first.
    RemoveDspLibrary();
    std::filesystem::create_symlink(library, Path("/odm/lib64/libnimbrel_cdsp.so"));
}

void DeviceRoot::WriteDspLibrary(const std::string& text) {
    RemoveDspLibrary();
    mDir.Write("odm/lib64/libnimbrel_cdsp.so", text);
}

void DeviceRoot::RemoveDspLibrary() {
    std::error_code error;
    // Removes a link itself, not the library it points to. With the error_code overload a failure
    // does not throw, and an absent file is no error.
    std::filesystem::remove(Path("/odm/lib64/libnimbrel_cdsp.so"), error);
}

PelorixInitParam SmallInitParam(const char* configPath, mova_algo_mem_allocator_t* allocator) {
    PelorixInitParam init;
    std::memset(&init, 0, sizeof(init));
    init.configPath = configPath;
    init.inWidth = kInWidth;
    init.inHeight = kInHeight;
    init.outWidth = kInWidth;
    init.outHeight = kInHeight;
    init.inStride = kInStride;
    init.inSliceHeight = kInSliceHeight;
    init.outStride = kInStride;
    init.outSliceHeight = kInSliceHeight;
    init.allocator = allocator;
    return init;
}

PelorixProcessParam FrameParam(uint64_t frameIndex, ibuf* input, ibuf* output) {
    PelorixProcessParam frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.frameIndex = frameIndex;
    frame.timeStamp = frameIndex * 33333;
    frame.inputIbuf = input;
    frame.outputIbuf = output;
    // Varies with the index but repeats exactly: frame 0 gives 100, frame 6399 gives 6499, and
    // frame 6400 gives 100 again.
    frame.ISO = 100 + static_cast<uint32_t>(frameIndex % 6400);
    frame.exposure = 10000;
    frame.luxIndex = 250.0f + static_cast<float>(frameIndex % 300);
    frame.BLC = 64;
    return frame;
}

size_t OpenFdCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

size_t LiveHeapBytes() {
#if defined(PELORIX_SANITIZER_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps directly are counted in hblkhd, not in uordblks, so both are
    // needed.
    return info.uordblks + info.hblkhd;
#endif
}

bool LibraryLoaded(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // A successful RTLD_NOLOAD open adds a reference; without this close the query itself would
    // keep the library loaded.
    dlclose(handle);
    return true;
}

}  // namespace pelorix::test
