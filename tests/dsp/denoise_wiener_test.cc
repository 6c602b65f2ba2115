// The transform-domain stage after the bilateral: its integer DCT against
// the closed form, the pool's tile rows against the cell definition the GPU
// path runs, and what it does to the picture: noise off a flat patch with
// its mean kept, texture the bilateral leaves kept, a restarted region
// filtered as a fresh frame would be.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "denoise_cpu.h"
#include "denoise_fixed.h"
#include "dsp/denoise_scene.h"

namespace pelorix::test {
namespace {

using reference::CpuDenoiser;
using reference::DenoiseSettings;

// The integer DCT against the orthonormal one: each basis function of the
// closed form goes to its own coefficient at its own size (the matrix's
// small entries are a few per cent off the cosines) and nearly nowhere
// else, and the inverse brings a tile of any values back within a small
// part of the range, so that a wrong tap, sign or shift shows.
TEST(WienerTest, TheIntegerDctIsTheOrthonormalOne) {
    const auto basis = [](int f, int n) {
        return (f == 0 ? std::sqrt(0.125) : 0.5) * std::cos(M_PI * (2 * n + 1) * f / 16.0);
    };
    for (int v0 = 0; v0 < DN_WIENER_N; ++v0) {
        for (int u0 = 0; u0 < DN_WIENER_N; ++u0) {
            int32_t t[DN_WIENER_TILE];
            for (int j = 0; j < DN_WIENER_N; ++j) {
                for (int i = 0; i < DN_WIENER_N; ++i) {
                    t[j * DN_WIENER_N + i] =
                        static_cast<int32_t>(std::lround(60000.0 * basis(u0, i) * basis(v0, j)));
                }
            }
            dn_dct8x8(t);
            double elsewhere = 0.0;
            for (int k = 0; k < DN_WIENER_TILE; ++k) {
                if (k != v0 * DN_WIENER_N + u0) {
                    elsewhere += static_cast<double>(t[k]) * t[k];
                }
            }
            const double own = t[v0 * DN_WIENER_N + u0];
            EXPECT_NEAR(own, 60000.0, 0.05 * 60000.0) << "basis (" << u0 << ", " << v0 << ")";
            EXPECT_LT(std::sqrt(elsewhere), 0.05 * own) << "basis (" << u0 << ", " << v0 << ")";
        }
    }
    uint64_t seed = 7;
    for (int trial = 0; trial < 50; ++trial) {
        int32_t x[DN_WIENER_TILE];
        int32_t t[DN_WIENER_TILE];
        for (int k = 0; k < DN_WIENER_TILE; ++k) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            x[k] = t[k] = static_cast<int32_t>((seed >> 33) % 131071) - 65535;
        }
        dn_dct8x8(t);
        dn_idct8x8(t);
        for (int k = 0; k < DN_WIENER_TILE; ++k) {
            ASSERT_NEAR(t[k], x[k], 0.01 * 65535) << "round trip of entry " << k << ", trial " << trial;
        }
    }
}

// The pool's tile rows, each tile once for the two cell rows it covers,
// against the cell definition, each cell from its four tiles: frames whose
// blocks end in part of a cell and of a tile, a pan, an object crossing it
// and a cut (fresh, deep and restarted blocks in one tile), one worker and
// three (bands of cell rows side by side).
TEST(WienerTest, ThePoolsTileRowsGiveTheBitsOfTheCells) {
    struct Geometry {
        int width;
        int height;
        int threads;
    };
    for (const auto& [g, scalar] :
         {std::pair{Geometry{70, 46, 1}, false}, std::pair{Geometry{136, 104, 3}, false},
          std::pair{Geometry{8, 6, 2}, false}, std::pair{Geometry{70, 46, 1}, true},
          std::pair{Geometry{136, 104, 3}, true}}) {
        CpuDenoiser d;
        ASSERT_TRUE(d.Init(g.width, g.height, DenoiseSettings{}, g.threads));
        // The vector layer's tiles where the build and the CPU have them, and the plain lanes.
        d.UseScalarSpatial(scalar);
        std::vector<uint16_t> out(static_cast<size_t>(g.width) * g.height);
        std::vector<uint16_t> expected(out.size());
        for (int i = 0; i < 6; ++i) {
            const Rect object{2 + 6 * i, 2, 12, 12};
            const RawFrame clean = MakeScene(g.width, g.height, i < 4 ? 5 : 6, i, i / 2, object);
            const RawFrame noisy = AddNoise(clean, kIntK, kIntB, 900 + i);
            d.Process(noisy.samples.data(), out.data(), kIntK, kIntB, 10);
            // After the frame: h in the history, the pilot in the other buffer.
            const reference::DenoiseState& st = d.State();
            const int32_t* prm = d.Tables().Params();
            ASSERT_EQ(st.spatialAcc, -1) << "h' went through the output";
            for (int cy = 0; cy + 1 < prm[DN_P_WTY]; ++cy) {
                for (int cx = 0; cx + 1 < prm[DN_P_WTX]; ++cx) {
                    dn_wiener_cell(st.acc[st.current].get(), st.acc[1 - st.current].get(),
                                   st.age[st.current].get(), d.Tables().Inverse(), prm, expected.data(), cx,
                                   cy);
                }
            }
            ASSERT_EQ(out, expected) << g.width << " x " << g.height << ", frame " << i << ", "
                                     << d.SpatialPath();
            // The GPU path's runs down a cell column, each tile once.
            std::fill(expected.begin(), expected.end(), 0);
            for (int cy = 0; cy + 1 < prm[DN_P_WTY]; cy += DN_WIENER_RUN) {
                for (int cx = 0; cx + 1 < prm[DN_P_WTX]; ++cx) {
                    dn_wiener_column(st.acc[st.current].get(), st.acc[1 - st.current].get(),
                                     st.age[st.current].get(), d.Tables().Inverse(), prm, expected.data(), cx,
                                     cy);
                }
            }
            ASSERT_EQ(out, expected) << "cell columns, " << g.width << " x " << g.height << ", frame " << i;
        }
    }
}

DenoiseSettings WithWiener(int stage) {
    DenoiseSettings s;
    s.wienerStage = stage;
    return s;
}

// A first frame at high noise, filtered with and without the stage: on a
// texture that repeats nowhere (what the bilateral's range test cannot tell
// from noise) and on flat patches from dark to bright, the stage must gain
// clearly and leave every patch's mean where it was. (Measured: +1.1 dB on
// the texture, +0.9 dB on the patches.)
TEST(WienerTest, AFirstFrameGainsAndKeepsItsMeans) {
    constexpr int kW = 160;
    constexpr int kH = 96;
    // High noise: k = 3.2, b = 16, a deviation of about 40 at mid grey (10 bits).
    constexpr int32_t kHighK = 13107;
    constexpr int32_t kHighB = 262144;
    const RandomTexture texture(41);
    RawFrame textured = FlatFrame(kW, kH);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            SampleAt(textured, x, y) = static_cast<uint16_t>(std::lround(64 + 700 * texture.At(x, y)));
        }
    }
    RawFrame flat = FlatFrame(kW, kH);
    // Below the clipping near white, where the noise model no longer holds.
    const int levels[4] = {90, 250, 520, 800};
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            SampleAt(flat, x, y) = static_cast<uint16_t>(levels[x / (kW / 4)]);
        }
    }
    const auto firstFrame = [&](const RawFrame& clean, int stage, uint64_t seed) {
        CpuDenoiser d;
        EXPECT_TRUE(d.Init(kW, kH, WithWiener(stage), 2));
        const RawFrame noisy = AddNoise(clean, kHighK, kHighB, seed);
        RawFrame out = FlatFrame(kW, kH);
        d.Process(noisy.samples.data(), out.samples.data(), kHighK, kHighB, 10);
        return out;
    };
    const Rect all{0, 0, kW, kH};
    const double texturedWith = Psnr(textured, firstFrame(textured, 1, 5), all);
    const double texturedWithout = Psnr(textured, firstFrame(textured, 0, 5), all);
    EXPECT_GT(texturedWith, texturedWithout + 0.4) << "textured first frame";
    const RawFrame flatWith = firstFrame(flat, 1, 6);
    const RawFrame flatWithout = firstFrame(flat, 0, 6);
    EXPECT_GT(Psnr(flat, flatWith, all), Psnr(flat, flatWithout, all) + 0.4) << "flat patches";
    for (int p = 0; p < 4; ++p) {
        // Inside each patch, away from its edges.
        const Rect patch{p * (kW / 4) + 8, 8, kW / 4 - 16, kH - 16};
        double with = 0.0;
        double without = 0.0;
        for (int y = patch.y; y < patch.y + patch.height; ++y) {
            for (int x = patch.x; x < patch.x + patch.width; ++x) {
                with += SampleAt(flatWith, x, y);
                without += SampleAt(flatWithout, x, y);
            }
        }
        const double n = static_cast<double>(patch.width) * patch.height;
        // The stage keeps each tile's mean in VST units; what is left is the
        // inverse's curvature over less residual noise (a few tenths of a DN
        // near the top at this noise).
        EXPECT_NEAR(with / n, without / n, 0.5) << "mean of the patch at " << levels[p] << " DN";
    }
}

}  // namespace
}  // namespace pelorix::test
