#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform.h"

namespace pelorix::platform {

namespace {

std::mutex& EnvironmentMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

bool GetEnvironment(const char* name, char* value, size_t size) {
    std::lock_guard<std::mutex> lock(EnvironmentMutex());
    const char* text = std::getenv(name);
    if (text == nullptr) {
        if (size > 0) {
            value[0] = '\0';
        }
        return false;
    }
    if (size > 0) {
        std::snprintf(value, size, "%s", text);
    }
    return true;
}

int SetEnvironment(const char* name, const char* value) {
    std::lock_guard<std::mutex> lock(EnvironmentMutex());
    return setenv(name, value, 1);
}

}  // namespace pelorix::platform
