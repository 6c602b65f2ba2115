#pragma once

#include "api/pelorix_algo.h"
#include "common/result_code.h"

namespace pelorix {

// The stream path of the entry points, outside algorithm bypass. Each is
// called once the entry point's own argument checks have passed.
Result StreamSetup(void** handle, const PelorixInitParam* param);
Result StreamTeardown(void* handle);
Result ProcessFrame(void* handle, const PelorixProcessParam* param);

}  // namespace pelorix
