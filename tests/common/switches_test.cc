#include "common/switches.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/log_capture.h"
#include "host/properties_file.h"
#include "platform/platform.h"

namespace pelorix {
namespace {

using host::LogCapture;
using host::PropertiesFile;

TEST(MemsetS, FollowsItsFourCases) {
    unsigned char buffer[32];
    std::memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(memset_s(buffer, 32, 0, 32), 0);
    EXPECT_EQ(buffer[31], 0);

    std::memset(buffer, 0xAA, sizeof(buffer));
    EXPECT_EQ(memset_s(buffer, 0x80000000u, 0, 1), 34);
    EXPECT_EQ(memset_s(buffer, 0, 0, 0), 0) << "destMax and count both 0 write nothing";
    EXPECT_EQ(buffer[0], 0xAA) << "a refused fill writes nothing";

    EXPECT_EQ(memset_s(nullptr, 16, 0, 8), 22);

    EXPECT_EQ(memset_s(buffer, 8, 0xFF, 16), 162);
    EXPECT_EQ(buffer[7], 0xFF);
    EXPECT_EQ(buffer[8], 0xAA) << "only destMax bytes are filled";
}

TEST(HasSetProperty, CountsValuesStartingWithOne) {
    PropertiesFile props({{"p.one", "1"},
                          {"p.ten", "10"},
                          {"p.abc", "1abc"},
                          {"p.zero", "0"},
                          {"p.true", "true"},
                          {"p.y", "y"},
                          {"p.empty", ""},
                          {"p.blank", " 1"}});
    const struct {
        const char* name;
        bool set;
    } cases[] = {{"p.one", true},    {"p.ten", true},    {"p.abc", true},
                 {"p.zero", false},  {"p.true", false},  {"p.y", false},
                 {"p.empty", false}, {"p.blank", false}, {"p.missing", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(HasSetProperty(c.name), c.set) << c.name;
    }
}

TEST(HostProperties, ReadsTheFileAfreshWithCommentsGarbageAndLastAssignment) {
    PropertiesFile props;
    props.WriteRaw(
        "# vendor.a=1\n\ngarbage line without equals\nvendor.a=0\nvendor.a=1\r\nvendor.b=1\nvendor.b=0\n");
    EXPECT_TRUE(HasSetProperty("vendor.a")) << "the last assignment wins, CR LF endings work";
    EXPECT_FALSE(HasSetProperty("vendor.b"));
    EXPECT_FALSE(HasSetProperty("vendor")) << "a prefix of a name is not the name";
    EXPECT_FALSE(HasSetProperty("garbage line without equals"));

    props.WriteRaw("vendor.b=1\n");
    EXPECT_TRUE(HasSetProperty("vendor.b")) << "read afresh on every call";
}

TEST(HostProperties, ValueIsCutAtNinetyOneCharacters) {
    PropertiesFile props({{"long", std::string(200, 'x')}});
    char value[92 + 16];
    std::memset(value, 'Z', sizeof(value));
    EXPECT_EQ(__system_property_get("long", value), 91);
    EXPECT_EQ(std::strlen(value), 91u);
    EXPECT_EQ(value[92], 'Z') << "nothing is written past the 92-byte value";
}

TEST(HostProperties, NoVariableOrMissingFileMeansUnset) {
    char value[92];
    unsetenv("PELORIX_PROPERTIES");
    EXPECT_EQ(__system_property_get("vendor.pmu.enable", value), 0);
    setenv("PELORIX_PROPERTIES", "/nonexistent/props", 1);
    EXPECT_EQ(__system_property_get("vendor.pmu.enable", value), 0);
    EXPECT_STREQ(value, "");
    unsetenv("PELORIX_PROPERTIES");
}

TEST(DebugSwitches, OffUntilReadAndTheDebugLineFollowsThePreviousValue) {
    PropertiesFile props(
        {{"vendor.pmu.enable", "1"}, {"vendor.pmu.with_trace", "1"}, {"vendor.debug_log.enable", "1"}});
    LogCapture log;
    DebugSwitches* switches = GetDebugSwitches();
    EXPECT_FALSE(switches->timing || switches->trace || switches->debugLog) << "all off at load";

    InitDebugSwitches();
    EXPECT_TRUE(switches->timing && switches->trace && switches->debugLog);
    EXPECT_FALSE(log.Contains("= 1!")) << "debug logging was still off while the properties were read";

    InitDebugSwitches();
    EXPECT_EQ(log.Count("vendor.pmu.enable = 1!"), 1u);
    EXPECT_EQ(log.Count("vendor.debug_log.enable = 1!"), 1u);
    const auto lines = log.Matching("= 1!");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[0].name, "HasSetProperty");
    EXPECT_EQ(lines[0].tag, "pelorixdsp006_ALGO");

    props.Set("vendor.debug_log.enable", "0");
    InitDebugSwitches();
    EXPECT_FALSE(switches->debugLog);
}

TEST(AlgoSwitches, ReadOncePerProcess) {
    PropertiesFile props({{"vendor.pelorix.dumpinout", "1"}, {"vendor.pelorix.bypassmodel", "1"}});
    AlgoSwitches* switches = GetAlgoSwitches();
    EXPECT_EQ(switches->dumpInOut.name, "vendor.pelorix.dumpinout");
    EXPECT_EQ(switches->bypassAlgo.name, "vendor.pelorix.bypassalgo");
    EXPECT_EQ(switches->bypassModel.name, "vendor.pelorix.bypassmodel");
    EXPECT_TRUE(switches->dumpInOut.On());
    EXPECT_FALSE(switches->bypassAlgo.On());
    EXPECT_TRUE(switches->bypassModel.On());

    props.Set("vendor.pelorix.bypassalgo", "1");
    props.Set("vendor.pelorix.dumpinout", "0");
    EXPECT_FALSE(GetAlgoSwitches()->bypassAlgo.On()) << "later changes wait for the next load";
    EXPECT_TRUE(GetAlgoSwitches()->dumpInOut.On());
}

}  // namespace
}  // namespace pelorix
