// Stream set-up and teardown through PelorixAlgoInit and PelorixAlgoDeinit.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "host/format.h"
#include "rig/rig.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

// Cases print as their names in test listings.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
    return os << c.name;
}

void* Sentinel() {
    return reinterpret_cast<void*>(uintptr_t{0x5e5e});
}

using StreamTest = StreamRigTest;

TEST_F(StreamTest, InitWithReferenceLibraryThenDeinit) {
    void* handle = Init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(CountExact("PelorixAlgoInit", "<<<<<<<<<<<<<<<<<< tpk hello"), 1u);
    EXPECT_TRUE(LibraryLoaded(DspLibrary("reference")));
    // The configuration buffer went back to the host before init returned.
    EXPECT_EQ(allocator.CountCalls(HostAllocator::Kind::kMalloc), 1u);
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
    EXPECT_EQ(allocator.BadFrees(), 0u);
    EXPECT_FALSE(log.Contains("config parse failed!"));

    void* variable = handle;
    EXPECT_EQ(PelorixAlgoDeinit(&variable), 0);
    EXPECT_EQ(variable, handle) << "deinit does not clear the host's variable";
    EXPECT_FALSE(LibraryLoaded(DspLibrary("reference")));
    for (const LogLine& line : log.Lines()) {
        EXPECT_TRUE(line.priority < 6 || line.body == "<<<<<<<<<<<<<<<<<< tpk hello") << line.message;
    }
}

struct InitRecordCase {
    const char* name;
    std::function<void(PelorixInitParam&, mova_algo_mem_allocator_t&)> change;
    // The CheckInitParam line expected, given the record as changed.
    std::function<std::string(const PelorixInitParam&)> line;
};

class CheckInitParamTest : public StreamRigTest, public ::testing::WithParamInterface<InitRecordCase> {};

TEST_P(CheckInitParamTest, RefusesRecordWithItsLine) {
    mova_algo_mem_allocator_t table = *allocator.Table();
    param.allocator = &table;
    GetParam().change(param, table);
    void* handle = Sentinel();
    EXPECT_EQ(PelorixAlgoInit(&handle, &param, kRecordSize), PELORIX_RC_Error);
    EXPECT_EQ(handle, Sentinel());
    EXPECT_EQ(CountExact("CheckInitParam", GetParam().line(param)), 1u);
    const long check = IndexOfExact("CheckInitParam", GetParam().line(param));
    EXPECT_EQ(IndexOfExact("PelorixAlgoInit", "CheckInitParam failed"), check + 1);
    // Nothing after the check ran: no configuration read, no library loaded.
    EXPECT_EQ(allocator.Calls().size(), 0u);
    EXPECT_FALSE(log.Contains("XML configPath"));
    EXPECT_FALSE(LibraryLoaded(DspLibrary("reference")));
}

void* Ptr(const void* p) {
    return const_cast<void*>(p);
}
template <typename Fn>
void* Fp(Fn fn) {
    return reinterpret_cast<void*>(fn);
}
std::string PointerLine(const PelorixInitParam& p) {
    return Format("configPath = %p, allocator = %p", Ptr(p.configPath), Ptr(p.allocator));
}
std::string EntriesLine(const PelorixInitParam& p) {
    return Format(" malloc = %p, free = %p, get_ibuf = %p", Fp(p.allocator->malloc), Fp(p.allocator->free),
                  Fp(p.allocator->get_ibuf));
}
std::string AlignLine(const PelorixInitParam&) {
    return "ERROR: inWidth must be aligend to 64";
}

