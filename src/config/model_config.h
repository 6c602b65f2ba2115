#pragma once

#include "api/handle.h"
#include "api/pelorix_algo.h"
#include "common/result_code.h"
#include "config/algo_config.h"

namespace pelorix {

// Prepares a freshly allocated handle from an init record that has passed
// its checks: no DSP binding yet, a private copy of the host allocator
// entries, the configuration defaults and the init geometry.
void HandleSetup(PelorixHandle* handle, const PelorixInitParam* param);

// Reads the handle's configuration file into its algoConfig and returns that
// record. A missing or broken file is logged and leaves the defaults (or the
// values read before the first missing key) in place.
AlgoConfig& GetAlgoConfig(PelorixHandle* handle);

// Fills the handle's configuration members from its configuration file.
// Always returns 0.
Result GetModelConfig(PelorixHandle* handle);

// Releases the texts of a record, entries in reverse order.
void AlgoConfigTeardown(AlgoConfig& record);

}  // namespace pelorix
