#pragma once

#include <sys/time.h>

namespace pelorix {

// A named stretch of work: timed into an [ALGOTIME] line while `timing` is on,
// and shown as a trace section under the camera tag while `trace` is on.
// Begin and end are explicit; every way out of a section must end it.
timeval TimedSectionBegin(const char* sectionName);
void TimedSectionEnd(const char* functionName, const char* sectionName, const timeval& start);

// Milliseconds between two times as the [ALGOTIME] line prints them.
float ElapsedMilliseconds(const timeval& start, const timeval& end);

}  // namespace pelorix
