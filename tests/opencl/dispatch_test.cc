#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <vector>

#include "cl_test_env.h"
#include "common/switches.h"
#include "host/memfd_buffer.h"
#include "opencl/cl_mem.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

using ::testing::ElementsAre;

constexpr uint32_t kFrame = 8192;  // whole pages: the buffers lie at offset 0 of their allocation

class DispatchTest : public ClTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void Start(bool profiling) {
        InitOn(mHandle, GetParam(), profiling);
        ASSERT_EQ(mHandle.BuildCLFile(KernelFile("a.cl", kKernelsA)), RC_OK);
        mIn = mCache.GetSharedPtrClMem(mInput.Object(), mHandle.Context(), mHandle.CreateClMem());
        mOut = mCache.GetSharedPtrClMem(mOutput.Object(), mHandle.Context(), mHandle.CreateClMem());
        ASSERT_NE(mIn, nullptr);
        ASSERT_NE(mOut, nullptr);
        mLog.Clear();
        profile::Reset();
        profile::SetVendor(GetParam());
    }

    // Kernels still running must not outlive the host memory they write.
    void TearDown() override {
        if (mHandle.CommandQueue() != nullptr) {
            clFinish(mHandle.CommandQueue());
        }
    }

    Result Add(int v) {
        KernelArg args[] = {MemArg(mIn.get()), MemArg(mOut.get()), IntArg(v)};
        return mHandle.Call("add", &mRange, args, 3);
    }

    OpenCLHandle mHandle;
    MemfdBuffer mInput{kFrame};
    MemfdBuffer mOutput{kFrame};
    ClMemCache mCache;
    SharedClMem mIn;
    SharedClMem mOut;
    size_t mGlobal = kFrame;
    KernelWorkSize mRange{1, nullptr, &mGlobal, nullptr};
};

TEST_P(DispatchTest, KernelsWorkOnTheHostsOwnMemory) {
    Start(false);
    mInput.FillPattern(7);
    mOutput.Fill(0);
    ASSERT_EQ(Add(3), RC_OK);
    ASSERT_EQ(Add(3), RC_OK);
    ASSERT_EQ(Add(3), RC_OK);
    EXPECT_EQ(mHandle.EventCount(), 3u);
    EXPECT_EQ(profile::Calls("clReleaseKernel"), 3u);
    EXPECT_EQ(profile::Calls("clWaitForEvents"), 0u) << "no profiling, no waiting";

    ASSERT_EQ(mHandle.Finish(), RC_OK);
    EXPECT_EQ(mHandle.EventCount(), 0u);
    EXPECT_EQ(profile::Calls("clReleaseEvent"), 3u);
    // The output is read through the host's own mapping: no copy on either side.
    for (uint32_t i = 0; i < kFrame; ++i) {
        ASSERT_EQ(mOutput.Data()[i], static_cast<uint8_t>(mInput.Data()[i] + 3)) << i;
    }
    EXPECT_TRUE(mLog.Lines().empty());
}

TEST_P(DispatchTest, AFailingFinishKeepsTheEvents) {
    Start(false);
    ASSERT_EQ(Add(1), RC_OK);
    ASSERT_EQ(Add(1), RC_OK);
    profile::Fail("clFinish", CL_OUT_OF_RESOURCES);
    EXPECT_EQ(mHandle.Finish(), RC_Error);
    EXPECT_THAT(Errors(), ElementsAre("Finish: clFinish = CL_OUT_OF_RESOURCES"));
    EXPECT_EQ(mHandle.EventCount(), 2u);
    EXPECT_EQ(profile::Calls("clReleaseEvent"), 0u);
    EXPECT_EQ(mHandle.Finish(), RC_OK);
    EXPECT_EQ(profile::Calls("clReleaseEvent"), 2u);
}

