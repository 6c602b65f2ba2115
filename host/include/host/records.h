#pragma once

#include <cstdint>

#include "pelorix/pelorix_algo.h"

namespace pelorix::host {

// One side of a stream, input or output: the image and the buffer rows and
// slices it lies in.
struct FrameShape {
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t sliceHeight;
};

// The frame geometry an init record carries.
struct Geometry {
    FrameShape input;
    FrameShape output;
    int32_t colorFormat;

    // Input and output alike, rows and slices exactly as wide and tall as the
    // frame.
    static Geometry Filled(int32_t width, int32_t height, int32_t colorFormat = 0) {
        const FrameShape shape{width, height, width, height};
        return {shape, shape, colorFormat};
    }
    // The input's width and height alone, all else zero: what algorithm
    // bypass and the DSP loader read.
    static Geometry InputOnly(int32_t width, int32_t height) { return {{width, height, 0, 0}, {}, 0}; }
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
