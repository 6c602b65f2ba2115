// The spatial pyramid before the block bilateral: its integer steps on small
// planes (the coarse sums, the bilinear correction and its gate, the range
// tests in quarter units), and the denoiser with and without it: a first
// frame at high noise gains clearly more, edges and thin lines keep their
// contrast, flat areas their mean, and old history is left nearly alone.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "denoise_cpu.h"
#include "denoise_fixed.h"
#include "denoise_pyramid_vector.h"
#include "dsp/denoise_scene.h"

namespace pelorix::test {
namespace {

using reference::CpuDenoiser;
using reference::DenoiseSettings;

// High noise: k = 3.2, b = 16, a deviation of about 40 at mid grey (10 bits).
constexpr int32_t kHighK = 13107;
constexpr int32_t kHighB = 262144;

// Without the transform-domain stage, which would take h' through the
// frame's output: these tests read h' where the bilateral read it.
DenoiseSettings WithLevels(int levels) {
    DenoiseSettings s;
    s.pyramidLevels = levels;
    s.wienerStage = 0;
    return s;
}

RawFrame FirstFrame(const RawFrame& noisy, int levels) {
    CpuDenoiser d;
    EXPECT_TRUE(d.Init(noisy.width, noisy.height, WithLevels(levels), 2));
    RawFrame out = FlatFrame(noisy.width, noisy.height);
    d.Process(noisy.samples.data(), out.samples.data(), kHighK, kHighB, 10);
    return out;
}

// A parameter block as the tables build it for a frame of W x H at high noise.
struct Tables {
    Tables(int width, int height) {
        EXPECT_TRUE(denoiser.Init(width, height, DenoiseSettings{}, 1));
        std::vector<uint16_t> in(static_cast<size_t>(width) * height, 300);
        std::vector<uint16_t> out(in.size());
        denoiser.Process(in.data(), out.data(), kHighK, kHighB, 10);
    }
    const int32_t* prm() { return denoiser.Tables().Params(); }
    CpuDenoiser denoiser;
};

TEST(PyramidTest, RangeTestsInQuarterUnitsAreTheFineOnes) {
    Tables t(64, 32);
    const int32_t* prm = t.prm();
    for (int a : {8, 12, 32, 128, 255}) {
        for (int d = 0; d < 4 * prm[DN_P_RLIM + a] + 8; d += 3) {
            for (int p = 0; p < prm[DN_P_PLO + a] + prm[DN_P_PLIM + a] + 8; p += 5) {
                const int32_t fine =
                    dn_phase_weight(dn_range_weight(d, prm[DN_P_RINV + a], prm[DN_P_RLIM + a]), p,
                                    prm[DN_P_PLO + a], prm[DN_P_PINV + a], prm[DN_P_PLIM + a]);
                ASSERT_EQ(dn_pyr_weight(4 * d, 4 * p, prm, a), fine)
                    << "age " << a << ", d " << d << ", p " << p;
            }
        }
    }
}

TEST(PyramidTest, CoarseAgeIsFourTimesTheYoungestBlocksUpToTheTable) {
    Tables t(6, 6);  // 3 x 3 blocks: the last coarse column and row repeat a block
    const int32_t* prm = t.prm();
    struct Case {
        uint8_t ages[9];
        int cx, cy, expected;
    } const cases[] = {
        {{8, 16, 24, 8, 8, 8, 8, 8, 8}, 0, 0, 32},       {{16, 24, 8, 40, 24, 8, 8, 8, 8}, 0, 0, 64},
        {{8, 8, 20, 8, 8, 30, 8, 8, 8}, 1, 0, 80},   // blocks 2 and 5 only
        {{8, 8, 8, 8, 8, 8, 8, 8, 100}, 1, 1, 255},  // block 8 alone, clamped to the table
        {{64, 64, 64, 64, 64, 64, 9, 64, 64}, 0, 1, 36},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dn_pyr_age(c.ages, prm, c.cx, c.cy), c.expected) << c.cx << ", " << c.cy;
    }
}

TEST(PyramidTest, CoarseSamplesAreTheSumsOfTheirPhasesRepeatingAnOddEdge) {
    Tables t(6, 4);  // 3 x 2 blocks: coarse 2 x 1, the second repeating block column 2
    const int32_t* prm = t.prm();
    ASSERT_EQ(prm[DN_P_PBW], 2);
    ASSERT_EQ(prm[DN_P_PBH], 1);
    std::vector<uint16_t> acc(24);
    for (int i = 0; i < 24; ++i) {
        acc[i] = static_cast<uint16_t>(1000 * (i % 6) + 100 * (i / 6) + (i == 5 ? 16000 : 0));
    }
    std::vector<uint16_t> pyr(8, 0xFFFF);
    dn_pyr_down_block(acc.data(), prm, pyr.data(), 0, 0);
    dn_pyr_down_block(acc.data(), prm, pyr.data(), 1, 0);
    // Sample (x, y) holds 1000 x + 100 y (+16000 at (5, 0)); coarse plane 4 samples a row.
    const uint16_t expected[8] = {
        0 + 2000 + 200 + 2200,      // phase (0, 0) of blocks (0..1, 0..1): x 0, 2; y 0, 2
        1000 + 3000 + 1200 + 3200,  // (1, 0): x 1, 3
        2 * (4000 + 4200),          // block column 2 twice: x 4
        2 * (21000 + 5200),         // x 5, with 16000 more at y 0
        100 + 2100 + 300 + 2300,    // (0, 1): y 1, 3
        1100 + 3100 + 1300 + 3300, 2 * (4100 + 4300), 2 * (5100 + 5300),
    };
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pyr[i], expected[i]) << "coarse sample " << i;
    }
}

