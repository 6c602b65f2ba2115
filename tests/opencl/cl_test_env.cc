#include "cl_test_env.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace pelorix::test {

SharedAllocation::SharedAllocation(uint32_t size) : mSize(size) {
    mFd = memfd_create("pelorix-allocation", MFD_CLOEXEC);
    if (mFd < 0 || ftruncate(mFd, size) != 0) {
        std::perror("memfd");
        std::abort();
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
    if (data == MAP_FAILED) {
        std::perror("mmap");
        std::abort();
    }
    mData = static_cast<uint8_t*>(data);
}

SharedAllocation::~SharedAllocation() {
    munmap(mData, mSize);
    close(mFd);
}

ibuf* SharedAllocation::View(uint32_t offset, uint32_t size) {
    auto view = std::make_unique<ViewObject>();
    view->owner = this;
    view->offset = offset;
    view->size = size;
    view->table.getAddr = [](ibuf* self) -> void* { return Self(self)->owner->mData + Self(self)->offset; };
    view->table.getSize = [](ibuf* self) { return Self(self)->size; };
    view->table.getShareFd = [](ibuf* self) { return static_cast<int32_t>(Self(self)->owner->mFd); };
    view->table.getOffset = [](ibuf* self) { return Self(self)->offset; };
    view->table.getBufferSize = [](ibuf* self) { return Self(self)->owner->mSize; };
    mViews.push_back(std::move(view));
    return &mViews.back()->table;
}

void ClTest::InitOn(OpenCLHandle& handle, const char* vendor, bool profiling) {
    profile::SetVendor(vendor);
    ASSERT_EQ(handle.Init(profiling), RC_OK) << "Init on " << vendor;
}

std::string ClTest::BinaryFile(OpenCLHandle& handle, const std::string& name, const char* source) {
    cl_int status = CL_SUCCESS;
    cl_device_id device = handle.Device();
    ClProgram program(clCreateProgramWithSource(handle.Context(), 1, &source, nullptr, &status));
    EXPECT_EQ(status, CL_SUCCESS);
    EXPECT_EQ(clBuildProgram(program.get(), 1, &device, "", nullptr, nullptr), CL_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(clGetProgramInfo(program.get(), CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr),
              CL_SUCCESS);
    std::vector<unsigned char> binary(size);
    unsigned char* binaries = binary.data();
    EXPECT_EQ(clGetProgramInfo(program.get(), CL_PROGRAM_BINARIES, sizeof(binaries), &binaries, nullptr),
              CL_SUCCESS);
    const std::string path = mDir.File(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(binary.data()), static_cast<std::streamsize>(binary.size()));
    return path;
}

std::vector<std::string> ClTest::Errors() const {
    std::vector<std::string> errors;
    for (const LogLine& line : mLog.Lines()) {
        if (line.priority == kLogError) {
            errors.push_back(line.name + ": " + line.body);
        }
    }
    return errors;
}

}  // namespace pelorix::test
