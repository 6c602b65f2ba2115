#pragma once

// The OpenCL the GPU runtime is written against: the 1.2 level, plus the few
// vendor extension names it uses that the system headers may lack.

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif

#include <CL/cl.h>
#include <CL/cl_ext.h>

#include <cstddef>
#include <cstdint>

// Arm printf callback, passed as context properties.
#ifndef CL_PRINTF_CALLBACK_ARM
#define CL_PRINTF_CALLBACK_ARM 0x40B0
#endif
#ifndef CL_PRINTF_BUFFERSIZE_ARM
#define CL_PRINTF_BUFFERSIZE_ARM 0x40B1
#endif

// Arm memory import.
#ifndef CL_IMPORT_TYPE_ARM
typedef intptr_t cl_import_properties_arm;
#define CL_IMPORT_TYPE_ARM 0x40B2
#define CL_IMPORT_TYPE_DMA_BUF_ARM 0x40B4
#endif

// Qualcomm external host memory: clCreateBuffer with CL_MEM_EXT_HOST_PTR_QCOM
// takes a record that names the allocation instead of a plain host pointer.
#ifndef CL_MEM_EXT_HOST_PTR_QCOM
#define CL_MEM_EXT_HOST_PTR_QCOM (1 << 29)
#define CL_MEM_HOST_WRITEBACK_QCOM 0x40A5
typedef struct _cl_mem_ext_host_ptr {
    cl_uint allocation_type;
    cl_uint host_cache_policy;
} cl_mem_ext_host_ptr;
#endif
#ifndef CL_MEM_ION_HOST_PTR_QCOM
#define CL_MEM_ION_HOST_PTR_QCOM 0x40A8
typedef struct _cl_mem_ion_host_ptr {
    cl_mem_ext_host_ptr ext_host_ptr;
    int ion_filedesc;
    void* ion_hostptr;
} cl_mem_ion_host_ptr;
#endif

// Qualcomm performance hint: a context-wide request for a GPU performance level.
#ifndef CL_PERF_HINT_HIGH_QCOM
typedef cl_uint cl_perf_hint;
#define CL_CONTEXT_PERF_HINT_QCOM 0x40C2
#define CL_PERF_HINT_HIGH_QCOM 0x40C3
#define CL_PERF_HINT_NORMAL_QCOM 0x40C4
#define CL_PERF_HINT_LOW_QCOM 0x40C5
#endif

static_assert(sizeof(cl_mem_ext_host_ptr) == 8, "cl_mem_ext_host_ptr");
static_assert(offsetof(cl_mem_ion_host_ptr, ion_filedesc) == 8, "ion_filedesc");
static_assert(offsetof(cl_mem_ion_host_ptr, ion_hostptr) == 16, "ion_hostptr");
static_assert(sizeof(cl_mem_ion_host_ptr) == 24, "cl_mem_ion_host_ptr");

extern "C" {

// On a device the vendor's OpenCL library has it; on a host the platform layer
// forwards it to the extension function of the context's platform.
cl_int clSetPerfHintQCOM(cl_context context, cl_perf_hint perfHint);

// The signatures of the extension functions looked up at run time.
typedef cl_mem (*clImportMemoryARM_fn)(cl_context context, cl_mem_flags flags,
                                       const cl_import_properties_arm* properties, void* memory, size_t size,
                                       cl_int* errcodeRet);
typedef cl_int (*clSetPerfHintQCOM_fn)(cl_context context, cl_perf_hint perfHint);

}  // extern "C"
