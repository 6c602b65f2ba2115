// The reference denoiser on the shipped 4096 x 2304 geometry, per frame, on
// the pool path (with every CPU's worker and with 1, 2, 4 and 8 workers, the
// spatial stage in the vector layer and in its scalar loops) and on the
// GPU-runtime path (the host implementation seen through the device-profile
// layer as each vendor), against one single-threaded memcpy of the frame.
// The frames are a textured scene with the noise of a bright ISO and a pan,
// so that every stage (motion search included) does its work. After the
// runs a summary gives each path's least time a frame, its ratio to the
// memcpy, nanoseconds a sample on one worker, the parallel efficiency and the
// bytes of state a stream holds, and the mean time of each stage of the pool
// path by the number of workers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "denoise_cpu.h"
#include "dsp/denoise_scene.h"
#if PELORIX_REFERENCE_GPU && !PELORIX_BENCH_NO_GPU
#include "denoise_gpu.h"
#include "layer/device_profile.h"
#include "opencl/opencl_handle.h"
#endif

namespace {

using pelorix::rawkit::RawFrame;
using pelorix::reference::CpuDenoiser;
using pelorix::reference::DenoiseSettings;
using pelorix::test::AddNoise;
using pelorix::test::kIntB;
using pelorix::test::kIntK;
using pelorix::test::MakeScene;

constexpr int kWidth = 4096;
constexpr int kHeight = 2304;
constexpr size_t kFrameBytes = 2u * kWidth * kHeight;
constexpr int kFrames = 4;

const std::vector<RawFrame>& Frames() {
    static const std::vector<RawFrame> frames = [] {
        std::vector<RawFrame> made;
        for (int i = 0; i < kFrames; ++i) {
            made.push_back(AddNoise(MakeScene(kWidth, kHeight, 1, i, 0), kIntK, kIntB, 10 + i));
        }
        return made;
    }();
    return frames;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The least of 20 single-threaded copies of the frame, in this process: the
// unit every path's time is given in.
double MemcpySeconds() {
    static const double seconds = [] {
        std::vector<uint16_t> in(Frames()[0].samples);
        std::vector<uint16_t> out(in.size());
        double least = 1e9;
        for (int i = 0; i < 20; ++i) {
            const Clock::time_point start = Clock::now();
            std::memcpy(out.data(), in.data(), kFrameBytes);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
            least = std::min(least, Seconds(start, Clock::now()));
        }
        return least;
    }();
    return seconds;
}

// Least time a frame of each run, for the summary.
struct Figure {
    double least = 0.0;
    int workers = 0;
    size_t stateBytes = 0;
};
std::map<std::string, Figure>& Figures() {
    static std::map<std::string, Figure> figures;
    return figures;
}

// Mean time a frame of each stage of the pool path, per run with the
// spatial stage's vector code, for the summary's table of where the time goes.
std::map<int, std::vector<double>>& StageFigures() {
    static std::map<int, std::vector<double>> figures;
    return figures;
}

void Report(benchmark::State& state, const std::string& key, double least, int workers, size_t stateBytes) {
    constexpr double kSamples = static_cast<double>(kWidth) * kHeight;
    state.counters["workers"] = workers;
    state.counters["x_memcpy"] = least / MemcpySeconds();
    state.counters["ns_sample"] = least * 1e9 / kSamples;
    state.counters["state_frames"] = static_cast<double>(stateBytes) / kFrameBytes;
    Figures()[key] = Figure{least, workers, stateBytes};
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
    state.counters["least_ms"] = MemcpySeconds() * 1e3;
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): workers (0: one per CPU); range(1): 1 for the spatial stage's
// vector code (where the build and the CPU have it), 0 for its scalar loops.
void BM_DenoisePool(benchmark::State& state) {
    const std::vector<RawFrame>& frames = Frames();
    CpuDenoiser cpu;
    if (!cpu.Init(kWidth, kHeight, DenoiseSettings{}, static_cast<int>(state.range(0)))) {
        state.SkipWithError("init failed");
        return;
    }
    cpu.UseScalarSpatial(state.range(1) == 0);
    if (state.range(1) != 0 && std::strcmp(cpu.SpatialPath(), "scalar") == 0) {
        state.SkipWithError("no vector code for the spatial stage in this build or on this CPU");
        return;
    }
    std::vector<uint16_t> out(frames[0].samples.size());
    cpu.Process(frames[0].samples.data(), out.data(), kIntK, kIntB, 10);
    cpu.ResetStageTimes();
    size_t i = 1;
    double least = 1e9;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        cpu.Process(frames[i % kFrames].samples.data(), out.data(), kIntK, kIntB, 10);
        least = std::min(least, Seconds(start, Clock::now()));
        ++i;
    }
    if (state.range(1) != 0 && cpu.TimedFrames() > 0) {
        std::vector<double>& stages = StageFigures()[cpu.Workers()];
        stages.clear();
        for (int k = 0; k < CpuDenoiser::kStageCount; ++k) {
            stages.push_back(cpu.StageSeconds(k) / static_cast<double>(cpu.TimedFrames()));
        }
    }
    state.SetLabel(cpu.SpatialPath());
    const std::string key = std::string("pool ") + cpu.SpatialPath();
    Report(state, key + (state.range(0) == 0 ? " all" : " " + std::to_string(state.range(0))), least,
           cpu.Workers(), cpu.State().bytes);
}
BENCHMARK(BM_DenoisePool)
    ->ArgNames({"workers", "vector"})
    ->ArgsProduct({{0, 1, 2, 4, 8}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#if PELORIX_REFERENCE_GPU && !PELORIX_BENCH_NO_GPU
// The GPU path on the device profile of `vendor` (its queue timing each
// kernel where `timing` says so), its first frame, which builds the kernels,
// already filtered into `out`. False (the benchmark skipped) where it cannot start.
bool StartGpu(benchmark::State& state, const char* vendor, bool timing, CpuDenoiser& cpu,
              pelorix::reference::GpuDenoiser& gpu, std::vector<uint16_t>& out) {
    pelorix::test::profile::Reset();
    pelorix::test::profile::SetVendor(vendor);
    pelorix::test::profile::SetKernelTiming(timing);
    const std::vector<RawFrame>& frames = Frames();
    std::string problem;
    if (!cpu.Init(kWidth, kHeight, DenoiseSettings{}, 1) ||
        !gpu.Init(cpu, PELORIX_KERNEL_FILE, PELORIX_KERNEL_CACHE, 0, problem)) {
        pelorix::test::profile::Reset();
        state.SkipWithError(problem.c_str());
        return false;
    }
    out.resize(frames[0].samples.size());
    gpu.Process(frames[0].samples.data(), -1, kFrameBytes, out.data(), -1, kFrameBytes, kIntK, kIntB, 10,
                problem);
    return true;
}

void BM_DenoiseGpu(benchmark::State& state, const char* vendor) {
    const std::vector<RawFrame>& frames = Frames();
    CpuDenoiser cpu;
    pelorix::reference::GpuDenoiser gpu;
    std::vector<uint16_t> out;
    if (!StartGpu(state, vendor, false, cpu, gpu, out)) {
        return;
    }
    std::string problem;
    size_t i = 1;
    double least = 1e9;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!gpu.Process(frames[i % kFrames].samples.data(), -1, kFrameBytes, out.data(), -1, kFrameBytes,
                         kIntK, kIntB, 10, problem)) {
            state.SkipWithError(problem.c_str());
            return;
        }
        least = std::min(least, Seconds(start, Clock::now()));
        ++i;
    }
    // The device's own threads do the work; the pool's one worker only feeds it.
    Report(state, std::string("gpu ") + vendor, least, 0, cpu.State().bytes);
}
BENCHMARK_CAPTURE(BM_DenoiseGpu, Arm, "ARM")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DenoiseGpu, Qualcomm, "QUALCOMM")->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the GPU path's frame goes, kernel by kernel: the same frames on a
// queue with profiling enabled (by the device-profile layer, so the path
// itself is unchanged), each kernel's time on the device from its event's
// start to its end, least and mean over the frames; beside them the frame's
// wall time and the sum of the kernels' least times (the rest is the
// uploads, the output's map and the gaps between commands).
struct KernelFigure {
    std::string kernel;
    double least = 1e9;
    double sum = 0;
};
struct KernelTable {
    std::vector<KernelFigure> kernels;
    int frames = 0;
    double leastFrame = 1e9;
};
std::map<std::string, KernelTable>& KernelTables() {
    static std::map<std::string, KernelTable> tables;
    return tables;
}

