// Call plus Finish of a trivial kernel, against the same OpenCL calls made
// directly on the same context, queue and program. Both go through the
// device-profile layer, so its cost is on both sides. The host's own load
// moves both a lot; compare them interleaved:
//   opencl_bench --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "layer/device_profile.h"
#include "opencl/opencl_handle.h"

namespace pelorix {
namespace {

constexpr const char* kKernel =
    "__kernel void fill(__global uchar* out, int v) { out[get_global_id(0)] = (uchar)v; }\n";
constexpr size_t kItems = 64;

struct Setup {
    OpenCLHandle handle;
    ClMem out;
    ClProgram program;  // the same source, for the direct calls
    bool ok = false;

    Setup() {
        test::profile::SetVendor("ARM");
        if (handle.Init(false) != RC_OK) {
            return;
        }
        const std::string path = "/tmp/pelorix-bench-" + std::to_string(getpid()) + ".cl";
        std::ofstream(path) << kKernel;
        const Result built = handle.BuildCLFile(path);
        std::remove(path.c_str());
        if (built != RC_OK) {
            return;
        }
        cl_int status = CL_SUCCESS;
        out.reset(clCreateBuffer(handle.Context(), CL_MEM_READ_WRITE, kItems, nullptr, &status));
        cl_device_id device = handle.Device();
        const char* source = kKernel;
        program.reset(clCreateProgramWithSource(handle.Context(), 1, &source, nullptr, &status));
        ok = out != nullptr && clBuildProgram(program.get(), 1, &device, "-cl-fast-relaxed-math", nullptr,
                                              nullptr) == CL_SUCCESS;
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_RuntimeCallFinish(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("OpenCL set-up failed");
        return;
    }
    const size_t global = kItems;
    const KernelWorkSize range{1, nullptr, &global, nullptr};
    KernelArg args[] = {MemArg(s.out.get()), IntArg(7)};
    for (auto _ : state) {
        if (s.handle.Call("fill", &range, args, 2) != RC_OK || s.handle.Finish() != RC_OK) {
            state.SkipWithError("Call failed");
            break;
        }
    }
}
BENCHMARK(BM_RuntimeCallFinish)->UseRealTime();

void BM_DirectCallFinish(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.ok) {
        state.SkipWithError("OpenCL set-up failed");
        return;
    }
    const size_t global = kItems;
    cl_mem out = s.out.get();
    const cl_int v = 7;
    cl_command_queue queue = s.handle.CommandQueue();
    for (auto _ : state) {
        cl_int status = CL_SUCCESS;
        cl_kernel kernel = clCreateKernel(s.program.get(), "fill", &status);
        clSetKernelArg(kernel, 0, sizeof(out), &out);
        clSetKernelArg(kernel, 1, sizeof(v), &v);
        cl_event event = nullptr;
        status = clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, &event);
        clFlush(queue);
        clReleaseKernel(kernel);
        clFinish(queue);
        clReleaseEvent(event);
        if (status != CL_SUCCESS) {
            state.SkipWithError("enqueue failed");
            break;
        }
    }
}
BENCHMARK(BM_DirectCallFinish)->UseRealTime();

}  // namespace
}  // namespace pelorix

int main(int argc, char** argv) {
    setenv("OPENCL_LAYERS", PELORIX_CL_PROFILE_LAYER, 1);
    setenv("POCL_CACHE_DIR", PELORIX_POCL_CACHE_DIR, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
