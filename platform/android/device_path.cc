#include <cstdio>

#include "platform/platform.h"

namespace pelorix::platform {

// On a device the fixed paths are used as they stand.
bool DevicePath(const char* fixedPath, char* out, size_t outSize) {
    const int written = std::snprintf(out, outSize, "%s", fixedPath);
    return written >= 0 && static_cast<size_t>(written) < outSize;
}

}  // namespace pelorix::platform
