#pragma once

#include <cstdint>

#include "pelorix/result_codes.h"

namespace pelorix {

// Every operation that can fail returns one of the public codes; inside the
// library they go by their bare names.
using Result = int32_t;

inline constexpr Result RC_OK = PELORIX_RC_OK;
inline constexpr Result RC_NG = PELORIX_RC_NG;
inline constexpr Result RC_Error = PELORIX_RC_Error;
inline constexpr Result RC_NoImplementation = PELORIX_RC_NoImplementation;
inline constexpr Result RC_NullPointer = PELORIX_RC_NullPointer;
inline constexpr Result RC_OutOfMemory = PELORIX_RC_OutOfMemory;
inline constexpr Result RC_NoEntity = PELORIX_RC_NoEntity;
inline constexpr Result RC_NoInterface = PELORIX_RC_NoInterface;
inline constexpr Result RC_Busy = PELORIX_RC_Busy;
inline constexpr Result RC_InvalidArgument = PELORIX_RC_InvalidArgument;
inline constexpr Result RC_IndexOutOfRange = PELORIX_RC_IndexOutOfRange;
inline constexpr Result RC_OutOfTime = PELORIX_RC_OutOfTime;
inline constexpr Result RC_Retry = PELORIX_RC_Retry;
inline constexpr Result RC_OpenFailed = PELORIX_RC_OpenFailed;
inline constexpr Result RC_RWFailed = PELORIX_RC_RWFailed;
inline constexpr Result RC_InitFailed = PELORIX_RC_InitFailed;

// The name of a code, "unknow error code" for any value without one.
const char* ResultCodeToString(Result code);

}  // namespace pelorix
