#pragma once

#include <functional>
#include <string>

#include "support/emulation.h"

namespace pelorix::test {

// Runs `body` in a forked child and returns what it returned: by convention
// empty when every check held, else a description of what failed. For cases
// that change process-wide limits the parent must keep (address space, ...).
// A child that dies or exits without answering gives a text saying so.
std::string RunInChild(const std::function<std::string()>& body);

// Address-space limits break the sanitizers' shadow memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// Why a limit on the address space cannot be tested here, or null when it can.
// qemu-user accepts RLIMIT_AS and enforces nothing: the limit would fall on
// the emulator's own memory.
inline const char* AddressSpaceLimitsUntestable() {
    if (kUnderSanitizer) {
        return "address-space limits and sanitizers do not mix";
    }
    if (Emulator() != nullptr) {
        return "qemu-user ignores RLIMIT_AS, so the allocation failure this test provokes never happens";
    }
    return nullptr;
}

// The process's current virtual size in bytes, from /proc/self/status.
long long VirtualSize();

}  // namespace pelorix::test
