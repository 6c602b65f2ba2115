// The same bits on every machine: digests of the denoiser's outputs on a few
// scenes, made on x86-64 and committed here, which every build (arm64 under
// emulation included) and both forms of the spatial stage must reproduce.
// The inputs' digests come first, so that a failure says whether the scene
// or the denoiser differs. A change to the algorithm that means to change
// the bits makes new digests on x86-64 (a failure prints the value found).

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise_cpu.h"
#include "dsp/denoise_scene.h"

namespace pelorix::test {
namespace {

using reference::CpuDenoiser;
using reference::DenoiseSettings;

// 64-bit FNV-1a over the samples' bytes, low byte first.
class Digest {
  public:
    void Add(const std::vector<uint16_t>& samples) {
        for (const uint16_t s : samples) {
            Byte(static_cast<uint8_t>(s & 0xFF));
            Byte(static_cast<uint8_t>(s >> 8));
        }
    }
    uint64_t Value() const { return mHash; }

  private:
    void Byte(uint8_t b) { mHash = (mHash ^ b) * 0x100000001B3ull; }
    uint64_t mHash = 0xCBF29CE484222325ull;
};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016" PRIX64, value);
    return text;
}

// One frame of a scene: its input and the noise model it is filtered with.
struct SceneFrame {
    RawFrame input;
    int32_t intK;
    int32_t intB;
    int bits;
};

struct DigestCase {
    const char* name;
    std::vector<SceneFrame> (*make)();
    uint64_t input;
    uint64_t output;
};

// Named in the test's name, not dumped as bytes.
void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.name;
}

// A pan with a moving object, the gain moving every frame (the history is
// carried into new units) and a cut at frame 5; odd block counts.
std::vector<SceneFrame> PanObjectCut() {
    std::vector<SceneFrame> frames;
    for (int i = 0; i < 8; ++i) {
        const Rect object{4 + 5 * i, 20, 16, 16};
        const RawFrame clean = MakeScene(134, 78, i < 5 ? 7 : 8, i, i / 3, object);
        frames.push_back({AddNoise(clean, kIntK + 97 * i, kIntB, 60 + i), kIntK + 97 * i, kIntB, 10});
    }
    return frames;
}

// A still scene on a narrow frame: the history deepens, the rows end in part
// of a vector.
std::vector<SceneFrame> StillNarrow() {
    std::vector<SceneFrame> frames;
    const RawFrame clean = MakeScene(66, 34, 3);
    for (int i = 0; i < 5; ++i) {
        frames.push_back({AddNoise(clean, kIntK, kIntB, 700 + i), kIntK, kIntB, 10});
    }
    return frames;
}

// The same samples read as 12-bit ones under an exposure ramp: other tables,
// a dark frame.
std::vector<SceneFrame> TwelveBitRamp() {
    std::vector<SceneFrame> frames;
    for (int i = 0; i < 5; ++i) {
        const int32_t intK = 4000 + 600 * i;
        frames.push_back({AddNoise(MakeScene(130, 66, 11, i, 0), intK, 40000, 900 + i), intK, 40000, 12});
    }
    return frames;
}

// A model that claims no signal-dependent noise, then one of huge noise: the
// tables at their floors and ceilings.
std::vector<SceneFrame> ExtremeModels() {
    std::vector<SceneFrame> frames;
    const RawFrame clean = MakeScene(66, 34, 13);
    const int32_t ks[4] = {-5000, -5000, 2000000000, 2000000000};
    const int32_t bs[4] = {10, 10, 1 << 30, 1 << 30};
    for (int i = 0; i < 4; ++i) {
        frames.push_back({AddNoise(clean, kIntK, kIntB, 40 + i), ks[i], bs[i], 10});
    }
    return frames;
}

class DigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestTest, OutputsMatchTheCommittedDigests) {
    const DigestCase& c = GetParam();
    const std::vector<SceneFrame> frames = c.make();
    Digest input;
    for (const SceneFrame& f : frames) {
        input.Add(f.input.samples);
    }
    ASSERT_EQ(Hex(input.Value()), Hex(c.input)) << "the scene's inputs differ: the denoiser is not compared";
    for (const bool scalar : {false, true}) {
        CpuDenoiser denoiser;
        ASSERT_TRUE(denoiser.Init(frames[0].input.width, frames[0].input.height, DenoiseSettings{}, 3));
        denoiser.UseScalarSpatial(scalar);
        Digest output;
        std::vector<uint16_t> out(frames[0].input.samples.size());
        for (const SceneFrame& f : frames) {
            denoiser.Process(f.input.samples.data(), out.data(), f.intK, f.intB, f.bits);
            output.Add(out);
        }
        EXPECT_EQ(Hex(output.Value()), Hex(c.output)) << "spatial stage: " << denoiser.SpatialPath();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, DigestTest,
    ::testing::Values(
        DigestCase{"PanObjectCut", PanObjectCut, 0xB725F4D08282A19Cull, 0x0F3F95E56A1FBA9Aull},
        DigestCase{"StillNarrow", StillNarrow, 0x4517453EE94484F3ull, 0xA282B0FB89046AA5ull},
        DigestCase{"TwelveBitRamp", TwelveBitRamp, 0x609DCD7A249DC5D2ull, 0xDCBA703063BFF4F1ull},
        DigestCase{"ExtremeModels", ExtremeModels, 0xB97E980E927849ABull, 0xFBFA2956C5F556B9ull}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the build has the vector code and the CPU runs it, the stream takes
// it: otherwise the digests above would hold only the scalar loops.
TEST(DigestTest, TheVectorCodeIsTakenWhereTheBuildHasIt) {
    CpuDenoiser denoiser;
    ASSERT_TRUE(denoiser.Init(66, 34, DenoiseSettings{}, 1));
#if PELORIX_REFERENCE_VECTOR && defined(__aarch64__)
    EXPECT_STREQ(denoiser.SpatialPath(), "NEON");
#elif PELORIX_REFERENCE_VECTOR && defined(__x86_64__)
#if PELORIX_REFERENCE_WIDE
    constexpr bool kWideBuild = true;
#else
    constexpr bool kWideBuild = false;
#endif
    __builtin_cpu_init();
    const bool wide = kWideBuild && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_STREQ(denoiser.SpatialPath(), wide ? "AVX3" : "AVX2");
        // And the AVX2 build where it is asked for.
        denoiser.UseWideVectors(false);
        EXPECT_STREQ(denoiser.SpatialPath(), "AVX2");
    } else {
        EXPECT_STREQ(denoiser.SpatialPath(), "scalar");
    }
#else
    EXPECT_STREQ(denoiser.SpatialPath(), "scalar");
#endif
}

}  // namespace
}  // namespace pelorix::test
