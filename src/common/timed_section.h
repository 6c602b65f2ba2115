#pragma once

#include <sys/time.h>

namespace pelorix {

// A named stretch of work: timed into an [ALGOTIME] line while `timing` is on,
// and shown as a trace section under the camera tag while `trace` is on.
// Every way out of a section must end it: TimedSection below does.
timeval TimedSectionBegin(const char* sectionName);
void TimedSectionEnd(const char* functionName, const char* sectionName, const timeval& start);

// A section begun where it is made and ended when it goes out of scope, on
// every way out. End() ends it earlier, where the end must come before what
// the caller writes next; the [ALGOTIME] line names `functionName`.
class TimedSection {
  public:
    TimedSection(const char* functionName, const char* sectionName)
        : mFunctionName(functionName), mSectionName(sectionName), mStart(TimedSectionBegin(sectionName)) {}
    ~TimedSection() { End(); }
    TimedSection(const TimedSection&) = delete;
    TimedSection& operator=(const TimedSection&) = delete;

    void End() {
        if (mSectionName != nullptr) {
            TimedSectionEnd(mFunctionName, mSectionName, mStart);
            mSectionName = nullptr;
        }
    }

  private:
    const char* mFunctionName;
    const char* mSectionName;
    timeval mStart;
};

// Milliseconds between two times as the [ALGOTIME] line prints them.
float ElapsedMilliseconds(const timeval& start, const timeval& end);

}  // namespace pelorix