void BM_GpuKernelTimes(benchmark::State& state, const char* vendor) {
    const std::vector<RawFrame>& frames = Frames();
    CpuDenoiser cpu;
    pelorix::reference::GpuDenoiser gpu;
    std::vector<uint16_t> out;
    if (!StartGpu(state, vendor, true, cpu, gpu, out)) {
        return;
    }
    std::string problem;
    pelorix::test::profile::KernelTimes();
    KernelTable table;
    size_t i = 1;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!gpu.Process(frames[i % kFrames].samples.data(), -1, kFrameBytes, out.data(), -1, kFrameBytes,
                         kIntK, kIntB, 10, problem)) {
            pelorix::test::profile::Reset();
            state.SkipWithError(problem.c_str());
            return;
        }
        table.leastFrame = std::min(table.leastFrame, Seconds(start, Clock::now()));
        state.PauseTiming();
        for (const pelorix::test::profile::KernelTime& t : pelorix::test::profile::KernelTimes()) {
            auto found = std::find_if(table.kernels.begin(), table.kernels.end(),
                                      [&](const KernelFigure& k) { return k.kernel == t.kernel; });
            if (found == table.kernels.end()) {
                found = table.kernels.insert(table.kernels.end(), KernelFigure{t.kernel});
            }
            found->least = std::min(found->least, t.seconds);
            found->sum += t.seconds;
        }
        ++table.frames;
        state.ResumeTiming();
        ++i;
    }
    pelorix::test::profile::Reset();
    KernelTables()[vendor] = table;
}
BENCHMARK_CAPTURE(BM_GpuKernelTimes, Arm, "ARM")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_GpuKernelTimes, Qualcomm, "QUALCOMM")->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintKernelTables() {
    for (const auto& [vendor, table] : KernelTables()) {
        if (table.frames == 0) {
            continue;
        }
        std::printf("\nGPU path as %s, ms a frame on the device by kernel (%d frames, profiling queue)\n",
                    vendor.c_str(), table.frames);
        std::printf("%-20s %8s %8s\n", "kernel", "least", "mean");
        double least = 0;
        for (const KernelFigure& k : table.kernels) {
            std::printf("%-20s %8.2f %8.2f\n", k.kernel.c_str(), k.least * 1e3, k.sum * 1e3 / table.frames);
            least += k.least;
        }
        std::printf("%-20s %8.2f\n%-20s %8.2f\n", "sum of kernels", least * 1e3, "frame (wall, least)",
                    table.leastFrame * 1e3);
    }
}

