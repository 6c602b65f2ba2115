#pragma once

#include <cstdint>

#include "common/result_code.h"
#include "pelorix/pelorix_algo.h"

namespace pelorix {

// Copies the frame from the input buffer to the output buffer, writing both
// to raw dump files while the dump switch is on. The frame is 2 x width x
// height bytes; it must fit both buffers as their getSize describes them.
Result memcpyBypass(const PelorixProcessParam* param, int32_t width, int32_t height);

}  // namespace pelorix
