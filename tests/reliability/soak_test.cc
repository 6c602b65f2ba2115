// One stream, ten thousand frames, a DSP library that fails a pseudo-random
// tenth of them. The host must see success every time, get the input back
// for every failed frame, and the process must hold no more descriptors or
// heap at the end than after the first frames.

#include <gtest/gtest.h>

#include <cstring>

#include "host/host_allocator.h"
#include "host/log_capture.h"
#include "host/memfd_buffer.h"
#include "host/properties_file.h"
#include "rig/flaky_schedule.h"
#include "rig/rig.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

constexpr uint64_t kFrames = 10000;
// Frames run before the baseline is taken, so that one-off allocations of the
// first frames (the log's, the C library's) are not counted as growth.
constexpr uint64_t kWarmUpFrames = 100;

TEST(Soak, TenThousandFramesWithAFlakyDspStayFlat) {
    PropertiesFile props;
    DeviceRoot root;
    root.UseDspLibrary(FaultDsp("flaky"));
    const std::string config = root.WriteFile("small.xml", SmallModelConfigText());
    HostAllocator allocator;
    MemfdBuffer input(kSmallFrameBytes);
    MemfdBuffer output(kSmallFrameBytes);
    std::vector<uint8_t> expected(kSmallFrameBytes);

    LogCapture log;
    PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
    void* handle = nullptr;
    ASSERT_EQ(PelorixAlgoInit(&handle, &init, sizeof(init)), 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(allocator.LiveBlocks(), 0u) << "the configuration buffer goes back at init";
    EXPECT_FALSE(log.Contains("config parse failed!")) << "the small configuration is complete";

    size_t baselineFds = 0;
    size_t baselineHeap = 0;
    uint64_t failed = 0;
    for (uint64_t index = 0; index < kFrames; ++index) {
        if (index == kWarmUpFrames) {
            baselineFds = OpenFdCount();
            baselineHeap = LiveHeapBytes();
        }
        input.FillPattern(static_cast<uint32_t>(index));
        output.Fill(0x3C);
        input.ClearCalls();
        output.ClearCalls();
        log.Clear();

        PelorixProcessParam frame = FrameRecord(input.Object(), output.Object(), index);
        frame.ISO = 100 + static_cast<uint32_t>(frame.frameIndex % 6400);
        frame.luxIndex = 250.0f + static_cast<float>(frame.frameIndex % 300);
        ASSERT_EQ(PelorixAlgoProcess(handle, &frame, sizeof(frame)), 0) << "frame " << index;

        const bool dspFailed = FlakyFrameFails(index);
        failed += dspFailed ? 1 : 0;
        if (dspFailed) {
            ASSERT_EQ(std::memcmp(output.Data(), input.Data(), kSmallFrameBytes), 0) << "frame " << index;
        } else {
            for (uint32_t i = 0; i < kSmallFrameBytes; ++i) {
                expected[i] = FlakyProcessedByte(input.Data()[i]);
            }
            ASSERT_EQ(std::memcmp(output.Data(), expected.data(), kSmallFrameBytes), 0) << "frame " << index;
        }
        ASSERT_EQ(log.Count("QNNProcess run failed, run direct memcpy"), dspFailed ? 1u : 0u)
            << "frame " << index;
    }
    // The schedule really fails about a tenth: neither never nor always.
    EXPECT_GT(failed, kFrames / 20);
    EXPECT_LT(failed, kFrames / 5);

    EXPECT_EQ(OpenFdCount(), baselineFds);
    // Nothing per frame: a leak of even one byte a frame would show as ~10 kB.
    EXPECT_LE(LiveHeapBytes(), baselineHeap + 1024) << "baseline " << baselineHeap;
    EXPECT_EQ(allocator.LiveBlocks(), 0u);

    EXPECT_EQ(PelorixAlgoDeinit(&handle), 0);
    EXPECT_EQ(allocator.BadFrees(), 0u);
    EXPECT_FALSE(LibraryLoaded(FaultDsp("flaky"))) << "deinit closes the DSP library";
}

}  // namespace
}  // namespace pelorix::test
