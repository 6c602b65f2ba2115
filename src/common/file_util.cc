#include "common/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace pelorix {

namespace {

// A negative length would turn into a huge unsigned count: transfer nothing.
size_t TransferCount(int length) {
    return length > 0 ? static_cast<size_t>(length) : 0;
}

}  // namespace

bool IsRelativePath(const char* path) {
    if (path == nullptr || std::strstr(path, "../") != nullptr || std::strstr(path, "./") != nullptr) {
        PLOGE("it is not absulate path");
        return true;
    }
    return false;
}

Result ReadFile(const char* path, void* buffer, int length) {
    if (IsRelativePath(path)) {
        PLOGE("file %s is Relative path", path != nullptr ? path : "(null)");
        return RC_OpenFailed;
    }
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        PLOGE("open file Error:%s!", path);
        return RC_OpenFailed;
    }
    const size_t count = std::fread(buffer, 1, TransferCount(length), file);
    if (count == TransferCount(length)) {
        std::fclose(file);
        PLOGD("read %s success.", path);
        return RC_OK;
    }
    PLOGE("read file Error:%s! size = %d, read = %d", path, length, static_cast<int>(count));
    std::fclose(file);
    return RC_RWFailed;
}

Result WriteFile(const char* path, const void* data, int length) {
    if (IsRelativePath(path)) {
        PLOGE("file %s is Relative path", path != nullptr ? path : "(null)");
        return RC_OpenFailed;
    }
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        PLOGE("open file[%s] Error:%s!", path, std::strerror(errno));
        return RC_OpenFailed;
    }
    const size_t count = std::fwrite(data, 1, TransferCount(length), file);
    // A full disk may only show when the buffered tail is flushed.
    const bool flushed = std::fflush(file) == 0;
    if (count == TransferCount(length) && flushed) {
        std::fclose(file);
        PLOGD("wirte %s success.", path);
        return RC_OK;
    }
    PLOGE("write file Error:%s! size = %d, write = %d", path, length, static_cast<int>(count));
    std::fclose(file);
    return RC_RWFailed;
}

bool IsFileValid(const char* path) {
    if (IsRelativePath(path)) {
        PLOGE("file %s is Relative path", path != nullptr ? path : "(null)");
        return false;
    }
    if (access(path, F_OK) == 0) {
        return true;
    }
    if (errno == EACCES) {
        PLOGE("file %s access failed!", path);
    } else if (errno == ENOENT) {
        PLOGE("file %s not exist!", path);
    }
    return false;
}

int64_t GetFileSize(const char* path) {
    struct stat info {};
    if (path == nullptr || stat(path, &info) != 0) {
        return 0;
    }
    return static_cast<int64_t>(info.st_size);
}

}  // namespace pelorix
