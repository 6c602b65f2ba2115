// The reference denoiser on the GPU runtime, under both device profiles: the
// same bits as the pool path, the frames imported without a copy, kernels
// built once and then loaded from their cached binary, the performance
// level handed to the queue, and failures reported instead of hidden.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "denoise_gpu.h"
#include "dsp/denoise_scene.h"
#include "host/memfd_buffer.h"
#include "host/temp_dir.h"
#include "layer/device_profile.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

using reference::CpuDenoiser;
using reference::DenoiseSettings;
using reference::GpuDenoiser;

// Odd block counts, so that ranges end mid work group; frames in plain memory.
constexpr int kW = 134;
constexpr int kH = 78;
// Whole pages, so that a memfd of the frame is the frame's whole allocation:
// the vendor import can take it.
constexpr int kImportW = 128;
constexpr int kImportH = 96;

class GpuPathTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        profile::Reset();
        profile::SetVendor(GetParam());
        // The arm64 tree runs under emulation, where no OpenCL implementation exists.
        if (!GpuDenoiser::DeviceOffered()) {
            GTEST_SKIP() << "no OpenCL device under the device-profile layer";
        }
    }
    void TearDown() override { profile::Reset(); }
    bool Start(GpuDenoiser& gpu, CpuDenoiser& over, std::string& problem, int32_t perfLevel = 2) {
        return gpu.Init(over, PELORIX_KERNEL_FILE, cache.Path(), perfLevel, problem);
    }

    TempDir cache;
};

// A frame through the GPU path, from and into memfd buffers as the camera
// hands them out, or from and into plain memory.
struct GpuFrames {
    GpuFrames(int w, int h, bool memfd) : width(w), height(h), bytes(2u * w * h), shared(memfd) {}
    bool Run(GpuDenoiser& gpu, const RawFrame& in, RawFrame& out, int32_t intK, std::string& problem) {
        out = FlatFrame(width, height);
        bool ok = false;
        if (shared) {
            std::memcpy(input.Data(), in.samples.data(), bytes);
            ok = gpu.Process(reinterpret_cast<const uint16_t*>(input.Data()), input.Fd(), bytes,
                             reinterpret_cast<uint16_t*>(output.Data()), output.Fd(), bytes, intK, kIntB, 10,
                             problem);
            std::memcpy(out.samples.data(), output.Data(), bytes);
        } else {
            ok = gpu.Process(in.samples.data(), -1, bytes, out.samples.data(), -1, bytes, intK, kIntB, 10,
                             problem);
        }
        return ok;
    }
    int width;
    int height;
    uint32_t bytes;
    bool shared;
    MemfdBuffer input{bytes, 1};
    MemfdBuffer output{bytes, 2};
};

TEST_P(GpuPathTest, GivesTheBitsOfThePoolPath) {
    for (const bool memfd : {false, true}) {
        const int w = memfd ? kImportW : kW;
        const int h = memfd ? kImportH : kH;
        CpuDenoiser cpu;
        ASSERT_TRUE(cpu.Init(w, h, DenoiseSettings{}, 1));
        GpuDenoiser gpu;
        std::string problem;
        ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
        CpuDenoiser pool;
        ASSERT_TRUE(pool.Init(w, h, DenoiseSettings{}, 3));
        GpuFrames frames(w, h, memfd);
        for (int i = 0; i < 8; ++i) {
            // A pan, a moving object, a scene cut at frame 5 and a noise model that changes.
            const Rect object{4 + 5 * i, 20, 16, 16};
            const int32_t intK = kIntK + 97 * i;
            const RawFrame noisy =
                AddNoise(MakeScene(w, h, i < 5 ? 7 : 8, i, i / 3, object), intK, kIntB, 60 + i);
            RawFrame expected = FlatFrame(w, h);
            pool.Process(noisy.samples.data(), expected.samples.data(), intK, kIntB, 10);
            RawFrame out;
            ASSERT_TRUE(frames.Run(gpu, noisy, out, intK, problem)) << problem;
            ASSERT_EQ(out.samples, expected.samples) << (memfd ? "memfd" : "memory") << " frame " << i;
            EXPECT_EQ(cpu.LastFrameRestarted(), pool.LastFrameRestarted()) << "frame " << i;
            // The cut is the device's own decision: it has to have been taken.
            EXPECT_EQ(pool.LastFrameRestarted(), i == 0 || i == 5) << "frame " << i;
        }
    }
    // The memfd frames were imported, not copied.
    if (std::string(GetParam()) == "ARM") {
        EXPECT_NE(profile::LastImport().fd, -1);
        EXPECT_EQ(profile::LastImport().size, 2u * kImportW * kImportH);
    } else {
        EXPECT_NE(profile::LastIon().fd, -1);
        EXPECT_EQ(profile::LastIon().size, 2u * kImportW * kImportH);
    }
}

