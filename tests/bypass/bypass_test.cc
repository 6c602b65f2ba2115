#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "host/device_root.h"
#include "host/host_allocator.h"
#include "host/log_capture.h"
#include "host/memfd_buffer.h"
#include "host/properties_file.h"
#include "host/records.h"
#include "host/temp_dir.h"
#include "pelorix/pelorix_algo.h"
#include "pelorix/result_codes.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 4;
constexpr uint32_t kFrameBytes = 2 * kWidth * kHeight;

std::string Hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

class BypassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init = InitRecord(Geometry{{kWidth, kHeight, 4096, 2304}, {kWidth, kHeight, 0, 0}, 0},
                          "/nonexistent/pelorix.xml", allocator.Table());
        for (size_t i = 0; i < sizeof(init.reserved); ++i) {
            init.reserved[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        input.FillPattern(1);
        output.Fill(0);
        frame = FrameRecord(input.Object(), output.Object(), 17);
    }

    void InitBypass() {
        ASSERT_EQ(PelorixAlgoInit(&handle, &init, sizeof(init)), 0);
        ASSERT_NE(handle, nullptr);
    }

    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
        }
    }

    bool OutputEqualsInput() { return std::memcmp(input.Data(), output.Data(), kFrameBytes) == 0; }

    PropertiesFile props{{"vendor.pelorix.bypassalgo", "1"}};
    HostAllocator allocator;
    MemfdBuffer input{kFrameBytes};
    MemfdBuffer output{kFrameBytes};
    PelorixInitParam init;
    PelorixProcessParam frame;
    void* handle = nullptr;
};

TEST_F(BypassTest, InitRefusesBadArgumentsAfterTheBanner) {
    void* const sentinel = reinterpret_cast<void*>(0x1234);
    const struct {
        bool nullHandle;
        bool nullParam;
        uint64_t size;
    } cases[] = {
        {true, false, 308}, {false, true, 308}, {false, false, 0}, {false, false, 307}, {false, false, 309}};
    for (const auto& c : cases) {
        LogCapture log;
        void* variable = sentinel;
        void** handleArg = c.nullHandle ? nullptr : &variable;
        const PelorixInitParam* paramArg = c.nullParam ? nullptr : &init;
        EXPECT_EQ(PelorixAlgoInit(handleArg, paramArg, c.size), PELORIX_RC_InvalidArgument);
        EXPECT_EQ(variable, sentinel) << "a failed init stores nothing";
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].priority, 5);
        EXPECT_TRUE(std::regex_match(lines[0].message,
                                     std::regex("Nimbrel Zevezi Qnn2\\.17 V1\\.5\\.x, Compiled at "
                                                "\\d\\d:\\d\\d:\\d\\d [A-Z][a-z]{2} [ 0-9]\\d \\d{4}\n")))
            << lines[0].message;
        EXPECT_EQ(lines[1].priority, 6);
        EXPECT_EQ(lines[1].name, "PelorixAlgoInit");
        EXPECT_EQ(lines[1].body, "handle = " + Hex(handleArg) + ", param = " + Hex(paramArg) +
                                     ", sizeofParam = " + std::to_string(c.size) +
                                     ", sizeof(PelorixInitParam) = 308");
    }
}

TEST_F(BypassTest, InitKeepsAPrivateCopyOfTheRecord) {
    LogCapture log;
    InitBypass();
    EXPECT_NE(handle, static_cast<void*>(&init));
    EXPECT_EQ(std::memcmp(handle, &init, sizeof(init)), 0) << "all 308 bytes, reserved tail included";
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].priority, 6);
    EXPECT_EQ(lines[1].body, "<<<<<<<<<<<<<<<<<< tpk hello");
    EXPECT_EQ(lines[2].priority, 5);
    EXPECT_EQ(lines[2].body, "bypass algo");
    EXPECT_EQ(allocator.Calls().size(), 0u) << "bypass reads no configuration";

    log.Clear();
    void* copy = handle;
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
    EXPECT_EQ(handle, copy) << "deinit leaves the host's variable alone";
    handle = nullptr;
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].body, "bypass algo");
    EXPECT_EQ(log.Lines()[0].name, "PelorixAlgoDeinit");
}

