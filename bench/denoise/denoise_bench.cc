// The reference denoiser on the shipped 4096 x 2304 geometry, per frame, on
// the pool path and on the GPU-runtime path (the host implementation seen
// through the device-profile layer as each vendor), against one memcpy of
// the frame. The frames are a textured scene with the noise of a bright ISO
// and a pan, so that every stage (motion search included) does its work.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "denoise_cpu.h"
#include "dsp/denoise_scene.h"
#if PELORIX_REFERENCE_GPU && !PELORIX_BENCH_NO_GPU
#include "denoise_gpu.h"
#include "layer/device_profile.h"
#endif

namespace {

using pelorix::reference::CpuDenoiser;
using pelorix::reference::DenoiseSettings;
using pelorix::test::AddNoise;
using pelorix::test::Frame;
using pelorix::test::kIntB;
using pelorix::test::kIntK;
using pelorix::test::MakeScene;

constexpr int kWidth = 4096;
constexpr int kHeight = 2304;
constexpr size_t kFrameBytes = 2u * kWidth * kHeight;
constexpr int kFrames = 4;

const std::vector<Frame>& Frames() {
    static const std::vector<Frame> frames = [] {
        std::vector<Frame> made;
        for (int i = 0; i < kFrames; ++i) {
            made.push_back(AddNoise(MakeScene(kWidth, kHeight, 1, i, 0), kIntK, kIntB, 10 + i));
        }
        return made;
    }();
    return frames;
}

void BM_FrameMemcpy(benchmark::State& state) {
    std::vector<uint16_t> in(Frames()[0].samples);
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kFrameBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DenoisePool(benchmark::State& state) {
    const std::vector<Frame>& frames = Frames();
    CpuDenoiser cpu;
    if (!cpu.Init(kWidth, kHeight, DenoiseSettings{}, 0)) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<uint16_t> out(frames[0].samples.size());
    cpu.Process(frames[0].samples.data(), out.data(), kIntK, kIntB, 10);
    size_t i = 1;
    for (auto _ : state) {
        cpu.Process(frames[i % kFrames].samples.data(), out.data(), kIntK, kIntB, 10);
        ++i;
    }
    state.counters["workers"] = cpu.Workers();
}
BENCHMARK(BM_DenoisePool)->Unit(benchmark::kMillisecond)->UseRealTime();

#if PELORIX_REFERENCE_GPU && !PELORIX_BENCH_NO_GPU
void BM_DenoiseGpu(benchmark::State& state, const char* vendor) {
    pelorix::test::profile::Reset();
    pelorix::test::profile::SetVendor(vendor);
    const std::vector<Frame>& frames = Frames();
    CpuDenoiser cpu;
    pelorix::reference::GpuDenoiser gpu;
    std::string problem;
    if (!cpu.Init(kWidth, kHeight, DenoiseSettings{}, 1) ||
        !gpu.Init(cpu, PELORIX_KERNEL_FILE, PELORIX_KERNEL_CACHE, 0, problem)) {
        state.SkipWithError(problem.c_str());
        return;
    }
    std::vector<uint16_t> out(frames[0].samples.size());
    gpu.Process(frames[0].samples.data(), -1, kFrameBytes, out.data(), -1, kFrameBytes, kIntK, kIntB, 10,
                problem);
    size_t i = 1;
    for (auto _ : state) {
        if (!gpu.Process(frames[i % kFrames].samples.data(), -1, kFrameBytes, out.data(), -1, kFrameBytes,
                         kIntK, kIntB, 10, problem)) {
            state.SkipWithError(problem.c_str());
            return;
        }
        ++i;
    }
}
BENCHMARK_CAPTURE(BM_DenoiseGpu, Arm, "ARM")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DenoiseGpu, Qualcomm, "QUALCOMM")->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
#if PELORIX_REFERENCE_GPU && !PELORIX_BENCH_NO_GPU
    setenv("OPENCL_LAYERS", PELORIX_CL_PROFILE_LAYER, 1);
    setenv("POCL_CACHE_DIR", PELORIX_POCL_CACHE_DIR, 0);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