INSTANTIATE_TEST_SUITE_P(
    Records, CheckInitParamTest,
    ::testing::Values(
        InitRecordCase{"NullConfigPath", [](PelorixInitParam& p, auto&) { p.configPath = nullptr; },
                       PointerLine},
        InitRecordCase{"NullAllocator", [](PelorixInitParam& p, auto&) { p.allocator = nullptr; },
                       PointerLine},
        InitRecordCase{"NullMalloc", [](auto&, mova_algo_mem_allocator_t& a) { a.malloc = nullptr; },
                       EntriesLine},
        InitRecordCase{"NullFree", [](auto&, mova_algo_mem_allocator_t& a) { a.free = nullptr; },
                       EntriesLine},
        InitRecordCase{"NullGetIbuf", [](auto&, mova_algo_mem_allocator_t& a) { a.get_ibuf = nullptr; },
                       EntriesLine},
        // The stride is tested, whatever the message says about the width.
        InitRecordCase{"Stride4100", [](PelorixInitParam& p, auto&) { p.inStride = 4100; }, AlignLine},
        InitRecordCase{"StrideOdd", [](PelorixInitParam& p, auto&) { p.inStride = 4097; }, AlignLine},
        // Aligned to 32 but not to 64: only the full alignment refuses it.
        InitRecordCase{"Stride4128", [](PelorixInitParam& p, auto&) { p.inStride = 4128; }, AlignLine},
        InitRecordCase{"StrideNegativeUnaligned", [](PelorixInitParam& p, auto&) { p.inStride = -100; },
                       AlignLine}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, UnalignedWidthPassesWhenStrideIsAligned) {
    param.inWidth = 4000;
    void* handle = Init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
}

TEST_F(StreamTest, CheckInitParamDebugLineListsTheRecord) {
    properties.Set("vendor.debug_log.enable", "1");
    void* handle = Init();
    ASSERT_NE(handle, nullptr);
    const mova_algo_mem_allocator_t* a = allocator.Table();
    EXPECT_EQ(CountExact(
                  "CheckInitParam",
                  Format("configPath = %s, inWidth = 4096, inHeight = 2304, inStride = 4096, inSliceHeight = "
                         "2304, outWidth = 4096, outHeight = 2304, outStride = 4096, outSliceHeight = 2304, "
                         "colorFormat = 37, allocator = %p, malloc = %p, free = %p, get_ibuf = %p",
                         configPath.c_str(), Ptr(a), Fp(a->malloc), Fp(a->free), Fp(a->get_ibuf))),
              1u);
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
}

struct GeometryCase {
    const char* name;
    bool shipped;  // the shipped configuration as it is, else this model size:
    int32_t modelWidth;
    int32_t modelHeight;
    int32_t inStride;
    int32_t inSliceHeight;
    bool passes;
};

class GeometryTest : public StreamRigTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(GeometryTest, StrideAndSliceHeightMustBeFourTimesTheModel) {
    const GeometryCase& c = GetParam();
    const int32_t modelWidth = c.shipped ? 1024 : c.modelWidth;
    const int32_t modelHeight = c.shipped ? 576 : c.modelHeight;
    if (!c.shipped) {
        configPath = ConfigWith(
            dir, {{"modelWidth", std::to_string(modelWidth)}, {"modelHeight", std::to_string(modelHeight)}});
        param.configPath = configPath.c_str();
    }
    param.inStride = c.inStride;
    param.inSliceHeight = c.inSliceHeight;
    // The sensor's own width and height play no part in the check.
    param.inWidth = 100;
    param.inHeight = 100;
    void* handle = Sentinel();
    const int32_t result = PelorixAlgoInit(&handle, &param, kRecordSize);
    const std::string mismatch = Format(
        "unmatch size between sensor and model, got (h=%d, w=%d) unexpect for (h=%d, w=%d) fixed model",
        c.inSliceHeight, c.inStride, modelHeight * 4, modelWidth * 4);
    if (c.passes) {
        ASSERT_EQ(result, 0);
        EXPECT_EQ(log.Count("unmatch size"), 0u);
        EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
    } else {
        EXPECT_EQ(result, PELORIX_RC_Error);
        EXPECT_EQ(handle, Sentinel());
        EXPECT_EQ(CountExact("PelorixAlgoInit", mismatch), 1u);
        EXPECT_FALSE(log.Contains("LoadQNN failed"));
        EXPECT_FALSE(LibraryLoaded(DspLibrary("reference")));
        EXPECT_EQ(allocator.LiveBlocks(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, GeometryTest,
    ::testing::Values(GeometryCase{"DefaultFits", true, 0, 0, 4096, 2304, true},
                      GeometryCase{"DefaultWiderStride", true, 0, 0, 4160, 2304, false},
                      GeometryCase{"DefaultNarrowerStride", true, 0, 0, 4032, 2304, false},
                      GeometryCase{"DefaultTallerSlice", true, 0, 0, 4096, 2305, false},
                      GeometryCase{"DefaultSwapped", true, 0, 0, 2304, 4096, false},
                      GeometryCase{"DefaultAgainst4K", true, 0, 0, 3840, 2160, false},
                      GeometryCase{"Model960Fits", false, 960, 540, 3840, 2160, true},
                      GeometryCase{"Model960AgainstDefault", false, 960, 540, 4096, 2304, false},
                      GeometryCase{"ModelZero", false, 0, 0, 4096, 2304, false},
                      GeometryCase{"ModelOneByZero", false, 1, 0, 4096, 2304, false},
                      GeometryCase{"ModelNegative", false, -1024, -576, 4096, 2304, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, MissingConfigurationFileKeepsTheDefaults) {
    Recording recording(FaultDsp("recording"));
    UseDsp("recording");
    configPath = dir.File("absent.xml");
    param.configPath = configPath.c_str();
    void* handle = Init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(CountExact("GetAlgoConfig", "config parse failed!"), 1u);
    ASSERT_EQ(recording.Count(), 1u);
    const RecordedDspCall& call = recording.At(0);
    EXPECT_STREQ(call.modelPath, "/data/local/tmp/pelorix/5761024.dlc");
    DspInitRecord record;
    std::memcpy(&record, call.record, sizeof(record));
    EXPECT_EQ(record.perfLevel, 2);
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
}

struct AdspCase {
    const char* name;
    const char* before;  // null: unset
    bool leftAlone;
};

class AdspLibraryPathTest : public StreamRigTest, public ::testing::WithParamInterface<AdspCase> {};

TEST_P(AdspLibraryPathTest, PointsAtTheDspLibraryDirectory) {
    properties.Set("vendor.debug_log.enable", "1");
    const AdspCase& c = GetParam();
    if (c.before != nullptr) {
        setenv("ADSP_LIBRARY_PATH", c.before, 1);
    } else {
        unsetenv("ADSP_LIBRARY_PATH");
    }
    void* handle = Init();
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(std::getenv("ADSP_LIBRARY_PATH"), nullptr);
    EXPECT_STREQ(std::getenv("ADSP_LIBRARY_PATH"), "/odm/lib64/rfsa");

    EXPECT_EQ(CountExact("SetEnv", std::string("key = ") + (c.before != nullptr ? c.before : "(null)")), 1u);
    const std::string already = "SetEnv: ADSP_LIBRARY_PATH is already set to /odm/lib64/rfsa\n";
    const std::string set = "SetEnv: ADSP_LIBRARY_PATH is set to /odm/lib64/rfsa\n";
    EXPECT_EQ(CountExact("SetEnv", already), c.leftAlone ? 1u : 0u);
    EXPECT_EQ(CountExact("SetEnv", set), c.leftAlone ? 0u : 1u);
    for (const LogLine& line : log.Matching("already set")) {
        EXPECT_EQ(line.priority, 6);
    }
    EXPECT_EQ(CountExact("SetEnv", "getenv(ADSP_LIBRARY_PATH) = /odm/lib64/rfsa"), 1u);
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AdspLibraryPathTest,
    ::testing::Values(AdspCase{"Unset", nullptr, false}, AdspCase{"AlreadyRfsa", "/odm/lib64/rfsa", true},
                      AdspCase{"ListStartingWithRfsa", "/odm/lib64/rfsa;/vendor/lib/rfsa", false},
                      AdspCase{"Other", "/vendor/dsp", false}, AdspCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// LoadQNN's failures (no library, a missing entry, a model the DSP library
// refuses) and a failing QnnDspAlgoDeinit are pinned by the reliability
// suite's fault cases, with every check the two suites made of them.

TEST_F(StreamTest, InitRecordCarriesTheStreamAndTheConfiguration) {
    properties.Set("vendor.nimbrel.testpower_enable", "1");
    Recording recording(FaultDsp("recording"));
    UseDsp("recording");
    configPath = ConfigWith(dir, {{"perfLevel", "3"}, {"modelPath", " /vendor/etc/models/a b.dlc"}});
    param.configPath = configPath.c_str();
    param.inWidth = 4000;
    param.inHeight = 2250;
    void* handle = Init();
    ASSERT_NE(handle, nullptr);

    ASSERT_EQ(recording.Count(), 1u);
    const RecordedDspCall& init = recording.At(0);
    EXPECT_EQ(init.kind, RecordedDspCall::kInit);
    EXPECT_EQ(init.recordSize, 293u);
    EXPECT_STREQ(init.backendLibrary, "libQnnHtpV73.so");
    EXPECT_STREQ(init.modelPath, " /vendor/etc/models/a b.dlc");
    const uint8_t* bytes = init.record;
    auto int32At = [bytes](size_t offset) {
        int32_t value;
        std::memcpy(&value, bytes + offset, sizeof(value));
        return value;
    };
    EXPECT_EQ(int32At(16), 4000);  // imageWidth
    EXPECT_EQ(int32At(20), 2250);  // imageHeight
    EXPECT_EQ(int32At(24), 4000);  // inWidth
    EXPECT_EQ(int32At(28), 2250);  // inHeight
    EXPECT_EQ(int32At(32), 3);     // perfLevel
    EXPECT_EQ(bytes[36], 1);       // testPower
    for (size_t i = 37; i < 293; ++i) {
        ASSERT_EQ(bytes[i], 0) << "reserved byte " << i;
    }
    ASSERT_NE(init.contextArgument, nullptr);
    ASSERT_NE(init.contextAfter, nullptr);

    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
    ASSERT_EQ(recording.Count(), 2u);
    const RecordedDspCall& deinit = recording.At(1);
    EXPECT_EQ(deinit.kind, RecordedDspCall::kDeinit);
    // Deinit is handed the same slot that init filled.
    EXPECT_EQ(deinit.contextArgument, init.contextArgument);
}

struct TestPowerCase {
    const char* name;
    const char* value;  // null: unset
    uint8_t expected;
};

class TestPowerTest : public StreamRigTest, public ::testing::WithParamInterface<TestPowerCase> {};

TEST_P(TestPowerTest, FollowsTheProperty) {
    if (GetParam().value != nullptr) {
        properties.Set("vendor.nimbrel.testpower_enable", GetParam().value);
    }
    Recording recording(FaultDsp("recording"));
    UseDsp("recording");
    void* handle = Init();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(recording.Count(), 1u);
    EXPECT_EQ(recording.At(0).record[36], GetParam().expected);
    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, TestPowerTest,
                         ::testing::Values(TestPowerCase{"Set", "1", 1}, TestPowerCase{"Ten", "10", 1},
                                           TestPowerCase{"Zero", "0", 0}, TestPowerCase{"Unset", nullptr, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamTest, TestPowerIsReadAtEveryInit) {
    Recording recording(FaultDsp("recording"));
    UseDsp("recording");
    void* first = Init();
    properties.Set("vendor.nimbrel.testpower_enable", "1");
    void* second = Init();
    ASSERT_EQ(recording.Count(), 2u);
    EXPECT_EQ(recording.At(0).record[36], 0);
    EXPECT_EQ(recording.At(1).record[36], 1);
    EXPECT_EQ(PelorixAlgoDeinit(&first), 0);
    EXPECT_EQ(PelorixAlgoDeinit(&second), 0);
}

TEST_F(StreamTest, TwoStreamsHoldTheLibraryEach) {
    // The model does not run, so the reference library copies the frame: the
    // copy shows the second stream's context survived the first one's deinit.
    properties.Set("vendor.pelorix.bypassmodel", "1");
    void* first = Init();
    void* second = Init();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(PelorixAlgoDeinit(&first), 0);
    ASSERT_TRUE(LibraryLoaded(DspLibrary("reference")));

    MemfdBuffer input(kFrameBytes);
    MemfdBuffer output(kFrameBytes);
    input.FillPattern(3);
    PelorixProcessParam frame = FrameRecord(input.Object(), output.Object(), 1);
    EXPECT_EQ(PelorixAlgoProcess(second, &frame, kRecordSize), 0);
    EXPECT_EQ(std::memcmp(input.Data(), output.Data(), kFrameBytes), 0);
    EXPECT_EQ(PelorixAlgoDeinit(&second), 0);
    EXPECT_FALSE(LibraryLoaded(DspLibrary("reference")));
}

// Every way out of set-up ends the "PelorixAlgoInit" section: its [ALGOTIME]
// line after the failure's own line, and the trace section closed.
struct SectionCase {
    const char* name;
    const char* root;
    std::function<void(PelorixInitParam&)> change;
    const char* failure;  // the PelorixAlgoInit line of the failure; null for success
};

class InitSectionTest : public StreamRigTest, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(InitSectionTest, EndsOnEveryReturn) {
    const SectionCase& c = GetParam();
    properties.Set("vendor.pmu.enable", "1");
    properties.Set("vendor.pmu.with_trace", "1");
    properties.Set("debug.atrace.tags.enableflags", "0x400");
    const std::string traceFile = dir.File("trace.json");
    setenv("PELORIX_TRACE_FILE", traceFile.c_str(), 1);
    UseDsp(c.root);
    c.change(param);

    void* handle = nullptr;
    const int32_t result = PelorixAlgoInit(&handle, &param, kRecordSize);
    EXPECT_EQ(result, c.failure == nullptr ? 0 : PELORIX_RC_Error);

    const std::vector<LogLine> timing = log.Matching("[ALGOTIME]");
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_EQ(timing[0].name, "PelorixAlgoInit");
    EXPECT_EQ(timing[0].priority, 4);
    EXPECT_EQ(timing[0].body.rfind(Format("[ALGOTIME] %36s cost: ", "PelorixAlgoInit"), 0), 0u)
        << timing[0].body;
    if (c.failure != nullptr) {
        const long failure = IndexOfExact("PelorixAlgoInit", c.failure);
        ASSERT_NE(failure, -1);
        EXPECT_LT(failure, log.IndexOf("[ALGOTIME]"));
    }
    const std::string trace = ReadWholeFile(traceFile);
    EXPECT_NE(trace.find("{\"name\":\"PelorixAlgoInit\",\"ph\":\"B\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("{\"name\":\"PelorixAlgoInit\",\"ph\":\"E\""), std::string::npos) << trace;
    if (handle != nullptr) {
        EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InitSectionTest,
    ::testing::Values(
        SectionCase{"Success", "reference", [](PelorixInitParam&) {}, nullptr},
        SectionCase{"CheckInitParam", "reference", [](PelorixInitParam& p) { p.inStride = 4100; },
                    "CheckInitParam failed"},
        SectionCase{
            "Geometry", "reference", [](PelorixInitParam& p) { p.inSliceHeight = 2160; },
            "unmatch size between sensor and model, got (h=2160, w=4096) unexpect for (h=2304, w=4096) fixed "
            "model"},
        SectionCase{"LoadQNN", "missing", [](PelorixInitParam&) {}, "LoadQNN failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::test