TEST_F(BypassTest, DeinitRefusesNullHandles) {
    LogCapture log;
    EXPECT_EQ(PelorixAlgoDeinit(nullptr), PELORIX_RC_NullPointer);
    void* empty = nullptr;
    EXPECT_EQ(PelorixAlgoDeinit(&empty), PELORIX_RC_NullPointer);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].body, "handle = " + Hex(nullptr));
    EXPECT_EQ(lines[1].body, "*handle = " + Hex(nullptr));
}

TEST_F(BypassTest, ProcessRefusesBadArguments) {
    InitBypass();
    const struct {
        bool nullHandle;
        bool nullParam;
        uint64_t size;
    } cases[] = {{true, false, 308}, {false, true, 308}, {false, false, 307}, {false, false, 0}};
    for (const auto& c : cases) {
        LogCapture log;
        void* handleArg = c.nullHandle ? nullptr : handle;
        const PelorixProcessParam* paramArg = c.nullParam ? nullptr : &frame;
        EXPECT_EQ(PelorixAlgoProcess(handleArg, paramArg, c.size), PELORIX_RC_InvalidArgument);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].body, "handle = " + Hex(handleArg) + ", param = " + Hex(paramArg) +
                                           ", sizeofParam = " + std::to_string(c.size) +
                                           ", sizeof(PelorixProcessParam) = 308");
    }
    EXPECT_TRUE(input.Calls().empty());
}

TEST_F(BypassTest, ProcessCopiesTheFrameAndTouchesOnlyAddressAndSize) {
    InitBypass();
    LogCapture log;
    EXPECT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0);
    EXPECT_TRUE(OutputEqualsInput());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].priority, 5);
    EXPECT_EQ(log.Lines()[0].body, "bypass algo only 4k memcpy version");
    const std::vector<std::string> expected = {"getAddr", "getSize"};
    EXPECT_EQ(input.Calls(), expected);
    EXPECT_EQ(output.Calls(), expected);
}

TEST_F(BypassTest, OutputLargerThanTheFrameKeepsItsTail) {
    MemfdBuffer larger(kFrameBytes + 100);
    larger.Fill(0xEE);
    frame.outputIbuf = larger.Object();
    InitBypass();
    EXPECT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0);
    EXPECT_EQ(std::memcmp(larger.Data(), input.Data(), kFrameBytes), 0);
    EXPECT_EQ(larger.Data()[kFrameBytes], 0xEE);
    EXPECT_EQ(larger.Data()[kFrameBytes + 99], 0xEE);
}

