#pragma once

#include <string>

namespace pelorix::host {

// printf into a std::string: expected log lines are built with the library's
// own conversions.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pelorix::host