// Where a call of `entry` is in `log` from `from` on; the log's size if none.
size_t NextCall(const std::vector<profile::CallRecord>& log, size_t from, const std::string& entry) {
    while (from < log.size() && log[from].entry != entry) {
        ++from;
    }
    return from;
}

// A frame goes on the queue without the host waiting for any of it, and is
// waited for once, at its end: no blocking read, write or map and no finish
// from its first command to its last, then one finish. Over a first frame (the
// tables uploaded), noise models that change (the history carried), a scene
// cut (decided on the device) and both kinds of frame buffer.
TEST_P(GpuPathTest, AFrameIsQueuedWithoutWaitingAndFinishedOnce) {
    for (const bool memfd : {false, true}) {
        const int w = memfd ? kImportW : kW;
        const int h = memfd ? kImportH : kH;
        CpuDenoiser cpu;
        ASSERT_TRUE(cpu.Init(w, h, DenoiseSettings{}, 1));
        GpuDenoiser gpu;
        std::string problem;
        ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
        GpuFrames frames(w, h, memfd);
        int restarts = 0;
        for (int i = 0; i < 6; ++i) {
            const int32_t intK = kIntK + (i % 2) * 131;
            // From frame 4 another scene altogether (flat patches), so that the
            // cut does not hang on how much two textured scenes happen to share.
            const RawFrame scene = i < 4 ? MakeScene(w, h, 7, i) : MakeFlatPatches(w, h, 8);
            const RawFrame noisy = AddNoise(scene, intK, kIntB, 20 + i);
            profile::ClearCallLog();
            RawFrame out;
            ASSERT_TRUE(frames.Run(gpu, noisy, out, intK, problem)) << problem;
            restarts += cpu.LastFrameRestarted() ? 1 : 0;
            const std::vector<profile::CallRecord> log = profile::CallLog();
            size_t first = log.size();
            size_t last = 0;
            size_t maps = 0;
            for (size_t k = 0; k < log.size(); ++k) {
                if (log[k].entry.rfind("clEnqueue", 0) == 0) {
                    first = std::min(first, k);
                    last = k;
                }
                maps += log[k].entry == "clEnqueueMapBuffer" ? 1 : 0;
                EXPECT_FALSE(log[k].blocking) << "frame " << i << ": a blocking " << log[k].entry;
            }
            ASSERT_LT(first, log.size());
            for (size_t k = first; k <= last; ++k) {
                EXPECT_NE(log[k].entry, "clFinish") << "frame " << i << ": a finish before its last command";
                EXPECT_NE(log[k].entry, "clWaitForEvents") << "frame " << i;
            }
            const size_t finish = NextCall(log, last + 1, "clFinish");
            ASSERT_LT(finish, log.size()) << "frame " << i << ": not finished";
            EXPECT_EQ(NextCall(log, finish + 1, "clFinish"), log.size())
                << "frame " << i << ": finished twice";
            // The output once; a frame in plain memory maps its input too.
            EXPECT_EQ(maps, memfd ? 1u : 2u) << "frame " << i;
        }
        EXPECT_EQ(restarts, 2) << "the first frame and the cut";
    }
}

