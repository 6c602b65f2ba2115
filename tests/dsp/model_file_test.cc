// The reference library's model file: what it reads, and every way a file
// can be wrong, each named with its line.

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
    const std::string path =
        dir.Write("m.txt",
                  "pelorix-reference-model 1\n# settings\n\npath cpu\nstrength 1.5  # inline\n"
                  "temporal_depth 8\nnoise_scale_exponent 4\nsearch_radius 1\nthreads 3\n");
    ModelSettings settings;
    std::string problem;
    ASSERT_EQ(ReadModelFile(path, settings, problem), ModelFileStatus::kRead) << problem;
    EXPECT_EQ(settings.path, ExecutionPath::kCpu);
    EXPECT_DOUBLE_EQ(settings.denoise.strength, 1.5);
    EXPECT_EQ(settings.denoise.temporalDepth, 8);
    EXPECT_EQ(settings.denoise.noiseScaleExponent, 4);
    EXPECT_EQ(settings.denoise.searchRadius, 1);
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
                      MalformedCase{"TwoValues", "pelorix-reference-model 1\nthreads 2 3\n",
                                    "2: more than one value after \"threads\""},
                      MalformedCase{"Twice", "pelorix-reference-model 1\nthreads 2\nthreads 3\n",
                                    "3: \"threads\" given twice"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::test
