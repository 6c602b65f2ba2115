#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelorix-run/options.h"

namespace pelorix::tools {

// One raw frame: CFA samples in 16-bit containers, row-major, no padding.
struct RawFrame {
    int32_t width = 0;
    int32_t height = 0;
    int32_t blackLevel = 0;
    int32_t whiteLevel = 0;
    Bayer cfa = Bayer::kRggb;
    std::vector<uint16_t> samples;
};

// The significant bits a white level needs (1023 -> 10).
int32_t BitsForWhiteLevel(int32_t whiteLevel);

// Writes a DNG (one IFD, uncompressed 16-bit CFA samples, CFA pattern, black
// and white level, made by the harness) through a temporary name. False with
// `error` set when it cannot.
bool WriteDng(const std::string& path, const uint16_t* samples, int32_t width, int32_t height,
              int32_t blackLevel, int32_t whiteLevel, Bayer cfa, std::string* error);

// Reads a DNG or camera raw file with LibRaw: the visible area's CFA samples,
// black and white level and CFA order. Refused with one line naming the file:
// what LibRaw cannot open or unpack, a CFA that is not 2 x 2 Bayer, samples
// that are not one per site.
bool ReadRawPhoto(const std::string& path, RawFrame* frame, std::string* error);
// The same from memory; `name` names the data in messages.
bool ReadRawPhotoBuffer(const void* data, size_t size, const std::string& name, RawFrame* frame,
                        std::string* error);

// Fits a frame read from a file to the run's geometry: a larger one is cut to
// its centre (on whole 2 x 2 cells, so the CFA order is kept), a smaller one
// or one whose white level needs more than `bits` bits is refused.
bool FitRawFrame(const std::string& name, int32_t width, int32_t height, int32_t bits, RawFrame* frame,
                 std::string* error);

// pelorix-run dng: 0 when written, 2 for a bad input, 1 when the file could
// not be written.
int RunDng(const DngOptions& options);

}  // namespace pelorix::tools