// What a frame's dispatches pay for making their kernels anew, as the
// runtime's Call does for each: creating and releasing the kernels of a
// frame with history (ten) from the built program, against the frame above.
void BM_GpuKernelCreation(benchmark::State& state) {
    pelorix::test::profile::Reset();
    pelorix::test::profile::SetVendor("ARM");
    pelorix::OpenCLHandle cl;
    if (cl.Init(false) != pelorix::RC_OK || cl.BuildCLFile(PELORIX_KERNEL_FILE) != pelorix::RC_OK) {
        state.SkipWithError("no OpenCL device or no build");
        return;
    }
    cl_program program = cl.Program(cl.CurrentFile());
    static const char* const kNames[] = {
        "dn_remap_k",      "dn_input_luma_k", "dn_pyramid_k",       "dn_coarse_k",
        "dn_global_k",     "dn_camera_k",     "dn_camera_choose_k", "dn_motion_k",
        "dn_cut_k",        "dn_warp_k",       "dn_temporal_k",      "dn_pyr_down_k",
        "dn_pyr_filter_k", "dn_pyr_up_k",     "dn_spatial_k",       "dn_wiener_k"};
    double least = 1e9;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (const char* name : kNames) {
            cl_int status = CL_SUCCESS;
            cl_kernel kernel = clCreateKernel(program, name, &status);
            if (kernel == nullptr) {
                state.SkipWithError(name);
                return;
            }
            clReleaseKernel(kernel);
        }
        least = std::min(least, Seconds(start, Clock::now()));
    }
    state.counters["us_per_frame"] = least * 1e6;
}
BENCHMARK(BM_GpuKernelCreation)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

