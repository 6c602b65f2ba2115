// Host system trace. atrace_setup reads the enabled tags from the property
// "debug.atrace.tags.enableflags" once, as a device does. With
// PELORIX_TRACE_FILE set, begin and end go to that file as Chrome trace-event
// JSON, which the Perfetto UI opens; the array is closed when the process
// exits. A trace file that cannot be written turns the output off and never
// fails a call.

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

extern "C" {
std::atomic_bool atrace_is_ready{false};
uint64_t atrace_enabled_tags = 0;
}

namespace {

class TraceFile {
  public:
    ~TraceFile() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFile != nullptr) {
            std::fputs("\n]\n", mFile);
            std::fclose(mFile);
            mFile = nullptr;
        }
    }

    void Write(const char* name, char phase) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!Open()) {
            return;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double micros = static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
        std::fprintf(mFile, "%s\n{\"name\":\"", mEvents++ == 0 ? "" : ",");
        for (const char* c = name; *c != '\0'; ++c) {
            const unsigned char ch = static_cast<unsigned char>(*c);
            if (ch == '"' || ch == '\\') {
                std::fprintf(mFile, "\\%c", ch);
            } else if (ch < 0x20) {
                std::fprintf(mFile, "\\u%04x", ch);
            } else {
                std::fputc(ch, mFile);
            }
        }
        std::fprintf(mFile, "\",\"ph\":\"%c\",\"ts\":%.3f,\"pid\":%d,\"tid\":%ld}", phase, micros,
                     static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
        std::fflush(mFile);
    }

  private:
    bool Open() {
        if (mFile != nullptr) {
            return true;
        }
        if (mFailed) {
            return false;
        }
        char path[4096];
        if (!pelorix::platform::GetEnvironment("PELORIX_TRACE_FILE", path, sizeof(path)) || path[0] == '\0') {
            return false;
        }
        mFile = std::fopen(path, "w");
        if (mFile == nullptr || std::fputs("[", mFile) < 0) {
            mFailed = true;
            if (mFile != nullptr) {
                std::fclose(mFile);
                mFile = nullptr;
            }
            return false;
        }
        return true;
    }

    std::mutex mMutex;
    FILE* mFile = nullptr;
    bool mFailed = false;
    unsigned long mEvents = 0;
};

TraceFile& Trace() {
    static TraceFile file;
    return file;
}

// Begin and end come in pairs per thread; keep a copy of the name of each
// open section so that the end event carries it too.
constexpr unsigned kMaxDepth = 32;
constexpr size_t kMaxName = 96;
thread_local char tOpenSections[kMaxDepth][kMaxName];
thread_local unsigned tDepth = 0;

}  // namespace

extern "C" void atrace_setup(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        char value[pelorix::platform::kPropertyValueMax] = {};
        if (__system_property_get("debug.atrace.tags.enableflags", value) > 0) {
            atrace_enabled_tags = std::strtoull(value, nullptr, 0);
        }
        atrace_is_ready.store(true, std::memory_order_release);
    });
}

extern "C" void atrace_begin_body(const char* name) {
    if (tDepth < kMaxDepth) {
        std::snprintf(tOpenSections[tDepth], kMaxName, "%s", name);
    }
    ++tDepth;
    Trace().Write(name, 'B');
}

extern "C" void atrace_end_body(void) {
    const char* name = "";
    if (tDepth > 0) {
        --tDepth;
        if (tDepth < kMaxDepth) {
            name = tOpenSections[tDepth];
        }
    }
    Trace().Write(name, 'E');
}
