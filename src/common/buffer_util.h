#pragma once

#include <cstdint>

#include "pelorix/pelorix_algo.h"

namespace pelorix {

// Services of the host's image buffers for code that shares them with another
// processor by address. Each finds the `ibuf` owning `address` through the
// allocator's get_ibuf entry (the only entry used, so the handle's copy of the
// allocator serves as well as the host's own) and asks it for one service.

// The buffer's device address, 0 when no buffer owns the address.
uint64_t GetIOVA(const mova_algo_mem_allocator_t* allocator, void* address);
// Write the CPU caches of the owning buffer back; false on any failure.
bool FlushCache(const mova_algo_mem_allocator_t* allocator, void* address);
// Discard the CPU caches of the owning buffer; false on any failure.
bool InvalidateCache(const mova_algo_mem_allocator_t* allocator, void* address);

}  // namespace pelorix
