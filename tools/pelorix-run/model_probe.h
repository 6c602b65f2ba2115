#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/handle.h"

namespace pelorix::tools {

// A handle filled from a configuration file by the library's own code (the
// same steps stream set-up takes), without a DSP library: what the harness
// needs to pick a geometry and what the noise table runs SetKB on.
struct ModelProbe {
    std::unique_ptr<PelorixHandle> handle;
    // Warning and error lines the library wrote while it read the file: a
    // file that did not parse leaves the defaults, which the user should know.
    std::vector<std::string> complaints;
};

ModelProbe ProbeModel(const std::string& configPath);

}  // namespace pelorix::tools
