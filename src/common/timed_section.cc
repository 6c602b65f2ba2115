#include "common/timed_section.h"

#include <cstdint>

#include "common/log.h"
#include "platform/platform.h"

namespace pelorix {

namespace {

bool CameraTraceOn() {
    if (!atrace_is_ready.load(std::memory_order_acquire)) {
        atrace_setup();
    }
    return (atrace_enabled_tags & platform::kTraceTagCamera) != 0;
}

}  // namespace

float ElapsedMilliseconds(const timeval& start, const timeval& end) {
    const int64_t micros = (static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(start.tv_sec)) * 1000000 +
                           (static_cast<int64_t>(end.tv_usec) - static_cast<int64_t>(start.tv_usec));
    return static_cast<float>(micros) * 0.001f;
}

timeval TimedSectionBegin(const char* sectionName) {
    timeval start{};
    gettimeofday(&start, nullptr);
    if (TraceEnabled() && CameraTraceOn()) {
        atrace_begin_body(sectionName);
    }
    return start;
}

void TimedSectionEnd(const char* functionName, const char* sectionName, const timeval& start) {
    if (TimingEnabled()) {
        timeval end{};
        gettimeofday(&end, nullptr);
        PLOGI_AS(functionName, "[ALGOTIME] %36s cost: %8.2f ms\n", sectionName,
                 static_cast<double>(ElapsedMilliseconds(start, end)));
    }
    if (TraceEnabled() && CameraTraceOn()) {
        atrace_end_body();
    }
}

}  // namespace pelorix
