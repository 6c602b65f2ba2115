// The reference library's model file: what it reads, and every way a file
// can be wrong, each named with its line.

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "host/temp_dir.h"
#include "model_file.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

using reference::ExecutionPath;
using reference::ModelFileStatus;
using reference::ModelSettings;

TEST(ModelFileTest, ReadsEveryKey) {
    TempDir dir;
    const std::string path = dir.Write(
        "m.txt",
        "pelorix-reference-model 1\n# settings\n\npath cpu\nstrength 1.5  # inline\n"
        "temporal_depth 8\nnoise_scale_exponent 4\nsearch_radius 1\nmotion_range 40\npyramid_levels 0\n"
        "wiener_stage 0\nthreads 3\n");
    ModelSettings settings;
    std::string problem;
    ASSERT_EQ(ReadModelFile(path, settings, problem), ModelFileStatus::kRead) << problem;
    EXPECT_EQ(settings.path, ExecutionPath::kCpu);
    EXPECT_DOUBLE_EQ(settings.denoise.strength, 1.5);
    EXPECT_EQ(settings.denoise.temporalDepth, 8);
    EXPECT_EQ(settings.denoise.noiseScaleExponent, 4);
    EXPECT_EQ(settings.denoise.searchRadius, 1);
    EXPECT_EQ(settings.denoise.motionRange, 40);
    EXPECT_EQ(settings.denoise.pyramidLevels, 0);
    EXPECT_EQ(settings.denoise.wienerStage, 0);
    EXPECT_EQ(settings.threads, 3);
}

TEST(ModelFileTest, TheShippedFileHoldsTheDefaults) {
    ModelSettings settings;
    std::string problem;
    ASSERT_EQ(ReadModelFile(PELORIX_SHIPPED_MODEL, settings, problem), ModelFileStatus::kRead) << problem;
    const ModelSettings defaults;
    EXPECT_EQ(settings.path, defaults.path);
    EXPECT_DOUBLE_EQ(settings.denoise.strength, defaults.denoise.strength);
    EXPECT_EQ(settings.denoise.temporalDepth, defaults.denoise.temporalDepth);
    EXPECT_EQ(settings.denoise.noiseScaleExponent, defaults.denoise.noiseScaleExponent);
    EXPECT_EQ(settings.denoise.searchRadius, defaults.denoise.searchRadius);
    EXPECT_EQ(settings.denoise.motionRange, defaults.denoise.motionRange);
    EXPECT_EQ(settings.denoise.pyramidLevels, defaults.denoise.pyramidLevels);
    EXPECT_EQ(settings.denoise.wienerStage, defaults.denoise.wienerStage);
    EXPECT_EQ(settings.threads, defaults.threads);
}

TEST(ModelFileTest, AMissingFileLeavesTheDefaults) {
    ModelSettings settings;
    settings.threads = 5;
    std::string problem;
    EXPECT_EQ(ReadModelFile("/nonexistent/model.txt", settings, problem), ModelFileStatus::kMissing);
    EXPECT_EQ(settings.threads, 5);
}

struct MalformedCase {
    const char* name;
    const char* text;
    const char* problem;
};

