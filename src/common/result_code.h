#pragma once

#include <cstdint>

namespace pelorix {

// Every operation that can fail returns one of these 32-bit codes; failures
// carry the top bit. 0x8000000B is a gap in the numbering and has no name.
using Result = int32_t;

inline constexpr Result RC_OK = 0;
inline constexpr Result RC_NG = 1;
inline constexpr Result RC_Error = static_cast<Result>(0x80000000u);
inline constexpr Result RC_NoImplementation = static_cast<Result>(0x80000001u);
inline constexpr Result RC_NullPointer = static_cast<Result>(0x80000002u);
inline constexpr Result RC_OutOfMemory = static_cast<Result>(0x80000003u);
inline constexpr Result RC_NoEntity = static_cast<Result>(0x80000004u);
inline constexpr Result RC_NoInterface = static_cast<Result>(0x80000005u);
inline constexpr Result RC_Busy = static_cast<Result>(0x80000006u);
inline constexpr Result RC_InvalidArgument = static_cast<Result>(0x80000007u);
inline constexpr Result RC_IndexOutOfRange = static_cast<Result>(0x80000008u);
inline constexpr Result RC_OutOfTime = static_cast<Result>(0x80000009u);
inline constexpr Result RC_Retry = static_cast<Result>(0x8000000Au);
inline constexpr Result RC_OpenFailed = static_cast<Result>(0x8000000Cu);
inline constexpr Result RC_RWFailed = static_cast<Result>(0x8000000Du);
inline constexpr Result RC_InitFailed = static_cast<Result>(0x8000000Eu);

// The name of a code, "unknow error code" for any value without one.
const char* ResultCodeToString(Result code);

}  // namespace pelorix