// A handheld camera at 12 samples a frame: the coarse search, the camera's
// vector, the far window, the previous field and the fractions all take
// part, and give the pool path's vectors and bits.
TEST_P(GpuPathTest, HandheldMotionGivesThePoolPathsBits) {
    constexpr int w = 258;
    constexpr int h = 194;
    CpuDenoiser cpu;
    ASSERT_TRUE(cpu.Init(w, h, DenoiseSettings{}, 1));
    GpuDenoiser gpu;
    std::string problem;
    ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
    CpuDenoiser pool;
    ASSERT_TRUE(pool.Init(w, h, DenoiseSettings{}, 3));
    GpuFrames frames(w, h, false);
    const RandomTexture texture(4);
    const CameraPath path = HandheldPath(6, 12.0, 3);
    const int fields = ((w / 2 + DN_MB - 1) / DN_MB) * ((h / 2 + DN_MB - 1) / DN_MB);
    int far = 0;
    for (int i = 0; i < 6; ++i) {
        const RawFrame noisy =
            AddNoise(MakeTextureFrame(texture, w, h, path.x[i], path.y[i]), kIntK, kIntB, 90 + i);
        RawFrame expected = FlatFrame(w, h);
        pool.Process(noisy.samples.data(), expected.samples.data(), kIntK, kIntB, 10);
        RawFrame out;
        ASSERT_TRUE(frames.Run(gpu, noisy, out, kIntK, problem)) << problem;
        ASSERT_EQ(out.samples, expected.samples) << "frame " << i;
        const int32_t* mine = cpu.State().Field();
        const int32_t* theirs = pool.State().Field();
        for (int b = 0; b < fields && i > 0; ++b) {
            ASSERT_EQ(mine[b], theirs[b]) << "frame " << i << " motion block " << b;
            far += std::abs(DN_MV_X(mine[b])) > 3 * DN_MV_FRAC || std::abs(DN_MV_Y(mine[b])) > 3 * DN_MV_FRAC;
        }
    }
    EXPECT_GT(far, fields) << "vectors beyond the reach of the window around zero";
}

// One and two blocks across, and a strip and two blocks: every kernel's
// neighbourhood cut down to the frame, as the pool path cuts it.
TEST_P(GpuPathTest, NarrowFramesGiveThePoolPathsBits) {
    const int geometries[][2] = {{2, 2}, {2, 8}, {4, 6}, {66, 34}};
    for (const auto& g : geometries) {
        const int w = g[0];
        const int h = g[1];
        CpuDenoiser cpu;
        ASSERT_TRUE(cpu.Init(w, h, DenoiseSettings{}, 1));
        GpuDenoiser gpu;
        std::string problem;
        ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
        CpuDenoiser pool;
        ASSERT_TRUE(pool.Init(w, h, DenoiseSettings{}, 2));
        GpuFrames frames(w, h, false);
        for (int i = 0; i < 4; ++i) {
            const RawFrame noisy = AddNoise(MakeScene(w, h, 13, i), kIntK, kIntB, 110 + i);
            RawFrame expected = FlatFrame(w, h);
            pool.Process(noisy.samples.data(), expected.samples.data(), kIntK, kIntB, 10);
            RawFrame out;
            ASSERT_TRUE(frames.Run(gpu, noisy, out, kIntK, problem)) << problem;
            ASSERT_EQ(out.samples, expected.samples) << w << " x " << h << " frame " << i;
        }
    }
}

// A frame's kernels are dispatched in this order when it has history.
constexpr const char* kKernels[] = {
    "dn_input_luma_k", "dn_pyramid_k",       "dn_coarse_k",   "dn_global_k",
    "dn_camera_k",     "dn_camera_choose_k", "dn_camera_k",   "dn_camera_choose_k",
    "dn_camera_k",     "dn_camera_choose_k", "dn_camera_k",   "dn_camera_choose_k",
    "dn_camera_k",     "dn_camera_choose_k", "dn_motion_k",   "dn_cut_k",
    "dn_warp_k",       "dn_temporal_k",      "dn_pyr_down_k", "dn_pyr_filter_k",
    "dn_pyr_up_k",     "dn_spatial_k",       "dn_wiener_k"};

