#pragma once

// The reference library's model file: a versioned text file of settings.
//
//   pelorix-reference-model 1
//   # comment
//   key value
//
// Keys: path (auto, gpu or cpu), strength (0.1 to 8), temporal_depth (1 to
// 31 frames), noise_scale_exponent (0 to 20), search_radius (0 to 4 blocks),
// motion_range (0 to 96 samples), pyramid_levels (0 or 1), wiener_stage (0 or
// 1), threads (0 for one per CPU, up to 64). Every key is optional; a key given
// twice, an unknown key, a bad value or a wrong first line is an error, and
// so is anything but a regular file of at most 64 KiB (a device, a FIFO, a
// folder). Bytes of the file that are not printable ASCII appear as \xNN in
// the problem.

#include <string>

#include "denoise_tables.h"

namespace pelorix::reference {

enum class ExecutionPath { kAuto, kGpu, kCpu };

struct ModelSettings {
    DenoiseSettings denoise;
    ExecutionPath path = ExecutionPath::kAuto;
    int threads = 0;
};

enum class ModelFileStatus { kRead, kMissing, kMalformed };

// Reads `path` into `settings` (left at the defaults unless kRead); on
// kMalformed, `problem` says which line and what is wrong with it.
ModelFileStatus ReadModelFile(const std::string& path, ModelSettings& settings, std::string& problem);

const char* PathName(ExecutionPath path);

}  // namespace pelorix::reference
