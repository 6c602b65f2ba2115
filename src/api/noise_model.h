#pragma once

#include <cstddef>
#include <cstdint>

#include "api/handle.h"

namespace pelorix {

// The table row a frame's lux index selects: 0 below 300 (and for NaN), then
// one row per step of 25 up to row 9 from 500 on.
size_t LuxRow(float luxIndex);

// Derives the frame's fixed-point noise parameters intK and intB from its ISO,
// its lux row and the configured coefficients, and stores them in the handle.
// Bit-exact float32 arithmetic: this file is built without floating-point
// contraction, and the multiply-adds that fuse do so through std::fma.
void SetKB(PelorixHandle* handle, uint32_t ISO, float luxIndex);

// float32 to int32, truncating toward zero, saturating at either bound, NaN 0.
int32_t SaturatingToInt32(float value);

}  // namespace pelorix