// A memory object's destructor callback runs when the implementation lets
// go of it, which may be after clReleaseMemObject returns: an implementation
// that retains buffers for its own finished commands releases them from its
// worker threads. The count is read once it has stood still (or reached what
// is expected) for a while, within a bound far beyond any such lag.
long SettledLiveMemObjects(long expected = -1) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    long seen = profile::LiveMemObjects();
    Clock::time_point since = Clock::now();
    while (seen != expected && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long now = profile::LiveMemObjects();
        if (now != seen) {
            seen = now;
            since = Clock::now();
        } else if (expected < 0 && Clock::now() - since > std::chrono::milliseconds(200)) {
            break;
        }
    }
    return seen;
}

size_t CountCalls(const std::vector<profile::CallRecord>& log, const std::string& entry) {
    size_t count = 0;
    for (const profile::CallRecord& call : log) {
        count += call.entry == entry ? 1 : 0;
    }
    return count;
}

// Frames in plain memory reach the kernels through buffers made once per
// frame buffer and kept: a stream that cycles through a few output buffers
// makes one memory object per buffer, not two per frame, and more buffers
// than are kept still give the pool path's bits, with nothing left behind.
TEST_P(GpuPathTest, PlainMemoryFramesKeepTheirBuffers) {
    struct Case {
        int outputs;  // output buffers, taken in turn
        int frames;
        int creates;  // clCreateBuffer calls over all the frames; -1: one per frame at least
    };
    const Case cases[] = {{1, 6, 2}, {2, 6, 3}, {4, 8, 5}, {9, 18, -1}};
    for (const Case& c : cases) {
        const long live = SettledLiveMemObjects();
        {
            CpuDenoiser cpu;
            ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
            GpuDenoiser gpu;
            std::string problem;
            ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
            CpuDenoiser pool;
            ASSERT_TRUE(pool.Init(kW, kH, DenoiseSettings{}, 2));
            RawFrame input = FlatFrame(kW, kH);
            std::vector<RawFrame> outputs(c.outputs, FlatFrame(kW, kH));
            profile::ClearCallLog();
            for (int i = 0; i < c.frames; ++i) {
                // Into the same memory each frame, as a camera's buffer is refilled.
                const RawFrame noisy = AddNoise(MakeScene(kW, kH, 7, i), kIntK, kIntB, 30 + i);
                std::copy(noisy.samples.begin(), noisy.samples.end(), input.samples.begin());
                RawFrame expected = FlatFrame(kW, kH);
                pool.Process(input.samples.data(), expected.samples.data(), kIntK, kIntB, 10);
                RawFrame& out = outputs[i % c.outputs];
                const uint16_t* at = input.samples.data();
                ASSERT_TRUE(gpu.Process(at, -1, 2u * kW * kH, out.samples.data(), -1, 2u * kW * kH, kIntK,
                                        kIntB, 10, problem))
                    << problem;
                ASSERT_EQ(out.samples, expected.samples) << c.outputs << " outputs, frame " << i;
            }
            const size_t creates = CountCalls(profile::CallLog(), "clCreateBuffer");
            if (c.creates >= 0) {
                EXPECT_EQ(creates, static_cast<size_t>(c.creates)) << c.outputs << " outputs";
            } else {
                EXPECT_GE(creates, static_cast<size_t>(c.frames)) << "more buffers than are kept";
            }
        }
        EXPECT_EQ(SettledLiveMemObjects(live), live) << c.outputs << " outputs: released with the denoiser";
    }
}

