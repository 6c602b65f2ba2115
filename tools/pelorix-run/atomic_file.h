#pragma once

#include <cstddef>
#include <string>

namespace pelorix::tools {

// Every file a run leaves behind is written under a temporary name beside its
// final one and renamed into place when complete, so that a run that stops
// half-way (a full disk, a refused input, a signal) never leaves a file that
// looks finished but is not.
std::string TemporaryNameFor(const std::string& path);

// Moves `temporary` to `path`; false with `error` set (and the temporary
// removed) when it cannot.
bool CommitFile(const std::string& temporary, const std::string& path, std::string* error);

// Writes `size` bytes as the whole of `path`, through a temporary name.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, std::string* error);

}  // namespace pelorix::tools
