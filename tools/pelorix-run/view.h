#pragma once

#include "pelorix-run/options.h"

namespace pelorix::tools {

// The view subcommand: a PNG preview of one raw frame. Returns the exit
// status: 0, 1 when the PNG could not be written, 2 for a bad input.
int RunView(const ViewOptions& options);

}  // namespace pelorix::tools