// A mobile GPU lets a kernel run fewer work items a group than the device
// takes, and runs best at a multiple of its SIMD width: under such a limit
// every kernel's work groups fit it, are whole multiples, tile the range they
// cover, and give the pool path's bits. Narrow frames take stacked rows.
TEST_P(GpuPathTest, WorkGroupsStayWithinEachKernelsLimit) {
    constexpr size_t kLimit = 64;
    constexpr size_t kMultiple = 16;
    // 576 x 544: more motion blocks than the camera's lattice takes one by one.
    const int geometries[][2] = {{kW, kH}, {258, 194}, {2, 8}, {66, 34}, {576, 544}};
    for (const auto& g : geometries) {
        const int w = g[0];
        const int h = g[1];
        profile::Reset();
        profile::SetVendor(GetParam());
        profile::SetKernelWorkGroup(kLimit, kMultiple);
        CpuDenoiser cpu;
        ASSERT_TRUE(cpu.Init(w, h, DenoiseSettings{}, 1));
        GpuDenoiser gpu;
        std::string problem;
        ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
        EXPECT_GE(profile::Calls("clGetKernelWorkGroupInfo"),
                  2u * std::set<std::string>(std::begin(kKernels), std::end(kKernels)).size());
        CpuDenoiser pool;
        ASSERT_TRUE(pool.Init(w, h, DenoiseSettings{}, 2));
        GpuFrames frames(w, h, false);
        for (int i = 0; i < 4; ++i) {
            const RawFrame noisy = AddNoise(MakeScene(w, h, 13, i), kIntK, kIntB, 150 + i);
            RawFrame expected = FlatFrame(w, h);
            pool.Process(noisy.samples.data(), expected.samples.data(), kIntK, kIntB, 10);
            RawFrame out;
            ASSERT_TRUE(frames.Run(gpu, noisy, out, kIntK, problem)) << problem;
            ASSERT_EQ(out.samples, expected.samples) << w << " x " << h << " frame " << i;
        }
        const std::vector<profile::DispatchRecord> dispatches = profile::Dispatches();
        ASSERT_GE(dispatches.size(), std::size(kKernels));
        for (const profile::DispatchRecord& d : dispatches) {
            ASSERT_EQ(d.workDim, 2u) << d.kernel;
            const size_t items = d.local[0] * d.local[1];
            EXPECT_GT(items, 0u) << d.kernel << ": the work group left to the device";
            EXPECT_LE(items, kLimit) << d.kernel;
            EXPECT_EQ(items % kMultiple, 0u)
                << w << " x " << h << " " << d.kernel << " " << d.local[0] << " x " << d.local[1];
            for (int k = 0; k < 2 && items > 0; ++k) {
                EXPECT_EQ(d.global[k] % d.local[k], 0u) << d.kernel << " dimension " << k;
            }
        }
    }
}

// The spatial kernel's local memory holds a tile for groups of up to
// DN_SPATIAL_GROUP_X x DN_SPATIAL_GROUP_Y blocks, DN_SPATIAL_LANES blocks of
// a row to a work item: a kernel that would take larger groups still gets
// groups the tile holds, and the pool path's bits, whatever multiple it
// prefers.
TEST_P(GpuPathTest, SpatialGroupsStayWithinTheirTile) {
    const size_t multiples[] = {1, 32, 64, 512};
    for (const size_t multiple : multiples) {
        profile::Reset();
        profile::SetVendor(GetParam());
        profile::SetKernelWorkGroup(1024, multiple);
        constexpr int w = 258;
        constexpr int h = 194;
        CpuDenoiser cpu;
        ASSERT_TRUE(cpu.Init(w, h, DenoiseSettings{}, 1));
        GpuDenoiser gpu;
        std::string problem;
        ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
        CpuDenoiser pool;
        ASSERT_TRUE(pool.Init(w, h, DenoiseSettings{}, 2));
        GpuFrames frames(w, h, false);
        for (int i = 0; i < 3; ++i) {
            const RawFrame noisy = AddNoise(MakeScene(w, h, 13, i), kIntK, kIntB, 170 + i);
            RawFrame expected = FlatFrame(w, h);
            pool.Process(noisy.samples.data(), expected.samples.data(), kIntK, kIntB, 10);
            RawFrame out;
            ASSERT_TRUE(frames.Run(gpu, noisy, out, kIntK, problem)) << problem;
            ASSERT_EQ(out.samples, expected.samples) << "multiple " << multiple << " frame " << i;
        }
        size_t spatial = 0;
        for (const profile::DispatchRecord& d : profile::Dispatches()) {
            if (d.kernel != "dn_spatial_k") {
                continue;
            }
            ++spatial;
            EXPECT_LE(d.local[0] * DN_SPATIAL_LANES, static_cast<size_t>(DN_SPATIAL_GROUP_X))
                << "multiple " << multiple;
            EXPECT_LE(d.local[1], static_cast<size_t>(DN_SPATIAL_GROUP_Y)) << "multiple " << multiple;
            if (multiple <= DN_SPATIAL_GROUP_X / DN_SPATIAL_LANES * DN_SPATIAL_GROUP_Y) {
                EXPECT_EQ(d.local[0] * d.local[1] % multiple, 0u) << "multiple " << multiple;
            }
        }
        EXPECT_EQ(spatial, 3u);
    }
}

