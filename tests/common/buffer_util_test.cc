#include "common/buffer_util.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/switches.h"
#include "host/host_allocator.h"
#include "host/log_capture.h"
#include "host/memfd_buffer.h"

namespace pelorix {
namespace {

using host::HostAllocator;
using host::LogCapture;
using host::LogLine;
using host::MemfdBuffer;

enum class Op { kIova, kFlush, kInvalidate };

// Every operation as one shape: 0 or false is failure.
uint64_t Call(Op op, const mova_algo_mem_allocator_t* allocator, void* address) {
    switch (op) {
        case Op::kIova:
            return GetIOVA(allocator, address);
        case Op::kFlush:
            return FlushCache(allocator, address) ? 1 : 0;
        case Op::kInvalidate:
            return InvalidateCache(allocator, address) ? 1 : 0;
    }
    return 0;
}

const char* NameOf(Op op) {
    switch (op) {
        case Op::kIova:
            return "GetIOVA";
        case Op::kFlush:
            return "FlushCache";
        case Op::kInvalidate:
            return "InvalidateCache";
    }
    return "";
}

std::string Format(const char* format, const void* a, const void* b) {
    char text[256];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

class BufferUtil : public testing::Test {
  protected:
    BufferUtil() : buffer(4096) {
        buffer.SetDeviceAddress(0xABCD00001000ull);
        allocator.AddBuffer(buffer.Data(), buffer.Size(), buffer.Object());
    }
    ~BufferUtil() override { GetDebugSwitches()->debugLog.store(false); }

    void* Inside() { return buffer.Data() + 100; }

    HostAllocator allocator;
    MemfdBuffer buffer;
};

TEST_F(BufferUtil, NullArgumentsAndUnownedAddressesFail) {
    int unowned = 0;
    for (const Op op : {Op::kIova, Op::kFlush, Op::kInvalidate}) {
        SCOPED_TRACE(NameOf(op));
        struct Case {
            const mova_algo_mem_allocator_t* allocator;
            void* address;
            std::string body;
            size_t getIbufCalls;
        };
        const Case cases[] = {
            {nullptr, Inside(), Format("allocator[%p] add[%p]", nullptr, Inside()), 0},
            {allocator.Table(), nullptr, Format("allocator[%p] add[%p]", allocator.Table(), nullptr), 0},
            {allocator.Table(), &unowned, "ibuf is nullptr", 1},
        };
        for (const Case& c : cases) {
            LogCapture log;
            const size_t before = allocator.CountCalls(HostAllocator::Kind::kGetIbuf);
            EXPECT_EQ(Call(op, c.allocator, c.address), 0u);
            EXPECT_EQ(allocator.CountCalls(HostAllocator::Kind::kGetIbuf) - before, c.getIbufCalls);
            const std::vector<LogLine> lines = log.Lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].priority, kLogError);
            EXPECT_EQ(lines[0].tag, kTagAlgo);
            EXPECT_EQ(lines[0].name, NameOf(op));
            EXPECT_EQ(lines[0].body, c.body);
        }
    }
    EXPECT_TRUE(buffer.Calls().empty());
}

TEST_F(BufferUtil, OnlyTheLowestBitOfTheHostAnswerCounts) {
    for (const int32_t answer : {0, 1, 2, 3, -1}) {
        SCOPED_TRACE(answer);
        buffer.SetFlushResult(answer);
        buffer.SetInvalidateResult(answer ^ 1);
        buffer.ClearCalls();
        EXPECT_EQ(FlushCache(allocator.Table(), Inside()), (answer & 1) != 0);
        EXPECT_EQ(InvalidateCache(allocator.Table(), Inside()), ((answer ^ 1) & 1) != 0);
        EXPECT_EQ(buffer.Calls(), (std::vector<std::string>{"flushCache", "invalidateCache"}));
    }
}

TEST_F(BufferUtil, DeviceAddressWithDebugOff) {
    LogCapture log;
    EXPECT_EQ(GetIOVA(allocator.Table(), Inside()), 0xABCD00001000ull);
    EXPECT_EQ(buffer.Calls(), (std::vector<std::string>{"getOffset", "getDeviceAddress"}));
    EXPECT_EQ(buffer.LastDeviceAddressArg(), 13);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(BufferUtil, DeviceAddressWithDebugOn) {
    GetDebugSwitches()->debugLog.store(true);
    for (const uint32_t offset : {0u, 64u}) {
        SCOPED_TRACE(offset);
        buffer.SetOffset(offset);
        buffer.ClearCalls();
        LogCapture log;
        EXPECT_EQ(GetIOVA(allocator.Table(), Inside()), 0xABCD00001000ull);
        EXPECT_EQ(buffer.Calls(), (std::vector<std::string>{"getSize", "getOffset", "getDeviceAddress"}));
        std::vector<std::string> expected = {
            Format("ibuf[%p] add[%p] size[4096]", buffer.Object(), Inside())};
        if (offset == 0) {
            expected.push_back(Format("addr[%p] ibuf[%p] is sys allc", Inside(), buffer.Object()));
        }
        std::vector<std::string> bodies;
        for (const LogLine& line : log.Lines()) {
            EXPECT_EQ(line.priority, kLogDebug);
            EXPECT_EQ(line.name, "GetIOVA");
            bodies.push_back(line.body);
        }
        EXPECT_EQ(bodies, expected);
    }
}

}  // namespace
}  // namespace pelorix