TEST_P(DispatchTest, ProfilingWaitsForEachKernelAndReportsIt) {
    Start(true);
    ASSERT_EQ(Add(1), RC_OK);
    ASSERT_EQ(Add(2), RC_OK);
    EXPECT_EQ(profile::Calls("clWaitForEvents"), 2u);
    EXPECT_EQ(profile::Calls("clGetEventProfilingInfo"), 8u);
    const auto lines = mLog.Matching("kernel add, submit time = ");
    ASSERT_EQ(lines.size(), 2u);
    const std::regex report(R"(kernel add, submit time = \d+\.\d\d ms, execute time = \d+\.\d\d ms)");
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.priority, kLogInfo);
        EXPECT_EQ(line.name, "Profiling");
        EXPECT_TRUE(std::regex_match(line.body, report)) << line.body;
    }
    EXPECT_EQ(mHandle.EventCount(), 2u) << "waiting does not release";
}

// The layer's kernel timing (the benchmarks' table by kernel): a queue made
// with profiling behind the runtime's back, each dispatch timed, and the
// runtime's own events still its own to release.
TEST_P(DispatchTest, KernelTimingTimesEachDispatchAndLeavesTheCallersEvents) {
    profile::SetKernelTiming(true);
    InitOn(mHandle, GetParam(), false);
    EXPECT_EQ(profile::LastQueueProperties(), 0u) << "the runtime's own request is what it sees";
    ASSERT_EQ(mHandle.BuildCLFile(KernelFile("a.cl", kKernelsA)), RC_OK);
    mIn = mCache.GetSharedPtrClMem(mInput.Object(), mHandle.Context(), mHandle.CreateClMem());
    mOut = mCache.GetSharedPtrClMem(mOutput.Object(), mHandle.Context(), mHandle.CreateClMem());
    ASSERT_NE(mIn, nullptr);
    ASSERT_NE(mOut, nullptr);
    mInput.FillPattern(5);
    mOutput.Fill(0);
    ASSERT_EQ(Add(1), RC_OK);
    ASSERT_EQ(Add(2), RC_OK);
    EXPECT_EQ(mHandle.EventCount(), 2u);
    // The runtime releases its events first: the layer's hold on them must outlast that.
    ASSERT_EQ(mHandle.Finish(), RC_OK);
    const std::vector<profile::KernelTime> times = profile::KernelTimes();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].kernel, "add");
    EXPECT_EQ(times[0].dispatches, 2u);
    EXPECT_GT(times[0].seconds, 0.0) << "a profiling queue times its commands";
    EXPECT_TRUE(profile::KernelTimes().empty()) << "the timed events were let go";
    for (uint32_t i = 0; i < kFrame; ++i) {
        ASSERT_EQ(mOutput.Data()[i], static_cast<uint8_t>(mInput.Data()[i] + 2)) << i;
    }
}

TEST_P(DispatchTest, RefusalsBeforeAnyOpenCLCall) {
    Start(false);
    KernelArg arg = IntArg(1);
    EXPECT_EQ(mHandle.Call("", &mRange, &arg, 1), RC_Error);
    EXPECT_EQ(mHandle.Call("add", &mRange, nullptr, 1), RC_Error);
    EXPECT_EQ(mHandle.Call("add", &mRange, &arg, 0), RC_Error);
    EXPECT_EQ(mHandle.Call("add", nullptr, &arg, 1), RC_Error);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_TRUE(std::regex_match(errors[0], std::regex(R"(Call: name = , args = 0x[0-9a-f]+, argSize = 1)")));
    EXPECT_EQ(errors[1], "Call: name = add, args = (nil), argSize = 1");
    EXPECT_TRUE(
        std::regex_match(errors[2], std::regex(R"(Call: name = add, args = 0x[0-9a-f]+, argSize = 0)")));
    EXPECT_EQ(errors[3], "Call: workSize is nullptr");
    EXPECT_EQ(profile::Calls(), 0u);
}

TEST_P(DispatchTest, AnUnknownKernelNameIsReportedByItsStatus) {
    Start(false);
    KernelArg arg = IntArg(1);
    EXPECT_EQ(mHandle.Call("missing", &mRange, &arg, 1), RC_Error);
    EXPECT_THAT(Errors(), ElementsAre("Call: clCreateKernel missing, error = CL_INVALID_KERNEL_NAME"));
}