// Every refused frame leaves the output untouched and writes no dump.
TEST_F(BypassTest, RefusedFramesCopyAndDumpNothing) {
    DeviceRoot root;
    props.Set("vendor.pelorix.dumpinout", "1");
    MemfdBuffer small(kFrameBytes - 1);
    InitBypass();

    enum Fault {
        kNullInput,
        kNullOutput,
        kNullInputAddr,
        kNullOutputAddr,
        kNoGetAddr,
        kNoInputGetSize,
        kNoOutputGetSize,
        kSmallInput,
        kSmallOutput
    };
    const struct {
        Fault fault;
        const char* code;
    } cases[] = {{kNullInput, "RC_NullPointer"},      {kNullOutput, "RC_NullPointer"},
                 {kNullInputAddr, "RC_NullPointer"},  {kNullOutputAddr, "RC_NullPointer"},
                 {kNoGetAddr, "RC_NullPointer"},      {kSmallInput, "RC_Error"},
                 {kSmallOutput, "RC_Error"},          {kNoInputGetSize, "RC_NullPointer"},
                 {kNoOutputGetSize, "RC_NullPointer"}};
    for (const auto& c : cases) {
        MemfdBuffer in(kFrameBytes), out(kFrameBytes);
        in.FillPattern(3);
        out.Fill(0x55);
        PelorixProcessParam p = frame;
        p.inputIbuf = in.Object();
        p.outputIbuf = out.Object();
        switch (c.fault) {
            case kNullInput:
                p.inputIbuf = nullptr;
                break;
            case kNullOutput:
                p.outputIbuf = nullptr;
                break;
            case kNullInputAddr:
                in.SetAddr(nullptr);
                break;
            case kNullOutputAddr:
                out.SetAddr(nullptr);
                break;
            case kNoGetAddr:
                in.Table().getAddr = nullptr;
                break;
            case kNoInputGetSize:
                in.Table().getSize = nullptr;
                break;
            case kNoOutputGetSize:
                out.Table().getSize = nullptr;
                break;
            case kSmallInput:
                p.inputIbuf = small.Object();
                break;
            case kSmallOutput:
                p.outputIbuf = small.Object();
                break;
        }
        LogCapture log;
        EXPECT_EQ(PelorixAlgoProcess(handle, &p, sizeof(p)), PELORIX_RC_Error) << c.fault;
        EXPECT_EQ(log.Count(std::string("memcpy failed, ret = ") + c.code), 1u) << c.fault;
        if (std::string(c.code) == "RC_NullPointer") {
            EXPECT_EQ(log.Count("Preprocess parameters have one or more nullptr"), 1u) << c.fault;
            EXPECT_EQ(log.Count("does not fit the buffers"), 0u) << c.fault;
        }
        EXPECT_EQ(out.Data()[0], 0x55) << c.fault;
        EXPECT_EQ(small.Data()[0], 0) << c.fault;
        EXPECT_TRUE(std::filesystem::is_empty(root.DumpDirectory())) << c.fault;
    }
}

TEST_F(BypassTest, DumpsBothFramesNamedByTheFrameIndex) {
    DeviceRoot root;
    props.Set("vendor.pelorix.dumpinout", "1");
    const std::string dir = root.DumpDirectory() + "/";
    std::filesystem::create_directories(dir);
    InitBypass();
    const std::string frameBytes(reinterpret_cast<const char*>(input.Data()), kFrameBytes);
    for (uint64_t index : {uint64_t{17}, uint64_t{0}, UINT64_MAX}) {
        frame.frameIndex = index;
        output.Fill(0);
        EXPECT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0);
        EXPECT_TRUE(OutputEqualsInput());
        EXPECT_EQ(ReadWholeFile(dir + "pelorix_src" + std::to_string(index) + ".raw"), frameBytes) << index;
        EXPECT_EQ(ReadWholeFile(dir + "pelorix_dst" + std::to_string(index) + ".raw"), frameBytes) << index;
    }
    EXPECT_TRUE(FileExists(dir + "pelorix_src18446744073709551615.raw"));
}

TEST_F(BypassTest, FailedDumpIsLoggedAndTheCopyStillSucceeds) {
    DeviceRoot root;
    std::filesystem::remove(root.DumpDirectory());  // no image directory under it
    props.Set("vendor.pelorix.dumpinout", "1");
    InitBypass();
    LogCapture log;
    EXPECT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0);
    EXPECT_TRUE(OutputEqualsInput());
    const std::string src = root.DumpDirectory() + "/pelorix_src17.raw";
    EXPECT_EQ(log.Count("open file[" + src + "] Error:No such file or directory!"), 1u);
    EXPECT_EQ(log.Count("Error:No such file or directory!"), 2u) << "both dumps fail, neither fails the copy";
}

