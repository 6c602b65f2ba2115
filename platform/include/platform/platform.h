#pragma once

// What the library needs from the operating system beyond libc and the
// dynamic loader. On a device these are the system's own functions; on a
// host, stand-ins that behave the same way (see platform/host).

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

// System properties: copies the value of `name` (at most 91 characters and a
// NUL) into `value`, which holds at least 92 bytes; returns the value's length,
// 0 when the property is not set.
int __system_property_get(const char* name, char* value);

// System trace.
void atrace_setup(void);
void atrace_begin_body(const char* name);
void atrace_end_body(void);
extern std::atomic_bool atrace_is_ready;
extern uint64_t atrace_enabled_tags;

}  // extern "C"

namespace pelorix::platform {

inline constexpr uint64_t kTraceTagCamera = 1ull << 10;
inline constexpr size_t kPropertyValueMax = 92;

// The process environment. setenv may move the whole environment while
// another thread reads it, so every read and write the library makes goes
// through these two, under one lock (taken only while a stream is set up, and
// on the host for its settings).
// Copies the value of `name` into `value` (cut to fit, NUL-terminated);
// false when the variable is not set.
bool GetEnvironment(const char* name, char* value, size_t size);
// setenv with overwrite; its result.
int SetEnvironment(const char* name, const char* value);

// Where the library finds one of its fixed device paths ("/odm/...", "/data/...").
// Writes the path into `out`; false when it does not fit.
bool DevicePath(const char* fixedPath, char* out, size_t outSize);

}  // namespace pelorix::platform
