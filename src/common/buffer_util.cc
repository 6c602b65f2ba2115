#include "common/buffer_util.h"

#include "common/log.h"

namespace pelorix {

namespace {

// The argument the host's device-address entry expects; its meaning is the
// host's.
constexpr int32_t kDeviceAddressArg = 13;

// The host's image buffer that owns `address`, or null with the line that
// says why, under the name of the operation that asked.
ibuf* FindOwner(const char* operation, const mova_algo_mem_allocator_t* allocator, void* address) {
    if (allocator == nullptr || address == nullptr) {
        PLOGE_AS(operation, "allocator[%p] add[%p]", static_cast<const void*>(allocator), address);
        return nullptr;
    }
    ibuf* buffer = allocator->get_ibuf(address);
    if (buffer == nullptr) {
        PLOGE_AS(operation, "ibuf is nullptr");
    }
    return buffer;
}

}  // namespace

uint64_t GetIOVA(const mova_algo_mem_allocator_t* allocator, void* address) {
    ibuf* buffer = FindOwner(__func__, allocator, address);
    if (buffer == nullptr) {
        return 0;
    }
    PLOGD("ibuf[%p] add[%p] size[%d]", static_cast<void*>(buffer), address, buffer->getSize(buffer));
    // Asked whatever the switch says: a zero offset marks memory the host took
    // from the system allocator, which is worth a line but changes nothing.
    const uint32_t offset = buffer->getOffset(buffer);
    if (offset == 0) {
        PLOGD("addr[%p] ibuf[%p] is sys allc", address, static_cast<void*>(buffer));
    }
    return buffer->getDeviceAddress(buffer, kDeviceAddressArg);
}

bool FlushCache(const mova_algo_mem_allocator_t* allocator, void* address) {
    ibuf* buffer = FindOwner(__func__, allocator, address);
    if (buffer == nullptr) {
        return false;
    }
    // Only the lowest bit of the host's answer is the success flag.
    return (buffer->flushCache(buffer) & 1) != 0;
}

bool InvalidateCache(const mova_algo_mem_allocator_t* allocator, void* address) {
    ibuf* buffer = FindOwner(__func__, allocator, address);
    if (buffer == nullptr) {
        return false;
    }
    return (buffer->invalidateCache(buffer) & 1) != 0;
}

}  // namespace pelorix
