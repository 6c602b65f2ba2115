// The pool path's spatial stage, in the vector layer and in its scalar loops,
// against the shared block-by-block definition: on widths whose rows end in
// part of a vector (and in none), on heights with and without interior
// rows, frame after frame so that the blocks' ages differ.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise_cpu.h"
#include "denoise_fixed.h"
#include "denoise_spatial_vector.h"
#include "dsp/denoise_scene.h"

namespace pelorix::test {
namespace {

using reference::CpuDenoiser;
using reference::DenoiseSettings;

struct SpatialCase {
    const char* name;
    int width;
    int height;
    bool scalar;          // the scalar loops instead of the vector code
    bool narrow = false;  // the AVX2 build where the CPU would take the AVX-512 one
};

// Named in the test's name, not dumped as bytes.
void PrintTo(const SpatialCase& c, std::ostream* os) {
    *os << c.name;
}

class SpatialStageTest : public ::testing::TestWithParam<SpatialCase> {};

TEST_P(SpatialStageTest, GivesTheBitsOfTheBlockDefinition) {
    const SpatialCase& c = GetParam();
    CpuDenoiser denoiser;
    // The bilateral's own output: without the transform-domain stage after it.
    DenoiseSettings settings;
    settings.wienerStage = 0;
    ASSERT_TRUE(denoiser.Init(c.width, c.height, settings, 2));
    denoiser.UseScalarSpatial(c.scalar);
    denoiser.UseWideVectors(!c.narrow);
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

// The vector form's range tests run in 16-bit lanes, exact for the figures
// the tables make and for figures at the ends of what the lanes hold; a row
// with figures beyond that (or a tap weight above 8) must still give the
// block definition's bits. Each case rewrites the figures of the tables;
// the planes mix flat stretches, steps, levels at 0 and the top, and lumas
// across the whole 16-bit range, on rows that end in part of a vector and
// in none.
struct FigureCase {
    const char* name;
    std::function<void(int32_t* prm)> edit;
};

TEST(SpatialVectorFormTest, FiguresAtTheEndsOfTheLanesGiveTheBitsOfTheBlockDefinition) {
#if PELORIX_REFERENCE_VECTOR
    const auto each = [](int32_t* prm, int table, const std::function<int32_t(int)>& f) {
        for (int a = 0; a < DN_AGE_TABLE; ++a) {
            prm[table + a] = f(a);
        }
    };
    const FigureCase cases[] = {
        {"the tables' own", [](int32_t*) {}},
        {"the steepest slopes",
         [&](int32_t* prm) {
             each(prm, DN_P_RINV, [](int) { return 256 * 4096; });
             each(prm, DN_P_PINV, [](int) { return 256 * 4096; });
             each(prm, DN_P_RLIM, [](int) { return 1; });
             each(prm, DN_P_PLIM, [](int) { return 1; });
             each(prm, DN_P_PLO, [](int) { return 0; });
         }},
        {"the widest limits",
         [&](int32_t* prm) {
             each(prm, DN_P_RINV, [](int a) { return 1 + a % 3; });
             each(prm, DN_P_PINV, [](int a) { return 1 + a % 5; });
             each(prm, DN_P_RLIM, [](int) { return 1 << 20; });
             each(prm, DN_P_PLIM, [](int) { return 1 << 20; });
         }},
        {"slopes at the bound of the lanes",
         [&](int32_t* prm) {
             each(prm, DN_P_RINV, [](int a) { return a % 2 == 0 ? 4096 : 4095; });
             each(prm, DN_P_PINV, [](int a) { return a % 2 == 0 ? 4095 : 4096; });
             each(prm, DN_P_RLIM, [](int) { return 65535; });
             each(prm, DN_P_PLIM, [](int) { return 70000; });
         }},
        {"slopes past the bound for some ages",
         [&](int32_t* prm) {
             each(prm, DN_P_RINV, [prm](int a) { return a == 40 ? 1 << 13 : prm[DN_P_RINV + a]; });
             each(prm, DN_P_RLIM, [prm](int a) { return a == 40 ? 65535 : prm[DN_P_RLIM + a]; });
         }},
        {"slopes past the bound for every age, no phase test",
         [&](int32_t* prm) {
             each(prm, DN_P_RINV, [](int) { return 1 << 15; });
             each(prm, DN_P_RLIM, [](int) { return 65535; });
             each(prm, DN_P_PLO, [](int) { return 65535; });
         }},
        {"a floor above every difference, no luma test",
         [&](int32_t* prm) {
             each(prm, DN_P_PLO, [](int) { return 65546; });
             each(prm, DN_P_RINV, [](int) { return 0; });
         }},
        {"a floor below 0",
         [&](int32_t* prm) { each(prm, DN_P_PLO, [](int a) { return a % 4 == 0 ? -5 : 3; }); }},
        {"every tap at the largest weight",
         [](int32_t* prm) { std::fill(prm + DN_P_WS, prm + DN_P_WS + DN_SPATIAL_TAPS, 8); }},
        {"taps above the largest weight",
         [](int32_t* prm) {
             std::fill(prm + DN_P_WS, prm + DN_P_WS + DN_SPATIAL_TAPS, 1);
             prm[DN_P_WS + 3] = 100;
         }},
        {"one tap with nearly all the weight",
         [](int32_t* prm) {
             std::fill(prm + DN_P_WS, prm + DN_P_WS + DN_SPATIAL_TAPS, 0);
             prm[DN_P_WS + DN_SPATIAL_TAPS / 2] = 1;
             prm[DN_P_WS + 3] = DN_WEIGHT_SUM_MAX / 256 - 1;
         }},
    };
    struct VectorForm {
        const char* name;
        void (*row)(const reference::SpatialPlanes&, int, uint32_t*, uint16_t*);
        void (*figures)(const int32_t*, uint32_t*);
    };
    std::vector<VectorForm> forms{
        {"the vector build", &reference::SpatialRowVector, &reference::SpatialFigures}};
    {
        CpuDenoiser probe;
        ASSERT_TRUE(probe.Init(8, 8, DenoiseSettings{}, 1));
        if (std::strcmp(probe.SpatialPath(), "scalar") == 0) {
            GTEST_SKIP() << "this CPU does not run the vector build";
        }
#if PELORIX_REFERENCE_WIDE
        if (std::strcmp(probe.SpatialPath(), "AVX3") == 0) {
            forms.push_back(
                {"the AVX-512 build", &reference::wide::SpatialRowVector, &reference::wide::SpatialFigures});
        }
#endif
    }
    const int geometries[][2] = {{74, 14}, {24, 10}, {22, 10}, {42, 6}, {40, 8}, {38, 8}};
    const uint8_t ages[] = {0, 1, 3, 8, 16, 40, 128, 255};
    size_t between = 0;
    for (const auto& g : geometries) {
        const int w = g[0];
        const int h = g[1];
        CpuDenoiser denoiser;
        ASSERT_TRUE(denoiser.Init(w, h, DenoiseSettings{}, 1));
        std::vector<uint16_t> in(static_cast<size_t>(w) * h, 300);
        std::vector<uint16_t> out(in.size());
        denoiser.Process(in.data(), out.data(), kIntK, kIntB, 10);
        const reference::DenoiseTables& tables = denoiser.Tables();
        const int bw = w / 2;
        const int bh = h / 2;
        const int top = tables.Params()[DN_P_VST_TOP];
        rawkit::Random random(static_cast<uint64_t>(w) * 1000 + h, 0, 0);
        std::vector<uint16_t> acc(in.size());
        std::vector<uint16_t> lum(static_cast<size_t>(bw) * bh);
        std::vector<uint8_t> age(lum.size());
        for (int by = 0; by < bh; ++by) {
            for (int bx = 0; bx < bw; ++bx) {
                const double u = random.Uniform();
                int level = 500 + (u < 0.5 ? 0 : u < 0.7 ? 40 : u < 0.85 ? 400 : 0);
                if (u > 0.93) {
                    level = u > 0.965 ? top - 2 : 1;
                }
                int sum = 0;
                for (int p : {0, 1, w, w + 1}) {
                    const int v = level + static_cast<int>(random.Uniform() * 9) - 4;
                    acc[2 * by * w + 2 * bx + p] = static_cast<uint16_t>(std::clamp(v, 0, top));
                    sum += acc[2 * by * w + 2 * bx + p];
                }
                // Mostly the samples' own luma, some anywhere in 16 bits.
                lum[by * bw + bx] = static_cast<uint16_t>(
                    random.Uniform() < 0.8 ? sum : static_cast<int>(random.Uniform() * 65536));
                age[by * bw + bx] = ages[static_cast<int>(random.Uniform() * 8)];
            }
        }
        for (const FigureCase& c : cases) {
            std::vector<int32_t> prm(tables.Params(), tables.Params() + DN_P_COUNT);
            c.edit(prm.data());
            const reference::SpatialPlanes planes{acc.data(),       lum.data(),     age.data(),
                                                  tables.Inverse(), tables.Recip(), prm.data()};
            std::vector<uint32_t> scratch(reference::SpatialScratchWords(bw), 0xDEADBEEF);
            std::vector<uint16_t> expected(acc.size(), 0xAAAA);
            std::vector<uint16_t> actual(acc.size(), 0xAAAA);
            for (int by = 0; by < bh; ++by) {
                for (int bx = 0; bx < bw; ++bx) {
                    dn_spatial_block(acc.data(), lum.data(), age.data(), tables.Inverse(), tables.Recip(),
                                     prm.data(), expected.data(), bx, by);
                }
            }
            // Each form with the figures of every age made by each row, and
            // made once for all rows.
            std::vector<uint32_t> figures(reference::kSpatialFigureWords, 0xDEADBEEF);
            for (const VectorForm& form : forms) {
                for (const bool shared : {false, true}) {
                    form.figures(prm.data(), figures.data());
                    reference::SpatialPlanes rows = planes;
                    rows.figures = shared ? figures.data() : nullptr;
                    std::fill(actual.begin(), actual.end(), 0xAAAA);
                    for (int by = 0; by < bh; ++by) {
                        form.row(rows, by, scratch.data(), actual.data());
                    }
                    const size_t first = static_cast<size_t>(
                        std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin());
                    ASSERT_EQ(first, actual.size())
                        << form.name << (shared ? " (figures once)" : "") << ", " << c.name << ", " << w
                        << " x " << h << ": sample (" << first % w << ", " << first / w << "), block ("
                        << first % w / 2 << ", " << first / w / 2 << "): " << actual[first] << " against "
                        << expected[first];
                }
            }
            const int otop = prm[DN_P_OUT_TOP];
            for (size_t i = 0; i < acc.size(); ++i) {
                between += expected[i] != tables.Inverse()[std::min(4 * acc[i], otop)] ? 1 : 0;
            }
        }
    }
    // The planes are not all left alone by the filter.
    EXPECT_GT(between, 1000u);
#else
    GTEST_SKIP() << "the build has no vector code";
#endif
}

// Widths of 1, 33 and 65 blocks: no interior at all, and interiors of 29 and
// 61 blocks, which end in part of a vector of 4 or of 8; of 7, 12 and 13
// blocks: an interior shorter than a vector, one of whole vectors only, and
// one with a single block left over. Heights of 1, 3, 5 and 17 blocks: no
// interior row, one, many.
INSTANTIATE_TEST_SUITE_P(
    Geometries, SpatialStageTest,
    ::testing::Values(
        SpatialCase{"W2H2Vector", 2, 2, false}, SpatialCase{"W2H34Vector", 2, 34, false},
        SpatialCase{"W66H6Vector", 66, 6, false}, SpatialCase{"W66H10Vector", 66, 10, false},
        SpatialCase{"W66H34Vector", 66, 34, false}, SpatialCase{"W130H10Vector", 130, 10, false},
        SpatialCase{"W130H34Vector", 130, 34, false}, SpatialCase{"W14H34Vector", 14, 34, false},
        SpatialCase{"W24H34Vector", 24, 34, false}, SpatialCase{"W26H34Vector", 26, 34, false},
        SpatialCase{"W66H34Scalar", 66, 34, true}, SpatialCase{"W130H34Scalar", 130, 34, true},
        SpatialCase{"W26H34Narrow", 26, 34, false, true}, SpatialCase{"W130H34Narrow", 130, 34, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::test
