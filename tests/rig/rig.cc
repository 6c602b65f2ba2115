/*
 * Supplies the pieces stream tests share: edited configurations, paths to the test DSP libraries,
 * process-wide leak measurements, and access to recorded DSP calls and captured log lines. A test
 * picks a DSP build by name, and that name becomes a path which the device root links into place.
 * A Recording opens a library file itself and reads the call records kept inside it, so it must
 * open the same file that the stream uses.
 */
#include "rig/rig.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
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

std::string ShippedConfigText() {
    return ReadWholeFile(PELORIX_DEFAULT_CONFIG);
}

std::string ConfigWith(const TempDir& dir, const std::map<std::string, std::string>& values) {
    std::string text = ShippedConfigText();
    for (const auto& [key, value] : values) {
        const std::regex element("<" + key + ">[^<]*</" + key + ">");
        // A missing key fails the test but does not stop it; the text then passes through
        // unchanged for that key.
        EXPECT_TRUE(std::regex_search(text, element)) << key;
        // The value is part of a regex replacement format, so a "$" in it can be expanded instead
        // of copied.
        text = std::regex_replace(text, element, "<" + key + ">" + value + "</" + key + ">");
    }
    return dir.Write("pelorix.xml", text);
}

std::string SmallModelConfigText() {
    std::string text = ShippedConfigText();
    const std::string width = "<modelWidth>" + std::to_string(kSmallModelWidth) + "</modelWidth>";
    const std::string height = "<modelHeight>" + std::to_string(kSmallModelHeight) + "</modelHeight>";
    text = std::regex_replace(text, std::regex("<modelWidth>[^<]*</modelWidth>"), width);
    text = std::regex_replace(text, std::regex("<modelHeight>[^<]*</modelHeight>"), height);
    // Checks the result, because a replacement without a match leaves the text as it was and
    // reports nothing.
    if (text.find(width) == std::string::npos || text.find(height) == std::string::npos) {
        std::fprintf(stderr, "shipped configuration %s has no model geometry\n", PELORIX_DEFAULT_CONFIG);
        std::abort();
    }
    return text;
}

std::string FaultDsp(const std::string& name) {
    return std::string(PELORIX_FAULT_DSP_ROOTS) + "/" + name + "/" + kDspLibraryPath;
}

std::string ReferenceDsp() {
    return PELORIX_REFERENCE_DSP;
}

std::string DspLibrary(const std::string& name) {
    // "reference" is a reserved name; any other is taken as a fault build's directory.
    return name == "reference" ? ReferenceDsp() : FaultDsp(name);
}

bool LibraryLoaded(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // Gives back the reference that the successful RTLD_NOLOAD open added, so asking does not keep
    // the library loaded.
    dlclose(handle);
    return true;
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
    // With descriptors 0, 1 and 2 open, the listing also shows the one from opendir: four entries,
    // result 3.
    return count - 1;  // the directory stream's own descriptor
}

size_t LiveHeapBytes() {
#if defined(PELORIX_SANITIZER_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

Recording::Recording(const std::string& library) {
    // The loader shares one instance per file, so these calls see the stream's own records. This
    // reference also keeps them alive after the stream closes the library.
    mLibrary = dlopen(library.c_str(), RTLD_NOW);
    if (mLibrary == nullptr) {
        ADD_FAILURE() << dlerror();
        std::abort();
    }
    mCount = reinterpret_cast<RecordedDspCallCountFn>(dlsym(mLibrary, "RecordedDspCallCount"));
    mAt = reinterpret_cast<RecordedDspCallAtFn>(dlsym(mLibrary, "RecordedDspCallAt"));
    if (mCount == nullptr || mAt == nullptr) {
        ADD_FAILURE() << "not a recording DSP library: " << library;
        std::abort();
    }
}

Recording::~Recording() {
    // If this was the last reference the library may be unloaded, so record pointers obtained
    // through mAt must not be used afterwards.
    dlclose(mLibrary);
}

void StreamRigTest::UseDsp(const std::string& name) {
    root.UseDspLibrary(DspLibrary(name));
}

size_t StreamRigTest::CountExact(const std::string& name, const std::string& body) const {
    size_t count = 0;
    for (const LogLine& line : log.Lines()) {
        // Both name and body must match in full; the comparison adds 1 or 0.
        count += line.name == name && line.body == body;
    }
    return count;
}

long StreamRigTest::IndexOfExact(const std::string& name, const std::string& body) const {
    const std::vector<LogLine> lines = log.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].name == name && lines[i].body == body) {
            return static_cast<long>(i);
        }
    }
    // No match gives -1, which sorts before every real index, so an order check must rule it out
    // first.
    return -1;
}

}  // namespace pelorix::test
