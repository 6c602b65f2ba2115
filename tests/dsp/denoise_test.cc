// The reference denoiser on small synthetic scenes: it must beat the noisy
// input clearly, follow the noise model it is given, gain over time on a
// still scene, leave no ghost of a moving object, restart at a scene cut,
// give the same bits on every execution path, and survive any (intK, intB).

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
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

constexpr int kWidth = 128;
constexpr int kHeight = 96;

struct Stream {
    explicit Stream(int threads = 1, int width = kWidth, int height = kHeight) {
        EXPECT_TRUE(denoiser.Init(width, height, DenoiseSettings{}, threads));
    }
    RawFrame Run(const RawFrame& in, int32_t intK = kIntK, int32_t intB = kIntB, int bits = 10) {
        RawFrame out = FlatFrame(in.width, in.height);
        denoiser.Process(in.samples.data(), out.samples.data(), intK, intB, bits);
        return out;
    }
    CpuDenoiser denoiser;
};

// Mean output PSNR of a still scene over `frames` frames, for noise of
// (intK, intB) filtered as if it were (filterK, filterB).
double StillScenePsnr(int frames, int32_t filterK, int32_t filterB) {
    const RawFrame clean = MakeScene(kWidth, kHeight, 3);
    Stream stream;
    double sum = 0.0;
    for (int i = 0; i < frames; ++i) {
        sum += Psnr(clean, stream.Run(AddNoise(clean, kIntK, kIntB, 100 + i), filterK, filterB));
    }
    return sum / frames;
}

TEST(DenoiseTest, BeatsTheNoisyInputByAWideMargin) {
    const RawFrame clean = MakeScene(kWidth, kHeight, 1);
    Stream stream;
    double noisySum = 0.0;
    double outSum = 0.0;
    for (int i = 0; i < 6; ++i) {
        const RawFrame noisy = AddNoise(clean, kIntK, kIntB, 10 + i);
        const RawFrame out = stream.Run(noisy);
        if (i == 0) {
            EXPECT_GT(Psnr(clean, out), Psnr(clean, noisy) + 3.0) << "the first frame, spatial only";
        }
        noisySum += Psnr(clean, noisy);
        outSum += Psnr(clean, out);
    }
    EXPECT_GT(outSum / 6, noisySum / 6 + 4.0);
}

TEST(DenoiseTest, TheRightNoiseModelBeatsOneFourTimesOff) {
    const double right = StillScenePsnr(4, kIntK, kIntB);
    EXPECT_GT(right, StillScenePsnr(4, kIntK * 4, kIntB * 4) + 0.3) << "k and b four times too large";
    EXPECT_GT(right, StillScenePsnr(4, kIntK / 4, kIntB / 4) + 0.3) << "k and b four times too small";
}

TEST(DenoiseTest, AStillSceneGainsFrameByFrame) {
    const RawFrame clean = MakeScene(kWidth, kHeight, 2);
    Stream stream;
    std::vector<double> psnr;
    for (int i = 0; i < 6; ++i) {
        psnr.push_back(Psnr(clean, stream.Run(AddNoise(clean, kIntK, kIntB, 20 + i))));
    }
    EXPECT_GT(psnr[1], psnr[0] + 0.5);
    EXPECT_GT(psnr[3], psnr[1] + 0.5);
    EXPECT_GT(psnr[5], psnr[3]);
}

TEST(DenoiseTest, AStillSceneKeepsZeroVectorsAndReachesTheMeanOfItsFrames) {
    // Noise alone must not move a vector, whole or by a fraction: frame 16
    // then gets about what the plain mean of its 16 noisy frames gets.
    constexpr int kFrames = 16;
    const RawFrame clean = MakeScene(kWidth, kHeight, 2);
    Stream stream;
    std::vector<double> sum(clean.samples.size());
    RawFrame out;
    const int blocks = ((kWidth / 2 + DN_MB - 1) / DN_MB) * ((kHeight / 2 + DN_MB - 1) / DN_MB);
    for (int i = 0; i < kFrames; ++i) {
        const RawFrame noisy = AddNoise(clean, kIntK, kIntB, 7919 * i + 401);
        for (size_t j = 0; j < sum.size(); ++j) {
            sum[j] += noisy.samples[j];
        }
        out = stream.Run(noisy);
        if (i == 0) {
            continue;
        }
        int moved = 0;
        for (int b = 0; b < blocks; ++b) {
            const int32_t v = stream.denoiser.State().Field()[b];
            moved += DN_MV_X(v) != 0 || DN_MV_Y(v) != 0 ? 1 : 0;
        }
        EXPECT_EQ(moved, 0) << "motion blocks with a vector, frame " << i;
    }
    RawFrame mean = clean;
    for (size_t j = 0; j < sum.size(); ++j) {
        mean.samples[j] = static_cast<uint16_t>(std::lround(sum[j] / kFrames));
    }
    EXPECT_GT(Psnr(clean, out), Psnr(clean, mean) - 1.0) << "frame 16 against the mean of 16 frames";
}

