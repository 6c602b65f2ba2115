#include "common/safe_alloc.h"

#include <sys/resource.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/log_capture.h"
#include "support/child_process.h"

namespace pelorix {
namespace {

using host::LogCapture;
using host::LogLine;

std::string AllocationLine(const char* file, const char* function, unsigned line, int size, int total,
                           const void* block, int times) {
    char text[512];
    std::snprintf(text, sizeof(text),
                  "%s %s %u - memory - malloced memory %d of total %d location 0x%p times %d", file, function,
                  line, size, total, block, times);
    return text;
}

std::string ReleaseLine(const void* block, int times) {
    char text[128];
    std::snprintf(text, sizeof(text), "- memory - free memory 0x%p times %d", block, times);
    return text;
}

TEST(SafeNewInner, RefusesSizesBelowOne) {
    for (const int size : {0, -5, INT32_MIN}) {
        SCOPED_TRACE(size);
        LogCapture log;
        const int32_t times = SafeAllocTimes();
        const int32_t total = SafeAllocTotal();
        EXPECT_EQ(SafeNewInner("f.cc", "Fn", 7, size), nullptr);
        EXPECT_EQ(SafeAllocTimes(), times);
        EXPECT_EQ(SafeAllocTotal(), total);
        const std::vector<LogLine> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, kLogWarn);
        EXPECT_EQ(lines[0].tag, kTagAlgo);
        EXPECT_EQ(lines[0].name, "SafeNewInner");
        EXPECT_EQ(lines[0].body,
                  "the memory size " + std::to_string(size) + " you want to malloced is negative!!");
    }
}

// In a fresh process the counters start at zero.
TEST(SafeNewInner, CountsLiveBlocksAndEverRequestedBytes) {
    LogCapture log;
    void* a = SafeNewInner("a.cc", "First", 10, 16);
    void* b = SafeNewInner("b.cc", "Second", 20, 32);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SafeDelete(a);
    void* c = SafeNewInner("c.cc", "Third", 30, 8);
    ASSERT_NE(c, nullptr);
    SafeDelete(b);
    SafeDelete(c);
    SafeDelete(nullptr);
    const std::vector<std::string> expected = {
        AllocationLine("a.cc", "First", 10, 16, 16, a, 1),
        AllocationLine("b.cc", "Second", 20, 32, 48, b, 2),
        ReleaseLine(a, 1),
        AllocationLine("c.cc", "Third", 30, 8, 56, c, 2),
        ReleaseLine(b, 1),
        ReleaseLine(c, 0),
    };
    std::vector<std::string> bodies;
    for (const LogLine& line : log.Lines()) {
        EXPECT_EQ(line.priority, kLogInfo);
        EXPECT_EQ(line.tag, kTagAlgo);
        EXPECT_EQ(line.name, line.body.find("malloced") != std::string::npos ? "SafeNewInner" : "SafeDelete");
        bodies.push_back(line.body);
    }
    EXPECT_EQ(bodies, expected);
    EXPECT_EQ(SafeAllocTimes(), 0);
    EXPECT_EQ(SafeAllocTotal(), 56);
}

TEST(SafeNewInner, FailedMallocLeavesTheCounters) {
    if (const char* why = test::AddressSpaceLimitsUntestable()) {
        GTEST_SKIP() << why;
    }
    const std::string failures = test::RunInChild([]() -> std::string {
        LogCapture log;
        const int32_t times = SafeAllocTimes();
        const int32_t total = SafeAllocTotal();
        const rlimit limit{static_cast<rlim_t>(test::VirtualSize()) + (64 << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            return "setrlimit failed";
        }
        void* block = SafeNewInner("f.cc", "Fn", 1, 1 << 30);
        std::string result;
        if (block != nullptr) {
            result += "got a block; ";
        }
        if (SafeAllocTimes() != times || SafeAllocTotal() != total) {
            result += "counters moved; ";
        }
        const std::vector<LogLine> lines = log.Lines();
        if (lines.size() != 1 || lines[0].priority != kLogError || lines[0].name != "SafeNewInner" ||
            lines[0].body != "malloc failed!") {
            result += "lines: ";
            for (const LogLine& line : lines) {
                result += line.message + " | ";
            }
        }
        return result;
    });
    EXPECT_EQ(failures, "");
}

// Each allocation's line carries the counter values that allocation made, so
// with exact counters no two lines can show the same total or the same
// running count of allocations.
TEST(SafeNewInner, CountersStayExactUnderConcurrentUse) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    constexpr int kSize = 24;
    LogCapture log;
    const int32_t times = SafeAllocTimes();
    const int32_t total = SafeAllocTotal();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                void* block = SafeNewInner(__FILE__, "Worker", __LINE__, kSize);
                SafeDelete(block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(SafeAllocTimes(), times);
    EXPECT_EQ(SafeAllocTotal(), total + kThreads * kRounds * kSize);
    std::set<int> totals;
    for (const LogLine& line : log.Matching("malloced memory")) {
        int value = 0;
        const size_t at = line.body.find("of total ");
        ASSERT_NE(at, std::string::npos);
        std::sscanf(line.body.c_str() + at, "of total %d", &value);
        totals.insert(value);
    }
    EXPECT_EQ(totals.size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace pelorix
