#pragma once

#include <cstdint>

#include "common/result_code.h"

namespace pelorix {

// Whole-file operations by path. A path counts as relative when it is null or
// contains "../" or "./"; ReadFile, WriteFile and IsFileValid refuse those.
bool IsRelativePath(const char* path);
Result ReadFile(const char* path, void* buffer, int length);
Result WriteFile(const char* path, const void* data, int length);
bool IsFileValid(const char* path);
int64_t GetFileSize(const char* path);

}  // namespace pelorix
