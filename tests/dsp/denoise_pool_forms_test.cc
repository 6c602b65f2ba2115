// The pool path's own forms of the filter's stages against the shared
// definitions they stand for: the temporal pass (the history moved and
// averaged band by band) against dn_warp_block and dn_temporal_block over the
// whole frame, and the motion search built for the vector layer's target
// (the coarse search and the fine one) against the library's own build. On
// frames whose motion blocks end in part of a run, one block wide or high,
// and tall enough for several bands, with one worker and with several, frame
// after frame under a pan with an object.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "denoise_cpu.h"
#include "denoise_fixed.h"
#include "denoise_tables.h"
#include "denoise_temporal_rows.h"
#include "dsp/denoise_scene.h"

namespace pelorix::test {
namespace {

using reference::CpuDenoiser;
using reference::DenoiseSettings;

struct FormCase {
    const char* name;
    int width;
    int height;
    int workers;
    int motionRange = 64;  // samples: the coarse search's reach, bounded by the frame
    int frames = 7;
    int32_t intK = kIntK;
    int32_t intB = kIntB;
    bool squares = false;  // the black and white squares below instead of the scene
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

// A pan of odd samples (half blocks: fractional vectors) and an object that
// moves over it, then a cut.
RawFrame SceneFrame(const FormCase& c, int i) {
    if (c.squares) {
        // Squares of 8 x 8 samples (a coarse luma each), black or white by
        // a hash of their place, moved a square a frame: lumas at both ends
        // of the range, whose differences over a window row pass 16 bits.
        RawFrame f = FlatFrame(c.width, c.height);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const uint32_t h = (static_cast<uint32_t>(x / 8 + i) * 73856093u) ^
                                   (static_cast<uint32_t>(y / 8) * 19349663u);
                f.samples[static_cast<size_t>(y) * c.width + x] = ((h * 2654435761u) >> 20) & 1 ? 1023 : 0;
            }
        }
        return AddNoise(f, c.intK, c.intB, 700 + i);
    }
    const Rect object{2 + 6 * i, 2, 12, 12};
    const RawFrame clean = MakeScene(c.width, c.height, i < 5 ? 7 : 8, 3 * i, i / 2, object);
    return AddNoise(clean, c.intK, c.intB, 700 + i);
}

class PoolFormTest : public ::testing::TestWithParam<FormCase> {};

// One stream's temporal pass, in the target's form or the plain one.
void CheckTemporalPass(const FormCase& c, bool plain) {
    CpuDenoiser denoiser;
    // Without the spatial pyramid, whose correction goes into the last
    // history's buffer once the pass is done with it, nor the
    // transform-domain stage, whose pilot goes there: what is checked here
    // reads that history after the frame.
    DenoiseSettings settings;
    settings.pyramidLevels = 0;
    settings.wienerStage = 0;
    ASSERT_TRUE(denoiser.Init(c.width, c.height, settings, c.workers));
    denoiser.UsePlainForms(plain);
    const size_t samples = static_cast<size_t>(c.width) * c.height;
    const size_t blocks = samples / 4;
    std::vector<uint16_t> out(samples);
    std::vector<uint16_t> acc(samples);
    std::vector<uint16_t> lumWarp(blocks);
    std::vector<uint16_t> colWarp(blocks);
    std::vector<uint16_t> lum(blocks);
    std::vector<uint8_t> age(blocks);
    int followed = 0;
    for (int i = 0; i < c.frames; ++i) {
        const RawFrame noisy = SceneFrame(c, i);
        denoiser.Process(noisy.samples.data(), out.data(), kIntK, kIntB, 10);
        if (denoiser.LastFrameRestarted()) {
            continue;
        }
        ++followed;
        // After the frame the state still holds what its temporal stage read:
        // the history, its ages, this frame's field and the input's lumas.
        const reference::DenoiseState& st = denoiser.State();
        const reference::DenoiseTables& tables = denoiser.Tables();
        const int32_t* prm = tables.Params();
        const int last = 1 - st.current;
        for (int by = 0; by < prm[DN_P_BH]; ++by) {
            for (int bx = 0; bx < prm[DN_P_BW]; ++bx) {
                dn_warp_block(st.acc[last].get(), st.age[last].get(), st.Field(), noisy.samples.data(),
                              tables.Forward(), prm, acc.data(), lumWarp.data(), colWarp.data(), age.data(),
                              bx, by);
            }
        }
        for (int by = 0; by < prm[DN_P_BH]; ++by) {
            for (int bx = 0; bx < prm[DN_P_BW]; ++bx) {
                dn_temporal_block(noisy.samples.data(), tables.Forward(), st.lumCur.get(), lumWarp.data(),
                                  colWarp.data(), prm, acc.data(), lum.data(), age.data(), bx, by);
            }
        }
        for (size_t k = 0; k < samples; ++k) {
            ASSERT_EQ(st.acc[st.current][k], acc[k])
                << "frame " << i << ", sample " << k % c.width << ", " << k / c.width;
        }
        for (size_t k = 0; k < blocks; ++k) {
            ASSERT_EQ(st.lum[k], lum[k])
                << (plain ? "plain" : "target") << ", frame " << i << ", block " << k;
            ASSERT_EQ(st.age[st.current][k], age[k])
                << (plain ? "plain" : "target") << ", frame " << i << ", block " << k;
        }
    }
    // The pan and the object are followed, not taken for cuts: the pass ran.
    EXPECT_GE(followed, 3);
}

TEST_P(PoolFormTest, TemporalPassGivesTheBitsOfTheBlockDefinitions) {
    CheckTemporalPass(GetParam(), false);
    CheckTemporalPass(GetParam(), true);
}

// The pass's rows on their own, on a field no search gives: every one of the
// 256 phases of a vector, whole vectors, and vectors that reach beyond each
// edge of the frame by more than the cubic's taps, over a history of any
// value up to the largest VST value and ages up to the limit. Bands of a few
// rows, run one after another, as workers run them side by side.
struct RowsCase {
    const char* name;
    int width;
    int height;
    int bandRows;
    int reach;  // blocks a vector may move
};

void PrintTo(const RowsCase& c, std::ostream* os) {
    *os << c.name;
}

class TemporalRowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(TemporalRowsTest, EveryPhaseAndEdgeGivesTheBitsOfTheBlockDefinitions) {
    const RowsCase& c = GetParam();
    reference::DenoiseTables tables;
    ASSERT_TRUE(tables.Init(c.width, c.height, 10, DenoiseSettings{}));
    tables.Prepare(kIntK, kIntB, 10);
    tables.SetRestart(false);
    const int32_t* prm = tables.Params();
    const uint16_t* fwd = tables.Forward();
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const size_t samples = static_cast<size_t>(c.width) * c.height;
    const size_t blocks = samples / 4;
    uint32_t seed = 12345u + static_cast<uint32_t>(c.width * 7 + c.height);
    const auto next = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    // A flat grey under noise, in the history as in the input: wherever a
    // vector points, the motion test keeps the history, so every moved
    // sample is in the average.
    std::vector<uint16_t> accPrev(samples);
    std::vector<uint16_t> input(samples);
    for (size_t k = 0; k < samples; ++k) {
        accPrev[k] = static_cast<uint16_t>(fwd[500] - 8 + static_cast<int>(next(17)));
        input[k] = static_cast<uint16_t>(492 + next(17));
    }
    std::vector<uint8_t> agePrev(blocks);
    for (uint8_t& a : agePrev) {
        a = static_cast<uint8_t>(next(static_cast<uint32_t>(prm[DN_P_AGE_LIMIT]) + 1));
    }
    std::vector<int32_t> field(static_cast<size_t>(prm[DN_P_MBW]) * prm[DN_P_MBH]);
    for (size_t m = 0; m < field.size(); ++m) {
        const int phase = static_cast<int>(m % 256);
        // Every fifth a whole vector (the runs that are copied).
        const int fx = m % 5 == 4 ? 0 : phase % DN_MV_FRAC;
        const int fy = m % 5 == 4 ? 0 : phase / DN_MV_FRAC;
        const int ix = static_cast<int>(next(2 * c.reach + 1)) - c.reach;
        const int iy = static_cast<int>(next(2 * c.reach + 1)) - c.reach;
        field[m] = DN_MV_PACK(ix * DN_MV_FRAC + fx, iy * DN_MV_FRAC + fy);
    }
    // The block definitions over the whole frame.
    std::vector<uint16_t> accWant(samples);
    std::vector<uint16_t> lumWarp(blocks);
    std::vector<uint16_t> colWarp(blocks);
    std::vector<uint8_t> ageWant(blocks);
    std::vector<uint16_t> lumWant(blocks);
    std::vector<uint16_t> lumCur(blocks);
    std::vector<uint16_t> scratchAcc(samples);
    for (int by = 0; by < bh; ++by) {
        reference::InputRow(input.data(), fwd, prm, by, scratchAcc.data(), lumCur.data());
    }
    for (int by = 0; by < bh; ++by) {
        for (int bx = 0; bx < bw; ++bx) {
            dn_warp_block(accPrev.data(), agePrev.data(), field.data(), input.data(), fwd, prm,
                          accWant.data(), lumWarp.data(), colWarp.data(), ageWant.data(), bx, by);
        }
    }
    for (int by = 0; by < bh; ++by) {
        for (int bx = 0; bx < bw; ++bx) {
            dn_temporal_block(input.data(), fwd, lumCur.data(), lumWarp.data(), colWarp.data(), prm,
                              accWant.data(), lumWant.data(), ageWant.data(), bx, by);
        }
    }
    const size_t kept = static_cast<size_t>(
        std::count_if(ageWant.begin(), ageWant.end(), [](uint8_t a) { return a > DN_AGE_ONE; }));
    ASSERT_GT(kept, blocks / 2) << "the fixture's history is not averaged in";
    CpuDenoiser probe;
    ASSERT_TRUE(probe.Init(c.width, c.height, DenoiseSettings{}, 1));
    std::vector<uint32_t> scratch(reference::MoveScratchWords(c.width));
    for (const bool vector : {false, true}) {
        if (vector && !probe.FormsOnTarget()) {
            continue;
        }
        std::vector<uint16_t> acc(samples);
        std::vector<uint8_t> age(blocks);
        std::vector<uint16_t> lum(blocks);
        for (int by = 0; by < bh; ++by) {
            reference::InputRow(input.data(), fwd, prm, by, acc.data(), lumCur.data());
        }
        const reference::MovePlanes planes{
            accPrev.data(), agePrev.data(), field.data(), input.data(), fwd, prm,
            lumCur.data(),  acc.data(),     age.data(),   lum.data()};
        for (int begin = 0; begin < bh; begin += c.bandRows) {
            const int end = std::min(bh, begin + c.bandRows);
#if PELORIX_REFERENCE_VECTOR
            if (vector) {
                reference::MoveAndBlendRowsVector(planes, begin, end, scratch.data());
                continue;
            }
#endif
            reference::MoveAndBlendRows(planes, begin, end, scratch.data());
        }
        const char* form = vector ? "vector" : "plain";
        for (size_t k = 0; k < samples; ++k) {
            ASSERT_EQ(acc[k], accWant[k]) << form << ", sample " << k % c.width << ", " << k / c.width;
        }
        for (size_t k = 0; k < blocks; ++k) {
            ASSERT_EQ(age[k], ageWant[k]) << form << ", block " << k % bw << ", " << k / bw;
            ASSERT_EQ(lum[k], lumWant[k]) << form << ", block " << k % bw << ", " << k / bw;
        }
    }
}

// Runs of 16 blocks and a part of one, one block across, one block down;
// vectors within the frame's taps and well beyond them.
INSTANTIATE_TEST_SUITE_P(Fields, TemporalRowsTest,
                         ::testing::Values(RowsCase{"W164H70Reach3", 164, 70, 5, 3},
                                           RowsCase{"W164H70Reach40", 164, 70, 7, 40},
                                           RowsCase{"W520H300Reach6", 520, 300, 16, 6},
                                           RowsCase{"W2H64Reach4", 2, 64, 3, 4},
                                           RowsCase{"W96H2Reach4", 96, 2, 1, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both builds of the search on one stream each, frame after frame: the same
// coarse lumas, coarse field, field, lost flags and outputs.
void CheckSearch(const FormCase& c) {
    DenoiseSettings settings;
    settings.motionRange = c.motionRange;
    CpuDenoiser target;
    CpuDenoiser plain;
    ASSERT_TRUE(target.Init(c.width, c.height, settings, c.workers));
    ASSERT_TRUE(plain.Init(c.width, c.height, settings, c.workers));
    if (!target.FormsOnTarget()) {
        GTEST_SKIP() << "no target build of the search in this build or on this CPU";
    }
    plain.UsePlainForms(true);
    ASSERT_FALSE(plain.FormsOnTarget());
    const size_t samples = static_cast<size_t>(c.width) * c.height;
    const int32_t* prm = target.Tables().Params();
    const size_t motionBlocks = static_cast<size_t>(prm[DN_P_MBW]) * prm[DN_P_MBH];
    std::vector<uint16_t> outTarget(samples);
    std::vector<uint16_t> outPlain(samples);
    int moved = 0;
    for (int i = 0; i < c.frames; ++i) {
        const RawFrame noisy = SceneFrame(c, i);
        target.Process(noisy.samples.data(), outTarget.data(), c.intK, c.intB, 10);
        plain.Process(noisy.samples.data(), outPlain.data(), c.intK, c.intB, 10);
        ASSERT_EQ(target.LastFrameRestarted(), plain.LastFrameRestarted()) << "frame " << i;
        // The first frame has no history to search.
        const size_t coarseLumas = static_cast<size_t>(prm[DN_P_CBW]) * prm[DN_P_CBH] * sizeof(uint16_t);
        ASSERT_TRUE(i == 0 || std::memcmp(target.State().coarseCur.get(), plain.State().coarseCur.get(),
                                          coarseLumas) == 0)
            << "frame " << i;
        ASSERT_TRUE(i == 0 || std::memcmp(target.State().coarsePrev.get(), plain.State().coarsePrev.get(),
                                          coarseLumas) == 0)
            << "frame " << i;
        for (size_t k = 0; i > 0 && k < motionBlocks; ++k) {
            ASSERT_EQ(target.State().Field()[k], plain.State().Field()[k])
                << "frame " << i << ", block " << k;
            ASSERT_EQ(target.State().sad[k], plain.State().sad[k]) << "frame " << i << ", block " << k;
            ASSERT_EQ(target.State().coarseMv[k], plain.State().coarseMv[k])
                << "frame " << i << ", block " << k;
            moved += target.State().Field()[k] != DN_MV_PACK(0, 0) ? 1 : 0;
        }
        ASSERT_EQ(0, std::memcmp(outTarget.data(), outPlain.data(), samples * sizeof(uint16_t)))
            << "frame " << i;
    }
    // Vectors other than zero were found, so the searches did compare
    // candidates (a frame a block wide or high reaches no other).
    if (c.width > 2 && c.height > 2) {
        EXPECT_GT(moved, 0);
    }
}

TEST_P(PoolFormTest, SearchOnTheTargetGivesTheFieldOfThePlainBuild) {
    CheckSearch(GetParam());
}

// The coarse search's target build takes its candidates a vector of lanes
// at a time: frames large enough for its longest reaches, 8 and 12 coarse
// steps (17 and 25 candidates a row: parts of two to four vectors).
class SearchReachTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(SearchReachTest, SearchOnTheTargetGivesTheFieldOfThePlainBuild) {
    const FormCase& c = GetParam();
    DenoiseSettings settings;
    settings.motionRange = c.motionRange;
    CpuDenoiser probe;
    ASSERT_TRUE(probe.Init(c.width, c.height, settings, 1));
    ASSERT_EQ(probe.Tables().Params()[DN_P_CRADIUS], c.motionRange / 8) << "the frame bounds the reach";
    CheckSearch(c);
}

INSTANTIATE_TEST_SUITE_P(Reaches, SearchReachTest,
                         ::testing::Values(FormCase{"Reach8", 1024, 544, 8, 64, 3},
                                           FormCase{"Reach12", 1600, 800, 8, 96, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The coarse search's target build sums a window row's absolute differences
// in 16-bit lanes where the rows' lumas are small enough for it, and in
// 32-bit ones otherwise: a noisy stream (VST units of a large deviation,
// small lumas) and a clean one (lumas up to the 16-bit range) take one each;
// squares of black and white make the clean one's sums pass 16 bits.
struct WidthCase {
    FormCase form;
    bool narrow;  // every coarse luma at most 65535 / 6
};

void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.form.name;
}

class CoarseSumWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(CoarseSumWidthTest, SearchOnTheTargetGivesTheFieldOfThePlainBuild) {
    const WidthCase& c = GetParam();
    CpuDenoiser probe;
    ASSERT_TRUE(probe.Init(c.form.width, c.form.height, DenoiseSettings{}, 1));
    const size_t samples = static_cast<size_t>(c.form.width) * c.form.height;
    std::vector<uint16_t> out(samples);
    for (int i = 0; i < 2; ++i) {
        const RawFrame noisy = SceneFrame(c.form, i);
        probe.Process(noisy.samples.data(), out.data(), c.form.intK, c.form.intB, 10);
    }
    const int32_t* prm = probe.Tables().Params();
    const size_t coarse = static_cast<size_t>(prm[DN_P_CBW]) * prm[DN_P_CBH];
    uint16_t largest = 0;
    for (size_t k = 0; k < coarse; ++k) {
        largest = std::max({largest, probe.State().coarseCur[k], probe.State().coarsePrev[k]});
    }
    EXPECT_EQ(c.narrow, largest <= 65535 / 6) << "largest coarse luma " << largest;
    CheckSearch(c.form);
}

INSTANTIATE_TEST_SUITE_P(
    Noise, CoarseSumWidthTest,
    ::testing::Values(WidthCase{FormCase{"Noisy", 256, 160, 2, 64, 4}, true},
                      WidthCase{FormCase{"Clean", 256, 160, 2, 64, 4, 16, 256}, false},
                      WidthCase{FormCase{"CleanSquares", 256, 160, 2, 64, 4, 16, 256, true}, false}),
    [](const auto& info) { return std::string(info.param.form.name); });

// Widths of 1, 15, 50 and 82 blocks (one run shorter than a motion block,
// three whole runs and a part of one; rows that end in part of a vector of 4
// and of 8 blocks), heights of 1, 17 and 40 blocks (the last
// several bands of the temporal pass on three workers); 128 x 80 blocks
// for a coarse search of two coarse steps, whose edge blocks reach beyond
// the frame.
INSTANTIATE_TEST_SUITE_P(
    Geometries, PoolFormTest,
    ::testing::Values(FormCase{"W2H80Workers3", 2, 80, 3}, FormCase{"W30H2Workers3", 30, 2, 3},
                      FormCase{"W30H34Workers1", 30, 34, 1}, FormCase{"W100H34Workers2", 100, 34, 2},
                      FormCase{"W100H80Workers1", 100, 80, 1}, FormCase{"W100H80Workers3", 100, 80, 3},
                      FormCase{"W164H80Workers7", 164, 80, 7}, FormCase{"W256H160Workers4", 256, 160, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorix::test
