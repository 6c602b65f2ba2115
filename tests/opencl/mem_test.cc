/*
 * Obtains cl_mem objects for views of one shared allocation and compares them with the calls the
 * device-profile layer recorded. A view goes through Get into the cache, which imports the memory
 * and, for a view at a non-zero offset, cuts a sub-buffer from that import; the image tests then
 * build on the returned holder. The fixture repeats its tests for both vendors, whose import calls
 * differ. Results are judged by object counts, log lines and the bytes that kernels leave in host
 * memory, so queued work must be finished before those bytes are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>

#include "cl_test_env.h"
#include "opencl/cl_mem.h"

namespace pelorix::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ChannelLookups, FollowTheirTablesAndCountOneOutside) {
    // Besides the run 0x10B0 to 0x10C3, the table probes both neighbours, 0x10AF and 0x10C4, and
    // the extremes 0 and 0xFFFFFFFF. A value outside counts 1 rather than 0, so a row pitch
    // multiplied by it does not collapse to zero.
    const std::pair<cl_channel_order, int> orders[] = {
        {0x10B0, 1}, {0x10B1, 1}, {0x10B2, 2}, {0x10B3, 2}, {0x10B4, 3}, {0x10B5, 4},
        {0x10B6, 4}, {0x10B7, 4}, {0x10B8, 1}, {0x10B9, 1}, {0x10BA, 2}, {0x10BB, 3},
        {0x10BC, 4}, {0x10BD, 1}, {0x10BE, 2}, {0x10BF, 4}, {0x10C0, 5}, {0x10C1, 5},
        {0x10C2, 5}, {0x10C3, 4}, {0x10AF, 1}, {0x10C4, 1}, {0, 1},      {0xFFFFFFFF, 1},
    };
    for (const auto& [order, count] : orders) {
        EXPECT_EQ(GetChannelCount(order), count) << std::hex << order;
    }
    const std::pair<cl_channel_type, int> types[] = {
        {0x10D0, 1}, {0x10D1, 2}, {0x10D2, 1}, {0x10D3, 2}, {0x10D4, 2}, {0x10D5, 2},     {0x10D6, 4},
        {0x10D7, 1}, {0x10D8, 2}, {0x10D9, 4}, {0x10DA, 1}, {0x10DB, 2}, {0x10DC, 4},     {0x10DD, 2},
        {0x10DE, 4}, {0x10DF, 1}, {0x10E0, 1}, {0x10CF, 1}, {0, 1},      {0xFFFFFFFF, 1},
    };
    for (const auto& [type, size] : types) {
        EXPECT_EQ(GetChannelTypeSize(type), size) << std::hex << type;
    }
}

// 16384 bytes in all. The failure tests expect this number as text in the log, so changing it
// means changing those strings too.
constexpr uint32_t kAllocation = 4 * 4096;

// The parameter is a C string, so tests wrap one side in std::string to compare text instead of
// pointers.
class MemTest : public ClTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // The vendor must be chosen and the handle initialised before the kernels can be built. The
    // log is cleared last, so that lines written during preparation do not reach the exact counts
    // the tests make with Errors().
    void SetUp() override {
        ClTest::SetUp();
        InitOn(mHandle, GetParam());
        ASSERT_EQ(mHandle.BuildCLFile(KernelFile("a.cl", kKernelsA)), RC_OK);
        mLog.Clear();
    }

    // Kernels may still be writing into mAllocation, so the queue is drained before the members
    // are destroyed. The queue can be null here because gtest runs TearDown even after SetUp has
    // failed.
    void TearDown() override {
        if (mHandle.CommandQueue() != nullptr) {
            clFinish(mHandle.CommandQueue());
        }
    }

    // A null context stands for the handle's own. The creation helper comes from mHandle in either
    // case, so a request for a foreign context differs only in the context argument.
    SharedClMem Get(ibuf* buffer, cl_context context = nullptr) {
        return mCache.GetSharedPtrClMem(buffer, context != nullptr ? context : mHandle.Context(),
                                        mHandle.CreateClMem());
    }

    // On the clCreateBuffer path a plain buffer made by a test would be counted as an import as
    // well, so tests that use this count get their memory through Get only.
    unsigned long Imports() const {
        return profile::Calls(GetParam() == std::string(kArm) ? "clImportMemoryARM" : "clCreateBuffer");
    }

    Result Fill(cl_mem out, size_t count, int v) {
        KernelArg args[] = {MemArg(out), IntArg(v)};
        const KernelWorkSize range{1, nullptr, &count, nullptr};
        return mHandle.Call("fill", &range, args, 2);
    }

    // Suits only queries whose answer is a size_t, such as size and offset. A failed query marks
    // the test as failed and returns 0.
    static size_t MemInfo(cl_mem mem, cl_mem_info name) {
        size_t value = 0;
        EXPECT_EQ(clGetMemObjectInfo(mem, name, sizeof(value), &value, nullptr), CL_SUCCESS);
        return value;
    }

    // Members are destroyed in reverse order: the cache drops its objects first, then the shared
    // memory goes, and the handle with its context goes last.
    OpenCLHandle mHandle;
    SharedAllocation mAllocation{kAllocation};
    ClMemCache mCache;
};

TEST_P(MemTest, TheImportNamesTheAllocationTheVendorsWay) {
    ibuf* view = mAllocation.View(0, kAllocation);
    SharedClMem mem = Get(view);
    ASSERT_NE(mem, nullptr);
    if (GetParam() == std::string(kArm)) {
        const profile::ImportRecord import = profile::LastImport();
        EXPECT_EQ(import.flags, static_cast<cl_mem_flags>(CL_MEM_READ_WRITE));
        // The trailing 0 ends the property list, so it is part of what the call must pass.
        EXPECT_THAT(import.properties, ElementsAre(0x40B2, 0x40B4, 0));
        EXPECT_EQ(import.fd, mAllocation.Fd());
        EXPECT_EQ(import.size, kAllocation);
    } else {
        const profile::IonRecord ion = profile::LastIon();
        EXPECT_EQ(ion.flags, 0x20000009u);
        EXPECT_EQ(ion.size, kAllocation);
        EXPECT_EQ(ion.allocationType, 0x40A8u);
        EXPECT_EQ(ion.hostCachePolicy, 0x40A5u);
        EXPECT_EQ(ion.fd, mAllocation.Fd());
        EXPECT_EQ(ion.hostPtr, mAllocation.Data());
    }
}

// With nothing cached, a view at offset 0 gets an import of its own, owned by the returned holder
// alone. The cache keeps no entry for it, so the second request imports again.
TEST_P(MemTest, ABufferAtOffsetZeroIsImportedEachTime) {
    ibuf* view = mAllocation.View(0, kAllocation);
    SharedClMem first = Get(view);
    SharedClMem second = Get(view);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(Imports(), 2u);

    // The last owner releases it.
    EXPECT_EQ(profile::LiveMemObjects(), 2);
    // Two objects are live. Dropping `first` leaves 2 because `copy` still owns the same object;
    // dropping `copy` leaves 1, the object of `second`.
    SharedClMem copy = first;
    first.reset();
    EXPECT_EQ(profile::LiveMemObjects(), 2);
    copy.reset();
    EXPECT_EQ(profile::LiveMemObjects(), 1);
}

// The first request imports the whole allocation and caches it as the base; the second finds that
// base and only cuts another sub-buffer. Offsets are therefore relative to the start of the
// allocation.
TEST_P(MemTest, BuffersInsideOneAllocationShareOneImport) {
    ibuf* a = mAllocation.View(4096, 1024);
    ibuf* b = mAllocation.View(8192, 2048);
    SharedClMem subA = Get(a);
    SharedClMem subB = Get(b);
    ASSERT_NE(subA, nullptr);
    ASSERT_NE(subB, nullptr);
    EXPECT_EQ(Imports(), 1u);
    EXPECT_EQ(MemInfo(subA.get(), CL_MEM_OFFSET), 4096u);
    EXPECT_EQ(MemInfo(subA.get(), CL_MEM_SIZE), 1024u);
    EXPECT_EQ(MemInfo(subB.get(), CL_MEM_OFFSET), 8192u);
    EXPECT_EQ(MemInfo(subB.get(), CL_MEM_SIZE), 2048u);
    cl_mem base = nullptr;
    // The parent of the sub-buffer is the cached base. It is kept as a plain handle, for
    // comparison only, and is not released here.
    ASSERT_EQ(clGetMemObjectInfo(subA.get(), CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(base), &base, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(MemInfo(base, CL_MEM_SIZE), kAllocation);

    // Kernels write where the host sees each buffer, and nowhere else.
    std::memset(mAllocation.Data(), 0, kAllocation);
    ASSERT_EQ(Fill(subA.get(), 1024, 0xA), RC_OK);
    ASSERT_EQ(Fill(subB.get(), 2048, 0xB), RC_OK);
    ASSERT_EQ(mHandle.Finish(), RC_OK);
    // Covers all 16384 bytes: 4096 + 1024 ends the first range at 5120, and 8192 + 2048 ends the
    // second at 10240. The assertion stops at the first wrong byte instead of reporting thousands.
    for (uint32_t i = 0; i < kAllocation; ++i) {
        const uint8_t expected = (i >= 4096 && i < 5120) ? 0xA : (i >= 8192 && i < 10240) ? 0xB : 0;
        ASSERT_EQ(mAllocation.Data()[i], expected) << i;
    }

    // The allocation at offset 0 is now the cached base itself.
    SharedClMem whole = Get(mAllocation.View(0, kAllocation));
    EXPECT_EQ(whole.get(), base);
    EXPECT_EQ(Imports(), 1u);

    // Another context imports it once more, once.
    cl_device_id device = mHandle.Device();
    cl_int status = CL_SUCCESS;
    // A cl_mem belongs to one context, so the cached base cannot serve this one. The request for
    // `a` raises the count from 1 to 2, and the request for `b` reuses that new base.
    ClContext other(clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status));
    ASSERT_EQ(status, CL_SUCCESS);
    EXPECT_NE(Get(a, other.get()), nullptr);
    EXPECT_NE(Get(b, other.get()), nullptr);
    EXPECT_EQ(Imports(), 2u);
}

TEST_P(MemTest, ARefusedSubBufferOriginIsReportedAndNothingIsCached) {
    const long live = profile::LiveMemObjects();
    // 4100 is 4 bytes past 4096, an origin the device refuses, so the import succeeds and the
    // sub-buffer fails.
    ibuf* misaligned = mAllocation.View(4100, 64);
    EXPECT_EQ(Get(misaligned), nullptr);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        errors[0], std::regex(R"(GetSharedPtrClMem: clImportMemoryARM failed! subClMem = \(nil\), )"
                              R"(status = CL_MISALIGNED_SUB_BUFFER_OFFSET, mContext = 0x[0-9a-f]+)")))
        << errors[0];
    EXPECT_EQ(profile::LiveMemObjects(), live) << "the fresh base went with the failure";
    EXPECT_EQ(Get(misaligned), nullptr);
    // Two failed requests made two imports, which shows that the base of the first was not left in
    // the cache.
    EXPECT_EQ(Imports(), 2u);
}

TEST_P(MemTest, AFailedImportIsReportedByBothOperations) {
    const bool arm = GetParam() == std::string(kArm);
    profile::Fail(arm ? "clImportMemoryARM" : "clCreateBuffer", CL_OUT_OF_RESOURCES);
    // The base is imported before any sub-buffer is cut, so this request fails at the import.
    // Creation helper and cache each log one line, both with the size of the allocation, 16384,
    // and not the 64 bytes of the view.
    EXPECT_EQ(Get(mAllocation.View(4096, 64)), nullptr);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0],
                HasSubstr(std::string(arm ? "CreateClMemARM" : "CreateClMemQCOM") +
                          ": create cl_mem failed! baseClMem = (nil), status = CL_OUT_OF_RESOURCES"));
    EXPECT_THAT(errors[0], HasSubstr("fd = " + std::to_string(mAllocation.Fd())));
    EXPECT_THAT(errors[0], HasSubstr("bufSize = 16384\n"));
    EXPECT_THAT(errors[1], HasSubstr("GetSharedPtrClMem: create cl_mem failed! baseClMem = (nil)"));
    EXPECT_THAT(errors[1], HasSubstr("bufSize = 16384"));
}

TEST_P(MemTest, AnImportThatComesWithAnErrorIsReleased) {
    const bool arm = GetParam() == std::string(kArm);
    // The last argument makes the call hand back a real object together with the error. The code
    // must go by the status and still release the object; the non-nil baseClMem in the log proves
    // there was one.
    profile::Fail(arm ? "clImportMemoryARM" : "clCreateBuffer", CL_OUT_OF_RESOURCES, 0, true);
    const long live = profile::LiveMemObjects();
    EXPECT_EQ(Get(mAllocation.View(0, kAllocation)), nullptr);
    EXPECT_EQ(profile::LiveMemObjects(), live);
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_THAT(Errors()[0], HasSubstr("status = CL_OUT_OF_RESOURCES"));
    EXPECT_THAT(Errors()[0], Not(HasSubstr("baseClMem = (nil)")));
}

// Row pitch is stride times channel count times channel size: 1920 * 4 * 1 = 7680 for CL_RGBA with
// CL_UNORM_INT8, and 1920 * 1 * 2 = 3840 for CL_R with CL_HALF_FLOAT. Two rows of 7680 bytes still
// fit the allocation.
TEST_P(MemTest, ImagesTakeTheirRowPitchFromTheTables) {
    SharedClMem whole = Get(mAllocation.View(0, kAllocation));
    ASSERT_NE(whole, nullptr);
    EXPECT_NE(GetImage2DSharedPtrClMem(whole, 16, 2, 1920, CL_RGBA, CL_UNORM_INT8, mHandle.Context()),
              nullptr);
    EXPECT_EQ(profile::LastImageRowPitch(), 7680u);
    EXPECT_NE(GetImage2DSharedPtrClMem(whole, 16, 2, 1920, CL_R, CL_HALF_FLOAT, mHandle.Context()), nullptr);
    EXPECT_EQ(profile::LastImageRowPitch(), 3840u);
    EXPECT_TRUE(Errors().empty());

    // An order outside the table counts 1; the device refuses the format.
    EXPECT_EQ(GetImage2DSharedPtrClMem(whole, 16, 2, 1920, 0x10C4, CL_UNORM_INT8, mHandle.Context()),
              nullptr);
    EXPECT_EQ(profile::LastImageRowPitch(), 1920u);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    // The status is matched loosely because the error for an unsupported format is the device's
    // choice.
    EXPECT_TRUE(
        std::regex_match(errors[0], std::regex(R"(GetImage2DSharedPtrClMem: clCreateImage failed! status = )"
                                               R"(CL_\w+, width = 16, height = 2, stride = 1920, )"
                                               R"(row_pitch = 1920, slice_pitch = 0 )")))
        << errors[0];
}

TEST_P(MemTest, AnImageOverABufferWritesThroughItsRowPitch) {
    SharedClMem sub = Get(mAllocation.View(4096, 4096));
    ASSERT_NE(sub, nullptr);
    // The stride is in pixels: 32 * 4 bytes gives rows of 128 bytes, of which the image covers the
    // first 64. Pixel (3, 2) thus lies at 4096 + 2 * 128 + 3 * 4 = 4364 in the allocation.
    constexpr unsigned kWidth = 16, kHeight = 4, kStride = 32;
    SharedClMem image =
        GetImage2DSharedPtrClMem(sub, kWidth, kHeight, kStride, CL_RGBA, CL_UNSIGNED_INT8, mHandle.Context());
    ASSERT_NE(image, nullptr);
    std::memset(mAllocation.Data(), 0, kAllocation);
    KernelArg arg = MemArg(image.get());
    const size_t global[] = {kWidth, kHeight};
    const KernelWorkSize range{2, nullptr, global, nullptr};
    ASSERT_EQ(mHandle.Call("pixel", &range, &arg, 1), RC_OK);
    ASSERT_EQ(mHandle.Finish(), RC_OK);
    const uint8_t* rows = mAllocation.Data() + 4096;
    for (unsigned y = 0; y < kHeight; ++y) {
        // Runs to the stride, not the width, so the 16 padding pixels of each row are checked to
        // be untouched.
        for (unsigned x = 0; x < kStride; ++x) {
            const uint8_t* pixel = rows + y * kStride * 4 + x * 4;
            if (x < kWidth) {
                EXPECT_THAT(std::vector<uint8_t>(pixel, pixel + 4), ElementsAre(x, y, 7, 9)) << x << "," << y;
            } else {
                EXPECT_THAT(std::vector<uint8_t>(pixel, pixel + 4), ElementsAre(0, 0, 0, 0)) << x << "," << y;
            }
        }
    }
}

// The cache's entries and the shared holders need memory: without it the
// request gives an empty holder with one line, every object it made is
// released (or kept by the cache), and the next request works.
TEST_P(MemTest, RequestsWithoutMemoryFailCleanlyAndTheNextRequestWorks) {
    const long live = profile::LiveMemObjects();
    const struct {
        const char* name;
        uint32_t offset;
        bool cachedBefore;  // another buffer of the allocation asked for first
    } requests[] = {{"whole allocation", 0, false}, {"sub-buffer", 4096, false}, {"cached base", 4096, true}};
    for (const auto& c : requests) {
        std::unique_ptr<ClMemCache> cache;
        SharedClMem earlier;
        SharedClMem mem;
        ibuf* view = mAllocation.View(c.offset, 1024);
        ibuf* first = mAllocation.View(8192, 1024);
        auto get = [&](ibuf* buffer) {
            return cache->GetSharedPtrClMem(buffer, mHandle.Context(), mHandle.CreateClMem());
        };
        AllocationSweep sweep;
        // Each round needs a new cache; a base left from an earlier round would turn the
        // sub-buffer case into the cached one.
        sweep.setUp = [&] {
            cache = std::make_unique<ClMemCache>();
            if (c.cachedBefore) {
                earlier = get(first);
                ASSERT_NE(earlier, nullptr);
            }
            mLog.Clear();
        };
        sweep.operation = [&] { mem = get(view); };
        sweep.check = [&](unsigned long n, bool failed) {
            if (failed) {
                EXPECT_EQ(mem, nullptr) << c.name << " allocation " << n;
                EXPECT_THAT(Errors(), ElementsAre(HasSubstr("failed to alloc"))) << c.name << " " << n;
            } else {
                ASSERT_NE(mem, nullptr) << c.name;
                EXPECT_TRUE(Errors().empty()) << c.name;
            }
            // Repeats the request on the same cache, so a half-made entry left by the failure
            // would show up here.
            SharedClMem next = get(view);
            ASSERT_NE(next, nullptr) << c.name << " after allocation " << n;
            EXPECT_EQ(MemInfo(next.get(), CL_MEM_OFFSET), c.offset);
            next.reset();
            mem.reset();
            // Holders and cache must all be gone before the live count can return to its starting
            // value.
            earlier.reset();
            cache.reset();
            EXPECT_EQ(profile::LiveMemObjects(), live) << c.name << " allocation " << n;
        };
        // A sweep that met no allocation would pass without testing anything.
        EXPECT_GE(SweepAllocationFailures(sweep), 1u) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Vendors, MemTest, ::testing::Values(kArm, kQcom));

}  // namespace
}  // namespace pelorix::test
