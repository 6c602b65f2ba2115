/*
 * Exercises the set-up, refusal, failure and teardown paths of OpenCLHandle, plus its status names
 * and its printf callback. The device-profile layer stands between the handle and the host's
 * OpenCL: a test picks a vendor, a platform arrangement or a fault through the profile functions,
 * runs Init, then compares the handle's getters, the captured error lines and the calls the layer
 * recorded. The profile is shared by the whole process, so its settings have to be in place before
 * Init reads them. Tests that build several handles in a loop reset the profile for each one,
 * which keeps counts and vendors from leaking between rounds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "cl_test_env.h"

namespace pelorix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- status names, checked against the names of the real header ----

#define CL_NAME(code) \
    { code, #code }

// CL_NAME stringizes its argument before macro expansion, so CL_SUCCESS becomes the pair of value
// 0 and text "CL_SUCCESS". The expected text thus comes from the constant itself and cannot drift
// from the code beside it.
TEST(GetClErrorName, NamesEveryStatusOfTheHeader) {
    const std::vector<std::pair<cl_int, const char*>> named = {
        CL_NAME(CL_SUCCESS),
        CL_NAME(CL_DEVICE_NOT_FOUND),
        CL_NAME(CL_DEVICE_NOT_AVAILABLE),
        CL_NAME(CL_COMPILER_NOT_AVAILABLE),
        CL_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE),
        CL_NAME(CL_OUT_OF_RESOURCES),
        CL_NAME(CL_OUT_OF_HOST_MEMORY),
        CL_NAME(CL_PROFILING_INFO_NOT_AVAILABLE),
        CL_NAME(CL_MEM_COPY_OVERLAP),
        CL_NAME(CL_IMAGE_FORMAT_MISMATCH),
        CL_NAME(CL_IMAGE_FORMAT_NOT_SUPPORTED),
        CL_NAME(CL_BUILD_PROGRAM_FAILURE),
        CL_NAME(CL_MAP_FAILURE),
        CL_NAME(CL_MISALIGNED_SUB_BUFFER_OFFSET),
        CL_NAME(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST),
        CL_NAME(CL_INVALID_VALUE),
        CL_NAME(CL_INVALID_DEVICE_TYPE),
        CL_NAME(CL_INVALID_PLATFORM),
        CL_NAME(CL_INVALID_DEVICE),
        CL_NAME(CL_INVALID_CONTEXT),
        CL_NAME(CL_INVALID_QUEUE_PROPERTIES),
        CL_NAME(CL_INVALID_COMMAND_QUEUE),
        CL_NAME(CL_INVALID_HOST_PTR),
        CL_NAME(CL_INVALID_MEM_OBJECT),
        CL_NAME(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR),
        CL_NAME(CL_INVALID_IMAGE_SIZE),
        CL_NAME(CL_INVALID_SAMPLER),
        CL_NAME(CL_INVALID_BINARY),
        CL_NAME(CL_INVALID_BUILD_OPTIONS),
        CL_NAME(CL_INVALID_PROGRAM),
        CL_NAME(CL_INVALID_PROGRAM_EXECUTABLE),
        CL_NAME(CL_INVALID_KERNEL_NAME),
        CL_NAME(CL_INVALID_KERNEL_DEFINITION),
        CL_NAME(CL_INVALID_KERNEL),
        CL_NAME(CL_INVALID_ARG_INDEX),
        CL_NAME(CL_INVALID_ARG_VALUE),
        CL_NAME(CL_INVALID_ARG_SIZE),
        CL_NAME(CL_INVALID_KERNEL_ARGS),
        CL_NAME(CL_INVALID_WORK_DIMENSION),
        CL_NAME(CL_INVALID_WORK_GROUP_SIZE),
        CL_NAME(CL_INVALID_WORK_ITEM_SIZE),
        CL_NAME(CL_INVALID_GLOBAL_OFFSET),
        CL_NAME(CL_INVALID_EVENT_WAIT_LIST),
        CL_NAME(CL_INVALID_EVENT),
        CL_NAME(CL_INVALID_OPERATION),
        CL_NAME(CL_INVALID_GL_OBJECT),
        CL_NAME(CL_INVALID_BUFFER_SIZE),
        CL_NAME(CL_INVALID_MIP_LEVEL),
        CL_NAME(CL_INVALID_GLOBAL_WORK_SIZE),
        CL_NAME(CL_INVALID_PROPERTY),
    };
    // The codes run from 0 down to -14 (15 of them) and from -30 down to -64 (35), which makes 50.
    // A dropped row stops the test here instead of quietly narrowing it.
    ASSERT_EQ(named.size(), 50u);
    for (const auto& [code, name] : named) {
        EXPECT_STREQ(OpenCLHandle::GetClErrorName(code), name) << code;
    }
    // The gap between the two ranges, and everything outside them, has no name.
    for (cl_int code : {-15, -19, -29, -65, -70, -1000, 1, 2, INT_MIN, INT_MAX}) {
        // The fallback text is compared letter by letter. Some of these codes, such as -15, do
        // have names in later OpenCL versions, so giving one a name means moving it to the table
        // above.
        EXPECT_STREQ(OpenCLHandle::GetClErrorName(code), "unknow error code") << code;
    }
}

#undef CL_NAME

// Passes a length of 5 for a 7-byte array and expects one info line whose body is a newline
// followed by those 5 bytes.
TEST(PrintfCallback, PrintsExactlyTheGivenBytes) {
    LogCapture log;
    // Without a terminator, a callback that read up to a NUL would run past the array; the
    // trailing X and Y would show up if the length were ignored.
    const char text[] = {'h', 'e', 'l', 'l', 'o', 'X', 'Y'};  // no NUL
    OpenCLHandle::PrintfCallback(text, 5, 1, nullptr);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, kLogInfo);
    EXPECT_EQ(lines[0].name, "PrintfCallback");
    EXPECT_EQ(lines[0].body, "\nhello");
}

// ---- set-up on both profiles ----

class InitOnProfile : public ClTest, public ::testing::WithParamInterface<const char*> {};

// Runs once for each vendor in the instantiation below, so these expectations must hold for Arm
// and Qualcomm alike; what differs between them is checked in separate tests.
TEST_P(InitOnProfile, SetsUpDeviceContextAndQueue) {
    OpenCLHandle handle;
    // Init reads the vendor string from the device, so the choice has to come before that call.
    profile::SetVendor(GetParam());
    ASSERT_EQ(handle.Init(true), RC_OK);
    EXPECT_NE(handle.Device(), nullptr);
    EXPECT_NE(handle.Context(), nullptr);
    EXPECT_NE(handle.CommandQueue(), nullptr);
    EXPECT_TRUE(handle.ProfilingEnabled());
    // The layer records the properties the caller passed, so this shows that Init(true) itself
    // asked for profiling.
    EXPECT_EQ(profile::LastQueueProperties(),
              static_cast<cl_command_queue_properties>(CL_QUEUE_PROFILING_ENABLE));
    EXPECT_TRUE(static_cast<bool>(handle.CreateClMem()));

    // The limits are the device's own; the counts fill the low half only.
    cl_uint dims = 0;
    // These direct queries pass through the layer too and are counted, which is why the call total
    // is taken after them and not right after Init.
    ASSERT_EQ(
        clGetDeviceInfo(handle.Device(), CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof(dims), &dims, nullptr),
        CL_SUCCESS);
    cl_uint units = 0;
    ASSERT_EQ(clGetDeviceInfo(handle.Device(), CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(units), &units, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(handle.MaxWorkItemDimensions(), dims);
    EXPECT_EQ(handle.MaxComputeUnits(), units);
    std::vector<size_t> sizes(dims);
    // The query wants a byte count: with 3 dimensions and an 8-byte size_t that is 24 bytes.
    ASSERT_EQ(clGetDeviceInfo(handle.Device(), CL_DEVICE_MAX_WORK_ITEM_SIZES, dims * sizeof(size_t),
                              sizes.data(), nullptr),
              CL_SUCCESS);
    // MaxWorkItemSizes gives a bare pointer with no length; its valid range is as many entries as
    // MaxWorkItemDimensions says.
    EXPECT_EQ(std::vector<size_t>(handle.MaxWorkItemSizes(), handle.MaxWorkItemSizes() + dims), sizes);
    EXPECT_GT(handle.MaxWorkGroupSize(), 0u);

    // A second Init asks OpenCL nothing and keeps the first profiling choice.
    const unsigned long calls = profile::Calls();
    EXPECT_EQ(handle.Init(false), RC_OK);
    // Calls without a name gives the total over all counted entry points, so even one repeated
    // device query would break this.
    EXPECT_EQ(profile::Calls(), calls);
    EXPECT_TRUE(handle.ProfilingEnabled());
}

INSTANTIATE_TEST_SUITE_P(Vendors, InitOnProfile, ::testing::Values(kArm, kQcom));

// Pins the exact property list of an Arm context, since the order of the pairs is checked by
// index.
TEST_F(ClTest, ArmContextCarriesThePrintfCallbackAndBuffer) {
    OpenCLHandle handle;
    InitOn(handle, kArm);
    EXPECT_EQ(handle.Vendor(), VENDOR_ARM);
    const auto properties = profile::LastContextProperties();
    // Three key and value pairs make 6 entries, and the terminating 0 is the seventh.
    ASSERT_EQ(properties.size(), 7u);
    EXPECT_EQ(properties[0], CL_CONTEXT_PLATFORM);
    EXPECT_EQ(properties[2], CL_PRINTF_CALLBACK_ARM);
    // The callback travels as an integer in the property list, so the function's address is cast
    // the same way to compare it.
    EXPECT_EQ(properties[3], reinterpret_cast<cl_context_properties>(&OpenCLHandle::PrintfCallback));
    EXPECT_EQ(properties[4], CL_PRINTF_BUFFERSIZE_ARM);
    // 268435456 is 256 * 1024 * 1024, a printf buffer of 256 MiB.
    EXPECT_EQ(properties[5], 268435456);
    EXPECT_EQ(properties[6], 0);
    EXPECT_EQ(profile::Calls("clGetExtensionFunctionAddressForPlatform"), 1u);
    // InitOn sets the handle up without profiling, so no queue property is asked for.
    EXPECT_EQ(profile::LastQueueProperties(), 0u);
    EXPECT_FALSE(handle.ProfilingEnabled());
}

// One pair and the terminating 0 make 3 entries. The Arm printf keys must stay out, because the
// layer refuses them with CL_INVALID_PROPERTY on any other vendor.
TEST_F(ClTest, QualcommContextNamesOnlyThePlatform) {
    OpenCLHandle handle;
    InitOn(handle, kQcom);
    EXPECT_EQ(handle.Vendor(), VENDOR_QCOM);
    const auto properties = profile::LastContextProperties();
    ASSERT_EQ(properties.size(), 3u);
    EXPECT_EQ(properties[0], CL_CONTEXT_PLATFORM);
    EXPECT_NE(properties[1], 0);
    EXPECT_EQ(properties[2], 0);
    // Set-up on this vendor looks up no extension function.
    EXPECT_EQ(profile::Calls("clGetExtensionFunctionAddressForPlatform"), 0u);
}

// The strings are near misses: an extra letter, a trailing space, other case, a longer name. A
// prefix match or a comparison that ignores case would let one through.
TEST_F(ClTest, OnlyTheExactVendorStringsAreAccepted) {
    for (const char* vendor : {"ARMx", "ARM ", "Arm", "arm", "qualcomm", "QUALCOMM Inc", "AuthenticAMD"}) {
        // Clears the call counts and the log of the round before, so the single error line and the
        // zero context calls below belong to this vendor alone.
        profile::Reset();
        mLog.Clear();
        OpenCLHandle handle;
        profile::SetVendor(vendor);
        EXPECT_EQ(handle.Init(false), RC_NoImplementation) << vendor;
        EXPECT_THAT(Errors(), ElementsAre(std::string("Init: not support vendorName = ") + vendor));
        EXPECT_EQ(handle.Vendor(), VENDOR_NONE);
        EXPECT_NE(handle.Device(), nullptr) << "the refused device stays held";
        // The vendor is judged before any context is made, so a refusal leaves no context to
        // release.
        EXPECT_EQ(profile::Calls("clCreateContext"), 0u);
    }
}

// Puts a platform without devices first, so Init has to move past a CL_DEVICE_NOT_FOUND answer
// instead of stopping at it.
TEST_F(ClTest, SecondPlatformWithTheGpuIsTheOneUsed) {
    OpenCLHandle handle;
    profile::SetPlatforms(profile::Platforms::kFirstWithoutGpu);
    InitOn(handle, kArm);
    cl_platform_id used = nullptr;
    // Asks the chosen device for its platform, which makes the check independent of how many real
    // platforms the host has.
    ASSERT_EQ(clGetDeviceInfo(handle.Device(), CL_DEVICE_PLATFORM, sizeof(used), &used, nullptr), CL_SUCCESS);
    const auto properties = profile::LastContextProperties();
    ASSERT_GE(properties.size(), 2u);
    EXPECT_EQ(properties[1], reinterpret_cast<cl_context_properties>(used));
    // The layer answers the extension lookup on its extra platform with null,
    // so a successful Arm set-up looked it up on the second one.
    EXPECT_EQ(profile::Calls("clGetDeviceIDs"), 3u);
}

// The layer answers CL_SUCCESS with a count of 0, so Init has to treat the empty list as an error
// by itself; the message then carries that success status.
TEST_F(ClTest, NoPlatformIsReportedWithTheSuccessStatus) {
    OpenCLHandle handle;
    profile::SetPlatforms(profile::Platforms::kNone);
    EXPECT_EQ(handle.Init(false), RC_Error);
    EXPECT_THAT(Errors(), ElementsAre("Init: clGetPlatformIDs error = CL_SUCCESS"));
}

// Platforms are still listed here but the layer answers each GPU request with CL_DEVICE_NOT_FOUND,
// and that status ends up in the message.
TEST_F(ClTest, NoGpuIsReportedWithTheLastDeviceStatus) {
    OpenCLHandle handle;
    profile::HideGpu(true);
    EXPECT_EQ(handle.Init(false), RC_Error);
    EXPECT_THAT(Errors(), ElementsAre("Init: clGetDeviceIDs error = CL_DEVICE_NOT_FOUND"));
}

// ---- every failure row of the set-up, by fault injection ----

struct InitFault {
    const char* vendor;
    const char* entry;
    // Calls of the entry point let through before the failing one: 0 hits the first call, 1 the
    // second.
    unsigned skip;
    // For the extension lookup this value has no effect, because that function reports failure by
    // returning null.
    cl_int status;
    // The whole error line, which must also be the only one logged.
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so a
// failing row shows as, for example, clGetDeviceInfo#2 and its vendor instead of raw bytes.
void PrintTo(const InitFault& fault, std::ostream* out) {
    *out << fault.entry << "#" << fault.skip << " on " << fault.vendor;
}

class InitFaults : public ClTest, public ::testing::WithParamInterface<InitFault> {};

// The fault fires once and is then gone, so the second Init on the same handle meets a healthy
// device without any change to the profile.
TEST_P(InitFaults, FailsWithItsMessageAndRunsAgainNextTime) {
    const InitFault& fault = GetParam();
    OpenCLHandle handle;
    profile::SetVendor(fault.vendor);
    // If Init made fewer calls of the entry than skip expects, the fault would stay pending and
    // the RC_Error check below would fail, so a row cannot pass without its fault firing.
    profile::Fail(fault.entry, fault.status, fault.skip);
    EXPECT_EQ(handle.Init(true), RC_Error);
    EXPECT_THAT(Errors(), ElementsAre(fault.message));

    // Nothing is marked as set up: the next Init runs the whole sequence.
    mLog.Clear();
    const unsigned long platformQueries = profile::Calls("clGetPlatformIDs");
    EXPECT_EQ(handle.Init(false), RC_OK);
    // A full set-up calls clGetPlatformIDs twice, so a difference of 2 shows that the sequence
    // began again from the start.
    EXPECT_EQ(profile::Calls("clGetPlatformIDs"), platformQueries + 2);
    EXPECT_TRUE(Errors().empty());
    EXPECT_NE(handle.CommandQueue(), nullptr);
}

// The skip values follow the order in which Init makes its calls. Adding, removing or moving a
// call of one of these entry points shifts the rows after it, so they must be renumbered together.
INSTANTIATE_TEST_SUITE_P(
    Rows, InitFaults,
    ::testing::Values(InitFault{kArm, "clGetPlatformIDs", 0, CL_OUT_OF_HOST_MEMORY,
                                "Init: clGetPlatformIDs error = CL_OUT_OF_HOST_MEMORY"},
                      InitFault{kArm, "clGetPlatformIDs", 1, CL_INVALID_VALUE,
                                "Init: clGetPlatformIDs error = CL_INVALID_VALUE"},
                      InitFault{kArm, "clGetDeviceIDs", 0, CL_DEVICE_NOT_AVAILABLE,
                                "Init: clGetDeviceIDs error = CL_DEVICE_NOT_AVAILABLE"},
                      InitFault{kQcom, "clGetDeviceIDs", 1, CL_OUT_OF_RESOURCES,
                                "Init: clGetDeviceIDs error = CL_OUT_OF_RESOURCES"},
                      InitFault{kArm, "clGetDeviceInfo", 0, CL_INVALID_DEVICE,
                                "Init: clGetDeviceInfo error = CL_INVALID_DEVICE"},
                      InitFault{kArm, "clGetDeviceInfo", 1, CL_INVALID_VALUE,
                                "Init: clGetDeviceInfo error = CL_INVALID_VALUE"},
                      InitFault{kQcom, "clGetDeviceInfo", 2, CL_OUT_OF_RESOURCES,
                                "Init: clGetDeviceInfo error = CL_OUT_OF_RESOURCES"},
                      InitFault{kQcom, "clGetDeviceInfo", 3, CL_INVALID_VALUE,
                                "Init: clGetDeviceInfo error = CL_INVALID_VALUE"},
                      InitFault{kArm, "clGetDeviceInfo", 4, CL_INVALID_DEVICE,
                                "Init: clGetPlatformInfo error = CL_INVALID_DEVICE"},
                      InitFault{kArm, "clGetExtensionFunctionAddressForPlatform", 0, CL_SUCCESS,
                                "Init: clImportMemoryARM failed!"},
                      InitFault{kArm, "clCreateContext", 0, CL_OUT_OF_HOST_MEMORY,
                                "Init: clCreateContext error = CL_OUT_OF_HOST_MEMORY"},
                      InitFault{kQcom, "clCreateContext", 0, CL_INVALID_PLATFORM,
                                "Init: clCreateContext error = CL_INVALID_PLATFORM"},
                      InitFault{kArm, "clCreateCommandQueue", 0, CL_INVALID_QUEUE_PROPERTIES,
                                "Init: clCreateCommandQueue error = CL_INVALID_QUEUE_PROPERTIES"},
                      InitFault{kQcom, "clCreateCommandQueue", 0, CL_OUT_OF_RESOURCES,
                                "Init: clCreateCommandQueue error = CL_OUT_OF_RESOURCES"}));

// The vendor and its memory factory are set before the extension lookup, and the context after it.
// A failure in between therefore leaves the first two in place and no context.
TEST_F(ClTest, ArmLookupFailureKeepsTheVendorAndItsImport) {
    OpenCLHandle handle;
    profile::SetVendor(kArm);
    profile::Fail("clGetExtensionFunctionAddressForPlatform", CL_SUCCESS);
    EXPECT_EQ(handle.Init(false), RC_Error);
    EXPECT_EQ(handle.Vendor(), VENDOR_ARM);
    EXPECT_TRUE(static_cast<bool>(handle.CreateClMem()));
    EXPECT_EQ(handle.Context(), nullptr);
}

TEST_F(ClTest, DeinitReleasesEverythingAndInitSetsUpAgain) {
    OpenCLHandle handle;
    InitOn(handle, kQcom);
    const std::string file = KernelFile("a.cl", kKernelsA);
    ASSERT_EQ(handle.BuildCLFile(file), RC_OK);

    // Taken after the build, so the difference below covers Deinit alone.
    const unsigned long calls = profile::Calls();
    handle.Deinit();
    EXPECT_EQ(handle.Device(), nullptr);
    EXPECT_EQ(handle.Context(), nullptr);
    EXPECT_EQ(handle.CommandQueue(), nullptr);
    EXPECT_EQ(handle.MaxWorkItemSizes(), nullptr);
    EXPECT_EQ(profile::Calls("clReleaseProgram"), 1u);
    EXPECT_EQ(profile::Calls("clReleaseContext"), 1u);
    EXPECT_EQ(profile::Calls("clReleaseCommandQueue"), 1u);
    EXPECT_EQ(profile::Calls("clReleaseDevice"), 1u);
    // One release each for program, context, queue and device make the 4. The total would catch a
    // second release or a stray query that the single counts above miss.
    EXPECT_EQ(profile::Calls(), calls + 4) << "only the release functions are called";
    EXPECT_TRUE(mLog.Lines().empty());

    EXPECT_EQ(handle.Init(false), RC_OK);
    EXPECT_NE(handle.CommandQueue(), nullptr);
    // Deinit keeps the current file name although the program built from it is gone.
    EXPECT_EQ(handle.CurrentFile(), file);
    // The file is named, but its program went with Deinit until it is built again.
    KernelArg arg = IntArg(1);
    const size_t global = 1;
    const KernelWorkSize range{1, nullptr, &global, nullptr};
    // The call is refused for want of a program, and the message names the remembered file.
    EXPECT_EQ(handle.Call("fill", &range, &arg, 1), RC_Error);
    EXPECT_THAT(Errors(), ElementsAre("Call: failed to find program for " + file));
    EXPECT_EQ(handle.BuildCLFile(file), RC_OK);
    // The count covers both builds: a second program from source shows that the first was not
    // reused.
    EXPECT_EQ(profile::Calls("clCreateProgramWithSource"), 2u);
}

// Init allocates the platform list and the size array; without either it
// fails with its line, holds nothing more than a failed Init may, and the
// next Init on the same handle sets everything up.
TEST_F(ClTest, InitWithoutMemoryFailsCleanlyAndTheNextInitWorks) {
    for (const char* vendor : {kArm, kQcom}) {
        std::unique_ptr<OpenCLHandle> handle;
        Result result = RC_OK;
        AllocationSweep sweep;
        // Each run starts from a fresh profile and a new handle, so an earlier failure cannot
        // affect it; the log is cleared last to drop anything written while the old handle went
        // away.
        sweep.setUp = [&] {
            profile::Reset();
            profile::SetVendor(vendor);
            handle = std::make_unique<OpenCLHandle>();
            mLog.Clear();
        };
        sweep.operation = [&] { result = handle->Init(false); };
        sweep.check = [&](unsigned long n, bool failed) {
            if (failed) {
                EXPECT_EQ(result, RC_Error) << vendor << " allocation " << n;
                // Only the start of the line is fixed here, because more than one allocation can
                // fail and the rest of the text may differ.
                EXPECT_THAT(Errors(), ElementsAre(HasSubstr("Init: failed to alloc"))) << vendor << " " << n;
                EXPECT_EQ(handle->Context(), nullptr);
            } else {
                EXPECT_EQ(result, RC_OK) << vendor;
                EXPECT_TRUE(Errors().empty()) << vendor;
            }
            // After a failed run this must do the whole set-up; after a good one it is the
            // repeated Init that returns at once. Both must end with a usable queue.
            EXPECT_EQ(handle->Init(false), RC_OK) << vendor << " after allocation " << n;
            EXPECT_NE(handle->CommandQueue(), nullptr);
            // The handle has to be destroyed before the count is taken, or the objects it still
            // owns would be reported as unreleased.
            handle.reset();
            EXPECT_EQ(UnreleasedObjects(), 0) << vendor << " allocation " << n;
        };
        // The lower bound guards the sweep itself: with fewer allocations reached, the failure
        // branch would hardly have been tested.
        EXPECT_GE(SweepAllocationFailures(sweep), 2u) << vendor << ": the platform list and the size array";
    }
}

}  // namespace
}  // namespace pelorix::test
