#include "e2e/e2e_support.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <regex>

namespace pelorix::test {

std::string DeviceRoot(const std::string& name) {
    if (name == "reference") {
        return PELORIX_REFERENCE_ROOT;
    }
    return std::string(PELORIX_TEST_ROOTS) + "/" + name;
}

std::string DspLibraryPath(const std::string& root) {
    return DeviceRoot(root) + "/odm/lib64/libnimbrel_cdsp.so";
}

bool DspLibraryLoaded(const std::string& root) {
    void* library = dlopen(DspLibraryPath(root).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    dlclose(library);
    return true;
}

std::string ConfigWith(const TempDir& dir, const std::map<std::string, std::string>& values) {
    std::string text = ReadWholeFile(PELORIX_DEFAULT_CONFIG);
    for (const auto& [key, value] : values) {
        const std::regex element("<" + key + ">[^<]*</" + key + ">");
        EXPECT_TRUE(std::regex_search(text, element)) << key;
        text = std::regex_replace(text, element, "<" + key + ">" + value + "</" + key + ">");
    }
    return dir.Write("pelorix.xml", text);
}

PelorixInitParam DefaultInitParam(const char* configPath, mova_algo_mem_allocator_t* allocator) {
    PelorixInitParam param;
    std::memset(&param, 0, sizeof(param));
    param.configPath = configPath;
    param.inWidth = 4096;
    param.inHeight = 2304;
    param.outWidth = 4096;
    param.outHeight = 2304;
    param.inStride = 4096;
    param.inSliceHeight = 2304;
    param.outStride = 4096;
    param.outSliceHeight = 2304;
    param.colorFormat = 37;
    param.allocator = allocator;
    return param;
}

PelorixProcessParam FrameParam(MemfdBuffer& input, MemfdBuffer& output, uint64_t frameIndex) {
    PelorixProcessParam param;
    std::memset(&param, 0, sizeof(param));
    param.frameIndex = frameIndex;
    param.timeStamp = 33366 * frameIndex;
    param.inputIbuf = input.Object();
    param.outputIbuf = output.Object();
    param.ISO = 800;
    param.exposure = 10000;
    param.luxIndex = 410.0f;
    param.BLC = 64;
    param.escapeMode = 0;
    return param;
}

Recording::Recording(const std::string& root) {
    mLibrary = dlopen(DspLibraryPath(root).c_str(), RTLD_NOW);
    if (mLibrary == nullptr) {
        ADD_FAILURE() << dlerror();
        std::abort();
    }
    mCount = reinterpret_cast<RecordedDspCallCountFn>(dlsym(mLibrary, "RecordedDspCallCount"));
    mAt = reinterpret_cast<RecordedDspCallAtFn>(dlsym(mLibrary, "RecordedDspCallAt"));
    if (mCount == nullptr || mAt == nullptr) {
        ADD_FAILURE() << "not a recording DSP library: " << root;
        std::abort();
    }
}

Recording::~Recording() {
    dlclose(mLibrary);
}

void E2eTest::UseRoot(const std::string& name) {
    setenv("PELORIX_DEVICE_ROOT", DeviceRoot(name).c_str(), 1);
}

void* E2eTest::Init(int32_t expected) {
    void* handle = nullptr;
    EXPECT_EQ(PelorixAlgoInit(&handle, &param, kRecordSize), expected);
    return handle;
}

size_t E2eTest::CountExact(const std::string& name, const std::string& body) const {
    size_t count = 0;
    for (const LogLine& line : log.Lines()) {
        count += line.name == name && line.body == body;
    }
    return count;
}

long E2eTest::IndexOfExact(const std::string& name, const std::string& body) const {
    const std::vector<LogLine> lines = log.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].name == name && lines[i].body == body) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace pelorix::test
