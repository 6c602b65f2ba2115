#ifndef PELORIX_RESULT_CODES_H
#define PELORIX_RESULT_CODES_H

/*
 * The 32-bit codes the entry points return. Failures carry the top bit;
 * 0x8000000B is a gap in the numbering and has no name. Each constant is the
 * code's name with the PELORIX_ prefix.
 */

#include <stdint.h>

#define PELORIX_RC_OK ((int32_t)0)
#define PELORIX_RC_NG ((int32_t)1)
#define PELORIX_RC_Error ((int32_t)0x80000000u)
#define PELORIX_RC_NoImplementation ((int32_t)0x80000001u)
#define PELORIX_RC_NullPointer ((int32_t)0x80000002u)
#define PELORIX_RC_OutOfMemory ((int32_t)0x80000003u)
#define PELORIX_RC_NoEntity ((int32_t)0x80000004u)
#define PELORIX_RC_NoInterface ((int32_t)0x80000005u)
#define PELORIX_RC_Busy ((int32_t)0x80000006u)
#define PELORIX_RC_InvalidArgument ((int32_t)0x80000007u)
#define PELORIX_RC_IndexOutOfRange ((int32_t)0x80000008u)
#define PELORIX_RC_OutOfTime ((int32_t)0x80000009u)
#define PELORIX_RC_Retry ((int32_t)0x8000000Au)
#define PELORIX_RC_OpenFailed ((int32_t)0x8000000Cu)
#define PELORIX_RC_RWFailed ((int32_t)0x8000000Du)
#define PELORIX_RC_InitFailed ((int32_t)0x8000000Eu)

#endif /* PELORIX_RESULT_CODES_H */
