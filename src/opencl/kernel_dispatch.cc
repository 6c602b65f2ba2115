#include <cstdint>
#include <new>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/timed_section.h"
#include "opencl/opencl_handle.h"

namespace pelorix {

namespace {

// Bytes handed to clSetKernelArg for one kind of argument.
size_t ArgSize(int32_t type) {
    switch (type) {
        case KERNEL_ARG_MEM_OBJECT:
        case KERNEL_ARG_SAMPLER:
            return 8;
        case KERNEL_ARG_INT:
        case KERNEL_ARG_UINT:
        case KERNEL_ARG_FLOAT:
            return 4;
        default:
            return 2;
    }
}

}  // namespace

Result OpenCLHandle::Call(const std::string& name, const KernelWorkSize* workSize, const KernelArg* args,
                          size_t argSize) {
    if (name.empty() || args == nullptr || argSize == 0) {
        PLOGE("name = %s, args = %p, argSize = %ld", name.c_str(), static_cast<const void*>(args),
              static_cast<long>(argSize));
        return RC_Error;
    }
    // The range is read below; without one there is nothing to enqueue.
    if (workSize == nullptr) {
        PLOGE("workSize is nullptr");
        return RC_Error;
    }
    const auto found = mPrograms.find(mCurrentFile);
    if (found == mPrograms.end()) {
        PLOGE("failed to find program for %s", mCurrentFile.c_str());
        return RC_Error;
    }

    // Once a kernel is queued its event must be kept, so the room for it is
    // made first: a node of its own and a set that takes it without growing.
    std::unordered_set<ClEvent> staged;
    try {
        mEvents.reserve(mEvents.size() + 1);
        staged.emplace(nullptr);
    } catch (const std::bad_alloc&) {
        PLOGE("failed to alloc event of kernel %s", name.c_str());
        return RC_Error;
    }
    auto eventNode = staged.extract(staged.begin());

    cl_int status = CL_SUCCESS;
    TimedSection create("Call", "clCreateKernel");
    ClKernel kernel(clCreateKernel(found->second.get(), name.c_str(), &status));
    create.End();
    if (kernel == nullptr) {
        PLOGE("clCreateKernel %s, error = %s", name.c_str(), GetClErrorName(status));
        return RC_Error;
    }

    {
        TimedSection setArgs("Call", "clSetKernelArg");
        for (size_t i = 0; i < argSize; ++i) {
            const KernelArg& arg = args[i];
            if (arg.type == KERNEL_ARG_MEM_OBJECT && arg.value.mem == nullptr) {
                setArgs.End();
                PLOGE("arg[%d] memory object is nullptr", static_cast<int>(i));
                return RC_InvalidArgument;
            }
            if (arg.type == KERNEL_ARG_SAMPLER && arg.value.sampler == nullptr) {
                setArgs.End();
                PLOGE(" arg[%d] sampler is nullptr", static_cast<int>(i));
                return RC_InvalidArgument;
            }
            status = clSetKernelArg(kernel.get(), static_cast<cl_uint>(i), ArgSize(arg.type), &arg.value);
            if (status != CL_SUCCESS) {
                setArgs.End();
                PLOGE("clSetKernelArg[%d] error = %s", static_cast<int>(i), GetClErrorName(status));
                return RC_Error;
            }
        }
    }

    cl_event event = nullptr;
    {
        TimedSection enqueue("Call", "clEnqueueNDRangeKernel");
        status = clEnqueueNDRangeKernel(mCommandQueue.get(), kernel.get(), workSize->workDim,
                                        workSize->globalWorkOffset, workSize->globalWorkSize,
                                        workSize->localWorkSize, 0, nullptr, &event);
        if (status != CL_SUCCESS) {
            enqueue.End();
            PLOGE("clEnqueueNDRangeKernel error = %s", GetClErrorName(status));
            return RC_Error;
        }
    }

    {
        TimedSection flush("Call", "clFlush");
        // The set owns the event from here; the local copy stays usable until Finish.
        eventNode.value().reset(event);
        mEvents.insert(std::move(eventNode));
        status = clFlush(mCommandQueue.get());
        if (status != CL_SUCCESS) {
            flush.End();
            PLOGE("clFlush erro = %s", GetClErrorName(status));
            return RC_Error;
        }
    }

    if (mProfiling) {
        TimedSection wait("Call", "clWaitForEvents_Profiling");
        status = clWaitForEvents(1, &event);
        if (status != CL_SUCCESS) {
            wait.End();
            PLOGE("clWaitForEvents erro = %s", GetClErrorName(status));
            return RC_Error;
        }
        Profiling(name, event);
    }
    return RC_OK;
}

void OpenCLHandle::Profiling(const std::string& name, cl_event event) {
    cl_ulong queued = 0;
    cl_ulong submit = 0;
    cl_ulong start = 0;
    cl_ulong end = 0;
    clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_QUEUED, 8, &queued, nullptr);
    clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_SUBMIT, 8, &submit, nullptr);
    clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_START, 8, &start, nullptr);
    clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END, 8, &end, nullptr);
    // Whole microseconds first, then milliseconds.
    const float submitMs = static_cast<float>(static_cast<uint64_t>(submit - queued) / 1000) * 0.001f;
    const float executeMs = static_cast<float>(static_cast<uint64_t>(end - start) / 1000) * 0.001f;
    PLOGI("kernel %s, submit time = %.2f ms, execute time = %.2f ms", name.c_str(),
          static_cast<double>(submitMs), static_cast<double>(executeMs));
}

Result OpenCLHandle::Finish() {
    const cl_int status = clFinish(mCommandQueue.get());
    if (status != CL_SUCCESS) {
        PLOGE("clFinish = %s", GetClErrorName(status));
        return RC_Error;
    }
    mEvents.clear();
    return RC_OK;
}

}  // namespace pelorix
