// Every OpenCL test runs over the device-profile layer, with the host
// implementation's kernel cache kept in the build tree, so that a kernel is
// compiled once for all test processes.

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    setenv("OPENCL_LAYERS", PELORIX_CL_PROFILE_LAYER, 1);
    setenv("POCL_CACHE_DIR", PELORIX_POCL_CACHE_DIR, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#if defined(__SANITIZE_ADDRESS__)
// The OpenCL implementation and its compiler keep allocations until exit that
// are theirs to free; only their own frames are suppressed.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\n"
           "leak:libOpenCL.so\n"
           "leak:libLLVM\n"
           "leak:libclang-cpp\n";
}
#endif