TEST(DenoiseTest, AMovingObjectLeavesNoGhost) {
    // A bright square crosses a panning scene at 6 samples a frame; where it
    // was, the background must come back, and on it, its own texture.
    Stream stream;
    RawFrame clean;
    RawFrame noisy;
    RawFrame out;
    Rect object{};
    for (int i = 0; i < 8; ++i) {
        object = Rect{10 + 6 * i, 30, 24, 24};
        clean = MakeScene(kWidth, kHeight, 4, i / 2, 0, object);
        noisy = AddNoise(clean, kIntK, kIntB, 30 + i);
        out = stream.Run(noisy);
    }
    // The last frame filtered alone (spatially only) has no ghost: where
    // the object is and where it was, the stream must do as well. A trail
    // of history kept across the object's edge shows as a loss against it
    // and as a shift of the trail's mean towards the object's brightness.
    Stream alone;
    const RawFrame spatial = alone.Run(noisy);
    const Rect trail{10 + 6 * 4, 30, 6 * 3, 24};  // covered one to three frames ago
    EXPECT_GT(Psnr(clean, out, trail), Psnr(clean, spatial, trail) - 0.5) << "trail behind the object";
    EXPECT_GT(Psnr(clean, out, object), Psnr(clean, spatial, object) - 0.5) << "the object itself";
    double shift = 0.0;
    for (int y = trail.y; y < trail.y + trail.height; ++y) {
        for (int x = trail.x; x < trail.x + trail.width; ++x) {
            shift += static_cast<double>(SampleAt(out, x, y)) - SampleAt(clean, x, y);
        }
    }
    EXPECT_LT(shift / (trail.width * trail.height), 2.0) << "mean of the trail, DN";
}

TEST(DenoiseTest, HandheldMotionKeepsTheTemporalGain) {
    // A handheld camera moves 8 samples a frame along a smooth random path
    // over a texture that repeats nowhere. Over the part of the last frame
    // every frame saw, 8 frames must come within 1.5 dB of the same 8 frames
    // of a still camera: the search follows the camera, the history keeps.
    constexpr int kFrames = 8;
    constexpr int kW = 256;
    constexpr int kH = 192;
    constexpr int kInset = 8;  // the spatial stage's reach beyond the region, and a little more
    const RandomTexture texture(21);
    const CameraPath path = HandheldPath(kFrames, 8.0, 5);
    const double lastX = path.x.back();
    const double lastY = path.y.back();
    int x0 = 0;
    int y0 = 0;
    int x1 = kW;
    int y1 = kH;
    for (int i = 0; i < kFrames; ++i) {
        x0 = std::max(x0, static_cast<int>(std::ceil(lastX - path.x[i])));
        y0 = std::max(y0, static_cast<int>(std::ceil(lastY - path.y[i])));
        x1 = std::min(x1, kW + static_cast<int>(std::floor(lastX - path.x[i])));
        y1 = std::min(y1, kH + static_cast<int>(std::floor(lastY - path.y[i])));
    }
    const Rect seen{x0 + kInset, y0 + kInset, x1 - x0 - 2 * kInset, y1 - y0 - 2 * kInset};
    ASSERT_GT(seen.width, kW / 4);
    ASSERT_GT(seen.height, kH / 4);
    Stream moving(1, kW, kH);
    Stream still(1, kW, kH);
    const RawFrame stillClean = MakeTextureFrame(texture, kW, kH, lastX, lastY);
    RawFrame clean;
    RawFrame out;
    RawFrame stillOut;
    for (int i = 0; i < kFrames; ++i) {
        clean = MakeTextureFrame(texture, kW, kH, path.x[i], path.y[i]);
        out = moving.Run(AddNoise(clean, kIntK, kIntB, 7919 * i + 801));
        stillOut = still.Run(AddNoise(stillClean, kIntK, kIntB, 7919 * i + 801));
        EXPECT_EQ(moving.denoiser.LastFrameRestarted(), i == 0) << "frame " << i;
    }
    const double handheld = Psnr(clean, out, seen);
    const double held = Psnr(stillClean, stillOut, seen);
    Stream first(1, kW, kH);
    const double alone =
        Psnr(clean, first.Run(AddNoise(clean, kIntK, kIntB, 7919 * (kFrames - 1) + 801)), seen);
    EXPECT_GT(handheld, held - 1.5) << "handheld against still; the frame alone gives " << alone;
}