TEST_P(GpuPathTest, BuildsOnceThenLoadsTheCachedBinary) {
    std::string problem;
    CpuDenoiser cpu;
    ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
    GpuDenoiser first;
    ASSERT_TRUE(Start(first, cpu, problem)) << problem;
    EXPECT_EQ(first.KernelSource(), PELORIX_KERNEL_FILE);
    CpuDenoiser other;
    ASSERT_TRUE(other.Init(kW, kH, DenoiseSettings{}, 1));
    GpuDenoiser second;
    ASSERT_TRUE(Start(second, other, problem)) << problem;
    EXPECT_EQ(second.KernelSource().rfind(cache.Path() + "/", 0), 0u) << second.KernelSource();
    EXPECT_EQ(second.KernelSource().substr(second.KernelSource().size() - 4), ".bin");
    const RawFrame noisy = AddNoise(MakeScene(kW, kH, 3), kIntK, kIntB, 5);
    GpuFrames frames(kW, kH, false);
    RawFrame a;
    RawFrame b;
    ASSERT_TRUE(frames.Run(first, noisy, a, kIntK, problem)) << problem;
    ASSERT_TRUE(frames.Run(second, noisy, b, kIntK, problem)) << problem;
    EXPECT_EQ(a.samples, b.samples);
}

TEST_P(GpuPathTest, HandsThePerformanceLevelToAQueueThatTakesIt) {
    CpuDenoiser cpu;
    ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
    GpuDenoiser gpu;
    std::string problem;
    ASSERT_TRUE(Start(gpu, cpu, problem, 1)) << problem;
    const bool qualcomm = std::string(GetParam()) == "QUALCOMM";
    ASSERT_EQ(profile::PerfHints().size(), qualcomm ? 1u : 0u);
    if (qualcomm) {
        EXPECT_EQ(profile::PerfHints()[0], static_cast<cl_perf_hint>(CL_PERF_HINT_NORMAL_QCOM));
    }
}

TEST_P(GpuPathTest, ABuildFailureFailsInit) {
    CpuDenoiser cpu;
    ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
    profile::Fail("clBuildProgram", CL_BUILD_PROGRAM_FAILURE);
    GpuDenoiser gpu;
    std::string problem;
    EXPECT_FALSE(Start(gpu, cpu, problem));
    EXPECT_EQ(problem, std::string("OpenCL build of ") + PELORIX_KERNEL_FILE + " failed");
}

// Without a kernel's own limits no work-group size is known to fit it.
TEST_P(GpuPathTest, AWorkGroupQueryFailureFailsInit) {
    for (const unsigned skip : {0u, 5u}) {
        CpuDenoiser cpu;
        ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
        profile::Fail("clGetKernelWorkGroupInfo", CL_INVALID_DEVICE, skip);
        GpuDenoiser gpu;
        std::string problem;
        EXPECT_FALSE(Start(gpu, cpu, problem));
        // Two questions a kernel: the sixth is the third kernel's second.
        EXPECT_EQ(problem, std::string("cannot learn the work-group limits of ") +
                               (skip == 0 ? "dn_remap_k" : "dn_pyramid_k") + ": CL_INVALID_DEVICE");
    }
}

