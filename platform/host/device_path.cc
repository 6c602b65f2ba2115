#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace pelorix::platform {

// A host keeps its device tree in a folder named by PELORIX_DEVICE_ROOT, so
// that the DSP library and the dump directory need no root access. The
// variable exists only in host builds: on a device it would let the
// environment choose which library is loaded.
bool DevicePath(const char* fixedPath, char* out, size_t outSize) {
    char root[4096];
    GetEnvironment("PELORIX_DEVICE_ROOT", root, sizeof(root));
    const int written = std::snprintf(out, outSize, "%s%s", root, fixedPath);
    return written >= 0 && static_cast<size_t>(written) < outSize;
}

}  // namespace pelorix::platform
