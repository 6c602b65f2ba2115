#pragma once

#include <memory>
#include <type_traits>

#include "platform/opencl.h"

namespace pelorix {

// Single owner of one OpenCL object: the holder calls the object's release
// function when it is reset or destroyed.
template <typename Handle, cl_int (*Release)(Handle)>
struct ClReleaser {
    void operator()(Handle handle) const {
        if (handle != nullptr) {
            Release(handle);
        }
    }
};

template <typename Handle, cl_int (*Release)(Handle)>
using ClHolder = std::unique_ptr<std::remove_pointer_t<Handle>, ClReleaser<Handle, Release>>;

using ClDevice = ClHolder<cl_device_id, clReleaseDevice>;
using ClContext = ClHolder<cl_context, clReleaseContext>;
using ClCommandQueue = ClHolder<cl_command_queue, clReleaseCommandQueue>;
using ClProgram = ClHolder<cl_program, clReleaseProgram>;
using ClKernel = ClHolder<cl_kernel, clReleaseKernel>;
using ClEvent = ClHolder<cl_event, clReleaseEvent>;
using ClMem = ClHolder<cl_mem, clReleaseMemObject>;

}  // namespace pelorix
