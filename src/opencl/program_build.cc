#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "common/log.h"
#include "opencl/opencl_handle.h"

namespace pelorix {

namespace {

constexpr const char* kBuildOptions = "-cl-fast-relaxed-math";

bool EndsWith(const std::string& path, const char* suffix, size_t length) {
    const size_t at = path.rfind(suffix);
    return at != std::string::npos && at + length == path.size();
}

}  // namespace

Result OpenCLHandle::BuildCLFile(const std::string& path) {
    if (path.empty()) {
        PLOGE("opencl file path is null");
        return RC_InvalidArgument;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // The path copies, the source text and the containers' entries need
    // memory; a build that cannot have it fails like any other build and
    // leaves the handle as it was.
    try {
        const std::string file = path;
        if (mBuiltFiles.count(file) != 0) {
            // Built before: its program becomes current again, without a rebuild.
            std::string current = file;
            mCurrentFile.swap(current);
            return RC_OK;
        }
        if (EndsWith(file, ".cl", 3)) {
            if (BuildSource(file) != RC_OK) {
                PLOGE("failed to build opencl kernel from source");
                return RC_InvalidArgument;
            }
        } else if (EndsWith(file, ".bin", 4)) {
            if (BuildBinary(file) != RC_OK) {
                PLOGE("failed to build opencl kernel from binary");
                return RC_InvalidArgument;
            }
        } else {
            PLOGE("invalid opencl file = %s", file.c_str());
            return RC_InvalidArgument;
        }
        try {
            std::string current = file;
            mBuiltFiles.insert(file);
            mCurrentFile.swap(current);
        } catch (const std::bad_alloc&) {
            // A program the handle cannot count as built is not kept either.
            mPrograms.erase(file);
            throw;
        }
        return RC_OK;
    } catch (const std::bad_alloc&) {
        PLOGE("failed to alloc for opencl file = %s", path.c_str());
        return RC_InvalidArgument;
    }
}

Result OpenCLHandle::BuildSource(const std::string& path) {
    if (path.empty()) {
        PLOGE("file path is empty");
        return RC_InvalidArgument;
    }
    std::ifstream in(path);
    if (in.fail()) {
        PLOGE("failed to open file = %s", path.c_str());
        return RC_RWFailed;
    }
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    mPrograms.erase(path);
    // No lengths: the source ends at the first NUL, as OpenCL reads C strings.
    const char* text = source.c_str();
    cl_int status = CL_SUCCESS;
    ClProgram program(clCreateProgramWithSource(mContext.get(), 1, &text, nullptr, &status));
    if (status != CL_SUCCESS) {
        PLOGE("clCreateProgramWithSource = %s", GetClErrorName(status));
        return RC_Error;
    }
    cl_program built = program.get();
    mPrograms[path] = std::move(program);
    return BuildProgram(built);
}

Result OpenCLHandle::BuildBinary(const std::string& path) {
    if (path.empty()) {
        PLOGE("file path is empty");
        return RC_InvalidArgument;
    }
    std::ifstream in(path, std::ios::binary);
    if (in.fail()) {
        PLOGE("failed to open file = %s", path.c_str());
        return RC_RWFailed;
    }
    in.seekg(0, std::ios::end);
    const long long size = static_cast<long long>(in.tellg());
    if (size <= 0) {
        PLOGE("failed to seek, pos = %lld", size);
        return RC_Error;
    }
    in.seekg(0, std::ios::beg);
    // The size is the file's, not ours: an allocation that cannot be had is a
    // failure like any other.
    std::unique_ptr<unsigned char[]> binary(new (std::nothrow) unsigned char[static_cast<size_t>(size)]());
    if (binary == nullptr) {
        PLOGE("failed to alloc binary, size = %lld", size);
        return RC_Error;
    }
    in.read(reinterpret_cast<char*>(binary.get()), static_cast<std::streamsize>(size));

    mPrograms.erase(path);
    cl_device_id device = mDevice.get();
    const size_t length = static_cast<size_t>(size);
    const unsigned char* binaries = binary.get();
    cl_int binaryStatus = CL_SUCCESS;
    cl_int status = CL_SUCCESS;
    ClProgram program(
        clCreateProgramWithBinary(mContext.get(), 1, &device, &length, &binaries, &binaryStatus, &status));
    if (status != CL_SUCCESS || binaryStatus != CL_SUCCESS) {
        PLOGE("clCreateProgramWithBinary = %s", GetClErrorName(status));
        return RC_Error;
    }
    cl_program built = program.get();
    mPrograms[path] = std::move(program);
    return BuildProgram(built);
}

Result OpenCLHandle::BuildProgram(cl_program program) {
    cl_device_id device = mDevice.get();
    cl_int status = clBuildProgram(program, 1, &device, kBuildOptions, nullptr, nullptr);
    if (status == CL_SUCCESS) {
        return RC_OK;
    }
    PLOGE("clBuildProgram = %s", GetClErrorName(status));

    size_t logSize = 0;
    status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
    if (status != CL_SUCCESS) {
        PLOGE("clGetProgramBuildInfo = %s", GetClErrorName(status));
    }
    // The size comes from the platform; one that leaves no room for the NUL
    // is not asked for.
    std::unique_ptr<char[]> log;
    if (logSize < SIZE_MAX) {
        log.reset(new (std::nothrow) char[logSize + 1]());
    }
    if (log != nullptr) {
        status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, logSize, log.get(), nullptr);
        if (status != CL_SUCCESS) {
            PLOGE("clGetProgramBuildInfo = %s", GetClErrorName(status));
        }
    }
    PLOGE("\n%s", log != nullptr ? log.get() : "");
    return RC_Error;
}

}  // namespace pelorix
