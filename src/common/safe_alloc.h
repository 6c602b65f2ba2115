#pragma once

#include <cstdint>

namespace pelorix {

// Counted allocation: every block handed out and released is logged with the
// place that asked for it, so a log shows how many tracked blocks are live and
// how many bytes were ever requested. A tracked block is released only with
// SafeDelete. The counters are atomic, so they stay exact when several threads
// allocate at once; like any 32-bit signed value they wrap on overflow.
void* SafeNewInner(const char* file, const char* function, unsigned int line, int size);
void SafeDelete(const void* block);

// Tracked blocks currently live, and the sum of every size ever handed out.
int32_t SafeAllocTimes();
int32_t SafeAllocTotal();

}  // namespace pelorix
