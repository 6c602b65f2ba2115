#pragma once

#include "common/switches.h"

namespace pelorix {

inline constexpr const char* kTagAlgo = "pelorixdsp006_ALGO";
inline constexpr const char* kTagThread = "pelorixdsp006_MTHD";

enum LogPriority : int {
    kLogDebug = 3,
    kLogInfo = 4,
    kLogWarn = 5,
    kLogError = 6,
};

// The one log call: formats and hands the line to the Android log.
int LogPrint(int priority, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace pelorix

// The one family of log macros. Every line carries "[name.line ] ":
//   PLOGx(fmt, ...)                  the algorithm's tag, named after the enclosing function
//   PLOGx_AS(name, fmt, ...)         the algorithm's tag, named after `name`
//   PLOGx_TAG(tag, name, fmt, ...)   any tag, named after `name`
// where x is E, W, I or D (error, warning, info, debug). Debug lines test the
// switch before any argument is evaluated: some arguments are calls into the
// host's buffer objects.
#define PLOGE_TAG(tag, name, fmt, ...) PELORIX_LOG_LINE(::pelorix::kLogError, tag, name, fmt, ##__VA_ARGS__)
#define PLOGW_TAG(tag, name, fmt, ...) PELORIX_LOG_LINE(::pelorix::kLogWarn, tag, name, fmt, ##__VA_ARGS__)
#define PLOGI_TAG(tag, name, fmt, ...) PELORIX_LOG_LINE(::pelorix::kLogInfo, tag, name, fmt, ##__VA_ARGS__)
#define PLOGD_TAG(tag, name, fmt, ...)                                             \
    do {                                                                           \
        if (::pelorix::DebugLogEnabled()) {                                        \
            PELORIX_LOG_LINE(::pelorix::kLogDebug, tag, name, fmt, ##__VA_ARGS__); \
        }                                                                          \
    } while (0)

#define PLOGE_AS(name, fmt, ...) PLOGE_TAG(::pelorix::kTagAlgo, name, fmt, ##__VA_ARGS__)
#define PLOGW_AS(name, fmt, ...) PLOGW_TAG(::pelorix::kTagAlgo, name, fmt, ##__VA_ARGS__)
#define PLOGI_AS(name, fmt, ...) PLOGI_TAG(::pelorix::kTagAlgo, name, fmt, ##__VA_ARGS__)
#define PLOGD_AS(name, fmt, ...) PLOGD_TAG(::pelorix::kTagAlgo, name, fmt, ##__VA_ARGS__)

#define PLOGE(fmt, ...) PLOGE_AS(__func__, fmt, ##__VA_ARGS__)
#define PLOGW(fmt, ...) PLOGW_AS(__func__, fmt, ##__VA_ARGS__)
#define PLOGI(fmt, ...) PLOGI_AS(__func__, fmt, ##__VA_ARGS__)
#define PLOGD(fmt, ...) PLOGD_AS(__func__, fmt, ##__VA_ARGS__)

// The prefix itself; not for direct use.
#define PELORIX_LOG_LINE(priority, tag, name, fmt, ...) \
    ::pelorix::LogPrint((priority), (tag), "[%s.%-4d] " fmt, (name), __LINE__, ##__VA_ARGS__)
