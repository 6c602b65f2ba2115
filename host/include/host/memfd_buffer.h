#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pelorix/pelorix_algo.h"

namespace pelorix::host {

// A host image buffer: `size` bytes of a memfd shared allocation, mapped so
// that the page after the buffer's last byte is inaccessible (an access past
// the end faults). `Object()` is the `ibuf` the library is handed; its entries
// answer from the buffer, record each call, and can be overridden or nulled
// through `Table()` and the Set* calls.
class MemfdBuffer {
  public:
    explicit MemfdBuffer(uint32_t size, int32_t bufId = 1);
    ~MemfdBuffer();
    MemfdBuffer(const MemfdBuffer&) = delete;
    MemfdBuffer& operator=(const MemfdBuffer&) = delete;

    ibuf* Object() { return &mObject.table; }
    ibuf& Table() { return mObject.table; }

    uint8_t* Data() { return mData; }
    uint32_t Size() const { return mSize; }
    int Fd() const { return mFd; }
    // Offset of the buffer's first byte inside the memfd (the data is placed
    // so that it ends at a page boundary).
    uint32_t Offset() const { return mOffset; }
    uint32_t AllocationSize() const { return mAllocationSize; }

    void Fill(uint8_t value);
    void FillPattern(uint32_t seed);

    // What the entries report, when it should differ from the truth.
    void SetAddr(void* address) { mReportedAddr = address; }
    void SetReportedSize(uint32_t size) { mReportedSize = size; }
    void SetShareFd(int32_t fd) { mReportedFd = fd; }
    void SetFlushResult(int32_t result) { mFlushResult = result; }
    void SetInvalidateResult(int32_t result) { mInvalidateResult = result; }
    void SetOffset(uint32_t offset) { mReportedOffset = offset; }
    void SetDeviceAddress(uint64_t address) { mDeviceAddress = address; }

    // Entry names in call order ("getAddr", "getSize", ...).
    std::vector<std::string> Calls() const;
    size_t CountCalls(const std::string& entry) const;
    void ClearCalls();
    int32_t LastDeviceAddressArg() const { return mLastDeviceArg; }

  private:
    struct Holder {
        ibuf table;
        MemfdBuffer* owner;
    };
    static MemfdBuffer* Owner(ibuf* self);
    void Record(const char* entry);

    static void* GetAddr(ibuf* self);
    static uint32_t GetSize(ibuf* self);
    static int32_t GetShareFd(ibuf* self);
    static int32_t InvalidateCache(ibuf* self);
    static int32_t FlushCache(ibuf* self);
    static uint32_t GetOffset(ibuf* self);
    static uint32_t GetBufferSize(ibuf* self);
    static int32_t GetBufId(ibuf* self);
    static uint64_t GetDeviceAddress(ibuf* self, int32_t arg);

    Holder mObject;
    int mFd = -1;
    uint8_t* mMapping = nullptr;
    size_t mMappingSize = 0;
    uint8_t* mData = nullptr;
    uint32_t mSize;
    uint32_t mOffset = 0;
    uint32_t mAllocationSize = 0;
    int32_t mBufId;

    void* mReportedAddr;
    uint32_t mReportedSize;
    int32_t mReportedFd;
    int32_t mFlushResult = 1;
    int32_t mInvalidateResult = 1;
    uint32_t mReportedOffset;
    uint64_t mDeviceAddress = 0;
    int32_t mLastDeviceArg = 0;

    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
};

}  // namespace pelorix::host