TEST_P(DispatchTest, ArgumentsArePassedWithTheSizeOfTheirKind) {
    Start(false);
    // The sizes are what the layer saw; the kernel refuses some of them, which
    // only ends the loop at the first refusal, so each kind goes in alone at index 2.
    const struct {
        int32_t type;
        size_t size;
    } kinds[] = {{1, 8}, {2, 8}, {3, 4}, {4, 4}, {5, 4}, {6, 2}, {0, 2}, {-1, 2}, {100, 2}};
    for (const auto& kind : kinds) {
        profile::Reset();
        KernelArg args[] = {MemArg(mIn.get()), MemArg(mOut.get()), {kind.type, {}}};
        args[2].value.mem = mOut.get();  // a non-null handle for the handle kinds
        mHandle.Call("add", &mRange, args, 3);
        const auto seen = profile::KernelArgs();
        ASSERT_EQ(seen.size(), 3u) << kind.type;
        EXPECT_EQ(seen[0].size, 8u);
        EXPECT_EQ(seen[2].index, 2u);
        EXPECT_EQ(seen[2].size, kind.size) << kind.type;
        EXPECT_EQ(profile::Calls("clReleaseKernel"), 1u);
    }
}

TEST_P(DispatchTest, NullHandlesStopTheArgumentsAndReleaseTheKernel) {
    Start(false);
    KernelArg memory[] = {MemArg(mIn.get()), MemArg(mOut.get()), MemArg(nullptr)};
    EXPECT_EQ(mHandle.Call("add", &mRange, memory, 3), RC_InvalidArgument);
    KernelArg sampler[] = {MemArg(mIn.get()), {KERNEL_ARG_SAMPLER, {}}};
    EXPECT_EQ(mHandle.Call("add", &mRange, sampler, 2), RC_InvalidArgument);
    EXPECT_THAT(Errors(),
                ElementsAre("Call: arg[2] memory object is nullptr", "Call:  arg[1] sampler is nullptr"));
    EXPECT_EQ(profile::Calls("clSetKernelArg"), 3u);
    EXPECT_EQ(profile::Calls("clReleaseKernel"), 2u);
    EXPECT_EQ(profile::Calls("clEnqueueNDRangeKernel"), 0u);
    EXPECT_EQ(mHandle.EventCount(), 0u);
}

struct CallFault {
    const char* entry;
    bool profiling;
    const char* message;
    size_t eventsKept;
};

class CallFaults : public DispatchTest {
  protected:
    static const CallFault kRows[];
};

const CallFault CallFaults::kRows[] = {
    {"clCreateKernel", false, "Call: clCreateKernel add, error = CL_OUT_OF_RESOURCES", 0},
    {"clSetKernelArg", false, "Call: clSetKernelArg[0] error = CL_OUT_OF_RESOURCES", 0},
    {"clEnqueueNDRangeKernel", false, "Call: clEnqueueNDRangeKernel error = CL_OUT_OF_RESOURCES", 0},
    {"clFlush", false, "Call: clFlush erro = CL_OUT_OF_RESOURCES", 1},
    {"clWaitForEvents", true, "Call: clWaitForEvents erro = CL_OUT_OF_RESOURCES", 1},
};

TEST_P(CallFaults, EveryFailureRowEndsItsSectionAndReleasesTheKernel) {
    for (const CallFault& row : kRows) {
        SCOPED_TRACE(row.entry);
        mHandle.Deinit();
        Start(row.profiling);
        GetDebugSwitches()->timing.store(true);
        profile::Fail(row.entry, CL_OUT_OF_RESOURCES);
        EXPECT_EQ(Add(1), RC_Error);
        GetDebugSwitches()->timing.store(false);
        EXPECT_THAT(Errors(), ElementsAre(row.message));
        EXPECT_EQ(mHandle.EventCount(), row.eventsKept);
        const bool kernelMade = std::string(row.entry) != "clCreateKernel";
        EXPECT_EQ(profile::Calls("clReleaseKernel"), kernelMade ? 1u : 0u);
        // The section of the failing step wrote its timing line before the error line.
        const auto lines = mLog.Lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2].name, "Call");
        EXPECT_NE(lines[lines.size() - 2].body.find("[ALGOTIME]"), std::string::npos);
        EXPECT_EQ(mHandle.Finish(), RC_OK);
        mIn.reset();
        mOut.reset();
    }
}

