#include "opencl/opencl_handle.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/log.h"

namespace pelorix {

namespace {

constexpr cl_context_properties kPrintfBufferSize = 0x10000000;  // 256 MiB of kernel printf output

// Status names indexed by status + 64; the gap from -15 to -29 has none.
constexpr const char* kClErrorNames[65] = {
    "CL_INVALID_PROPERTY",
    "CL_INVALID_GLOBAL_WORK_SIZE",
    "CL_INVALID_MIP_LEVEL",
    "CL_INVALID_BUFFER_SIZE",
    "CL_INVALID_GL_OBJECT",
    "CL_INVALID_OPERATION",
    "CL_INVALID_EVENT",
    "CL_INVALID_EVENT_WAIT_LIST",
    "CL_INVALID_GLOBAL_OFFSET",
    "CL_INVALID_WORK_ITEM_SIZE",
    "CL_INVALID_WORK_GROUP_SIZE",
    "CL_INVALID_WORK_DIMENSION",
    "CL_INVALID_KERNEL_ARGS",
    "CL_INVALID_ARG_SIZE",
    "CL_INVALID_ARG_VALUE",
    "CL_INVALID_ARG_INDEX",
    "CL_INVALID_KERNEL",
    "CL_INVALID_KERNEL_DEFINITION",
    "CL_INVALID_KERNEL_NAME",
    "CL_INVALID_PROGRAM_EXECUTABLE",
    "CL_INVALID_PROGRAM",
    "CL_INVALID_BUILD_OPTIONS",
    "CL_INVALID_BINARY",
    "CL_INVALID_SAMPLER",
    "CL_INVALID_IMAGE_SIZE",
    "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
    "CL_INVALID_MEM_OBJECT",
    "CL_INVALID_HOST_PTR",
    "CL_INVALID_COMMAND_QUEUE",
    "CL_INVALID_QUEUE_PROPERTIES",
    "CL_INVALID_CONTEXT",
    "CL_INVALID_DEVICE",
    "CL_INVALID_PLATFORM",
    "CL_INVALID_DEVICE_TYPE",
    "CL_INVALID_VALUE",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
    "CL_MISALIGNED_SUB_BUFFER_OFFSET",
    "CL_MAP_FAILURE",
    "CL_BUILD_PROGRAM_FAILURE",
    "CL_IMAGE_FORMAT_NOT_SUPPORTED",
    "CL_IMAGE_FORMAT_MISMATCH",
    "CL_MEM_COPY_OVERLAP",
    "CL_PROFILING_INFO_NOT_AVAILABLE",
    "CL_OUT_OF_HOST_MEMORY",
    "CL_OUT_OF_RESOURCES",
    "CL_MEM_OBJECT_ALLOCATION_FAILURE",
    "CL_COMPILER_NOT_AVAILABLE",
    "CL_DEVICE_NOT_AVAILABLE",
    "CL_DEVICE_NOT_FOUND",
    "CL_SUCCESS",
};

}  // namespace

const char* OpenCLHandle::GetClErrorName(cl_int status) {
    constexpr const char* kUnknown = "unknow error code";
    if (status > 0 || status < -64) {
        return kUnknown;
    }
    const char* name = kClErrorNames[status + 64];
    return name != nullptr ? name : kUnknown;
}

void OpenCLHandle::PrintfCallback(const char* buffer, size_t length, size_t /*complete*/,
                                  void* /*userData*/) {
    PLOGI_AS("PrintfCallback", "\n%.*s", static_cast<int>(length), buffer);
}

Result OpenCLHandle::Init(bool enableProfiling) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInited) {
        return RC_OK;
    }

    cl_uint count = 0;
    cl_int status = clGetPlatformIDs(0, nullptr, &count);
    if (status != CL_SUCCESS || count == 0) {
        PLOGE("clGetPlatformIDs error = %s", GetClErrorName(status));
        return RC_Error;
    }
    std::unique_ptr<cl_platform_id[]> platforms(new (std::nothrow) cl_platform_id[count]());
    if (platforms == nullptr) {
        PLOGE("failed to alloc platforms, count = %u", count);
        return RC_Error;
    }
    status = clGetPlatformIDs(count, platforms.get(), nullptr);
    if (status != CL_SUCCESS) {
        PLOGE("clGetPlatformIDs error = %s", GetClErrorName(status));
        return RC_Error;
    }

    // The first GPU of the first platform that has one.
    cl_platform_id platform = nullptr;
    for (cl_uint i = 0; i < count; ++i) {
        cl_platform_id candidate = platforms[i];
        cl_uint devices = 0;
        status = clGetDeviceIDs(candidate, CL_DEVICE_TYPE_GPU, 0, nullptr, &devices);
        if (status != CL_SUCCESS || devices == 0) {
            continue;
        }
        cl_device_id device = nullptr;
        status = clGetDeviceIDs(candidate, CL_DEVICE_TYPE_GPU, 1, &device, nullptr);
        if (status != CL_SUCCESS) {
            continue;
        }
        mDevice.reset(device);
        platform = candidate;
        break;
    }
    if (platform == nullptr) {
        PLOGE("clGetDeviceIDs error = %s", GetClErrorName(status));
        return RC_Error;
    }

    // One device property into `value`; a failure is init's line and ends it.
    const auto readDeviceInfo = [this](cl_device_info name, size_t size, void* value) {
        const cl_int result = clGetDeviceInfo(mDevice.get(), name, size, value, nullptr);
        if (result != CL_SUCCESS) {
            PLOGE_AS("Init", "clGetDeviceInfo error = %s", GetClErrorName(result));
            return false;
        }
        return true;
    };
    // The counts are cl_uint: read into the zeroed 64-bit members, they fill
    // the low half only.
    if (!readDeviceInfo(CL_DEVICE_MAX_COMPUTE_UNITS, 8, &mMaxComputeUnits) ||
        !readDeviceInfo(CL_DEVICE_MAX_WORK_GROUP_SIZE, 8, &mMaxWorkGroupSize) ||
        !readDeviceInfo(CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, 8, &mMaxWorkItemDimensions)) {
        return RC_Error;
    }
    mMaxWorkItemSizes.reset(new (std::nothrow) size_t[mMaxWorkItemDimensions]());
    if (mMaxWorkItemSizes == nullptr) {
        PLOGE("failed to alloc maxWorkItemSizes");
        return RC_Error;
    }
    if (!readDeviceInfo(CL_DEVICE_MAX_WORK_ITEM_SIZES, 8 * mMaxWorkItemDimensions, mMaxWorkItemSizes.get())) {
        return RC_Error;
    }

    char vendorName[128];
    std::memset(vendorName, 0, sizeof(vendorName));
    status = clGetDeviceInfo(mDevice.get(), CL_DEVICE_VENDOR, sizeof(vendorName), vendorName, nullptr);
    if (status != CL_SUCCESS) {
        PLOGE("clGetPlatformInfo error = %s", GetClErrorName(status));
        return RC_Error;
    }
    PLOGD("vendorName = %s", vendorName);

    if (std::strcmp(vendorName, "ARM") == 0) {
        mVendor = VENDOR_ARM;
        mCreateClMem = [this](cl_context context, const void* ptr, int fd, unsigned long bufSize) {
            return CreateClMemARM(context, ptr, fd, bufSize);
        };
        mClImportMemoryARM = reinterpret_cast<clImportMemoryARM_fn>(
            clGetExtensionFunctionAddressForPlatform(platform, "clImportMemoryARM"));
        if (mClImportMemoryARM == nullptr) {
            PLOGE("clImportMemoryARM failed!");
            return RC_Error;
        }
        mContextProperties[0] = CL_CONTEXT_PLATFORM;
        mContextProperties[1] = reinterpret_cast<cl_context_properties>(platform);
        mContextProperties[2] = CL_PRINTF_CALLBACK_ARM;
        mContextProperties[3] = reinterpret_cast<cl_context_properties>(&OpenCLHandle::PrintfCallback);
        mContextProperties[4] = CL_PRINTF_BUFFERSIZE_ARM;
        mContextProperties[5] = kPrintfBufferSize;
        mContextProperties[6] = 0;
    } else if (std::strcmp(vendorName, "QUALCOMM") == 0) {
        mVendor = VENDOR_QCOM;
        mCreateClMem = [this](cl_context context, const void* ptr, int fd, unsigned long bufSize) {
            return CreateClMemQCOM(context, ptr, fd, bufSize);
        };
        mContextProperties[0] = CL_CONTEXT_PLATFORM;
        mContextProperties[1] = reinterpret_cast<cl_context_properties>(platform);
        mContextProperties[2] = 0;
    } else {
        PLOGE("not support vendorName = %s", vendorName);
        return RC_NoImplementation;
    }

    cl_device_id device = mDevice.get();
    mContext.reset(clCreateContext(mContextProperties, 1, &device, nullptr, nullptr, &status));
    if (status != CL_SUCCESS) {
        PLOGE("clCreateContext error = %s", GetClErrorName(status));
        return RC_Error;
    }

    mProfiling = enableProfiling;
    const cl_command_queue_properties queueProperties = mProfiling ? CL_QUEUE_PROFILING_ENABLE : 0;
    mCommandQueue.reset(clCreateCommandQueue(mContext.get(), device, queueProperties, &status));
    if (status != CL_SUCCESS) {
        PLOGE("clCreateCommandQueue error = %s", GetClErrorName(status));
        return RC_Error;
    }

    mInited = true;
    return RC_OK;
}

void OpenCLHandle::Deinit() {
    std::lock_guard<std::mutex> lock(mMutex);
    mBuiltFiles.clear();
    mDevice.reset();
    mContext.reset();
    mCommandQueue.reset();
    mPrograms.clear();
    mEvents.clear();
    mMaxWorkItemSizes.reset();
    mInited = false;
}

}  // namespace pelorix