TEST(DenoiseTest, APanAtHighNoiseFindsTheCameraToASixteenthOfABlock) {
    // A camera pans by a fraction of a block a frame over a texture, at
    // noise that keeps one motion block's own search at zero or at whole
    // blocks. The camera's vector, from the costs summed over the frame,
    // must be the pan's to a sixteenth of a block, with or without an object
    // crossing a sixth of the frame the other way, and the blocks off the
    // object must take it.
    constexpr int kW = 256;
    constexpr int kH = 192;
    constexpr double kPanX = 2.25;  // samples a frame: 18 sixteenths of a block
    constexpr double kPanY = -1.5;  // -12 sixteenths
    const RandomTexture texture(33);
    const RandomTexture other(34);
    for (const bool object : {false, true}) {
        Stream stream(1, kW, kH);
        const int32_t* prm = stream.denoiser.Tables().Params();
        const int mbw = prm[DN_P_MBW];
        const int mbh = prm[DN_P_MBH];
        for (int i = 0; i < 6; ++i) {
            RawFrame clean = MakeTextureFrame(texture, kW, kH, kPanX * i, kPanY * i);
            const Rect box{40 + 12 * (5 - i), 64, 96, 64};
            if (object) {
                const RawFrame inside = MakeTextureFrame(other, kW, kH, -12.0 * i, 0.0);
                for (int y = box.y; y < box.y + box.height; ++y) {
                    for (int x = box.x; x < box.x + box.width; ++x) {
                        SampleAt(clean, x, y) = SampleAt(inside, x, y);
                    }
                }
            }
            stream.Run(AddNoise(clean, kIntK, kIntB, 7919 * i + 53));
            if (i == 0) {
                continue;
            }
            const int32_t camera = stream.denoiser.State().coarseMv[mbw * mbh + DN_CAM_STATE + DN_CAM_VECTOR];
            EXPECT_NEAR(DN_MV_X(camera), -18, 1) << "object " << object << ", frame " << i;
            EXPECT_NEAR(DN_MV_Y(camera), 12, 1) << "object " << object << ", frame " << i;
            int off = 0;
            int taking = 0;
            for (int y = 0; y < mbh; ++y) {
                for (int x = 0; x < mbw; ++x) {
                    const Rect block{x * 2 * DN_MB, y * 2 * DN_MB, 2 * DN_MB, 2 * DN_MB};
                    const bool apart = block.x + block.width <= box.x - 16 ||
                                       block.x >= box.x + box.width + 16 || block.y + block.height <= box.y ||
                                       block.y >= box.y + box.height;
                    if (object && !apart) {
                        continue;
                    }
                    ++off;
                    taking += stream.denoiser.State().Field()[y * mbw + x] == camera ? 1 : 0;
                }
            }
            EXPECT_GT(taking, off * 9 / 10) << "object " << object << ", frame " << i;
        }
    }
}

TEST(DenoiseTest, AColourOnlyObjectLeavesNoTrail) {
    // A square of another colour but the same sum of the four phases crosses
    // a still scene at 10 samples a frame and leaves it. Where it was, the
    // history must restart when it leaves (the lumas alone do not show it),
    // and 16 frames later be as good as where nothing ever passed.
    constexpr int kFrames = 20;
    const Rect trail{8, 36, 30, 24};  // covered in frames 0 to 2, free from frame 3
    Stream crossed;
    Stream plain;
    RawFrame clean;
    RawFrame withObject;
    RawFrame without;
    for (int i = 0; i < kFrames; ++i) {
        const Rect object{8 + 10 * i, 36, 24, 24};
        clean = MakeScene(kWidth, kHeight, 12);
        const RawFrame noisy =
            AddNoise(MakeScene(kWidth, kHeight, 12, 0, 0, object, true), kIntK, kIntB, 7919 * i + 601);
        withObject = crossed.Run(noisy);
        without = plain.Run(AddNoise(clean, kIntK, kIntB, 7919 * i + 601));
        if (i == 5) {
            // Three frames after it left, the history built since beats the frame filtered alone.
            Stream first;
            EXPECT_GT(Psnr(clean, withObject, trail), Psnr(clean, first.Run(noisy), trail) + 1.0)
                << "three frames after the object left";
        }
    }
    EXPECT_GT(Psnr(clean, withObject, trail), Psnr(clean, without, trail) - 1.0)
        << "where the object was, against the same place without it";
}

