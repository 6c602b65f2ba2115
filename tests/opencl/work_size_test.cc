/*
 * Checks how an OpenCL handle chooses local work sizes and passes performance hints to the driver.
 * The sizing tests go from the plain list of divisors to the choice among them for each dimension,
 * with limits planted in the device profile before the handle is initialised. The hint tests read
 * the outcome from the returned code, the profile's record of hints and calls, and the captured
 * log. Profile and log are shared state, so a test that counts calls or lines takes its baseline,
 * or clears the log, after init.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cl_test_env.h"

namespace pelorix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(GetFactors, EveryDivisorOnceLargestFirst) {
    const struct {
        size_t n;
        std::vector<size_t> factors;
    } rows[] = {
        {0, {}},
        {1, {1}},
        {2, {2, 1}},
        {12, {12, 6, 4, 3, 2, 1}},
        {36, {36, 18, 12, 9, 6, 4, 3, 2, 1}},
        {13, {13, 1}},
        {1024, {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
    };
    // Vector equality compares order too: 36 must list its square root 6 once, between 9 and 4,
    // and 0 must give an empty list rather than a null pointer.
    for (const auto& row : rows) {
        auto factors = OpenCLHandle::getFactors(row.n);
        ASSERT_NE(factors, nullptr);
        EXPECT_EQ(*factors, row.factors) << row.n;
    }
}

class SizingTest : public ClTest {
  protected:
    // A handle whose device reports the given per-dimension limits.
    void InitWithLimits(const std::vector<size_t>& limits) {
        // The limits have to be in the profile before InitOn, because the handle takes them from
        // the device during init.
        profile::SetWorkItemSizes(limits);
        InitOn(mHandle, kArm);
    }

    OpenCLHandle mHandle;
};

TEST_F(SizingTest, EachDimensionTakesTheLargestDivisorWithinItsLimit) {
    InitWithLimits({256, 256, 64});
    const struct {
        size_t n;
        std::vector<size_t> sizes;
    } rows[] = {
        {0, {1, 1, 1}},     {1, {1, 1, 1}},        {480, {240, 240, 60}}, {257, {1, 1, 1}},
        {61, {61, 61, 61}}, {256, {256, 256, 64}}, {64, {64, 64, 64}},    {1920, {240, 240, 64}},
    };
    // For 480 the divisors run 480, 240, 160 and on down: 240 is the first within 256 and 60 the
    // first within 64. 257 is prime and above each limit, so it falls to 1; 0 has no divisors and
    // still gets 1 in each dimension.
    for (const auto& row : rows) {
        auto sizes = mHandle.GetMaxLocalWorkSizes(row.n);
        ASSERT_NE(sizes, nullptr);
        EXPECT_EQ(*sizes, row.sizes) << row.n;
    }
}

TEST_F(SizingTest, AHandleWithoutLimitsProposesNothing) {
    auto sizes = mHandle.GetMaxLocalWorkSizes(480);
    ASSERT_NE(sizes, nullptr);
    EXPECT_TRUE(sizes->empty());

    // Deinit frees the limits but keeps their count: still nothing to propose.
    InitWithLimits({256, 256, 64});
    mHandle.Deinit();
    sizes = mHandle.GetMaxLocalWorkSizes(480);
    ASSERT_NE(sizes, nullptr);
    EXPECT_TRUE(sizes->empty());
}

TEST_F(ClTest, HintsReachQualcommWithTheirTableValues) {
    OpenCLHandle handle;
    InitOn(handle, kQcom);
    EXPECT_EQ(handle.SetPerfHint(0), RC_OK);
    EXPECT_EQ(handle.SetPerfHint(1), RC_OK);
    EXPECT_EQ(handle.SetPerfHint(2), RC_OK);
    EXPECT_THAT(profile::PerfHints(), ElementsAre(0x40C3u, 0x40C4u, 0x40C5u));
    EXPECT_TRUE(mLog.Lines().empty());
}

TEST_F(ClTest, LevelsOutsideTheTableAreRefusedWithoutAnyCall) {
    OpenCLHandle handle;
    InitOn(handle, kQcom);
    const unsigned long calls = profile::Calls();
    // 3 is the first level past the accepted 0 to 2, and -1 the last one before them.
    for (int32_t level : {3, -1, 100, INT32_MIN}) {
        EXPECT_EQ(handle.SetPerfHint(level), RC_InvalidArgument) << level;
    }
    EXPECT_EQ(profile::Calls(), calls);
    EXPECT_TRUE(profile::PerfHints().empty());
    EXPECT_THAT(Errors(),
                ElementsAre("SetPerfHint: invalid perf level = 3", "SetPerfHint: invalid perf level = -1",
                            "SetPerfHint: invalid perf level = 100",
                            "SetPerfHint: invalid perf level = -2147483648"));
}

TEST_F(ClTest, ARejectedHintIsAnError) {
    OpenCLHandle handle;
    InitOn(handle, kQcom);
    profile::Fail("clSetPerfHintQCOM", CL_INVALID_CONTEXT);
    EXPECT_EQ(handle.SetPerfHint(1), RC_Error);
    EXPECT_THAT(Errors(), ElementsAre("SetPerfHint: clSetPerfHint failed, status = CL_INVALID_CONTEXT"));
}

TEST_F(ClTest, OtherVendorsOnlyWarn) {
    OpenCLHandle unset;
    EXPECT_EQ(unset.SetPerfHint(0), RC_OK);
    OpenCLHandle arm;
    InitOn(arm, kArm);
    // Drops the warning of the handle that was never initialised and whatever init logged, so that
    // the two lines counted below belong to the Arm handle.
    mLog.Clear();
    const unsigned long calls = profile::Calls();
    EXPECT_EQ(arm.SetPerfHint(0), RC_OK);
    // Level 7 is outside the table and still returns RC_OK: the vendor decides before the level
    // matters.
    EXPECT_EQ(arm.SetPerfHint(7), RC_OK);
    EXPECT_EQ(profile::Calls(), calls);
    const auto lines = mLog.Lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.priority, kLogWarn);
        EXPECT_EQ(line.name, "SetPerfHint");
        EXPECT_EQ(line.body, "no implement");
    }
}

// The host stand-in of the hint forwards to the platform, or fails cleanly.
TEST_F(ClTest, TheHostHintFailsCleanlyWithoutThePlatformsExtension) {
    EXPECT_EQ(clSetPerfHintQCOM(nullptr, CL_PERF_HINT_HIGH_QCOM), CL_INVALID_CONTEXT);
    OpenCLHandle arm;
    InitOn(arm, kArm);  // the Arm profile offers no hint extension
    EXPECT_EQ(clSetPerfHintQCOM(arm.Context(), CL_PERF_HINT_HIGH_QCOM), CL_INVALID_OPERATION);
    // The same context now succeeds, so the refusal just above must not be remembered.
    profile::SetVendor(kQcom);
    EXPECT_EQ(clSetPerfHintQCOM(arm.Context(), CL_PERF_HINT_LOW_QCOM), CL_SUCCESS);
    EXPECT_THAT(profile::PerfHints(), ElementsAreArray({static_cast<cl_perf_hint>(CL_PERF_HINT_LOW_QCOM)}));
}

// The level table (built by the first hint of the process) and the host
// stand-in's device list need memory: without it the hint fails with one
// line, and the next hint is sent.
TEST_F(ClTest, AHintWithoutMemoryFailsCleanlyAndTheNextHintIsSent) {
    OpenCLHandle handle;
    InitOn(handle, kQcom);
    Result result = RC_OK;
    AllocationSweep sweep;
    sweep.setUp = [&] {
        profile::Reset();
        profile::SetVendor(kQcom);
        mLog.Clear();
    };
    sweep.operation = [&] { result = handle.SetPerfHint(1); };
    sweep.check = [&](unsigned long n, bool failed) {
        if (failed) {
            EXPECT_EQ(result, RC_Error) << "allocation " << n;
            EXPECT_EQ(Errors().size(), 1u) << "allocation " << n;
            EXPECT_TRUE(profile::PerfHints().empty()) << "allocation " << n;
        } else {
            EXPECT_EQ(result, RC_OK);
            EXPECT_TRUE(Errors().empty());
        }
        // Sent on the same handle after each step, so a hint that ran out of memory must not leave
        // a broken table behind.
        EXPECT_EQ(handle.SetPerfHint(2), RC_OK) << "after allocation " << n;
        EXPECT_EQ(profile::PerfHints().back(), static_cast<cl_perf_hint>(CL_PERF_HINT_LOW_QCOM));
    };
    // One failing allocation is enough here: an earlier test in the process may already have built
    // the level table, and that allocation then does not come again.
    EXPECT_GE(SweepAllocationFailures(sweep), 1u) << "the stand-in's device list at least";
}

}  // namespace
}  // namespace pelorix::test
