#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::host {

struct LogLine {
    int priority;
    std::string tag;
    std::string message;  // the whole line as logged
    std::string name;     // the operation name of the "[name.line] " prefix, empty without prefix
    std::string body;     // the text behind the prefix (the whole line without one)
};

void CaptureLine(int priority, const char* tag, const char* message);

// Captures every line written through the Android log in this process while
// it lives (the library's and any other), through liblog's logger hook. Lines
// are also echoed to stderr when `echo` is set. One capture at a time.
class LogCapture {
  public:
    explicit LogCapture(bool echo = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Lines whose body contains `text`.
    std::vector<LogLine> Matching(std::string_view text) const;
    size_t Count(std::string_view text) const { return Matching(text).size(); }
    bool Contains(std::string_view text) const { return Count(text) > 0; }
    // Index of the first line whose body contains `text`, or -1.
    long IndexOf(std::string_view text) const;
    void Clear();

    static LogLine Parse(int priority, std::string tag, std::string message);

  private:
    friend void CaptureLine(int, const char*, const char*);
    void Add(LogLine line);

    mutable std::mutex mMutex;
    std::vector<LogLine> mLines;
    bool mEcho;
};

}  // namespace pelorix::host
