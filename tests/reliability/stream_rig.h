#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/pelorix_algo.h"
#include "fixtures/temp_dir.h"

namespace pelorix::test {

// A model small enough to run thousands of frames in a second: rows of
// 4 * 16 = 64 bytes, 4 * 8 = 32 rows, frames of 32 * 16 * 8 = 4096 bytes, the
// same 4096 bytes as a 64 by 32 frame of two-byte pixels.
inline constexpr int32_t kModelWidth = 16;
inline constexpr int32_t kModelHeight = 8;
inline constexpr int32_t kInStride = 4 * kModelWidth;
inline constexpr int32_t kInSliceHeight = 4 * kModelHeight;
inline constexpr int32_t kInWidth = kInStride;
inline constexpr int32_t kInHeight = kInSliceHeight;
inline constexpr uint32_t kFrameBytes = 32u * kModelWidth * kModelHeight;
static_assert(kFrameBytes == 2u * kInWidth * kInHeight, "the fallback copy covers the whole frame");

inline constexpr int32_t kRcError = static_cast<int32_t>(0x80000000u);
inline constexpr int32_t kRcNullPointer = static_cast<int32_t>(0x80000002u);
inline constexpr int32_t kRcInvalidArgument = static_cast<int32_t>(0x80000007u);

// The shipped configuration with the small model's geometry.
std::string SmallModelConfigText();

// A scratch device tree that the library's fixed paths resolve into
// (PELORIX_DEVICE_ROOT), with the DSP library directory and the frame dump
// directory in place. One per process at a time.
class DeviceRoot {
  public:
    DeviceRoot();
    ~DeviceRoot();
    DeviceRoot(const DeviceRoot&) = delete;
    DeviceRoot& operator=(const DeviceRoot&) = delete;

    // Makes `library` the DSP library the loader finds (a symbolic link).
    void UseDspLibrary(const std::string& library);
    // Puts `text` where the DSP library should be (a file that is no library).
    void WriteDspLibrary(const std::string& text);
    void RemoveDspLibrary();

    std::string Path(const std::string& devicePath) const { return mDir.Path() + devicePath; }
    std::string DumpDirectory() const { return Path("/data/vendor/camera/img"); }
    // Writes a configuration file into the scratch tree and returns its path.
    std::string WriteConfig(const std::string& name, const std::string& text) const {
        return mDir.Write(name, text);
    }
    const TempDir& Dir() const { return mDir; }

  private:
    TempDir mDir;
};

// An init record for the small model: geometry that passes every check.
PelorixInitParam SmallInitParam(const char* configPath, mova_algo_mem_allocator_t* allocator);
PelorixProcessParam FrameParam(uint64_t frameIndex, ibuf* input, ibuf* output);

// What a process holds, to show that nothing is left behind.
size_t OpenFdCount();
// Bytes of heap in use by the whole process, from the allocator in charge
// (a sanitizer's or the C library's).
size_t LiveHeapBytes();
// Whether the dynamic loader still holds `library` open in this process.
bool LibraryLoaded(const std::string& library);

}  // namespace pelorix::test
