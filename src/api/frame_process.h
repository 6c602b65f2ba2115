#pragma once

#include <cstdint>

#include "api/handle.h"
#include "common/result_code.h"
#include "pelorix/pelorix_algo.h"

namespace pelorix {

inline constexpr uint32_t kDspProcessRequestSize = sizeof(DspProcessRequest);

// The frame size in bytes the handle's fixed model takes: 32 x width x height
// in 32-bit unsigned arithmetic.
uint32_t ImageSizeFixModel(const PelorixHandle* handle);

// Checks both image buffers of a frame against the model: RC_NullPointer for a
// missing buffer object or entry, RC_Error for a missing address or a size that
// does not fit.
Result CheckProcessParam(const PelorixHandle* handle, const PelorixProcessParam* param);

// The frame path of a stream, outside algorithm bypass; called once the entry
// point's own argument checks have passed.
Result ProcessFrame(void* handle, const PelorixProcessParam* param);

}  // namespace pelorix