TEST_P(GpuPathTest, ADeviceLostMidStreamIsReported) {
    CpuDenoiser cpu;
    ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
    GpuDenoiser gpu;
    std::string problem;
    ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
    const RawFrame noisy = AddNoise(MakeScene(kW, kH, 3), kIntK, kIntB, 5);
    GpuFrames frames(kW, kH, false);
    RawFrame out;
    ASSERT_TRUE(frames.Run(gpu, noisy, out, kIntK, problem)) << problem;
    // The first frame ran six kernels; the second fails in its seventeenth (after the luma,
    // the search's: pyramid, coarse, the camera's vote and its passes of two kernels, fine,
    // and the cut decision).
    profile::Fail("clEnqueueNDRangeKernel", CL_OUT_OF_RESOURCES, 6 + 2 * DN_CAM_PASSES);
    EXPECT_FALSE(frames.Run(gpu, noisy, out, kIntK, problem));
    EXPECT_EQ(problem, "dispatch of dn_warp_k failed: CL_OUT_OF_RESOURCES");
}

// The kernels queued before a failing dispatch still run on the stream's
// state and on the frame's buffers: before the frame fails, the queue is
// finished; when even that fails, every kernel queued is waited for.
TEST_P(GpuPathTest, ADeviceFailureAtAnyDispatchFinishesTheQueueFirst) {
    for (const bool finishFails : {false, true}) {
        for (size_t failing = 0; failing < std::size(kKernels); ++failing) {
            CpuDenoiser cpu;
            ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
            GpuDenoiser gpu;
            std::string problem;
            ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
            const RawFrame noisy = AddNoise(MakeScene(kW, kH, 3), kIntK, kIntB, 5);
            GpuFrames frames(kW, kH, false);
            RawFrame out;
            ASSERT_TRUE(frames.Run(gpu, noisy, out, kIntK, problem)) << problem;
            profile::ClearCallLog();
            profile::Fail("clEnqueueNDRangeKernel", CL_OUT_OF_RESOURCES, static_cast<unsigned>(failing));
            if (finishFails) {
                profile::Fail("clFinish", CL_OUT_OF_HOST_MEMORY);
            }
            EXPECT_FALSE(frames.Run(gpu, noisy, out, kIntK, problem));
            std::string expected =
                std::string("dispatch of ") + kKernels[failing] + " failed: CL_OUT_OF_RESOURCES";
            if (finishFails) {
                expected += "; the queue did not finish: CL_OUT_OF_HOST_MEMORY";
            }
            EXPECT_EQ(problem, expected);
            const std::vector<profile::CallRecord> log = profile::CallLog();
            size_t at = NextCall(log, 0, "clEnqueueNDRangeKernel");
            for (size_t k = 0; k < failing; ++k) {
                ASSERT_LT(at, log.size()) << kKernels[k];
                EXPECT_FALSE(log[at].failed) << kKernels[k];
                at = NextCall(log, at + 1, "clEnqueueNDRangeKernel");
            }
            ASSERT_LT(at, log.size()) << "the failing dispatch";
            EXPECT_TRUE(log[at].failed);
            const size_t finish = NextCall(log, at + 1, "clFinish");
            ASSERT_LT(finish, log.size()) << kKernels[failing] << ": no clFinish after the failure";
            EXPECT_EQ(log[finish].failed, finishFails);
            EXPECT_EQ(NextCall(log, at + 1, "clEnqueueNDRangeKernel"), log.size())
                << "nothing queued after it";
            if (finishFails) {
                // Each kernel queued before the failure is asked whether it has ended.
                size_t asked = 0;
                for (size_t i = finish + 1; i < log.size(); ++i) {
                    asked += log[i].entry == "clGetEventInfo" ? 1 : 0;
                }
                EXPECT_GE(asked, failing) << kKernels[failing];
            }
        }
    }
}

