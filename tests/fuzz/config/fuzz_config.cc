// Arbitrary bytes as a configuration file, read through the host allocator
// path and parsed into a fresh record. Besides what the sanitizers catch,
// every input must give back each block it took, under the tag and parameter
// record it was taken with.

#include <android/log.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/switches.h"
#include "config/algo_config.h"
#include "config/config.h"

namespace {

int gOutstanding = 0;

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_config: %s\n", what);
    std::abort();
}

void* Malloc(uint64_t size, const char* tag, malloc_param_v1* param) {
    if (size == 0 || std::strcmp(tag, "ReadConfig") != 0 || param != &pelorix::mallocParam) {
        Fail("malloc with an unexpected size, tag or parameter record");
    }
    ++gOutstanding;
    return std::malloc(size);
}

void Free(void* block, const char* tag, malloc_param_v1* param) {
    if (block == nullptr || std::strcmp(tag, "ReadConfig") != 0 || param != &pelorix::mallocParam) {
        Fail("free with an unexpected block, tag or parameter record");
    }
    --gOutstanding;
    std::free(block);
}

const mova_algo_mem_allocator_t kAllocator = {&Malloc, &Free, nullptr};

// The input lives in a memfd, reached by path like any configuration file.
int gFile = -1;
std::string gPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The debug lines format every value read; the log itself stays quiet.
    pelorix::GetDebugSwitches()->debugLog.store(true);
    __android_log_set_minimum_priority(ANDROID_LOG_SILENT);
    gFile = memfd_create("fuzz_config.xml", 0);
    if (gFile < 0) {
        Fail("memfd_create");
    }
    gPath = "/proc/self/fd/" + std::to_string(gFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(gFile, 0) != 0 ||
        (size > 0 && pwrite(gFile, data, size, 0) != static_cast<ssize_t>(size))) {
        Fail("writing the input");
    }
    {
        pelorix::Config config(gPath.c_str(), &kAllocator);
        pelorix::AlgoConfig record;
        config.Parse(record);
        if (gOutstanding != 0) {
            Fail("a block of the host allocator was not given back");
        }
    }
    if (pelorix::mallocParam.version != 1) {
        Fail("mallocParam was written");
    }
    return 0;
}
