// Streams on several host threads at once, each with its own handle: inits
// that overlap each other (the process's very first ones included, which
// read the switches and set the DSP search path), frames of one stream while
// another starts or ends. Built under ThreadSanitizer in the tsan leg.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host_allocator.h"
#include "host/log_capture.h"
#include "host/memfd_buffer.h"
#include "host/properties_file.h"
#include "rig/flaky_schedule.h"
#include "rig/rig.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

constexpr int kStreams = 4;
constexpr int kRounds = 3;
constexpr uint64_t kFramesPerRound = 150;

// Holds every thread at the gate until all have arrived, so that their
// first calls really overlap.
class StartGate {
  public:
    explicit StartGate(int count) : mWaiting(count) {}
    void ArriveAndWait() {
        mWaiting.fetch_sub(1);
        while (mWaiting.load() > 0) {
            std::this_thread::yield();
        }
    }

  private:
    std::atomic<int> mWaiting;
};

struct StreamResult {
    int initFailures = 0;
    int frameFailures = 0;
    int wrongOutputs = 0;
    int deinitFailures = 0;
    uint64_t dspFailures = 0;
};

void RunStream(int stream, const PelorixInitParam& init, StartGate& gate, StreamResult& result) {
    MemfdBuffer input(kSmallFrameBytes);
    MemfdBuffer output(kSmallFrameBytes);
    gate.ArriveAndWait();
    for (int round = 0; round < kRounds; ++round) {
        void* handle = nullptr;
        if (PelorixAlgoInit(&handle, &init, sizeof(init)) != 0 || handle == nullptr) {
            ++result.initFailures;
            continue;
        }
        for (uint64_t i = 0; i < kFramesPerRound; ++i) {
            const uint64_t index = (static_cast<uint64_t>(stream) << 32) + round * kFramesPerRound + i;
            input.FillPattern(static_cast<uint32_t>(index * 31 + stream));
            output.Fill(0);
            input.ClearCalls();
            output.ClearCalls();
            PelorixProcessParam frame = FrameRecord(input.Object(), output.Object(), index);
            frame.ISO = 100 + static_cast<uint32_t>(frame.frameIndex % 6400);
            frame.luxIndex = 250.0f + static_cast<float>(frame.frameIndex % 300);
            if (PelorixAlgoProcess(handle, &frame, sizeof(frame)) != 0) {
                ++result.frameFailures;
                continue;
            }
            const bool copied = FlakyFrameFails(index);
            result.dspFailures += copied ? 1 : 0;
            for (uint32_t b = 0; b < kSmallFrameBytes; ++b) {
                const uint8_t want = copied ? input.Data()[b] : FlakyProcessedByte(input.Data()[b]);
                if (output.Data()[b] != want) {
                    ++result.wrongOutputs;
                    break;
                }
            }
        }
        if (PelorixAlgoDeinit(&handle) != 0) {
            ++result.deinitFailures;
        }
    }
}

class ConcurrentStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        // The first init of the process sets the variable: make this one it.
        unsetenv("ADSP_LIBRARY_PATH");
        root.UseDspLibrary(FaultDsp("flaky"));
        config = root.WriteFile("small.xml", SmallModelConfigText());
    }

    PropertiesFile props;
    DeviceRoot root;
    std::string config;
    HostAllocator allocator;
};

TEST_F(ConcurrentStreams, FourStreamsOnFourThreadsInterleaveInitFramesAndDeinit) {
    // Debug lines and timing on: every thread reads the diagnostic switches
    // on every frame while the others' inits rewrite them.
    props.Set("vendor.debug_log.enable", "1");
    props.Set("vendor.pmu.enable", "1");
    const PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
    const size_t fds = OpenFdCount();

    LogCapture log;
    StartGate gate(kStreams);
    std::vector<StreamResult> results(kStreams);
    std::vector<std::thread> threads;
    for (int s = 0; s < kStreams; ++s) {
        threads.emplace_back(RunStream, s, std::cref(init), std::ref(gate), std::ref(results[s]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    uint64_t dspFailures = 0;
    for (int s = 0; s < kStreams; ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        EXPECT_EQ(results[s].initFailures, 0);
        EXPECT_EQ(results[s].frameFailures, 0);
        EXPECT_EQ(results[s].wrongOutputs, 0) << "a frame got another stream's or no output";
        EXPECT_EQ(results[s].deinitFailures, 0);
        dspFailures += results[s].dspFailures;
    }
    EXPECT_GT(dspFailures, 0u);
    EXPECT_EQ(log.Count("QNNProcess run failed, run direct memcpy"), dspFailures);
    // Two timed sections a frame and one an init, whichever thread's init
    // last read the switch.
    EXPECT_EQ(log.Count("[ALGOTIME]"), kStreams * kRounds * (2 * kFramesPerRound + 1));
    EXPECT_EQ(log.Count("LOG_CHECK Normal_Process"), kStreams * kRounds * kFramesPerRound);

    const char* path = std::getenv("ADSP_LIBRARY_PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/odm/lib64/rfsa");
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
    EXPECT_EQ(allocator.BadFrees(), 0u);
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_FALSE(LibraryLoaded(FaultDsp("flaky"))) << "every stream released its reference";
}

// In algorithm bypass the overlapping first calls all read the mode at once;
// every one of them must see the same mode, or a bypass handle would meet the
// stream path.
TEST_F(ConcurrentStreams, OverlappingFirstInitsAgreeOnTheBypassMode) {
    props.Set("vendor.pelorix.bypassalgo", "1");
    const PelorixInitParam init = InitRecord(SmallGeometry(), config.c_str(), allocator.Table());
    StartGate gate(kStreams);
    std::vector<int> results(kStreams, -1);
    std::vector<std::thread> threads;
    for (int s = 0; s < kStreams; ++s) {
        threads.emplace_back([&, s] {
            MemfdBuffer input(kSmallFrameBytes);
            MemfdBuffer output(kSmallFrameBytes);
            input.FillPattern(static_cast<uint32_t>(s));
            gate.ArriveAndWait();
            void* handle = nullptr;
            int failures = 0;
            failures += PelorixAlgoInit(&handle, &init, sizeof(init)) != 0;
            if (handle == nullptr) {
                results[s] = failures + 1;
                return;
            }
            PelorixProcessParam frame = FrameRecord(input.Object(), output.Object(), s);
            frame.ISO = 100 + static_cast<uint32_t>(frame.frameIndex % 6400);
            frame.luxIndex = 250.0f + static_cast<float>(frame.frameIndex % 300);
            failures += PelorixAlgoProcess(handle, &frame, sizeof(frame)) != 0;
            failures += std::memcmp(output.Data(), input.Data(), kSmallFrameBytes) != 0;
            failures += std::memcmp(handle, &init, sizeof(init)) != 0;
            failures += PelorixAlgoDeinit(&handle) != 0;
            results[s] = failures;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int s = 0; s < kStreams; ++s) {
        EXPECT_EQ(results[s], 0) << "stream " << s;
    }
    EXPECT_EQ(allocator.Calls().size(), 0u) << "no bypass init reads the configuration";
    EXPECT_EQ(std::getenv("ADSP_LIBRARY_PATH"), nullptr) << "bypass leaves the environment alone";
}

}  // namespace
}  // namespace pelorix::test
