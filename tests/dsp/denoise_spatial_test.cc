// The pool path's spatial stage, in the vector layer and in its scalar loops,
// against the shared block-by-block definition: on widths whose rows end in
// part of a vector (and in none), on heights with and without interior
// rows, frame after frame so that the blocks' ages differ.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise_cpu.h"
#include "denoise_fixed.h"
#include "dsp/denoise_scene.h"

namespace pelorix::test {
namespace {

using reference::CpuDenoiser;
using reference::DenoiseSettings;

struct SpatialCase {
    const char* name;
    int width;
    int height;
    bool scalar;  // the scalar loops instead of the vector code
};

// Named in the test's name, not dumped as bytes.
void PrintTo(const SpatialCase& c, std::ostream* os) {
    *os << c.name;
}

class SpatialStageTest : public ::testing::TestWithParam<SpatialCase> {};

TEST_P(SpatialStageTest, GivesTheBitsOfTheBlockDefinition) {
    const SpatialCase& c = GetParam();
    CpuDenoiser denoiser;
    ASSERT_TRUE(denoiser.Init(c.width, c.height, DenoiseSettings{}, 2));
    denoiser.UseScalarSpatial(c.scalar);
    if (c.scalar) {
        EXPECT_STREQ(denoiser.SpatialPath(), "scalar");
    }
    std::vector<uint16_t> out(static_cast<size_t>(c.width) * c.height);
    std::vector<uint16_t> expected(out.size());
    for (int i = 0; i < 6; ++i) {
        // A pan and an object that moves over it, then a cut: fresh, deep and
        // restarted blocks side by side.
        const Rect object{2 + 6 * i, 2, 12, 12};
        const RawFrame clean = MakeScene(c.width, c.height, i < 4 ? 5 : 6, i, i / 2, object);
        const RawFrame noisy = AddNoise(clean, kIntK, kIntB, 500 + i);
        denoiser.Process(noisy.samples.data(), out.data(), kIntK, kIntB, 10);
        // After the frame the state holds what its spatial stage read.
        const reference::DenoiseState& st = denoiser.State();
        const reference::DenoiseTables& tables = denoiser.Tables();
        const int32_t* prm = tables.Params();
        std::memset(expected.data(), 0, expected.size() * sizeof(uint16_t));
        for (int by = 0; by < prm[DN_P_BH]; ++by) {
            for (int bx = 0; bx < prm[DN_P_BW]; ++bx) {
                dn_spatial_block(st.acc[st.spatialAcc].get(), st.lum.get(), st.age[st.current].get(),
                                 tables.Inverse(), tables.Recip(), prm, expected.data(), bx, by);
            }
        }
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const size_t at = static_cast<size_t>(y) * c.width + x;
                ASSERT_EQ(out[at], expected[at])
                    << "frame " << i << ", sample (" << x << ", " << y << ") of " << denoiser.SpatialPath();
            }
        }
    }
}

// Widths of 1, 33 and 65 blocks: no interior at all, and interiors of 29 and
// 61 blocks, which end in part of a vector of 4 or of 8; of 7, 12 and 13
// blocks: an interior shorter than a vector, one of whole vectors only, and
// one with a single block left over. Heights of 1, 3, 5 and 17 blocks: no
// interior row, one, many.
INSTANTIATE_TEST_SUITE_P(
    Geometries, SpatialStageTest,
    ::testing::Values(SpatialCase{"W2H2Vector", 2, 2, false}, SpatialCase{"W2H34Vector", 2, 34, false},
                      SpatialCase{"W66H6Vector", 66, 6, false}, SpatialCase{"W66H10Vector", 66, 10, false},
                      SpatialCase{"W66H34Vector", 66, 34, false},
                      SpatialCase{"W130H10Vector", 130, 10, false},
                      SpatialCase{"W130H34Vector", 130, 34, false},
                      SpatialCase{"W14H34Vector", 14, 34, false}, SpatialCase{"W24H34Vector", 24, 34, false},
                      SpatialCase{"W26H34Vector", 26, 34, false}, SpatialCase{"W66H34Scalar", 66, 34, true},
                      SpatialCase{"W130H34Scalar", 130, 34, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::test
