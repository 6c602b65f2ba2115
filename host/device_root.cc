#include "host/device_root.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pelorix::host {

namespace fs = std::filesystem;

std::string LayOutDeviceRoot(const std::string& root, const std::string& dspLibrary) {
    std::error_code code;
    fs::create_directories(root + "/odm/lib64", code);
    fs::create_directories(root + "/" + kDumpDirectory, code);
    if (code) {
        return "cannot create " + root + ": " + code.message();
    }
    const std::string link = root + "/" + kDspLibraryPath;
    fs::remove(link, code);
    if (!dspLibrary.empty()) {
        fs::create_symlink(dspLibrary, link, code);
        if (code) {
            return "cannot link " + dspLibrary + " into " + link + ": " + code.message();
        }
    }
    return "";
}

void UseDeviceRoot(const std::string& root) {
    setenv("PELORIX_DEVICE_ROOT", root.c_str(), 1);
}

DeviceRoot::DeviceRoot() {
    const std::string error = LayOutDeviceRoot(mDir.Path(), "");
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    UseDeviceRoot(mDir.Path());
}

DeviceRoot::~DeviceRoot() {
    unsetenv("PELORIX_DEVICE_ROOT");
}

void DeviceRoot::UseDspLibrary(const std::string& library) {
    RemoveDspLibrary();
    fs::create_symlink(library, Path(std::string("/") + kDspLibraryPath));
}

void DeviceRoot::WriteDspLibrary(const std::string& text) {
    RemoveDspLibrary();
    mDir.Write(kDspLibraryPath, text);
}

void DeviceRoot::RemoveDspLibrary() {
    std::error_code error;
    fs::remove(Path(std::string("/") + kDspLibraryPath), error);
}

}  // namespace pelorix::host