// The frame's other commands fail as its dispatches do: one line with the
// failing call's status, and the queue finished before the frame returns.
TEST_P(GpuPathTest, AFailingTransferIsReportedAfterTheQueueFinished) {
    struct Case {
        const char* entry;
        unsigned skip;
        const char* problem;
    };
    const Case cases[] = {
        {"clEnqueueWriteBuffer", 0, "parameter upload failed: CL_OUT_OF_RESOURCES"},
        {"clEnqueueMapBuffer", 0, "mapping the input failed: CL_OUT_OF_RESOURCES"},
        {"clEnqueueMapBuffer", 1, "mapping the output failed: CL_OUT_OF_RESOURCES"},
        {"clEnqueueUnmapMemObject", 1, "unmapping the output failed: CL_OUT_OF_RESOURCES"},
        {"clEnqueueReadBuffer", 0, "reading the cut decision failed: CL_OUT_OF_RESOURCES"},
        {"clFinish", 0, "the device did not finish the frame: CL_OUT_OF_RESOURCES"},
    };
    for (const Case& c : cases) {
        CpuDenoiser cpu;
        ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
        GpuDenoiser gpu;
        std::string problem;
        ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
        const RawFrame noisy = AddNoise(MakeScene(kW, kH, 3), kIntK, kIntB, 5);
        GpuFrames frames(kW, kH, false);
        RawFrame out;
        ASSERT_TRUE(frames.Run(gpu, noisy, out, kIntK, problem)) << problem;
        profile::ClearCallLog();
        profile::Fail(c.entry, CL_OUT_OF_RESOURCES, c.skip);
        EXPECT_FALSE(frames.Run(gpu, noisy, out, kIntK, problem)) << c.problem;
        EXPECT_EQ(problem, c.problem);
        const std::vector<profile::CallRecord> log = profile::CallLog();
        size_t failed = 0;
        while (failed < log.size() && !log[failed].failed) {
            ++failed;
        }
        ASSERT_LT(failed, log.size()) << c.problem << ": the fault never fired";
        const size_t finish = NextCall(log, failed + 1, "clFinish");
        ASSERT_LT(finish, log.size()) << c.problem << ": no clFinish after the failure";
        EXPECT_FALSE(log[finish].failed) << c.problem;
        EXPECT_EQ(NextCall(log, failed + 1, "clEnqueueNDRangeKernel"), log.size())
            << c.problem << ": nothing queued after it";
    }
}

// When even the finish after a failure fails, every command the frame
// queued before it is waited for on its own event: the last kernels and the
// output's map too, which a frame with the most commands (every kernel, the
// input mapped and unmapped) queues after two dozen others.
TEST_P(GpuPathTest, AQueueThatDoesNotFinishHasEveryCommandWaitedFor) {
    CpuDenoiser cpu;
    ASSERT_TRUE(cpu.Init(kW, kH, DenoiseSettings{}, 1));
    GpuDenoiser gpu;
    std::string problem;
    ASSERT_TRUE(Start(gpu, cpu, problem)) << problem;
    const RawFrame noisy = AddNoise(MakeScene(kW, kH, 3), kIntK, kIntB, 5);
    GpuFrames frames(kW, kH, false);
    RawFrame out;
    ASSERT_TRUE(frames.Run(gpu, noisy, out, kIntK, problem)) << problem;
    profile::ClearCallLog();
    profile::Fail("clEnqueueReadBuffer", CL_OUT_OF_RESOURCES);
    profile::Fail("clFinish", CL_OUT_OF_HOST_MEMORY);
    EXPECT_FALSE(frames.Run(gpu, noisy, out, kIntK, problem));
    EXPECT_EQ(problem,
              "reading the cut decision failed: CL_OUT_OF_RESOURCES; the queue did not finish: "
              "CL_OUT_OF_HOST_MEMORY");
    const std::vector<profile::CallRecord> log = profile::CallLog();
    size_t queued = 0;
    size_t asked = 0;
    for (const profile::CallRecord& call : log) {
        queued += call.entry.rfind("clEnqueue", 0) == 0 && !call.failed ? 1 : 0;
        asked += call.entry == "clGetEventInfo" ? 1 : 0;
    }
    EXPECT_GE(queued, std::size(kKernels)) << "the frame ran every kernel";
    EXPECT_GE(asked, queued);
}

INSTANTIATE_TEST_SUITE_P(Profiles, GpuPathTest, ::testing::Values("ARM", "QUALCOMM"), [](const auto& info) {
    return std::string(info.param) == "ARM" ? "Arm" : "Qualcomm";
});

}  // namespace
}  // namespace pelorix::test
