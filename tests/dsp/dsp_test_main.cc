// The GPU path's tests run over the device-profile layer, which makes the
// host's OpenCL implementation look like an Arm or a Qualcomm GPU, with the
// implementation's kernel cache in the build tree. Until a test names a
// vendor the layer reports the implementation's own, which the GPU runtime
// refuses: the other tests run on the pool.

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
#if PELORIX_REFERENCE_GPU
    setenv("OPENCL_LAYERS", PELORIX_CL_PROFILE_LAYER, 1);
    setenv("POCL_CACHE_DIR", PELORIX_POCL_CACHE_DIR, 0);
    unsetenv("PELORIX_CL_VENDOR");
#endif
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