// Named in the test's name, not dumped as bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, IsRefusedWithItsLine) {
    TempDir dir;
    const std::string path = dir.Write("m.txt", GetParam().text);
    ModelSettings settings;
    settings.threads = 7;
    std::string problem;
    EXPECT_EQ(ReadModelFile(path, settings, problem), ModelFileStatus::kMalformed);
    EXPECT_EQ(problem, path + ":" + GetParam().problem);
    EXPECT_EQ(settings.threads, 7) << "nothing taken from a malformed file";
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedTest,
    ::testing::Values(MalformedCase{"Empty", "", "0: empty: no \"pelorix-reference-model\" line"},
                      MalformedCase{"NoHeader", "path cpu\n",
                                    "1: first line must be \"pelorix-reference-model 1\""},
                      MalformedCase{"FutureVersion", "pelorix-reference-model 2\n",
                                    "1: model file version 2 is not supported (only 1)"},
                      MalformedCase{"UnknownKey", "pelorix-reference-model 1\nsharpness 3\n",
                                    "2: unknown key \"sharpness\""},
                      MalformedCase{"BadPath", "pelorix-reference-model 1\npath dsp\n",
                                    "2: bad value \"dsp\" for \"path\""},
                      MalformedCase{"StrengthNotANumber", "pelorix-reference-model 1\nstrength 1.5x\n",
                                    "2: bad value \"1.5x\" for \"strength\""},
                      MalformedCase{"StrengthNan", "pelorix-reference-model 1\nstrength nan\n",
                                    "2: bad value \"nan\" for \"strength\""},
                      MalformedCase{"DepthTooLarge", "pelorix-reference-model 1\ntemporal_depth 32\n",
                                    "2: bad value \"32\" for \"temporal_depth\""},
                      MalformedCase{"ExponentMissing", "pelorix-reference-model 1\nnoise_scale_exponent\n",
                                    "2: bad value \"\" for \"noise_scale_exponent\""},
                      MalformedCase{"RadiusNegative", "pelorix-reference-model 1\nsearch_radius -1\n",
                                    "2: bad value \"-1\" for \"search_radius\""},
                      MalformedCase{"RangeBeyondTheField", "pelorix-reference-model 1\nmotion_range 97\n",
                                    "2: bad value \"97\" for \"motion_range\""},
                      MalformedCase{"PyramidTooDeep", "pelorix-reference-model 1\npyramid_levels 2\n",
                                    "2: bad value \"2\" for \"pyramid_levels\""},
                      MalformedCase{"WienerStageNotAFlag", "pelorix-reference-model 1\nwiener_stage -1\n",
                                    "2: bad value \"-1\" for \"wiener_stage\""},
                      MalformedCase{"TwoValues", "pelorix-reference-model 1\nthreads 2 3\n",
                                    "2: more than one value after \"threads\""},
                      MalformedCase{"Twice", "pelorix-reference-model 1\nthreads 2\nthreads 3\n",
                                    "3: \"threads\" given twice"}),
    [](const auto& info) { return std::string(info.param.name); });

// What is not a model file is refused at once, by its type or its size,
// without reading it: a device that never ends, a FIFO without a writer (an
// open that waited for one would block init for ever), a folder, a file far
// too large.
TEST(ModelFileTest, RefusesAnythingButASmallRegularFile) {
    TempDir dir;
    const std::string fifo = dir.Path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = dir.Write("large.txt", "pelorix-reference-model 1\n");
    ASSERT_EQ(truncate(large.c_str(), 1 << 20), 0);
    const struct {
        std::string path;
        const char* problem;
    } cases[] = {{"/dev/zero", "not a regular file"},
                 {fifo, "not a regular file"},
                 {dir.Path(), "not a regular file"},
                 {large, "larger than 65536 bytes"}};
    // Today's reader would wait on the FIFO for ever: the alarm ends the test instead.
    alarm(20);
    for (const auto& c : cases) {
        ModelSettings settings;
        std::string problem;
        EXPECT_EQ(ReadModelFile(c.path, settings, problem), ModelFileStatus::kMalformed) << c.path;
        EXPECT_EQ(problem, c.path + ":0: " + c.problem);
    }
    alarm(0);
}

// Binary bytes of a file come back escaped, a NUL included, so that the line
// that reports them shows them all.
TEST(ModelFileTest, EscapesBytesThatAreNotPrintable) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        const char* problem;
    } cases[] = {
        {"pelorix-reference-model 1\npath gp\0u\n"s, "2: bad value \"gp\\x00u\" for \"path\""},
        {"pelorix-reference-model 1\nstrength \x01\xff\x7f\n",
         "2: bad value \"\\x01\\xff\\x7f\" for \"strength\""},
        {"pelorix-reference-model 1\nk\xc3\xa9y 1\n", "2: unknown key \"k\\xc3\\xa9y\""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.Write("m.txt", c.text);
        ModelSettings settings;
        std::string problem;
        EXPECT_EQ(ReadModelFile(path, settings, problem), ModelFileStatus::kMalformed);
        EXPECT_EQ(problem, path + ":" + c.problem);
    }
}

}  // namespace
}  // namespace pelorix::test