// A buffer of `size` bytes of address space over one small memfd mapped
// again and again, so that a frame of gibibytes costs a few MiB of memory.
class AliasedBuffer {
  public:
    AliasedBuffer(uint64_t size, uint8_t fill) : mSize(size) {
        mFd = memfd_create("pelorix-aliased", MFD_CLOEXEC);
        EXPECT_GE(mFd, 0);
        EXPECT_EQ(ftruncate(mFd, kChunk), 0);
        void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        mBase = static_cast<uint8_t*>(base);
        for (uint64_t at = 0; at < size; at += kChunk) {
            EXPECT_NE(mmap(mBase + at, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mFd, 0),
                      MAP_FAILED);
        }
        std::memset(mBase, fill, kChunk);
        mObject.table.getAddr = [](ibuf* self) -> void* { return Self(self)->mBase; };
        mObject.table.getSize = [](ibuf* self) { return static_cast<uint32_t>(Self(self)->mSize); };
        mObject.owner = this;
    }
    ~AliasedBuffer() {
        munmap(mBase, mSize);
        close(mFd);
    }
    AliasedBuffer(const AliasedBuffer&) = delete;
    AliasedBuffer& operator=(const AliasedBuffer&) = delete;

    ibuf* Object() { return &mObject.table; }
    const uint8_t* Data() const { return mBase; }

  private:
    static constexpr uint64_t kChunk = 4 << 20;
    struct Holder {
        ibuf table{};
        AliasedBuffer* owner = nullptr;
    };
    static AliasedBuffer* Self(ibuf* self) { return reinterpret_cast<Holder*>(self)->owner; }

    uint64_t mSize;
    int mFd = -1;
    uint8_t* mBase = nullptr;
    Holder mObject;
};

// The file utilities count in 32 bits: a frame of 2^31 bytes is copied but
// not dumped, and each dump left out says why.
TEST_F(BypassTest, FramesOfTwoGibibytesAreCopiedAndTheirDumpsRefusedWithTheSize) {
    TempDir root;
    props.Set("vendor.pelorix.dumpinout", "1");
    setenv("PELORIX_DEVICE_ROOT", root.Path().c_str(), 1);
    const std::string dir = root.Path() + "/data/vendor/camera/img/";
    std::filesystem::create_directories(dir);
    init.inWidth = 32768;
    init.inHeight = 32768;  // 2 x 2^30 bytes
    constexpr uint64_t kBytes = uint64_t{1} << 31;
    AliasedBuffer in(kBytes, 0x5A);
    AliasedBuffer out(kBytes, 0);
    frame.inputIbuf = in.Object();
    frame.outputIbuf = out.Object();
    InitBypass();
    LogCapture log;
    EXPECT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0);
    EXPECT_EQ(out.Data()[0], 0x5A);
    EXPECT_EQ(out.Data()[kBytes - 1], 0x5A);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    const auto errors = log.Matching("is too large to dump");
    ASSERT_EQ(errors.size(), 2u);
    for (const char* name : {"pelorix_src17.raw", "pelorix_dst17.raw"}) {
        EXPECT_EQ(log.Count("frame of 2147483648 bytes is too large to dump to " + dir + name), 1u) << name;
    }
    for (const LogLine& line : errors) {
        EXPECT_EQ(line.priority, 6);
        EXPECT_EQ(line.name, "DumpFrame");
    }
    unsetenv("PELORIX_DEVICE_ROOT");
}

TEST(BypassOnlyFromTheFirstCall, NoDiagnosticsAreEverRead) {
    PropertiesFile props({{"vendor.pelorix.bypassalgo", "1"},
                          {"vendor.pmu.enable", "1"},
                          {"vendor.debug_log.enable", "1"},
                          {"vendor.pmu.with_trace", "1"}});
    HostAllocator allocator;
    const PelorixInitParam init =
        InitRecord(Geometry::InputOnly(kWidth, kHeight), "/x.xml", allocator.Table());
    MemfdBuffer in(kFrameBytes), out(kFrameBytes);
    const PelorixProcessParam frame = FrameRecord(in.Object(), out.Object(), 0);
    LogCapture log;
    void* handle = nullptr;
    ASSERT_EQ(PelorixAlgoInit(&handle, &init, sizeof(init)), 0);
    ASSERT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0);
    ASSERT_EQ(PelorixAlgoDeinit(&handle), 0);
    for (const LogLine& line : log.Lines()) {
        EXPECT_NE(line.priority, 3) << line.message;
        EXPECT_EQ(line.body.find("[ALGOTIME]"), std::string::npos) << line.message;
    }
}

}  // namespace
}  // namespace pelorix::test
