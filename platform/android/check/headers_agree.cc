// Our declarations of the device's trace functions (platform.h) next to the
// device's own header: a declaration that differs in type or linkage is a
// compile error here rather than a wrong call on the device. (The log call
// needs no such check: common/log.cc calls it through the device's header.)

#include <cutils/trace.h>

#include <type_traits>

#include "platform/platform.h"

static_assert(pelorix::platform::kTraceTagCamera == ATRACE_TAG_CAMERA, "the camera trace tag");
static_assert(std::is_same_v<decltype(&atrace_is_ready), std::atomic_bool*>, "atrace_is_ready");
static_assert(std::is_same_v<decltype(&atrace_enabled_tags), uint64_t*>, "atrace_enabled_tags");
static_assert(std::is_same_v<decltype(&atrace_setup), void (*)()>, "atrace_setup");
static_assert(std::is_same_v<decltype(&atrace_begin_body), void (*)(const char*)>, "atrace_begin_body");
static_assert(std::is_same_v<decltype(&atrace_end_body), void (*)()>, "atrace_end_body");
