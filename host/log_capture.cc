#include "host/log_capture.h"

#include <android/log.h>

#include <atomic>
#include <cstdio>

namespace pelorix::host {

namespace {

std::atomic<LogCapture*> gActive{nullptr};

void Logger(const __android_logger_data* data, const char* message) {
    CaptureLine(data->priority, data->tag != nullptr ? data->tag : "", message);
}

}  // namespace

void CaptureLine(int priority, const char* tag, const char* message) {
    LogCapture* capture = gActive.load();
    if (capture != nullptr) {
        capture->Add(LogCapture::Parse(priority, tag, message));
    }
}

LogCapture::LogCapture(bool echo) : mEcho(echo) {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    gActive.store(this);
    __android_log_set_logger(Logger);
}

LogCapture::~LogCapture() {
    __android_log_set_logger(__android_log_stderr_logger);
    gActive.store(nullptr);
}

LogLine LogCapture::Parse(int priority, std::string tag, std::string message) {
    LogLine line{priority, std::move(tag), std::move(message), {}, {}};
    // "[name.line ] body": the name runs to the last '.' before the first "] ".
    const size_t close = line.message.find("] ");
    if (!line.message.empty() && line.message[0] == '[' && close != std::string::npos) {
        const size_t dot = line.message.rfind('.', close);
        if (dot != std::string::npos && dot > 0) {
            line.name = line.message.substr(1, dot - 1);
            line.body = line.message.substr(close + 2);
            return line;
        }
    }
    line.body = line.message;
    return line;
}

void LogCapture::Add(LogLine line) {
    if (mEcho) {
        std::fprintf(stderr, "%s %d %s\n", line.tag.c_str(), line.priority, line.message.c_str());
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(std::move(line));
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

std::vector<LogLine> LogCapture::Matching(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<LogLine> found;
    for (const LogLine& line : mLines) {
        if (line.body.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

long LogCapture::IndexOf(std::string_view text) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (size_t i = 0; i < mLines.size(); ++i) {
        if (mLines[i].body.find(text) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

}  // namespace pelorix::host
