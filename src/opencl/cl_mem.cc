#include "opencl/cl_mem.h"

#include <cstdint>
#include <new>

#include "common/log.h"

namespace pelorix {

namespace {

constexpr cl_mem_flags kQcomHostMemFlags = CL_MEM_EXT_HOST_PTR_QCOM | CL_MEM_USE_HOST_PTR | CL_MEM_READ_WRITE;
static_assert(kQcomHostMemFlags == 0x20000009, "Qualcomm host memory flags");

// Channels per pixel from CL_R (0x10B0) to CL_ABGR (0x10C3). The sRGB orders
// count as this table says, not as their channels would.
constexpr cl_channel_order kFirstOrder = 0x10B0;
constexpr int kChannelCounts[] = {
    1, 1, 2, 2, 3, 4, 4, 4, 1, 1,  // R A RG RA RGB RGBA BGRA ARGB INTENSITY LUMINANCE
    2, 3, 4, 1, 2,                 // Rx RGx RGBx DEPTH DEPTH_STENCIL
    4, 5, 5, 5, 4,                 // sRGB sRGBx sRGBA sBGRA ABGR
};

// Bytes per channel from CL_SNORM_INT8 (0x10D0) to CL_FLOAT (0x10DE).
constexpr cl_channel_type kFirstType = 0x10D0;
constexpr int kChannelTypeSizes[] = {
    1, 2, 1, 2, 2, 2, 4,  // SNORM_INT8 SNORM_INT16 UNORM_INT8 UNORM_INT16 SHORT_565 SHORT_555 INT_101010
    1, 2, 4, 1, 2, 4,     // SIGNED_INT8/16/32 UNSIGNED_INT8/16/32
    2, 4,                 // HALF_FLOAT FLOAT
};

// What an import hands out: the new object, or null with the line that says
// why. An object that came with a failure is not handed out; it is released
// rather than lost.
cl_mem CreatedOrNull(const char* operation, cl_mem mem, cl_int status, cl_context context, const void* ptr,
                     int fd, unsigned long bufSize) {
    if (mem != nullptr && status == 0) {
        return mem;
    }
    PLOGE_AS(
        operation,
        "create cl_mem failed! baseClMem = %p, status = %s, mContext = %p, fd = %d, ptr = %p, bufSize = %d\n",
        static_cast<void*>(mem), OpenCLHandle::GetClErrorName(status), static_cast<void*>(context), fd, ptr,
        static_cast<int>(bufSize));
    ClMem discarded(mem);
    return nullptr;
}

}  // namespace

SharedClMem MakeSharedClMem(cl_mem mem) {
    if (mem == nullptr) {
        return SharedClMem();
    }
    try {
        return SharedClMem(mem, [](cl_mem released) { clReleaseMemObject(released); });
    } catch (const std::bad_alloc&) {
        // The holder released the object when its count could not be had.
        PLOGE("failed to alloc shared holder, mem = %p", static_cast<void*>(mem));
        return SharedClMem();
    }
}

int GetChannelCount(cl_channel_order channelOrder) {
    constexpr size_t kCount = sizeof(kChannelCounts) / sizeof(kChannelCounts[0]);
    if (channelOrder < kFirstOrder || channelOrder >= kFirstOrder + kCount) {
        return 1;
    }
    return kChannelCounts[channelOrder - kFirstOrder];
}

int GetChannelTypeSize(cl_channel_type channelType) {
    constexpr size_t kCount = sizeof(kChannelTypeSizes) / sizeof(kChannelTypeSizes[0]);
    if (channelType < kFirstType || channelType >= kFirstType + kCount) {
        return 1;
    }
    return kChannelTypeSizes[channelType - kFirstType];
}

cl_mem OpenCLHandle::CreateClMemARM(cl_context context, const void* ptr, int fd, unsigned long bufSize) {
    const cl_import_properties_arm properties[] = {CL_IMPORT_TYPE_ARM, CL_IMPORT_TYPE_DMA_BUF_ARM, 0};
    cl_int status = 0;
    cl_mem mem = nullptr;
    // Only an Arm Init finds the import; anywhere else this is a refusal, not a jump to null.
    if (mClImportMemoryARM != nullptr) {
        mem = mClImportMemoryARM(context, CL_MEM_READ_WRITE, properties, &fd, bufSize, &status);
    } else {
        status = CL_INVALID_OPERATION;
    }
    return CreatedOrNull("CreateClMemARM", mem, status, context, ptr, fd, bufSize);
}

cl_mem OpenCLHandle::CreateClMemQCOM(cl_context context, const void* ptr, int fd, unsigned long bufSize) {
    cl_mem_ion_host_ptr ionHostPtr{};
    ionHostPtr.ext_host_ptr.allocation_type = CL_MEM_ION_HOST_PTR_QCOM;
    ionHostPtr.ext_host_ptr.host_cache_policy = CL_MEM_HOST_WRITEBACK_QCOM;
    ionHostPtr.ion_filedesc = fd;
    ionHostPtr.ion_hostptr = const_cast<void*>(ptr);
    cl_int status = 0;
    cl_mem mem = clCreateBuffer(context, kQcomHostMemFlags, bufSize, &ionHostPtr, &status);
    return CreatedOrNull("CreateClMemQCOM", mem, status, context, ptr, fd, bufSize);
}

SharedClMem ClMemCache::GetSharedPtrClMem(ibuf* buffer, cl_context context,
                                          const CreateClMemFn& createClMem) {
    // Only the cache's map entries need memory here; without it nothing is
    // cached and every object this call made is released again.
    try {
        {
            std::lock_guard<std::mutex> lock(mCacheMutex);
            mBaseClMems[context];
        }
    } catch (const std::bad_alloc&) {
        PLOGE("failed to alloc cache entry, mContext = %p", static_cast<void*>(context));
        return SharedClMem();
    }
    const int fd = buffer->getShareFd(buffer);

    SharedClMem base;
    bool isNew = false;
    {
        std::lock_guard<std::mutex> lock(mCacheMutex);
        auto& bases = mBaseClMems[context];
        const auto found = bases.find(static_cast<uint32_t>(fd));
        if (found != bases.end()) {
            base = found->second;
        }
    }
    if (base == nullptr) {
        const uint32_t bufSize = buffer->getBufferSize(buffer);
        // The import covers the whole allocation, so it is named by the
        // allocation's first byte, which lies getOffset() before the buffer's.
        const uint8_t* address = static_cast<const uint8_t*>(buffer->getAddr(buffer));
        const void* ptr = address - buffer->getOffset(buffer);
        cl_mem created = createClMem(context, ptr, fd, bufSize);
        if (created == nullptr) {
            PLOGE(
                "create cl_mem failed! baseClMem = %p, mContext = %p, fd = %d, ibuf = %p, ptr = %p, bufSize "
                "= %d",
                static_cast<void*>(created), static_cast<void*>(context), fd, static_cast<void*>(buffer),
                buffer->getAddr(buffer), static_cast<int>(bufSize));
            return SharedClMem();
        }
        base = MakeSharedClMem(created);
        if (base == nullptr) {
            return SharedClMem();
        }
        isNew = true;
    }

    const uint32_t offset = buffer->getOffset(buffer);
    if (offset == 0) {
        return base;
    }
    cl_buffer_region region{};
    region.origin = offset;
    region.size = buffer->getSize(buffer);
    cl_int status = 0;
    ClMem sub(
        clCreateSubBuffer(base.get(), CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &region, &status));
    if (sub == nullptr || status != 0) {
        PLOGE("clImportMemoryARM failed! subClMem = %p, status = %s, mContext = %p",
              static_cast<void*>(sub.get()), OpenCLHandle::GetClErrorName(status),
              static_cast<void*>(context));
        return SharedClMem();
    }
    if (isNew) {
        try {
            std::lock_guard<std::mutex> lock(mCacheMutex);
            mBaseClMems[context][static_cast<uint32_t>(fd)] = base;
        } catch (const std::bad_alloc&) {
            PLOGE("failed to alloc cache entry, mContext = %p, fd = %d", static_cast<void*>(context), fd);
            return SharedClMem();
        }
    }
    return MakeSharedClMem(sub.release());
}

SharedClMem GetImage2DSharedPtrClMem(const SharedClMem& buffer, unsigned int width, unsigned int height,
                                     unsigned int stride, cl_channel_order channelOrder,
                                     cl_channel_type channelType, cl_context context) {
    const uint64_t rowPitch = static_cast<uint64_t>(stride) *
                              static_cast<uint64_t>(GetChannelCount(channelOrder)) *
                              static_cast<uint64_t>(GetChannelTypeSize(channelType));
    const cl_image_format format{channelOrder, channelType};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_depth = 0;
    desc.image_array_size = 0;
    desc.image_row_pitch = rowPitch;
    desc.image_slice_pitch = 0;
    desc.num_mip_levels = 0;
    desc.num_samples = 0;
    desc.buffer = buffer.get();
    cl_int status = 0;
    cl_mem image = clCreateImage(context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &status);
    if (image != nullptr && status == 0) {
        return MakeSharedClMem(image);
    }
    PLOGE(
        "clCreateImage failed! status = %s, width = %u, height = %u, stride = %u, row_pitch = %u, "
        "slice_pitch = %u ",
        OpenCLHandle::GetClErrorName(status), width, height, stride, static_cast<unsigned int>(rowPitch), 0u);
    ClMem discarded(image);
    return SharedClMem();
}

}  // namespace pelorix