TEST_P(DispatchTest, WithoutABuildThereIsNoProgram) {
    OpenCLHandle handle;
    InitOn(handle, GetParam());
    KernelArg arg = IntArg(1);
    EXPECT_EQ(handle.Call("add", &mRange, &arg, 1), RC_Error);
    EXPECT_THAT(Errors(), ElementsAre("Call: failed to find program for "));
}

// Call makes room for its event before it queues the kernel: without that
// memory nothing is queued, the kernel is released and the next call works.
TEST_P(DispatchTest, CallWithoutMemoryQueuesNothingAndTheNextCallWorks) {
    for (const bool profiling : {false, true}) {
        std::unique_ptr<OpenCLHandle> handle;
        uint8_t out[64] = {};
        ClMem buffer;
        Result called = RC_OK;
        Result finished = RC_OK;
        const size_t global = sizeof(out);
        const KernelWorkSize range{1, nullptr, &global, nullptr};
        auto fill = [&](int v) {
            KernelArg args[] = {MemArg(buffer.get()), IntArg(v)};
            return handle->Call("fill", &range, args, 2);
        };
        AllocationSweep sweep;
        sweep.setUp = [&] {
            profile::Reset();
            profile::SetVendor(GetParam());
            handle = std::make_unique<OpenCLHandle>();
            ASSERT_EQ(handle->Init(profiling), RC_OK);
            ASSERT_EQ(handle->BuildCLFile(KernelFile("a.cl", kKernelsA)), RC_OK);
            buffer.reset(clCreateBuffer(handle->Context(), CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE,
                                        sizeof(out), out, nullptr));
            // One event already held, so that Finish has one to release.
            ASSERT_EQ(fill(3), RC_OK);
            mLog.Clear();
        };
        sweep.operation = [&] {
            called = fill(7);
            finished = handle->Finish();
        };
        sweep.check = [&](unsigned long n, bool failed) {
            EXPECT_EQ(finished, RC_OK);
            EXPECT_EQ(handle->EventCount(), 0u);
            if (failed) {
                EXPECT_EQ(called, RC_Error) << "allocation " << n;
                EXPECT_THAT(Errors(), ElementsAre("Call: failed to alloc event of kernel fill")) << n;
                EXPECT_EQ(profile::Calls("clEnqueueNDRangeKernel"), 1u) << "nothing more queued, " << n;
                EXPECT_EQ(out[0], 3) << n;
            } else {
                EXPECT_EQ(called, RC_OK);
                EXPECT_EQ(out[0], 7);
            }
            EXPECT_EQ(fill(9), RC_OK) << "after allocation " << n;
            EXPECT_EQ(handle->Finish(), RC_OK);
            EXPECT_EQ(out[0], 9);
            EXPECT_EQ(out[sizeof(out) - 1], 9);
            buffer.reset();
            handle.reset();
            EXPECT_EQ(UnreleasedObjects(), 0) << "allocation " << n;
            EXPECT_EQ(profile::LiveMemObjects(), 0) << "allocation " << n;
        };
        EXPECT_GE(SweepAllocationFailures(sweep), 1u) << "profiling " << profiling;
    }
}

INSTANTIATE_TEST_SUITE_P(Vendors, DispatchTest, ::testing::Values(kArm, kQcom));
INSTANTIATE_TEST_SUITE_P(Vendors, CallFaults, ::testing::Values(kArm, kQcom));

}  // namespace
}  // namespace pelorix::test
