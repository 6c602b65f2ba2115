#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "opencl/opencl_handle.h"
#include "pelorix/pelorix_algo.h"
#include "platform/opencl.h"

namespace pelorix {

// Shared ownership of one memory object; the last owner releases it. Empty
// means failure.
using SharedClMem = std::shared_ptr<std::remove_pointer_t<cl_mem>>;

// Wraps a memory object the caller owns; null gives an empty holder.
SharedClMem MakeSharedClMem(cl_mem mem);

// Base buffer objects per context and per host allocation (by share
// descriptor), so that each allocation is imported once and its buffers are
// handed out as sub-buffers of it. Entries are added and replaced, never
// removed.
class ClMemCache {
  public:
    ClMemCache() = default;
    ClMemCache(const ClMemCache&) = delete;
    ClMemCache& operator=(const ClMemCache&) = delete;

    // `buffer` is borrowed for the call; `createClMem` is a handle's vendor
    // import (OpenCLHandle::CreateClMem()).
    SharedClMem GetSharedPtrClMem(ibuf* buffer, cl_context context, const CreateClMemFn& createClMem);

  private:
    std::map<cl_context, std::map<uint32_t, SharedClMem>> mBaseClMems;
    std::mutex mCacheMutex;
};

// A 2D image laid over `buffer`; `stride` is in pixels.
SharedClMem GetImage2DSharedPtrClMem(const SharedClMem& buffer, unsigned int width, unsigned int height,
                                     unsigned int stride, cl_channel_order channelOrder,
                                     cl_channel_type channelType, cl_context context);

// Pixel-size factors of an image row pitch; 1 for anything outside the tables.
int GetChannelCount(cl_channel_order channelOrder);
int GetChannelTypeSize(cl_channel_type channelType);

}  // namespace pelorix
