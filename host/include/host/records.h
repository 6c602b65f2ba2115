#pragma once

#include <cstdint>

#include "pelorix/pelorix_algo.h"

namespace pelorix::host {

// The frame geometry an init record carries.
struct Geometry {
    int32_t inWidth;
    int32_t inHeight;
    int32_t outWidth;
    int32_t outHeight;
    int32_t inStride;
    int32_t inSliceHeight;
    int32_t outStride;
    int32_t outSliceHeight;
    int32_t colorFormat;

    // Input and output alike, rows and slices exactly as wide and tall as the
    // frame.
    static Geometry Filled(int32_t width, int32_t height, int32_t colorFormat = 0) {
        return {width, height, width, height, width, height, width, height, colorFormat};
    }
    // The input's width and height alone, all else zero: what algorithm
    // bypass and the DSP loader read.
    static Geometry InputOnly(int32_t width, int32_t height) { return {width, height, 0, 0, 0, 0, 0, 0, 0}; }
};

// An init record as the camera service hands it over: the geometry, the
// configuration file and the allocator, every other byte zero.
PelorixInitParam InitRecord(const Geometry& geometry, const char* configPath,
                            mova_algo_mem_allocator_t* allocator);

// A process record for frame `index` of a stream at 30 frames a second (the
// time stamp in nanoseconds), shot at ISO 800, exposure 10000, lux index 410
// and black level 64; every other byte zero.
PelorixProcessParam FrameRecord(ibuf* input, ibuf* output, uint64_t index);

}  // namespace pelorix::host