TEST(DenoiseTest, ASceneCutRestartsTheState) {
    const RawFrame first = MakeScene(kWidth, kHeight, 5);
    const RawFrame second = MakeScene(kWidth, kHeight, 6);
    Stream stream;
    for (int i = 0; i < 4; ++i) {
        stream.Run(AddNoise(first, kIntK, kIntB, 40 + i));
        EXPECT_EQ(stream.denoiser.LastFrameRestarted(), i == 0) << "frame " << i;
    }
    const RawFrame cut = AddNoise(second, kIntK, kIntB, 50);
    const RawFrame afterCut = stream.Run(cut);
    EXPECT_TRUE(stream.denoiser.LastFrameRestarted());
    Stream fresh;
    EXPECT_EQ(afterCut.samples, fresh.Run(cut).samples) << "the cut frame as a stream's first";
    stream.Run(AddNoise(second, kIntK, kIntB, 51));
    EXPECT_FALSE(stream.denoiser.LastFrameRestarted()) << "the new scene builds history again";
}

TEST(DenoiseTest, AnExposureRampKeepsTheHistoryInTheFramesUnits) {
    // Auto-exposure raises the gain 5 % a frame on a still scene: the history
    // must follow the noise model into each new frame's units, neither
    // drifting in level nor restarting.
    // 48 patches of 32 x 32, each measured 6 samples inside (beyond the
    // spatial stage's reach): the mean's own noise is well below the bound.
    constexpr int kPatch = 32;
    constexpr int kInset = 6;
    constexpr int kFrames = 16;
    const RawFrame clean = MakeFlatPatches(2 * kWidth, 2 * kHeight, kPatch);
    Stream ramp(1, 2 * kWidth, 2 * kHeight);
    RawFrame out;
    int32_t intK = kIntK;
    std::vector<int32_t> ks;
    for (int i = 0; i < kFrames; ++i) {
        ks.push_back(static_cast<int32_t>(std::lround(kIntK * std::pow(1.05, i))));
    }
    double dark = 0.0;
    double bright = 0.0;
    for (int i = 0; i < kFrames; ++i) {
        intK = ks[i];
        out = ramp.Run(AddNoise(clean, intK, kIntB, 7919 * i + 201), intK, kIntB);
        EXPECT_EQ(ramp.denoiser.LastFrameRestarted(), i == 0) << "frame " << i;
        if (i >= kFrames / 2) {
            dark += PatchBias(clean, out, kPatch, kInset, 0, 400) / (kFrames / 2);
            bright += PatchBias(clean, out, kPatch, kInset, 400, 1024) / (kFrames / 2);
        }
    }
    EXPECT_LT(std::fabs(dark), 0.25) << "mean bias of the dark patches, DN: " << dark;
    EXPECT_LT(std::fabs(bright), 0.25) << "mean bias of the bright patches, DN: " << bright;
    // Against a stream held at the last frame's noise model all along.
    const RawFrame scene = MakeScene(kWidth, kHeight, 3);
    Stream moving;
    Stream held;
    RawFrame rampOut;
    RawFrame heldOut;
    for (int i = 0; i < kFrames; ++i) {
        rampOut = moving.Run(AddNoise(scene, ks[i], kIntB, 300 + i), ks[i], kIntB);
        heldOut = held.Run(AddNoise(scene, intK, kIntB, 300 + i), intK, kIntB);
    }
    EXPECT_GT(Psnr(scene, rampOut), Psnr(scene, heldOut) - 0.3) << "the ramp's last frame";
}

// Every execution path on the same frames, frame by frame.
struct PathCase {
    const char* name;
    int threads;
};

