// The evidence for the denoiser's vector layer: its spatial stage on the
// shipped 4096 x 2304 geometry, on one thread, written today's way, for the
// compiler alone, in Highway and in Halide. Every version must give the pool
// path's bits on the interior blocks (the pool path's own output of the same
// frame is the reference): a version that does not fails its benchmark.
// Each reports nanoseconds per sample and its time over one memcpy of the
// frame (counters ns_per_sample, x_memcpy).
//
//   pelorix_vector_layer_bench [benchmark flags] [--size=WxH]
//
// Under emulation the timings mean nothing, but the bits do: the arm64 leg
// runs it on a small frame with and without SVE, so that both of the
// dynamic dispatch's choices are held to the pool path.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "denoise_cpu.h"
#include "dsp/denoise_scene.h"
#include "spatial.h"

namespace {

using pelorix::rawkit::RawFrame;
using pelorix::reference::CpuDenoiser;
using pelorix::reference::DenoiseSettings;
using pelorix::test::AddNoise;
using pelorix::test::kIntB;
using pelorix::test::kIntK;
using pelorix::test::MakeScene;
using namespace pelorix::vector_layer;

int gWidth = 4096;
int gHeight = 2304;
// Set when a version failed or gave other bits: the run exits non-zero.
bool gFailed = false;

struct Version {
    std::string name;
    // Runs the stage over the interior rows; false on an error of its own.
    bool (*run)(const SpatialFrame& f, uint32_t* scratch, uint16_t* out);
};

template <void (*Rows)(const SpatialFrame&, int, int, uint32_t*, uint16_t*)>
bool RowWise(const SpatialFrame& f, uint32_t* scratch, uint16_t* out) {
    Rows(f, DN_SPATIAL_RADIUS, f.bh - DN_SPATIAL_RADIUS, scratch, out);
    return true;
}

std::vector<Version> Versions() {
    std::vector<Version> v;
    v.push_back({"today", &RowWise<SpatialToday>});
    v.push_back({"plain", &RowWise<SpatialPlain>});
#if PELORIX_VL_HWY
    v.push_back({std::string("highway_static/") + HwyStaticTarget(), &RowWise<SpatialHwyStatic>});
    v.push_back({std::string("highway_dynamic/") + HwyDynamicTarget(), &RowWise<SpatialHwyDynamic>});
#endif
#if PELORIX_VL_HALIDE
    v.push_back({"halide/" PELORIX_VL_HALIDE_TARGET,
                 [](const SpatialFrame& f, uint32_t*, uint16_t* out) { return SpatialHalide(f, out) == 0; }});
#endif
    return v;
}

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A stream of four frames of a panning, textured scene at a bright ISO:
// after the last, the state holds what its spatial stage read (its ages
// from fresh to deep), and the output is the pool path's result.
struct Stream {
    CpuDenoiser denoiser;
    std::vector<uint16_t> reference;
    SpatialFrame frame{};
    double memcpySeconds = 0;
    bool ok = false;

    Stream() {
        // The bilateral's own output: without the transform-domain stage after it.
        DenoiseSettings settings;
        settings.wienerStage = 0;
        if (!denoiser.Init(gWidth, gHeight, settings, 0)) {
            return;
        }
        reference.resize(static_cast<size_t>(gWidth) * gHeight);
        for (int i = 0; i < 4; ++i) {
            const RawFrame input = AddNoise(MakeScene(gWidth, gHeight, 1, i, 0), kIntK, kIntB, 10 + i);
            denoiser.Process(input.samples.data(), reference.data(), kIntK, kIntB, 10);
        }
        const auto& st = denoiser.State();
        const auto& tables = denoiser.Tables();
        // What the pool path's spatial stage reads: h' where the pyramid has a level.
        frame = SpatialFrame{gWidth,
                             gHeight,
                             gWidth / 2,
                             gHeight / 2,
                             st.acc[st.spatialAcc].get(),
                             st.lum.get(),
                             st.age[st.current].get(),
                             tables.Inverse(),
                             tables.Recip(),
                             tables.Params()};
        // The least of a few copies: the machine is shared, and the least is the run it disturbed least.
        std::vector<uint16_t> copy(reference.size(), 1);
        memcpySeconds = 1e30;
        for (int i = 0; i < 20; ++i) {
            const double t0 = Seconds();
            std::memcpy(copy.data(), reference.data(), reference.size() * sizeof(uint16_t));
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
            memcpySeconds = std::min(memcpySeconds, Seconds() - t0);
        }
        ok = true;
    }
};

Stream& TheStream() {
    static Stream stream;
    return stream;
}

// Samples of the interior blocks that differ from the reference.
size_t Differences(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int w, int h) {
    constexpr int edge = 2 * DN_SPATIAL_RADIUS;
    size_t count = 0;
    for (int y = edge; y < h - edge; ++y) {
        for (int x = edge; x < w - edge; ++x) {
            count += a[static_cast<size_t>(y) * w + x] != b[static_cast<size_t>(y) * w + x] ? 1 : 0;
        }
    }
    return count;
}

void BM_FrameMemcpy(benchmark::State& state) {
    const Stream& s = TheStream();
    if (!s.ok) {
        state.SkipWithError("the denoiser does not start");
        return;
    }
    std::vector<uint16_t> copy(s.reference.size(), 1);
    for (auto _ : state) {
        std::memcpy(copy.data(), s.reference.data(), s.reference.size() * sizeof(uint16_t));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.reference.size() * sizeof(uint16_t));
}

void BM_Spatial(benchmark::State& state, const Version& version) {
    const Stream& s = TheStream();
    if (!s.ok) {
        state.SkipWithError("the denoiser does not start");
        return;
    }
    std::vector<uint32_t> scratch(ScratchWords(s.frame.bw));
    std::vector<uint16_t> out(s.reference.size(), 0);
    if (!version.run(s.frame, scratch.data(), out.data())) {
        state.SkipWithError("the version failed");
        gFailed = true;
        return;
    }
    const size_t differ = Differences(out, s.reference, gWidth, gHeight);
    if (differ != 0) {
        const std::string why = std::to_string(differ) + " interior samples differ from the pool path";
        state.SkipWithError(why.c_str());
        gFailed = true;
        return;
    }
    double best = 1e30;
    for (auto _ : state) {
        const double t0 = Seconds();
        version.run(s.frame, scratch.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        best = std::min(best, Seconds() - t0);
    }
    const double samples = static_cast<double>(s.reference.size());
    // The least of the iterations, as the memcpy's: both the runs the machine disturbed least.
    state.counters["ns_per_sample"] = best * 1e9 / samples;
    state.counters["x_memcpy"] = best / s.memcpySeconds;
    state.counters["memcpy_ms"] = s.memcpySeconds * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::sscanf(argv[i], "--size=%dx%d", &gWidth, &gHeight) != 2 || gWidth < 64 || gHeight < 64 ||
            gWidth % 2 != 0 || gHeight % 2 != 0) {
            std::fprintf(stderr, "%s: unknown argument %s (--size=WxH: even, at least 64 x 64)\n", argv[0],
                         argv[i]);
            return 2;
        }
    }
    benchmark::RegisterBenchmark("BM_FrameMemcpy", BM_FrameMemcpy)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    static const std::vector<Version> versions = Versions();
    for (const Version& v : versions) {
        benchmark::RegisterBenchmark(("BM_Spatial/" + v.name).c_str(), BM_Spatial, v)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gFailed ? 1 : 0;
}
