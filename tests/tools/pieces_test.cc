// The harness's own pieces, in-process: the figures of the summary, the
// reading of [ALGOTIME] lines, frame ordering and generation, the preview
// scaling and the argument checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pelorix-run/frame_source.h"
#include "pelorix-run/options.h"
#include "pelorix-run/preview.h"
#include "pelorix-run/stats.h"

namespace pelorix::tools {
namespace {

TEST(SpreadTest, FiguresOfUnsortedValues) {
    struct Case {
        std::vector<double> values;
        double min, median, p95, max;
    };
    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i) {
        twenty.push_back(i);
    }
    const Case cases[] = {
        {{7}, 7, 7, 7, 7},
        {{4, 1, 3, 2}, 1, 2.5, 4, 4},
        // Nearest rank: 95 % of 20 values is the 19th, not the largest.
        {twenty, 1, 10.5, 19, 20},
        {{5, 1, 9}, 1, 5, 9, 9},
    };
    for (const Case& c : cases) {
        const Spread spread = SpreadOf(c.values);
        EXPECT_EQ(spread.count, c.values.size());
        EXPECT_DOUBLE_EQ(spread.min, c.min);
        EXPECT_DOUBLE_EQ(spread.median, c.median);
        EXPECT_DOUBLE_EQ(spread.p95, c.p95);
        EXPECT_DOUBLE_EQ(spread.max, c.max);
    }
    EXPECT_EQ(SpreadOf({}).count, 0u);
}

TEST(AlgotimeTest, ReadsTheLibraryLineAndNothingElse) {
    char line[160];
    std::snprintf(line, sizeof(line), "[ALGOTIME] %36s cost: %8.2f ms\n", "CDSPProcess", 12.5);
    std::snprintf(line + 80, 80, "[ALGOTIME] %36s cost: %8.2f ms", "a section name longer than thirty-six",
                  0.25);
    struct Case {
        std::string body;
        bool parsed;
        std::string section;
        double ms;
    };
    const Case cases[] = {
        {line, true, "CDSPProcess", 12.5},
        {line + 80, true, "a section name longer than thirty-six", 0.25},
        {"[ALGOTIME]   SetKB cost: 1e-2 ms", true, "SetKB", 0.01},
        {"ALGOTIME SetKB cost: 1.00 ms", false, "", 0},
        {"[ALGOTIME] SetKB cost: fast ms", false, "", 0},
        {"[ALGOTIME] SetKB cost: 1.00", false, "", 0},
        {"[ALGOTIME]  cost: 1.00 ms", false, "", 0},
        {"QNNProcess run failed, run direct memcpy", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string section;
        double ms = -1;
        EXPECT_EQ(ParseAlgotime(c.body, &section, &ms), c.parsed) << c.body;
        if (c.parsed) {
            EXPECT_EQ(section, c.section);
            EXPECT_DOUBLE_EQ(ms, c.ms);
        }
    }

    AlgotimeTable table;
    EXPECT_TRUE(table.Add("[ALGOTIME]    SetKB cost:     0.10 ms"));
    EXPECT_TRUE(table.Add("[ALGOTIME]    SetKB cost:     0.30 ms"));
    EXPECT_TRUE(table.Add("[ALGOTIME]    CDSPProcess cost:     4.00 ms"));
    EXPECT_FALSE(table.Add("bypass algo"));
    const auto sections = table.Sections();
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections.at("SetKB").count, 2u);
    EXPECT_DOUBLE_EQ(sections.at("SetKB").median, 0.2);
    EXPECT_DOUBLE_EQ(sections.at("SetKB").max, 0.3);
    EXPECT_EQ(sections.at("CDSPProcess").count, 1u);
}

TEST(FramesTest, DumpsSortByTheirFrameNumber) {
    std::vector<std::string> names = {"pelorix_src10.raw",   "pelorix_src2.raw", "pelorix_src0.raw",
                                      "pelorix_src002x.raw", "pelorix_dst1.raw", "pelorix_src1.raw"};
    std::sort(names.begin(), names.end(), NaturalLess);
    const std::vector<std::string> expected = {"pelorix_dst1.raw",    "pelorix_src0.raw",
                                               "pelorix_src1.raw",    "pelorix_src2.raw",
                                               "pelorix_src002x.raw", "pelorix_src10.raw"};
    EXPECT_EQ(names, expected);
}

TEST(FramesTest, RampRunsFromFirstToLastFrame) {
    const Ramp ramp{100, 400};
    EXPECT_DOUBLE_EQ(ramp.At(0, 4), 100);
    EXPECT_DOUBLE_EQ(ramp.At(1, 4), 200);
    EXPECT_DOUBLE_EQ(ramp.At(3, 4), 400);
    EXPECT_DOUBLE_EQ(ramp.At(0, 1), 100);
}

std::vector<uint8_t> Pattern(int32_t bits, double noise, uint32_t seed, uint64_t index) {
    constexpr int32_t kWidth = 64;
    constexpr int32_t kHeight = 32;
    std::vector<uint8_t> frame(2 * kWidth * kHeight);
    TestPattern pattern(kWidth, kHeight, bits, noise, seed);
    std::string error;
    EXPECT_TRUE(pattern.Fill(index, frame.data(), &error));
    return frame;
}

uint32_t MaxSample(const std::vector<uint8_t>& frame) {
    uint32_t max = 0;
    for (size_t i = 0; i < frame.size(); i += 2) {
        max = std::max<uint32_t>(max, frame[i] | (frame[i + 1] << 8));
    }
    return max;
}

TEST(FramesTest, PatternIsDeterministicMovesAndKeepsToItsDepth) {
    for (const int32_t bits : {8, 10, 12, 16}) {
        const std::vector<uint8_t> first = Pattern(bits, 0, 1, 0);
        EXPECT_EQ(first, Pattern(bits, 0, 1, 0)) << bits;
        EXPECT_NE(first, Pattern(bits, 0, 1, 1)) << bits;
        EXPECT_LE(MaxSample(first), (1u << bits) - 1) << bits;
        // Noise large enough to clip must still keep to the depth.
        const std::vector<uint8_t> noisy = Pattern(bits, 1e6, 3, 0);
        EXPECT_LE(MaxSample(noisy), (1u << bits) - 1) << bits;
        EXPECT_EQ(noisy, Pattern(bits, 1e6, 3, 0)) << bits;
        EXPECT_NE(noisy, Pattern(bits, 1e6, 4, 0)) << bits;
        EXPECT_NE(noisy, first) << bits;
    }
}

std::vector<uint8_t> Frame(int32_t width, int32_t height, const std::vector<uint16_t>& samples) {
    std::vector<uint8_t> frame(2 * width * height);
    for (size_t i = 0; i < samples.size(); ++i) {
        frame[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
        frame[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
    }
    return frame;
}

TEST(PreviewTest, ScalesFromSampleDepthAndClipsAboveIt) {
    // 10-bit: 0 is black, 1023 white, 512 about half, 4000 (beyond the depth) white.
    const std::vector<uint8_t> frame = Frame(4, 1, {0, 1023, 512, 4000});
    const Image image = RenderRaw(frame.data(), 4, 1, 10, Bayer::kNone, 1);
    ASSERT_EQ(image.width, 4);
    ASSERT_EQ(image.channels, 1);
    EXPECT_EQ(image.pixels, (std::vector<uint8_t>{0, 255, 128, 255}));

    // A 2 x 2 block averages.
    const std::vector<uint8_t> block = Frame(2, 2, {0, 1023, 1023, 0});
    const Image half = RenderRaw(block.data(), 2, 2, 10, Bayer::kNone, 2);
    ASSERT_EQ(half.width, 1);
    EXPECT_EQ(half.pixels, (std::vector<uint8_t>{128}));
}

TEST(PreviewTest, BayerCellsBecomeColours) {
    // One cell: red 1023, greens 0 and 510, blue 255 (10-bit).
    struct Case {
        Bayer bayer;
        std::vector<uint16_t> cell;  // row-major 2 x 2
    };
    const Case cases[] = {
        {Bayer::kRggb, {1023, 0, 510, 255}},
        {Bayer::kBggr, {255, 0, 510, 1023}},
        {Bayer::kGrbg, {0, 1023, 255, 510}},
        {Bayer::kGbrg, {0, 255, 1023, 510}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> frame = Frame(2, 2, c.cell);
        const Image image = RenderRaw(frame.data(), 2, 2, 10, c.bayer, 1);
        ASSERT_EQ(image.channels, 3);
        ASSERT_EQ(image.width, 1);
        EXPECT_EQ(image.pixels, (std::vector<uint8_t>{255, 64, 64})) << BayerName(c.bayer);
    }
}

TEST(OptionsTest, RefusesWhatItCannotActOn) {
    const BuildDefaults defaults{"lib.so", "config.xml", "root"};
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--frames", "0"}, "--frames 0 is out of range"},
        {{"--frames", "ten"}, "--frames wants an integer"},
        {{"--frames"}, "--frames needs a value"},
        {{"--width", "-4"}, "--width -4 is out of range"},
        {{"--width", "4096x"}, "--width wants an integer"},
        {{"--bits", "17"}, "--bits 17 is out of range"},
        {{"--iso", "-1"}, "--iso -1 is out of range"},
        {{"--iso", "100:abc"}, "--iso wants a number"},
        {{"--lux", "nan"}, "--lux wants a number"},
        {{"--prop", "=1"}, "--prop wants name=value"},
        {{"--prop", "vendor.pmu.enable"}, "--prop wants name=value"},
        {{"--check", "all"}, "--check knows only 'copy'"},
        {{"--trace=yes"}, "--trace takes no value"},
        {{"--noise", "-1"}, "--noise must not be negative"},
        {{"--noise", "2", "a.raw"}, "--noise applies to generated frames"},
        {{"--out", ""}, "--out wants a folder"},
        {{"--frame", "3"}, "unknown option --frame"},
    };
    for (const Case& c : cases) {
        try {
            ParseRunOptions(c.args, defaults);
            ADD_FAILURE() << "accepted " << c.args[0];
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(OptionsTest, TakesValuesBothWaysAndKeepsPropertiesInOrder) {
    const RunOptions options = ParseRunOptions(
        {"--frames=3", "--iso", "100:400", "--prop", "a=1", "--prop=b=x=y", "--check", "copy", "f.raw"},
        {"lib.so", "config.xml", "root"});
    EXPECT_EQ(options.frames.value_or(0), 3u);
    EXPECT_DOUBLE_EQ(options.iso.from, 100);
    EXPECT_DOUBLE_EQ(options.iso.to, 400);
    ASSERT_EQ(options.properties.size(), 2u);
    EXPECT_EQ(options.properties[1].first, "b");
    EXPECT_EQ(options.properties[1].second, "x=y");
    EXPECT_TRUE(options.checkCopy);
    EXPECT_EQ(options.inputs, std::vector<std::string>{"f.raw"});
    EXPECT_EQ(options.library, "lib.so");
}

TEST(OptionsTest, NoiseIsoPoints) {
    struct Case {
        std::vector<std::string> args;
        std::vector<uint32_t> points;
    };
    const Case cases[] = {
        {{"--iso", "100:800"}, {100, 200, 400, 800}},
        {{"--iso", "100:1000"}, {100, 200, 400, 800, 1000}},
        {{"--iso", "0:300:100"}, {0, 100, 200, 300}},
        {{"--iso", "50:50"}, {50}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsoPoints(ParseNoiseOptions(c.args, {"", "c.xml", ""})), c.points) << c.args[1];
    }
    EXPECT_THROW(ParseNoiseOptions({"--iso", "800:100"}, {"", "c.xml", ""}), UsageError);
    EXPECT_THROW(ParseNoiseOptions({"--iso", "0:100000:1"}, {"", "c.xml", ""}), UsageError);
    EXPECT_THROW(ParseNoiseOptions({"--iso", "100"}, {"", "c.xml", ""}), UsageError);
}

}  // namespace
}  // namespace pelorix::tools
