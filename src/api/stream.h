#pragma once

#include "api/handle.h"
#include "api/pelorix_algo.h"
#include "common/result_code.h"

namespace pelorix {

// The stream path of the entry points, outside algorithm bypass. Each is
// called once the entry point's own argument checks have passed.
Result StreamSetup(void** handle, const PelorixInitParam* param);
Result StreamTeardown(void* handle);
Result ProcessFrame(void* handle, const PelorixProcessParam* param);

// Steps of stream set-up.
bool CheckInitParam(const PelorixInitParam* param);
bool SetEnv();

// Releases the members of a handle (texts, configuration, DSP library) but
// not the handle itself, and does not ask the DSP library to release the
// stream: on the failure paths of set-up it never took it on.
void HandleTeardown(PelorixHandle* handle);

}  // namespace pelorix
