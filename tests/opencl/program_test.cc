/*
 * Builds OpenCL programs from files and checks which calls are made, what is logged and which file
 * ends up current. BuildCLFile chooses source or binary by the path's ending and remembers what it
 * has built by path; Call then runs a kernel of the current file. Tests write their files first,
 * build them, and compare the result with the log and the call counts of the profile layer. Tests
 * on the plain ClTest fixture create their own handles, because they need one that is
 * uninitialised or new in each round.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cl_test_env.h"

namespace pelorix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ProgramTest : public ClTest {
  protected:
    // The log is cleared after initialisation, so the tests can compare the complete list of error
    // lines.
    void SetUp() override {
        ClTest::SetUp();
        InitOn(mHandle, kQcom);
        mLog.Clear();
    }

    // Runs `kernel` over one byte and returns what it wrote (v + 1 for only_b, v for fill).
    Result RunOne(const char* kernel, cl_mem out, int v) {
        // The order of the arguments must match the kernels' signature, the output pointer first
        // and then the int. The call only queues the work, so callers finish the queue before
        // reading the byte.
        KernelArg args[] = {MemArg(out), IntArg(v)};
        const size_t global = 1;
        const KernelWorkSize range{1, nullptr, &global, nullptr};
        return mHandle.Call(kernel, &range, args, 2);
    }

    OpenCLHandle mHandle;
};

struct FileKind {
    const char* name;
    bool built;
    const char* creation;  // the program creation call it makes, if any
};

TEST_F(ProgramTest, TheEndingOfThePathChoosesSourceOrBinary) {
    const std::string binary = BinaryFile(mHandle, "kernels.bin", kKernelsA);
    const std::string binaryText = ReadWholeFile(binary);
    // Only the last ending counts, and its case matters: a.bin.cl is source, a.cl.bin is binary,
    // while a.CL and a.BIN are refused.
    const FileKind kinds[] = {
        {"a.cl", true, "clCreateProgramWithSource"},
        {"a.bin.cl", true, "clCreateProgramWithSource"},
        {"a.bin", true, "clCreateProgramWithBinary"},
        {"a.cl.bin", true, "clCreateProgramWithBinary"},
        {"a.CL", false, nullptr},
        {"a.cl.txt", false, nullptr},
        {"a", false, nullptr},
        {"a.BIN", false, nullptr},
    };
    for (const FileKind& kind : kinds) {
        // Every file holds valid content for what its name claims to be.
        const bool binaryName = std::string(kind.name).rfind(".bin") + 4 == std::string(kind.name).size();
        const std::string path = mDir.Write(kind.name, binaryName ? binaryText : std::string(kKernelsA));
        // Counters and log start afresh for each row; otherwise the creation call of an earlier
        // row would be counted in this one.
        profile::Reset();
        mLog.Clear();
        if (kind.built) {
            EXPECT_EQ(mHandle.BuildCLFile(path), RC_OK) << kind.name;
            EXPECT_EQ(profile::Calls(kind.creation), 1u) << kind.name;
            EXPECT_EQ(profile::LastBuildOptions(), "-cl-fast-relaxed-math") << kind.name;
            EXPECT_EQ(mHandle.CurrentFile(), path);
            EXPECT_TRUE(Errors().empty()) << kind.name;
        } else {
            EXPECT_EQ(mHandle.BuildCLFile(path), RC_InvalidArgument) << kind.name;
            EXPECT_THAT(Errors(), ElementsAre("BuildCLFile: invalid opencl file = " + path));
            // The name is refused before any OpenCL call is made.
            EXPECT_EQ(profile::Calls(), 0u) << kind.name;
        }
    }
}

TEST_F(ProgramTest, KernelsRunFromABinaryTheDeviceMade) {
    const std::string path = BinaryFile(mHandle, "kernels.bin", kKernelsA);
    ASSERT_EQ(mHandle.BuildCLFile(path), RC_OK);
    // Declared before the buffer that uses its address as storage, so it outlives that buffer.
    uint8_t out = 0;
    ClMem buffer(
        clCreateBuffer(mHandle.Context(), CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE, 1, &out, nullptr));
    ASSERT_EQ(RunOne("fill", buffer.get(), 42), RC_OK);
    ASSERT_EQ(mHandle.Finish(), RC_OK);
    EXPECT_EQ(out, 42);
}

TEST_F(ProgramTest, APathBuiltOnceIsNotReadOrBuiltAgain) {
    const std::string path = KernelFile("a.cl", kKernelsA);
    ASSERT_EQ(mHandle.BuildCLFile(path), RC_OK);
    // With the file gone, a second read would fail, so the RC_OK below can only come from the
    // remembered program. The unchanged call count rules out a rebuild.
    std::remove(path.c_str());
    const unsigned long calls = profile::Calls();
    EXPECT_EQ(mHandle.BuildCLFile(path), RC_OK);
    EXPECT_EQ(profile::Calls(), calls);
    EXPECT_TRUE(mLog.Lines().empty());
}

TEST_F(ProgramTest, BuildingABuiltFileAgainMakesItCurrentWithoutARebuild) {
    // One kernel name in both files, each writing its own value.
    const std::string a = KernelFile(
        "a.cl",
        "__kernel void same(__global uchar* out, int v) { out[get_global_id(0)] = (uchar)(v + 10); }\n");
    const std::string b = KernelFile(
        "b.cl",
        "__kernel void same(__global uchar* out, int v) { out[get_global_id(0)] = (uchar)(v + 20); }\n");
    uint8_t out = 0;
    ClMem buffer(
        clCreateBuffer(mHandle.Context(), CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE, 1, &out, nullptr));
    const struct {
        const std::string& path;
        uint8_t written;
    } steps[] = {{a, 11}, {b, 21}, {a, 11}, {b, 21}};
    for (const auto& step : steps) {
        ASSERT_EQ(mHandle.BuildCLFile(step.path), RC_OK) << step.path;
        EXPECT_EQ(mHandle.CurrentFile(), step.path);
        // Clears the previous step's value, so a kernel that did not run cannot pass.
        out = 0;
        ASSERT_EQ(RunOne("same", buffer.get(), 1), RC_OK) << step.path;
        ASSERT_EQ(mHandle.Finish(), RC_OK);
        EXPECT_EQ(out, step.written) << "the kernel of " << step.path << " ran";
    }
    EXPECT_EQ(profile::Calls("clBuildProgram"), 2u) << "each file is built once";
    EXPECT_EQ(profile::Calls("clCreateProgramWithSource"), 2u);
    EXPECT_TRUE(Errors().empty());
}

// A failed build leaves the earlier file current, so its kernels remain usable. Three lines are
// logged in order: the status, the compiler's log, and the summary from BuildCLFile.
TEST_F(ProgramTest, ACompileErrorLogsTheBuildLogAndKeepsTheCurrentFile) {
    const std::string good = KernelFile("good.cl", kKernelsB);
    const std::string broken = KernelFile("broken.cl", kBrokenKernel);
    ASSERT_EQ(mHandle.BuildCLFile(good), RC_OK);
    mLog.Clear();

    EXPECT_EQ(mHandle.BuildCLFile(broken), RC_InvalidArgument);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "BuildProgram: clBuildProgram = CL_BUILD_PROGRAM_FAILURE");
    EXPECT_THAT(errors[1], HasSubstr("BuildProgram: \n"));
    EXPECT_THAT(errors[1], HasSubstr("nope"));  // the compiler's own words about the fault
    EXPECT_EQ(errors[2], "BuildCLFile: failed to build opencl kernel from source");
    EXPECT_EQ(mHandle.CurrentFile(), good);

    // Not built: a second attempt releases the first program and compiles again.
    EXPECT_EQ(profile::Calls("clReleaseProgram"), 0u);
    EXPECT_EQ(mHandle.BuildCLFile(broken), RC_InvalidArgument);
    // The failed program is kept until the path is tried again and is released then. The build
    // count of 3 is one for good.cl and two for broken.cl, so a failure is not remembered as
    // built.
    EXPECT_EQ(profile::Calls("clReleaseProgram"), 1u);
    EXPECT_EQ(profile::Calls("clBuildProgram"), 3u);
}

TEST_F(ProgramTest, ABuildLogQueryThatFailsIsReportedAndPassedOver) {
    const std::string broken = KernelFile("broken.cl", kBrokenKernel);
    // The log is read in two calls, first its size and then its text; the 1 lets the first call
    // through. The failed fetch adds a line of its own, the log text comes out empty, and the
    // build still reports its original failure.
    profile::Fail("clGetProgramBuildInfo", CL_INVALID_PROGRAM, 1);  // the fetch, after the size
    EXPECT_EQ(mHandle.BuildCLFile(broken), RC_InvalidArgument);
    EXPECT_THAT(Errors(),
                ElementsAre("BuildProgram: clBuildProgram = CL_BUILD_PROGRAM_FAILURE",
                            "BuildProgram: clGetProgramBuildInfo = CL_INVALID_PROGRAM", "BuildProgram: \n",
                            "BuildCLFile: failed to build opencl kernel from source"));
}

// One way for a build to fail. A %s in an expected line stands for the full path, which is known
// only once the test has its directory.
struct FileFault {
    const char* name;
    const char* content;  // null: the file does not exist
    const char* fault;    // entry made to fail, or null
    std::vector<std::string> errors;
};

// gtest finds this function through the namespace of FileFault and uses it to name a failing row;
// without it the struct would be printed as raw bytes.
void PrintTo(const FileFault& row, std::ostream* out) {
    *out << row.name << (row.fault != nullptr ? std::string(" failing ") + row.fault : std::string());
}

// A fixture of its own, since the parameter is needed only for the fault rows; initialisation is
// inherited.
class ProgramFaults : public ProgramTest, public ::testing::WithParamInterface<FileFault> {};

TEST_P(ProgramFaults, FailWithTheirMessagesAndInvalidArgument) {
    const FileFault& row = GetParam();
    // Null content and empty content differ: null leaves the file missing, so opening it fails,
    // while "" creates a file of length 0, which opens and is then refused for its size.
    const std::string path = row.content != nullptr ? mDir.Write(row.name, row.content) : mDir.File(row.name);
    if (row.fault != nullptr) {
        profile::Fail(row.fault, CL_OUT_OF_RESOURCES);
    }
    EXPECT_EQ(mHandle.BuildCLFile(path), RC_InvalidArgument);
    std::vector<std::string> expected;
    for (const std::string& error : row.errors) {
        // Replaces the first %s, two characters long, with the path: "BuildSource: failed to open
        // file = %s" ends in the real file name. Lines without the mark are used as they are.
        const size_t at = error.find("%s");
        expected.push_back(at == std::string::npos ? error
                                                   : error.substr(0, at) + path + error.substr(at + 2));
    }
    // Compares the whole list, so an extra line, a missing one or a changed order fails as well.
    EXPECT_EQ(Errors(), expected);
    // No file was built before, so a failed build must leave the current file empty.
    EXPECT_TRUE(mHandle.CurrentFile().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProgramFaults,
    ::testing::Values(FileFault{"missing.cl",
                                nullptr,
                                nullptr,
                                {"BuildSource: failed to open file = %s",
                                 "BuildCLFile: failed to build opencl kernel from source"}},
                      FileFault{"missing.bin",
                                nullptr,
                                nullptr,
                                {"BuildBinary: failed to open file = %s",
                                 "BuildCLFile: failed to build opencl kernel from binary"}},
                      FileFault{"empty.bin",
                                "",
                                nullptr,
                                {"BuildBinary: failed to seek, pos = 0",
                                 "BuildCLFile: failed to build opencl kernel from binary"}},
                      FileFault{"garbage.bin",
                                "not a device binary",
                                nullptr,
                                {"BuildBinary: clCreateProgramWithBinary = CL_INVALID_BINARY",
                                 "BuildCLFile: failed to build opencl kernel from binary"}},
                      FileFault{"a.cl",
                                "__kernel void k() {}\n",
                                "clCreateProgramWithSource",
                                {"BuildSource: clCreateProgramWithSource = CL_OUT_OF_RESOURCES",
                                 "BuildCLFile: failed to build opencl kernel from source"}},
                      FileFault{"a.bin",
                                "bytes",
                                "clCreateProgramWithBinary",
                                {"BuildBinary: clCreateProgramWithBinary = CL_OUT_OF_RESOURCES",
                                 "BuildCLFile: failed to build opencl kernel from binary"}}));

// The single line shows that the empty path is caught on its own, ahead of the check of the ending
// that would report an invalid file.
TEST_F(ProgramTest, AnEmptyPathIsRefusedBeforeAnything) {
    EXPECT_EQ(mHandle.BuildCLFile(""), RC_InvalidArgument);
    EXPECT_THAT(Errors(), ElementsAre("BuildCLFile: opencl file path is null"));
}

TEST_F(ClTest, ABuildBeforeInitFailsAtProgramCreation) {
    // Init is deliberately left out. The file exists and is read without trouble, so the first
    // thing to fail is program creation, which has no valid context.
    OpenCLHandle handle;
    EXPECT_EQ(handle.BuildCLFile(KernelFile("a.cl", kKernelsA)), RC_InvalidArgument);
    EXPECT_THAT(Errors(), ElementsAre("BuildSource: clCreateProgramWithSource = CL_INVALID_CONTEXT",
                                      "BuildCLFile: failed to build opencl kernel from source"));
}

// Every way through BuildCLFile that needs memory, swept allocation by
// allocation: source, binary, and a file built before becoming current again.
TEST_F(ClTest, BuildsWithoutMemoryFailCleanlyAndTheNextBuildWorks) {
    std::string binary;
    {
        // The maker lives only in this block: its objects must be gone before the sweeps, which
        // expect a count of zero at the end of each round.
        OpenCLHandle maker;
        InitOn(maker, kQcom);
        binary = BinaryFile(maker, "kernels.bin", kKernelsA);
    }
    const std::string source = KernelFile("kernels.cl", kKernelsA);
    const std::string other = KernelFile("other.cl", kKernelsB);
    // In the first two cases the operation builds a new file. In the third it only makes a built
    // file current again, which still needs memory and so can fail too.
    const struct {
        const char* name;
        const std::string& path;
        bool builtBefore;  // built, then another file made current
    } paths[] = {{"source", source, false}, {"binary", binary, false}, {"built before", source, true}};
    for (const auto& c : paths) {
        std::unique_ptr<OpenCLHandle> handle;
        std::string before;
        Result result = RC_OK;
        AllocationSweep sweep;
        sweep.setUp = [&] {
            // The vendor is set after the reset and before Init, so that the new handle is
            // initialised on the intended profile in every round.
            profile::Reset();
            profile::SetVendor(kQcom);
            handle = std::make_unique<OpenCLHandle>();
            ASSERT_EQ(handle->Init(false), RC_OK);
            if (c.builtBefore) {
                ASSERT_EQ(handle->BuildCLFile(c.path), RC_OK);
                ASSERT_EQ(handle->BuildCLFile(other), RC_OK);
            }
            // Empty in the first two cases and the path of other.cl in the third. A failed
            // operation must leave exactly this value.
            before = handle->CurrentFile();
            mLog.Clear();
        };
        sweep.operation = [&] { result = handle->BuildCLFile(c.path); };
        sweep.check = [&](unsigned long n, bool failed) {
            if (failed) {
                EXPECT_EQ(result, RC_InvalidArgument) << c.name << " allocation " << n;
                const auto errors = Errors();
                // Counts the allocation message instead of comparing the whole list, because the
                // functions above the failing one may add lines of their own. Exactly one means
                // the failure was neither lost nor reported twice.
                EXPECT_EQ(
                    std::count_if(errors.begin(), errors.end(),
                                  [](const std::string& e) { return e.find("failed to alloc") != e.npos; }),
                    1)
                    << c.name << " allocation " << n;
                EXPECT_EQ(handle->CurrentFile(), before) << c.name << " allocation " << n;
            } else {
                EXPECT_EQ(result, RC_OK) << c.name;
                EXPECT_TRUE(Errors().empty()) << c.name;
            }
            // The same file builds (or is made current) and its kernels run.
            ASSERT_EQ(handle->BuildCLFile(c.path), RC_OK) << c.name << " after allocation " << n;
            EXPECT_EQ(handle->CurrentFile(), c.path);
            uint8_t out = 0;
            {
                // The inner block releases the buffer before the handle goes and before live
                // objects are counted. The queue is finished inside it, while the buffer still
                // exists.
                ClMem buffer(clCreateBuffer(handle->Context(), CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE, 1,
                                            &out, nullptr));
                KernelArg args[] = {MemArg(buffer.get()), IntArg(42)};
                const size_t global = 1;
                const KernelWorkSize range{1, nullptr, &global, nullptr};
                EXPECT_EQ(handle->Call("fill", &range, args, 2), RC_OK)
                    << c.name << " after allocation " << n;
                EXPECT_EQ(handle->Finish(), RC_OK);
            }
            EXPECT_EQ(out, 42) << c.name << " after allocation " << n;
            // Destroying the handle must release everything the round created, after failures too;
            // the two counts below then have to be zero.
            handle.reset();
            EXPECT_EQ(UnreleasedObjects(), 0) << c.name << " allocation " << n;
            EXPECT_EQ(profile::LiveMemObjects(), 0) << c.name << " allocation " << n;
        };
        // At least one allocation must have been made to fail, or the failure branch above was
        // never exercised.
        EXPECT_GE(SweepAllocationFailures(sweep), 1u) << c.name;
    }
}

}  // namespace
}  // namespace pelorix::test
