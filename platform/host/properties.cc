// Host system properties: `name=value` lines in the file that
// PELORIX_PROPERTIES names, read afresh on every call so that a test or a
// harness can change them between calls. '#' starts a comment line; the last
// assignment of a name wins; anything unreadable leaves the property unset.

#include <android/log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// liblog's host default drops debug lines before they reach the logger; the
// library filters its own debug lines by its switch, so let everything through.
[[gnu::constructor]] void LetEveryPriorityThrough() {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

}  // namespace

extern "C" int __system_property_get(const char* name, char* value) {
    value[0] = '\0';
    char path[4096];
    if (name == nullptr || !pelorix::platform::GetEnvironment("PELORIX_PROPERTIES", path, sizeof(path))) {
        return 0;
    }
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return 0;
    }
    const size_t nameLength = std::strlen(name);
    char line[1024];
    int length = 0;
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        size_t lineLength = std::strlen(line);
        const bool complete = lineLength > 0 && line[lineLength - 1] == '\n';
        while (lineLength > 0 && (line[lineLength - 1] == '\n' || line[lineLength - 1] == '\r')) {
            line[--lineLength] = '\0';
        }
        if (!complete && !std::feof(file)) {
            // Longer than any property line can be: skip the rest of it.
            int c;
            while ((c = std::fgetc(file)) != EOF && c != '\n') {
            }
            continue;
        }
        if (lineLength == 0 || line[0] == '#') {
            continue;
        }
        if (lineLength > nameLength && std::strncmp(line, name, nameLength) == 0 && line[nameLength] == '=') {
            const char* text = line + nameLength + 1;
            const size_t textLength = std::min(std::strlen(text), pelorix::platform::kPropertyValueMax - 1);
            std::memcpy(value, text, textLength);
            value[textLength] = '\0';
            length = static_cast<int>(textLength);
        }
    }
    std::fclose(file);
    return length;
}