// One table of what the runs measured: per frame, least of the iterations.
void PrintSummary() {
#if PELORIX_REFERENCE_GPU && !PELORIX_BENCH_NO_GPU
    PrintKernelTables();
#endif
    const std::map<std::string, Figure>& figures = Figures();
    if (figures.empty()) {
        return;
    }
    constexpr double kSamples = static_cast<double>(kWidth) * kHeight;
    std::printf("\n%d x %d, one memcpy of the frame %.3f ms (least of 20, one thread)\n", kWidth, kHeight,
                MemcpySeconds() * 1e3);
    std::printf("%-20s %8s %10s %10s %10s %14s %12s\n", "path", "workers", "ms/frame", "x memcpy",
                "ns/sample", "state bytes", "x frame");
    for (const auto& [key, f] : figures) {
        // The GPU path's work runs on the device's own threads.
        const std::string workers = f.workers > 0 ? std::to_string(f.workers) : "-";
        std::printf("%-20s %8s %10.2f %10.2f %10.3f %14zu %12.2f\n", key.c_str(), workers.c_str(),
                    f.least * 1e3, f.least / MemcpySeconds(), f.least * 1e9 / kSamples, f.stateBytes,
                    static_cast<double>(f.stateBytes) / kFrameBytes);
    }
    // Parallel efficiency from one worker, t1 / (n tn), and what the vector
    // code of the spatial stage gains on one worker.
    for (const char* path : {"pool AVX2", "pool NEON", "pool scalar"}) {
        const auto one = figures.find(std::string(path) + " 1");
        if (one == figures.end()) {
            continue;
        }
        std::printf("%s parallel efficiency:", path);
        for (const char* n : {"2", "4", "8", "all"}) {
            const auto it = figures.find(std::string(path) + " " + n);
            if (it != figures.end()) {
                std::printf("  %d workers %.0f %%", it->second.workers,
                            100.0 * one->second.least / (it->second.workers * it->second.least));
            }
        }
        std::printf("\n");
        const auto scalar = figures.find("pool scalar 1");
        if (scalar != figures.end() && scalar != one) {
            std::printf("one worker, scalar spatial loops / %s: %.2f\n", path,
                        scalar->second.least / one->second.least);
        }
    }
    // Where a frame's time goes: each stage's mean over the iterations (a
    // mean, so above the least time a frame the table above gives).
    const std::map<int, std::vector<double>>& stages = StageFigures();
    if (stages.empty()) {
        return;
    }
    std::printf("\nstage, mean ms a frame, by workers (vector code of the spatial stage)\n%-36s", "stage");
    for (const auto& [workers, times] : stages) {
        std::printf(" %8d", workers);
    }
    std::printf("\n");
    for (int k = 0; k < CpuDenoiser::kStageCount; ++k) {
        std::printf("%-36s", CpuDenoiser::StageName(k));
        for (const auto& [workers, times] : stages) {
            std::printf(" %8.2f", times[k] * 1e3);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
#if PELORIX_REFERENCE_GPU && !PELORIX_BENCH_NO_GPU
    setenv("OPENCL_LAYERS", PELORIX_CL_PROFILE_LAYER, 1);
    setenv("POCL_CACHE_DIR", PELORIX_POCL_CACHE_DIR, 0);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
