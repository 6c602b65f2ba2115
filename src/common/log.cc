#include "common/log.h"

#include <android/log.h>

#include <cstdarg>

namespace pelorix {

int LogPrint(int priority, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = __android_log_vprint(priority, tag, format, args);
    va_end(args);
    return result;
}

}  // namespace pelorix
