#pragma once

#include <string>

#include "host/temp_dir.h"

namespace pelorix::host {

// Where the library looks, below the device root, for the DSP library and
// where it writes frame dumps.
inline constexpr const char* kDspLibraryPath = "odm/lib64/libnimbrel_cdsp.so";
inline constexpr const char* kDumpDirectory = "data/vendor/camera/img";

// Lays out a device root at `root`: the DSP library's folder with `dspLibrary`
// linked in (nothing when it is empty) and the dump folder. Returns what went
// wrong, empty on success.
std::string LayOutDeviceRoot(const std::string& root, const std::string& dspLibrary);

// Makes the library's fixed device paths resolve below `root` (host builds
// only: PELORIX_DEVICE_ROOT).
void UseDeviceRoot(const std::string& root);

// A scratch device root, in use while the object lives. One per process at a
// time.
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

    // The scratch path of an absolute device path ("/odm/...").
    std::string Path(const std::string& devicePath) const { return mDir.Path() + devicePath; }
    std::string DumpDirectory() const { return Path(std::string("/") + kDumpDirectory); }
    // Writes a file into the scratch tree and returns its path.
    std::string WriteFile(const std::string& name, const std::string& text) const {
        return mDir.Write(name, text);
    }
    const TempDir& Dir() const { return mDir; }

  private:
    TempDir mDir;
};

}  // namespace pelorix::host
