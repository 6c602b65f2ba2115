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

// Every line carries "[name.line ] ". The _AS forms take the name explicitly;
// the short forms use the enclosing function's name.
#define PELORIX_LOG_AS(priority, tag, name, fmt, ...) \
    ::pelorix::LogPrint((priority), (tag), "[%s.%-4d] " fmt, (name), __LINE__, ##__VA_ARGS__)

// Debug lines test the switch before any argument is evaluated: some arguments
// are calls into the host's buffer objects.
#define PELORIX_DEBUG_AS(tag, name, fmt, ...)                                        \
    do {                                                                             \
        if (::pelorix::DebugLogEnabled()) {                                          \
            PELORIX_LOG_AS(::pelorix::kLogDebug, (tag), (name), fmt, ##__VA_ARGS__); \
        }                                                                            \
    } while (0)

#define PLOGE(fmt, ...) \
    PELORIX_LOG_AS(::pelorix::kLogError, ::pelorix::kTagAlgo, __func__, fmt, ##__VA_ARGS__)
#define PLOGW(fmt, ...) PELORIX_LOG_AS(::pelorix::kLogWarn, ::pelorix::kTagAlgo, __func__, fmt, ##__VA_ARGS__)
#define PLOGI(fmt, ...) PELORIX_LOG_AS(::pelorix::kLogInfo, ::pelorix::kTagAlgo, __func__, fmt, ##__VA_ARGS__)
#define PLOGD(fmt, ...) PELORIX_DEBUG_AS(::pelorix::kTagAlgo, __func__, fmt, ##__VA_ARGS__)