// The correction on 4 x 4 blocks of a flat history (every sample 1000, so
// every block passes both tests in full) from one coarse block changed by
// `delta` quarter units: bilinear in sixteenths (9, 3, 3, 1), over quarter
// units, rounded to whole VST units.
TEST(PyramidTest, TheCorrectionIsBilinearInWholeUnits) {
    Tables t(8, 8);
    const int32_t* prm = t.prm();
    struct Case {
        int delta;
        int cx, cy;
        int expected[16];  // change of each block, row by row
    } const cases[] = {
        // At the frame's edge the far tap is the near one again: 9 + 3 = 12, 3 + 1 = 4.
        {64, 1, 1, {0, 0, 0, 0, 0, 1, 3, 4, 0, 3, 9, 12, 0, 4, 12, 16}},
        {-64, 1, 1, {0, 0, 0, 0, 0, -1, -3, -4, 0, -3, -9, -12, 0, -4, -12, -16}},
        {64, 0, 0, {16, 12, 4, 0, 12, 9, 3, 0, 4, 3, 1, 0, 0, 0, 0, 0}},
        // Halves round up: 12 x 8 / 64 = 1.5 gives 2 and -1.5 gives -1; 4 x 8 / 64 = 0.5 gives 1 and
        // -0.5 gives 0; 9 x 8 / 64 = 1.125 gives 1.
        {8, 0, 0, {2, 2, 1, 0, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {-8, 0, 0, {-2, -1, 0, 0, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> acc(64, 1000);
        std::vector<uint16_t> lum(16, 4000);
        std::vector<uint8_t> age(16, 8);
        std::vector<uint16_t> pyr(16, 4000);
        std::vector<uint16_t> pyrOut(pyr);
        for (int p : {0, 1, 4, 5}) {
            pyrOut[2 * c.cy * 4 + 2 * c.cx + p] = static_cast<uint16_t>(4000 + c.delta);
        }
        std::vector<uint16_t> out(64, 0);
        for (int by = 0; by < 4; ++by) {
            for (int bx = 0; bx < 4; ++bx) {
                dn_pyr_up_block(acc.data(), lum.data(), age.data(), pyr.data(), pyrOut.data(), prm,
                                out.data(), bx, by);
            }
        }
        for (int by = 0; by < 4; ++by) {
            for (int bx = 0; bx < 4; ++bx) {
                for (int p : {0, 1, 8, 9}) {
                    ASSERT_EQ(out[2 * by * 8 + 2 * bx + p], 1000 + c.expected[by * 4 + bx])
                        << "delta " << c.delta << " at (" << c.cx << ", " << c.cy << "), block (" << bx
                        << ", " << by << ") sample " << p;
                }
            }
        }
    }
}

// A block far from a coarse block (an edge between them, or a thin line
// inside) takes none of its change; one far from all four keeps h; the
// result stays in the VST range.
TEST(PyramidTest, TheCorrectionStopsAtTheFineRangeTests) {
    Tables t(8, 8);
    const int32_t* prm = t.prm();
    // One sample this much above another is beyond both tests (a luma 16 times, a phase sum 4 times).
    const int step = prm[DN_P_PLO + 8] + prm[DN_P_PLIM + 8];
    ASSERT_LT(300 + 2 * step, prm[DN_P_VST_TOP]);
    std::vector<uint16_t> acc(64, 300);
    std::vector<uint16_t> lum(16, 1200);
    std::vector<uint8_t> age(16, 8);
    std::vector<uint16_t> pyr(16, 1200);
    std::vector<uint16_t> pyrOut(16, 1200 + 64);  // every coarse block moved up by 16 units
    // Block (1, 1) far above all of its coarse taps.
    for (int p : {0, 1, 8, 9}) {
        acc[2 * 1 * 8 + 2 * 1 + p] = static_cast<uint16_t>(300 + step);
    }
    lum[1 * 4 + 1] = static_cast<uint16_t>(4 * (300 + step));
    // Coarse block (1, 1) far above blocks (1, 1) and (2, 2); (2, 2) still takes the other three.
    for (int p : {0, 1, 4, 5}) {
        pyr[2 * 1 * 4 + 2 * 1 + p] = static_cast<uint16_t>(1200 + 8 * step);
        pyrOut[2 * 1 * 4 + 2 * 1 + p] = static_cast<uint16_t>(1200 + 8 * step + 64);
    }
    std::vector<uint16_t> out(64, 0);
    for (int b : {0, 1, 2}) {
        dn_pyr_up_block(acc.data(), lum.data(), age.data(), pyr.data(), pyrOut.data(), prm, out.data(), b, b);
    }
    EXPECT_EQ(out[2 * 1 * 8 + 2 * 1], 300 + step) << "no tap passes: h stays";
    EXPECT_EQ(out[2 * 2 * 8 + 2 * 2], 300 + 7) << "(3 + 3 + 1) x 16 / 16 from the three near taps";
    EXPECT_EQ(out[0], 300 + 16) << "all four taps";
    // Down to 0 and up to the top, not around.
    std::vector<uint16_t> low(64, 2);
    std::vector<uint16_t> lowLum(16, 8);
    std::vector<uint16_t> lowPyr(16, 8);
    std::vector<uint16_t> lowOut(16, 0);
    dn_pyr_up_block(low.data(), lowLum.data(), age.data(), lowPyr.data(), lowOut.data(), prm, out.data(), 0,
                    0);
    EXPECT_EQ(out[0], 0);
    const int top = prm[DN_P_VST_TOP];
    std::vector<uint16_t> high(64, static_cast<uint16_t>(top - 1));
    std::vector<uint16_t> highLum(16, static_cast<uint16_t>(4 * (top - 1)));
    std::vector<uint16_t> highPyr(16, static_cast<uint16_t>(4 * (top - 1)));
    std::vector<uint16_t> highOut(16, static_cast<uint16_t>(4 * (top - 1) + 40));
    dn_pyr_up_block(high.data(), highLum.data(), age.data(), highPyr.data(), highOut.data(), prm, out.data(),
                    0, 0);
    EXPECT_EQ(out[0], top);
}

// The pool path's stages (the coarse level the temporal pass makes band by
// band, its filter, the correction) against the block definitions, from the
// planes the state keeps after a frame: on frames with no interior coarse
// row or column (the row form's border), odd block counts, several bands of
// the temporal pass, and frames after a pan and a cut, so that the ages
// differ.
TEST(PyramidTest, ThePoolStagesGiveTheBitsOfTheBlockDefinitions) {
    const int geometries[][2] = {{2, 2}, {10, 10}, {18, 34}, {22, 14}, {66, 34}, {130, 22}, {20, 318}};
    for (const auto& g : geometries) {
        const int w = g[0];
        const int h = g[1];
        CpuDenoiser d;
        ASSERT_TRUE(d.Init(w, h, WithLevels(1), 3));
        std::vector<uint16_t> out(static_cast<size_t>(w) * h);
        for (int i = 0; i < 5; ++i) {
            const RawFrame clean = MakeScene(w, h, i < 3 ? 5 : 6, i, 0, Rect{2 + 4 * i, 2, 8, 8});
            const RawFrame noisy = AddNoise(clean, kHighK, kHighB, 300 + i);
            d.Process(noisy.samples.data(), out.data(), kHighK, kHighB, 10);
            const reference::DenoiseState& st = d.State();
            const int32_t* prm = d.Tables().Params();
            const size_t coarse = static_cast<size_t>(4) * prm[DN_P_PBW] * prm[DN_P_PBH];
            std::vector<uint16_t> summed(coarse, 0);
            std::vector<uint16_t> filtered(coarse, 0);
            std::vector<uint16_t> corrected(static_cast<size_t>(w) * h, 0);
            for (int cy = 0; cy < prm[DN_P_PBH]; ++cy) {
                for (int cx = 0; cx < prm[DN_P_PBW]; ++cx) {
                    dn_pyr_down_block(st.acc[st.current].get(), prm, summed.data(), cx, cy);
                    dn_pyr_coarse_block(st.pyr.get(), st.age[st.current].get(), prm, filtered.data(), cx, cy);
                }
            }
            for (int by = 0; by < prm[DN_P_BH]; ++by) {
                for (int bx = 0; bx < prm[DN_P_BW]; ++bx) {
                    dn_pyr_up_block(st.acc[st.current].get(), st.lum.get(), st.age[st.current].get(),
                                    st.pyr.get(), st.pyrOut.get(), prm, corrected.data(), bx, by);
                }
            }
            ASSERT_EQ(std::vector<uint16_t>(st.pyr.get(), st.pyr.get() + coarse), summed)
                << w << " x " << h << " frame " << i << ": the coarse level";
            ASSERT_EQ(std::vector<uint16_t>(st.pyrOut.get(), st.pyrOut.get() + coarse), filtered)
                << w << " x " << h << " frame " << i << ": the coarse filter";
            ASSERT_EQ(std::vector<uint16_t>(st.acc[st.spatialAcc].get(), st.acc[st.spatialAcc].get() + w * h),
                      corrected)
                << w << " x " << h << " frame " << i << ": the correction";
        }
    }
}

// The vector forms of the coarse level, the correction and the coarse
// filter against the block definitions, every row of frames whose rows end
// in part of a vector (of 4 and of 8 blocks), with odd and even block
// counts, so that the clamped taps at the frame's edges, the repeated
// blocks past an odd edge and the blocks after the last whole vector are
// covered.
// The planes mix flat stretches (every tap passes), steps of a few times
// the range limits (none or some pass), random ages, and levels at 0 and
// at the top of the VST range, where the result is clamped.
TEST(PyramidTest, TheVectorFormsGiveTheBitsOfTheBlockDefinitions) {
#if PELORIX_REFERENCE_VECTOR
    struct VectorForm {
        const char* name;
        void (*up)(const reference::PyrUpPlanes&, int, uint32_t*, uint16_t*);
        void (*filter)(const reference::PyrFilterPlanes&, int, uint32_t*, uint16_t*);
        void (*down)(const uint16_t*, const int32_t*, int, uint16_t*);
    };
    std::vector<VectorForm> forms{{"the vector build", &reference::PyrUpRowVector,
                                   &reference::PyrFilterRowVector, &reference::PyrDownRowVector}};
    {
        CpuDenoiser probe;
        ASSERT_TRUE(probe.Init(8, 8, DenoiseSettings{}, 1));
        if (std::strcmp(probe.SpatialPath(), "scalar") == 0) {
            GTEST_SKIP() << "this CPU does not run the vector build";
        }
#if PELORIX_REFERENCE_WIDE
        // The AVX-512 build as well, where the CPU has it.
        if (std::strcmp(probe.SpatialPath(), "AVX3") == 0) {
            forms.push_back({"the AVX-512 build", &reference::wide::PyrUpRowVector,
                             &reference::wide::PyrFilterRowVector, &reference::wide::PyrDownRowVector});
        }
#endif
    }
    const int geometries[][2] = {{6, 4},   {8, 6},  {10, 2},  {12, 10}, {18, 6},  {20, 4},  {22, 12}, {24, 2},
                                 {26, 10}, {36, 6}, {38, 14}, {70, 4},  {54, 20}, {70, 26}, {106, 22}};
    const uint8_t ages[] = {1, 2, 3, 5, 8, 16, 40, 255};
    size_t changed = 0;
    size_t kept = 0;
    size_t clamped = 0;
    for (const auto& g : geometries) {
        const int w = g[0];
        const int h = g[1];
        Tables t(w, h);
        const int32_t* prm = t.prm();
        const int bw = prm[DN_P_BW];
        const int bh = prm[DN_P_BH];
        const int top = prm[DN_P_VST_TOP];
        const int step = prm[DN_P_PLO + 8] + prm[DN_P_PLIM + 8];
        rawkit::Random random(static_cast<uint64_t>(w) * 100 + h, 0, 0);
        std::vector<uint16_t> acc(static_cast<size_t>(w) * h);
        std::vector<uint16_t> lum(static_cast<size_t>(bw) * bh);
        std::vector<uint8_t> age(lum.size());
        for (int by = 0; by < bh; ++by) {
            for (int bx = 0; bx < bw; ++bx) {
                const double u = random.Uniform();
                // Mostly a flat level, some blocks a step or two above it, a few at the ends of the range.
                int level = 400 + (u < 0.5 ? 0 : u < 0.7 ? step : u < 0.85 ? 3 * step : 0);
                if (u > 0.93) {
                    level = u > 0.965 ? top - 2 : 1;
                }
                int sum = 0;
                for (int p : {0, 1, w, w + 1}) {
                    const int v = level + static_cast<int>(random.Uniform() * 7) - 3;
                    acc[2 * by * w + 2 * bx + p] = static_cast<uint16_t>(std::clamp(v, 0, top));
                    sum += acc[2 * by * w + 2 * bx + p];
                }
                lum[by * bw + bx] = static_cast<uint16_t>(sum + static_cast<int>(random.Uniform() * 9) - 4);
                age[by * bw + bx] = ages[static_cast<int>(random.Uniform() * 8)];
            }
        }
        const size_t coarse = static_cast<size_t>(4) * prm[DN_P_PBW] * prm[DN_P_PBH];
        std::vector<uint16_t> pyr(coarse);
        for (int cy = 0; cy < prm[DN_P_PBH]; ++cy) {
            for (int cx = 0; cx < prm[DN_P_PBW]; ++cx) {
                dn_pyr_down_block(acc.data(), prm, pyr.data(), cx, cy);
            }
        }
        // Changes of either sign, large enough to carry a block past 0 or the top.
        std::vector<uint16_t> pyrOut(coarse);
        for (size_t i = 0; i < coarse; ++i) {
            const int delta = static_cast<int>(random.Uniform() * 801) - 400;
            pyrOut[i] = static_cast<uint16_t>(std::clamp(pyr[i] + delta, 0, 65535));
        }
        const reference::PyrUpPlanes planes{acc.data(), lum.data(),    age.data(),
                                            pyr.data(), pyrOut.data(), prm};
        std::vector<uint32_t> scratch(reference::PyrUpScratchWords(bw), 0xDEADBEEF);
        std::vector<uint16_t> expected(acc.size(), 0xAAAA);
        for (int by = 0; by < bh; ++by) {
            for (int bx = 0; bx < bw; ++bx) {
                dn_pyr_up_block(acc.data(), lum.data(), age.data(), pyr.data(), pyrOut.data(), prm,
                                expected.data(), bx, by);
            }
        }
        std::vector<uint16_t> filtered(coarse, 0xAAAA);
        for (int cy = 0; cy < prm[DN_P_PBH]; ++cy) {
            for (int cx = 0; cx < prm[DN_P_PBW]; ++cx) {
                dn_pyr_coarse_block(pyr.data(), age.data(), prm, filtered.data(), cx, cy);
            }
        }
        for (const VectorForm& form : forms) {
            // The coarse level, on the same planes.
            std::vector<uint16_t> pyrVector(coarse, 0xAAAA);
            for (int cy = 0; cy < prm[DN_P_PBH]; ++cy) {
                form.down(acc.data(), prm, cy, pyrVector.data());
            }
            const size_t firstSum = static_cast<size_t>(
                std::mismatch(pyrVector.begin(), pyrVector.end(), pyr.begin()).first - pyrVector.begin());
            ASSERT_EQ(firstSum, coarse)
                << form.name << ", " << w << " x " << h << ": coarse sample " << firstSum << ": "
                << pyrVector[firstSum] << " against " << pyr[firstSum];
            std::vector<uint16_t> actual(acc.size(), 0xAAAA);
            for (int by = 0; by < bh; ++by) {
                form.up(planes, by, scratch.data(), actual.data());
            }
            const size_t first = static_cast<size_t>(
                std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin());
            ASSERT_EQ(first, actual.size())
                << form.name << ", " << w << " x " << h << ": sample (" << first % w << ", " << first / w
                << "), block (" << first % w / 2 << ", " << first / w / 2 << "): " << actual[first]
                << " against " << expected[first];
            // The coarse filter, on the coarse level of the same planes.
            std::vector<uint16_t> filteredVector(coarse, 0xAAAA);
            std::vector<uint32_t> filterScratch(reference::PyrFilterScratchWords(bw), 0xDEADBEEF);
            for (int cy = 0; cy < prm[DN_P_PBH]; ++cy) {
                form.filter(reference::PyrFilterPlanes{pyr.data(), age.data(), prm}, cy, filterScratch.data(),
                            filteredVector.data());
            }
            const size_t firstCoarse = static_cast<size_t>(
                std::mismatch(filteredVector.begin(), filteredVector.end(), filtered.begin()).first -
                filteredVector.begin());
            ASSERT_EQ(firstCoarse, coarse)
                << form.name << ", " << w << " x " << h << ": coarse sample " << firstCoarse << ": "
                << filteredVector[firstCoarse] << " against " << filtered[firstCoarse];
        }
        for (size_t i = 0; i < acc.size(); ++i) {
            changed += expected[i] != acc[i] ? 1 : 0;
            kept += expected[i] == acc[i] ? 1 : 0;
            clamped += expected[i] == 0 || expected[i] == top ? 1 : 0;
        }
    }
    // The planes reach every outcome of the gates and the clamps.
    EXPECT_GT(changed, 100u);
    EXPECT_GT(kept, 100u);
    EXPECT_GT(clamped, 10u);
#else
    GTEST_SKIP() << "the build has no vector code";
#endif
}

TEST(PyramidTest, AFirstFrameAtHighNoiseGainsClearlyMore) {
    // Flat patches from dark to bright: what the block filter leaves there is
    // the low-frequency noise the coarse level reaches.
    const RawFrame patches = MakeFlatPatches(256, 192, 64);
    const RawFrame noisy = AddNoise(patches, kHighK, kHighB, 61);
    const double single = Psnr(patches, FirstFrame(noisy, 0));
    const double pyramid = Psnr(patches, FirstFrame(noisy, 1));
    EXPECT_GT(pyramid, single + 1.0) << "flat patches";
    // Texture: no loss.
    const RandomTexture texture(9);
    const RawFrame textured = MakeTextureFrame(texture, 256, 192, 0, 0);
    const RawFrame noisyTexture = AddNoise(textured, kHighK, kHighB, 62);
    EXPECT_GT(Psnr(textured, FirstFrame(noisyTexture, 1)), Psnr(textured, FirstFrame(noisyTexture, 0)))
        << "texture";
}

// The mean error of each sample column around x = 62 over 8 noisy frames,
// with the pyramid and without.
void ColumnErrors(const RawFrame& clean, double (&errors)[2][16]) {
    for (int levels = 0; levels < 2; ++levels) {
        for (double& e : errors[levels]) {
            e = 0.0;
        }
        for (int seed = 0; seed < 8; ++seed) {
            const RawFrame out = FirstFrame(AddNoise(clean, kHighK, kHighB, 900 + seed), levels);
            for (int c = 0; c < 16; ++c) {
                for (int y = 0; y < clean.height; ++y) {
                    errors[levels][c] +=
                        (static_cast<double>(SampleAt(out, 54 + c, y)) - SampleAt(clean, 54 + c, y)) /
                        (8.0 * clean.height);
                }
            }
        }
    }
}

// A step between two flat areas and a line one block wide, two and four
// deviations high (the correction would carry the other side's change or
// flatten the line into its coarse block): no column may come out more than
// 1 DN further from its level than the block filter alone leaves it.
TEST(PyramidTest, EdgesAndThinLinesKeepTheirContrast) {
    for (const bool line : {false, true}) {
        for (const int step : {80, 160}) {
            RawFrame clean = FlatFrame(128, 64);
            for (int y = 0; y < 64; ++y) {
                for (int x = 0; x < 128; ++x) {
                    const bool raised = line ? (x == 62 || x == 63) : x >= 62;
                    SampleAt(clean, x, y) = static_cast<uint16_t>(raised ? 300 + step : 300);
                }
            }
            double errors[2][16];
            ColumnErrors(clean, errors);
            for (int c = 0; c < 16; ++c) {
                EXPECT_LT(std::fabs(errors[1][c]), std::fabs(errors[0][c]) + 1.0)
                    << (line ? "line" : "step") << " of " << step << ", column " << 54 + c << ": "
                    << errors[1][c] << " against " << errors[0][c];
            }
        }
    }
}

TEST(PyramidTest, AFlatAreaKeepsItsMean) {
    const RawFrame patches = MakeFlatPatches(256, 192, 32);
    for (const double lo : {0.0, 300.0}) {
        const double hi = lo == 0.0 ? 300.0 : 1024.0;
        double bias[2] = {0.0, 0.0};
        for (int seed = 0; seed < 4; ++seed) {
            const RawFrame noisy = AddNoise(patches, kHighK, kHighB, 50 + seed);
            for (int levels = 0; levels < 2; ++levels) {
                bias[levels] += PatchBias(patches, FirstFrame(noisy, levels), 32, 6, lo, hi) / 4.0;
            }
        }
        EXPECT_LT(std::fabs(bias[1]), 0.5) << "patches from " << lo << " DN";
        EXPECT_LT(std::fabs(bias[1] - bias[0]), 0.15) << "patches from " << lo << " DN: " << bias[1]
                                                      << " against " << bias[0] << " without the pyramid";
    }
}

// Mean |h' - h| over the frame, VST units: what the pyramid changed.
double MeanCorrection(CpuDenoiser& d) {
    const reference::DenoiseState& st = d.State();
    const uint16_t* h = st.acc[st.current].get();
    const uint16_t* corrected = st.acc[st.spatialAcc].get();
    const int32_t* prm = d.Tables().Params();
    const size_t n = static_cast<size_t>(prm[DN_P_WIDTH]) * prm[DN_P_HEIGHT];
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += std::abs(static_cast<int>(corrected[i]) - static_cast<int>(h[i]));
    }
    return sum / static_cast<double>(n);
}

// A still scene: history 16 frames deep has a quarter of a frame's noise,
// and the change the pyramid makes shrinks with it.
TEST(PyramidTest, OldHistoryIsLeftNearlyAlone) {
    const RawFrame clean = MakeScene(128, 96, 3);
    CpuDenoiser d;
    ASSERT_TRUE(d.Init(128, 96, WithLevels(1), 2));
    std::vector<uint16_t> out(clean.samples.size());
    double first = 0.0;
    double last = 0.0;
    for (int i = 0; i < 16; ++i) {
        const RawFrame noisy = AddNoise(clean, kHighK, kHighB, 700 + i);
        d.Process(noisy.samples.data(), out.data(), kHighK, kHighB, 10);
        ASSERT_NE(d.State().spatialAcc, d.State().current) << "the spatial stage reads h'";
        (i == 0 ? first : last) = MeanCorrection(d);
    }
    EXPECT_GT(first, 0.5) << "the first frame is corrected";
    EXPECT_LT(last, 0.4 * first) << "16 frames deep: " << last << " against " << first;
    // Without a level the spatial stage reads h itself.
    CpuDenoiser plain;
    ASSERT_TRUE(plain.Init(128, 96, WithLevels(0), 2));
    const RawFrame noisy = AddNoise(clean, kHighK, kHighB, 700);
    plain.Process(noisy.samples.data(), out.data(), kHighK, kHighB, 10);
    EXPECT_EQ(plain.State().spatialAcc, plain.State().current);
}

}  // namespace
}  // namespace pelorix::test
