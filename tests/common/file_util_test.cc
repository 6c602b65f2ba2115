#include "common/file_util.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/switches.h"
#include "host/log_capture.h"
#include "host/temp_dir.h"

namespace pelorix {
namespace {

using host::LogCapture;
using host::ReadWholeFile;
using host::TempDir;

TEST(IsRelativePath, SubstringTests) {
    const struct {
        const char* path;
        bool relative;
    } cases[] = {
        {"/data/x/../y.raw", true}, {"/data/./y.raw", true},
        {"/data/dir./y", true},     {"./y.raw", true},
        {"data/y.raw", false},      {"/data/.hidden/y", false},
        {"/data/y..raw", false},    {"/data/vendor/camera/img/pelorix_src0.raw", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(IsRelativePath(c.path), c.relative) << c.path;
        EXPECT_EQ(log.Count("it is not absulate path"), c.relative ? 1u : 0u) << c.path;
    }
}

TEST(FileUtil, NullPathIsRefusedWithTwoLines) {
    LogCapture log;
    EXPECT_EQ(ReadFile(nullptr, nullptr, 0), RC_OpenFailed);
    EXPECT_EQ(WriteFile(nullptr, nullptr, 0), RC_OpenFailed);
    EXPECT_FALSE(IsFileValid(nullptr));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 6u);
    const char* names[] = {"ReadFile", "WriteFile", "IsFileValid"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[2 * i].name, "IsRelativePath");
        EXPECT_EQ(lines[2 * i + 1].name, names[i]);
        EXPECT_EQ(lines[2 * i + 1].body, "file (null) is Relative path");
        EXPECT_EQ(lines[2 * i + 1].priority, 6);
    }
}

TEST(ReadFile, TransfersExactlyTheLengthAsked) {
    TempDir dir;
    const std::string path = dir.Write("f.bin", std::string(100, 'a'));
    std::vector<char> buffer(200, 0);
    const struct {
        int length;
        Result result;
    } cases[] = {{100, RC_OK}, {50, RC_OK}, {200, RC_RWFailed}};
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(ReadFile(path.c_str(), buffer.data(), c.length), c.result) << c.length;
        if (c.result == RC_RWFailed) {
            EXPECT_EQ(log.Count("read file Error:" + path + "! size = 200, read = 100"), 1u);
            EXPECT_EQ(buffer[99], 'a') << "the bytes read stay in the buffer";
        }
    }
    LogCapture log;
    EXPECT_EQ(ReadFile(dir.File("missing").c_str(), buffer.data(), 1), RC_OpenFailed);
    EXPECT_EQ(log.Count("open file Error:" + dir.File("missing") + "!"), 1u);
}

TEST(WriteFile, CreatesTruncatesAndReportsErrors) {
    TempDir dir;
    const std::string path = dir.Write("f.bin", "previous content");
    EXPECT_EQ(WriteFile(path.c_str(), "", 0), RC_OK);
    EXPECT_EQ(ReadWholeFile(path), "");
    EXPECT_EQ(WriteFile(path.c_str(), "abc", 3), RC_OK);
    EXPECT_EQ(ReadWholeFile(path), "abc");

    LogCapture log;
    const std::string missingDir = dir.File("no/such/dir/f.raw");
    EXPECT_EQ(WriteFile(missingDir.c_str(), "abc", 3), RC_OpenFailed);
    EXPECT_EQ(log.Count("open file[" + missingDir + "] Error:No such file or directory!"), 1u);
}

TEST(WriteFile, FullDeviceIsAShortWriteNotASuccess) {
    LogCapture log;
    const std::string data(64, 'x');
    EXPECT_EQ(WriteFile("/dev/full", data.data(), static_cast<int>(data.size())), RC_RWFailed);
    EXPECT_EQ(log.Count("write file Error:/dev/full! size = 64"), 1u);
}

TEST(WriteFile, DebugLineOnlyWithDebugLog) {
    TempDir dir;
    const std::string path = dir.File("f.bin");
    {
        LogCapture log;
        EXPECT_EQ(WriteFile(path.c_str(), "a", 1), RC_OK);
        EXPECT_TRUE(log.Lines().empty());
    }
    GetDebugSwitches()->debugLog = true;
    LogCapture log;
    EXPECT_EQ(WriteFile(path.c_str(), "a", 1), RC_OK);
    EXPECT_EQ(log.Count("wirte " + path + " success."), 1u);
    std::vector<char> buffer(1);
    EXPECT_EQ(ReadFile(path.c_str(), buffer.data(), 1), RC_OK);
    EXPECT_EQ(log.Count("read " + path + " success."), 1u);
    GetDebugSwitches()->debugLog = false;
}

// Root passes every permission check, so the permission cases run in a child
// that has given up root when the suite runs as root.
void RunUnprivileged(void (*body)()) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            std::_Exit(3);
        }
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IsFileValid, ExistenceAndPermissions) {
    static TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    dir.Write("unreadable", "x");
    chmod(dir.File("unreadable").c_str(), 0);
    mkdir(dir.File("closed").c_str(), 0755);
    dir.Write("closed/inner", "x");
    chmod(dir.File("closed").c_str(), 0);
    RunUnprivileged([] {
        LogCapture log;
        EXPECT_TRUE(IsFileValid(dir.File("unreadable").c_str())) << "only existence is tested";
        EXPECT_FALSE(IsFileValid(dir.File("missing").c_str()));
        EXPECT_EQ(log.Count("file " + dir.File("missing") + " not exist!"), 1u);
        EXPECT_FALSE(IsFileValid(dir.File("closed/inner").c_str()));
        EXPECT_EQ(log.Count("file " + dir.File("closed/inner") + " access failed!"), 1u);
    });
}

TEST(GetFileSize, SizeOrZero) {
    TempDir dir;
    EXPECT_EQ(GetFileSize(dir.Write("f", std::string(1234, 'z')).c_str()), 1234);
    EXPECT_EQ(GetFileSize(dir.Write("empty", "").c_str()), 0);
    EXPECT_EQ(GetFileSize(dir.File("missing").c_str()), 0);
    EXPECT_EQ(GetFileSize(nullptr), 0);
}

}  // namespace
}  // namespace pelorix
