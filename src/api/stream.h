#pragma once

#include "common/result_code.h"
#include "pelorix/pelorix_algo.h"

namespace pelorix {

// Opening and closing a stream, outside algorithm bypass. Each is called
// once the entry point's own argument checks have passed.
Result StreamSetup(void** handle, const PelorixInitParam* param);
Result StreamTeardown(void* handle);

// Steps of stream set-up.
bool CheckInitParam(const PelorixInitParam* param);
bool SetEnv();

}  // namespace pelorix
