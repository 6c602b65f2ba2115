#include "host/memfd_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelorix::host {

MemfdBuffer::MemfdBuffer(uint32_t size, int32_t bufId) : mSize(size), mBufId(bufId) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t dataPages = (static_cast<size_t>(size) + page - 1) / page;
    mAllocationSize = static_cast<uint32_t>(dataPages * page);
    mOffset = mAllocationSize - size;
    mFd = memfd_create("pelorix-frame", MFD_CLOEXEC);
    if (mFd < 0 || (mAllocationSize > 0 && ftruncate(mFd, mAllocationSize) != 0)) {
        std::perror("memfd");
        std::abort();
    }
    // Reserve the data pages and one guard page, then lay the memfd over the
    // data pages; the guard stays PROT_NONE.
    mMappingSize = mAllocationSize + page;
    void* reserve = mmap(nullptr, mMappingSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserve == MAP_FAILED) {
        std::perror("mmap");
        std::abort();
    }
    mMapping = static_cast<uint8_t*>(reserve);
    if (mAllocationSize > 0 && mmap(mMapping, mAllocationSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                                    mFd, 0) == MAP_FAILED) {
        std::perror("mmap memfd");
        std::abort();
    }
    mData = mMapping + mOffset;
    mReportedAddr = mData;
    mReportedSize = size;
    mReportedFd = mFd;
    mReportedOffset = mOffset;
    mObject.owner = this;
    mObject.table = ibuf{};
    mObject.table.getAddr = &GetAddr;
    mObject.table.getSize = &GetSize;
    mObject.table.getShareFd = &GetShareFd;
    mObject.table.invalidateCache = &InvalidateCache;
    mObject.table.flushCache = &FlushCache;
    mObject.table.getOffset = &GetOffset;
    mObject.table.getBufferSize = &GetBufferSize;
    mObject.table.getBufId = &GetBufId;
    mObject.table.getDeviceAddress = &GetDeviceAddress;
}

MemfdBuffer::~MemfdBuffer() {
    munmap(mMapping, mMappingSize);
    close(mFd);
}

void MemfdBuffer::Fill(uint8_t value) {
    std::memset(mData, value, mSize);
}

void MemfdBuffer::FillPattern(uint32_t seed) {
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < mSize; ++i) {
        state = state * 1664525u + 1013904223u;
        mData[i] = static_cast<uint8_t>(state >> 24);
    }
}

MemfdBuffer* MemfdBuffer::Owner(ibuf* self) {
    return reinterpret_cast<Holder*>(self)->owner;
}

void MemfdBuffer::Record(const char* entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.emplace_back(entry);
}

std::vector<std::string> MemfdBuffer::Calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

size_t MemfdBuffer::CountCalls(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<size_t>(std::count(mCalls.begin(), mCalls.end(), entry));
}

void MemfdBuffer::ClearCalls() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.clear();
}

void* MemfdBuffer::GetAddr(ibuf* self) {
    MemfdBuffer* b = Owner(self);
    b->Record("getAddr");
    return b->mReportedAddr;
}

uint32_t MemfdBuffer::GetSize(ibuf* self) {
    MemfdBuffer* b = Owner(self);
    b->Record("getSize");
    return b->mReportedSize;
}

int32_t MemfdBuffer::GetShareFd(ibuf* self) {
    MemfdBuffer* b = Owner(self);
    b->Record("getShareFd");
    return b->mReportedFd;
}

int32_t MemfdBuffer::InvalidateCache(ibuf* self) {
    MemfdBuffer* b = Owner(self);
    b->Record("invalidateCache");
    return b->mInvalidateResult;
}

int32_t MemfdBuffer::FlushCache(ibuf* self) {
    MemfdBuffer* b = Owner(self);
    b->Record("flushCache");
    return b->mFlushResult;
}

uint32_t MemfdBuffer::GetOffset(ibuf* self) {
    MemfdBuffer* b = Owner(self);
    b->Record("getOffset");
    return b->mReportedOffset;
}

uint32_t MemfdBuffer::GetBufferSize(ibuf* self) {
    MemfdBuffer* b = Owner(self);
    b->Record("getBufferSize");
    return b->mAllocationSize;
}

int32_t MemfdBuffer::GetBufId(ibuf* self) {
    MemfdBuffer* b = Owner(self);
    b->Record("getBufId");
    return b->mBufId;
}

uint64_t MemfdBuffer::GetDeviceAddress(ibuf* self, int32_t arg) {
    MemfdBuffer* b = Owner(self);
    b->Record("getDeviceAddress");
    b->mLastDeviceArg = arg;
    return b->mDeviceAddress;
}

}  // namespace pelorix::host
