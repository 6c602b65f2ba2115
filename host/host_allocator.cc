#include "host/host_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace pelorix::host {

namespace {
std::atomic<HostAllocator*> gActive{nullptr};
}  // namespace

HostAllocator::HostAllocator() : mTable{&Malloc, &Free, &GetIbuf}, mPrevious(gActive.exchange(this)) {}

HostAllocator::~HostAllocator() {
    gActive.store(mPrevious);
    std::lock_guard<std::mutex> lock(mMutex);
    for (Block& block : mLive) {
        std::free(block.block);
    }
}

void HostAllocator::AddBuffer(void* address, uint32_t size, ibuf* object) {
    std::lock_guard<std::mutex> lock(mMutex);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
    mBuffers.push_back({begin, begin + size, object});
}

void* HostAllocator::Malloc(uint64_t size, const char* tag, malloc_param_v1* param) {
    HostAllocator* self = gActive.load();
    if (self == nullptr) {
        return nullptr;
    }
    if (self->mOnMalloc) {
        self->mOnMalloc(size, tag != nullptr ? tag : "");
    }
    std::lock_guard<std::mutex> lock(self->mMutex);
    const int index = self->mMallocCalls++;
    void* block = nullptr;
    if (self->mFailFrom < 0 || index < self->mFailFrom) {
        block = std::malloc(size == 0 ? 1 : size);
    }
    const std::string tagText = tag != nullptr ? tag : "";
    self->mCalls.push_back({Kind::kMalloc, size, tagText, param, block});
    if (block != nullptr) {
        self->mLive.push_back({block, tagText, param});
    }
    return block;
}

void HostAllocator::Free(void* block, const char* tag, malloc_param_v1* param) {
    HostAllocator* self = gActive.load();
    if (self == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(self->mMutex);
    const std::string tagText = tag != nullptr ? tag : "";
    self->mCalls.push_back({Kind::kFree, 0, tagText, param, block});
    auto it = std::find_if(self->mLive.begin(), self->mLive.end(),
                           [&](const Block& b) { return b.block == block; });
    if (it == self->mLive.end()) {
        ++self->mBadFrees;
        return;
    }
    if (it->tag != tagText || it->param != param) {
        ++self->mBadFrees;
    }
    std::free(it->block);
    self->mLive.erase(it);
}

ibuf* HostAllocator::GetIbuf(void* address) {
    HostAllocator* self = gActive.load();
    if (self == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mCalls.push_back({Kind::kGetIbuf, 0, {}, nullptr, address});
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    for (const Buffer& buffer : self->mBuffers) {
        if (at >= buffer.begin && at < buffer.end) {
            return buffer.object;
        }
    }
    return nullptr;
}

std::vector<HostAllocator::Call> HostAllocator::Calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

size_t HostAllocator::CountCalls(Kind kind) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<size_t>(
        std::count_if(mCalls.begin(), mCalls.end(), [kind](const Call& c) { return c.kind == kind; }));
}

size_t HostAllocator::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLive.size();
}

size_t HostAllocator::BadFrees() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBadFrees;
}

}  // namespace pelorix::host