// Named in the test's name, not dumped as bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class PathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTest, GivesTheBitsOfTheSerialPath) {
    // Odd block counts, so that bands and motion blocks end mid-way.
    constexpr int kW = 134;
    constexpr int kH = 78;
    Stream serial(1, kW, kH);
    Stream other(GetParam().threads, kW, kH);
    for (int i = 0; i < 8; ++i) {
        const Rect object{4 + 5 * i, 20, 16, 16};
        const RawFrame clean = MakeScene(kW, kH, i < 5 ? 7 : 8, i, i / 3, object);
        const RawFrame noisy = AddNoise(clean, kIntK + 97 * i, kIntB, 60 + i);
        ASSERT_EQ(serial.Run(noisy, kIntK + 97 * i).samples, other.Run(noisy, kIntK + 97 * i).samples)
            << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Pool, PathTest,
                         ::testing::Values(PathCase{"TwoWorkers", 2}, PathCase{"FiveWorkers", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostileCase {
    const char* name;
    int32_t intK;
    int32_t intB;
};

// Named in the test's name, not dumped as bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, GivesFiniteClampedOutput) {
    for (int bits : {1, 8, 10, 12, 16}) {
        const int top = (1 << bits) - 1;
        RawFrame in = AddNoise(MakeScene(64, 32, 9), kIntK, kIntB, 70);
        in.samples[5] = 0xFFFF;  // above the bit depth
        in.samples[6] = 0;
        Stream stream(1, 64, 32);
        for (int i = 0; i < 3; ++i) {
            const RawFrame out = stream.Run(in, GetParam().intK, GetParam().intB, bits);
            for (uint16_t s : out.samples) {
                ASSERT_LE(s, top) << bits << " bits";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(NoiseParameters, HostileTest,
                         ::testing::Values(HostileCase{"Zero", 0, 0}, HostileCase{"Negative", -5000, -70000},
                                           HostileCase{"Min", INT32_MIN, INT32_MIN},
                                           HostileCase{"Max", INT32_MAX, INT32_MAX},
                                           HostileCase{"MaxK_MinB", INT32_MAX, INT32_MIN},
                                           HostileCase{"TinyK_MaxB", 1, INT32_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

// A noise model that claims more noise than the sample range holds still
// maps the range onto distinct stabilised levels: a flat frame keeps its
// level (at the top, the top: values above E(top) give top; elsewhere within
// the few levels left), never black.
struct SaturatedCase {
    const char* name;
    int bits;
    int32_t intK;
};

// Named in the test's name, not dumped as bytes.
void PrintTo(const SaturatedCase& c, std::ostream* os) {
    *os << c.name;
}

class SaturatedTest : public ::testing::TestWithParam<SaturatedCase> {};

TEST_P(SaturatedTest, AFlatFrameKeepsItsLevel) {
    const int top = (1 << GetParam().bits) - 1;
    for (const int level : {top, top / 2}) {
        Stream stream(1, 64, 32);
        const RawFrame flat = FlatFrame(64, 32, static_cast<uint16_t>(level));
        for (int i = 0; i < 3; ++i) {
            const RawFrame out = stream.Run(flat, GetParam().intK, kIntB, GetParam().bits);
            double mean = 0.0;
            for (uint16_t s : out.samples) {
                mean += s;
            }
            mean /= out.samples.size();
            if (level == top) {
                EXPECT_EQ(mean, top) << "frame " << i;
            } else {
                EXPECT_NEAR(mean, level, top / 64.0) << "level " << level << ", frame " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(NoiseParameters, SaturatedTest,
                         ::testing::Values(SaturatedCase{"TenBits3e8", 10, 300000000},
                                           SaturatedCase{"TenBits5e8", 10, 500000000},
                                           SaturatedCase{"TenBitsMax", 10, INT32_MAX},
                                           SaturatedCase{"NineBits268M", 9, 268017664},
                                           SaturatedCase{"NineBitsMax", 9, INT32_MAX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DenoiseTest, BlackStaysBlack) {
    // True zero and a flat frame at the black level under noise: the
    // inverse transform is unbiased, so the level survives the filtering.
    Stream zeros(1, 64, 32);
    const RawFrame black = FlatFrame(64, 32, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(zeros.Run(black).samples, black.samples);
    }
    Stream flat(1, 64, 32);
    const RawFrame level = FlatFrame(64, 32, 64);
    double mean = 0.0;
    for (int i = 0; i < 4; ++i) {
        const RawFrame out = flat.Run(AddNoise(level, kIntK, kIntB, 80 + i));
        mean = 0.0;
        for (uint16_t s : out.samples) {
            mean += s;
        }
        mean /= out.samples.size();
    }
    EXPECT_NEAR(mean, 64.0, 1.0);
}

}  // namespace
}  // namespace pelorix::test
