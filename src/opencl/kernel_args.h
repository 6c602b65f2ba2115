#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/opencl.h"

namespace pelorix {

// The range one kernel runs over. The pointers go to OpenCL unchanged.
struct KernelWorkSize {
    cl_uint workDim;
    const size_t* globalWorkOffset;  // may be null
    const size_t* globalWorkSize;
    const size_t* localWorkSize;  // may be null: OpenCL chooses
};

// Kinds of kernel argument: handles are passed as 8 bytes, kinds 3 to 5 as a
// 32-bit scalar, every other kind as a 16-bit scalar.
enum KernelArgType : int32_t {
    KERNEL_ARG_MEM_OBJECT = 1,
    KERNEL_ARG_SAMPLER = 2,
    KERNEL_ARG_INT = 3,
    KERNEL_ARG_UINT = 4,
    KERNEL_ARG_FLOAT = 5,
    KERNEL_ARG_SHORT = 6,
};

union KernelArgValue {
    cl_mem mem;
    cl_sampler sampler;
    int32_t i32;
    uint32_t u32;
    float f32;
    int16_t i16;
    uint16_t u16;
    uint8_t bytes[8];
};

// One kernel argument; an array of them is passed in argument order.
struct KernelArg {
    int32_t type;
    KernelArgValue value;
};
static_assert(sizeof(KernelArgValue) == 8, "KernelArgValue");
static_assert(offsetof(KernelArg, type) == 0, "KernelArg type");
static_assert(offsetof(KernelArg, value) == 8, "KernelArg value");
static_assert(sizeof(KernelArg) == 16, "KernelArg");

inline KernelArg MemArg(cl_mem mem) {
    KernelArg arg{KERNEL_ARG_MEM_OBJECT, {}};
    arg.value.mem = mem;
    return arg;
}

inline KernelArg IntArg(int32_t value) {
    KernelArg arg{KERNEL_ARG_INT, {}};
    arg.value.i32 = value;
    return arg;
}

}  // namespace pelorix
