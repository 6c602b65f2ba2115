#pragma once

#include "pelorix-run/options.h"

namespace pelorix::tools {

// The run subcommand: lays out DIR, loads the library, runs the stream and
// writes the log, previews and summary. Returns the process exit status: 0
// when every frame passed, 1 when init or a frame failed, 2 for a bad input
// the harness refused before loading anything.
int RunStream(const RunOptions& options);

}  // namespace pelorix::tools
