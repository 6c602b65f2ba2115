#include "common/result_code.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorix {
namespace {

TEST(ResultCodeToString, NamesEveryCodeAndOnlyThose) {
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        {1, "RC_NG"},
        {0x80000000u, "RC_Error"},
        {0x80000001u, "RC_NoImplementation"},
        {0x80000002u, "RC_NullPointer"},
        {0x80000003u, "RC_OutOfMemory"},
        {0x80000004u, "RC_NoEntity"},
        {0x80000005u, "RC_NoInterface"},
        {0x80000006u, "RC_Busy"},
        {0x80000007u, "RC_InvalidArgument"},
        {0x80000008u, "RC_IndexOutOfRange"},
        {0x80000009u, "RC_OutOfTime"},
        {0x8000000Au, "RC_Retry"},
        {0x8000000Bu, "unknow error code"},
        {0x8000000Cu, "RC_OpenFailed"},
        {0x8000000Du, "RC_RWFailed"},
        {0x8000000Eu, "RC_InitFailed"},
        {0x8000000Fu, "unknow error code"},
        {2, "unknow error code"},
        {0x7FFFFFFFu, "unknow error code"},
        {0xFFFFFFFFu, "unknow error code"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(ResultCodeToString(static_cast<Result>(c.code))), c.name) << std::hex << c.code;
    }
}

}  // namespace
}  // namespace pelorix
