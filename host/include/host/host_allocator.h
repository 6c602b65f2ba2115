#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pelorix/pelorix_algo.h"

namespace pelorix::host {

// The camera service's allocator as the library sees it: `Table()` is the
// three-entry record an init record points to. Every call is recorded, blocks
// are tracked so that leaks and mismatched frees show, and `malloc` can be
// told to fail. The entries carry no context, so one allocator is active at a
// time (the most recently constructed one that is still alive).
class HostAllocator {
  public:
    enum class Kind { kMalloc, kFree, kGetIbuf };
    struct Call {
        Kind kind;
        uint64_t size;                 // malloc
        std::string tag;               // malloc, free
        const malloc_param_v1* param;  // malloc, free
        void* block;                   // malloc result, freed block, get_ibuf address
    };

    HostAllocator();
    ~HostAllocator();
    HostAllocator(const HostAllocator&) = delete;
    HostAllocator& operator=(const HostAllocator&) = delete;

    mova_algo_mem_allocator_t* Table() { return &mTable; }

    // malloc returns null from the `n`-th call on (0: every call); -1 never.
    void FailMallocFrom(int n) { mFailFrom = n; }
    // Runs `hook` inside every malloc call, before the block is handed out:
    // lets a test change the world at the moment the library asks for memory
    // (say, shrink the file whose size it has just taken).
    void OnMalloc(std::function<void(uint64_t size, const std::string& tag)> hook) {
        mOnMalloc = std::move(hook);
    }
    // get_ibuf answers `object` for addresses in [address, address + size).
    void AddBuffer(void* address, uint32_t size, ibuf* object);

    std::vector<Call> Calls() const;
    size_t CountCalls(Kind kind) const;
    size_t LiveBlocks() const;
    // A free of a block this allocator did not hand out, or with another tag or
    // parameter than its malloc had.
    size_t BadFrees() const;

  private:
    static void* Malloc(uint64_t size, const char* tag, malloc_param_v1* param);
    static void Free(void* block, const char* tag, malloc_param_v1* param);
    static ibuf* GetIbuf(void* address);

    struct Block {
        void* block;
        std::string tag;
        const malloc_param_v1* param;
    };
    struct Buffer {
        uintptr_t begin;
        uintptr_t end;
        ibuf* object;
    };

    mova_algo_mem_allocator_t mTable;
    HostAllocator* mPrevious;
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    std::vector<Block> mLive;
    std::vector<Buffer> mBuffers;
    size_t mBadFrees = 0;
    int mMallocCalls = 0;
    int mFailFrom = -1;
    std::function<void(uint64_t, const std::string&)> mOnMalloc;
};

}  // namespace pelorix::host
