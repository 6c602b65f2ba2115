#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelorix-run/options.h"

namespace pelorix::tools {

// An 8-bit image, rows without padding: 1 channel (grey) or 3 (RGB).
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 1;
    std::vector<uint8_t> pixels;
};

// Which colour (0 red, 1 green, 2 blue) sits at (x, y) under a CFA order;
// kNone counts as rggb.
int SiteColour(Bayer bayer, int64_t x, int64_t y);

// Renders a raw frame (width x height little-endian 16-bit samples of `bits`
// bits) at 8 bits: sample values are scaled from 0..2^bits-1 to 0..255 and
// values above the depth clip to white. Every `scale` x `scale` block of
// pixels becomes one by its mean. With a Bayer pattern each 2 x 2 cell first
// becomes one RGB pixel (its two greens averaged), so the image is half size
// before `scale` applies.
Image RenderRaw(const uint8_t* frame, int32_t width, int32_t height, int32_t bits, Bayer bayer,
                int32_t scale);

// The scale that brings the longer side to at most `maxSide` pixels.
int32_t PreviewScale(int32_t width, int32_t height, int32_t maxSide);

// Writes the image as a PNG through libpng; false with `error` set on failure.
bool WritePng(const std::string& path, const Image& image, std::string* error);

}  // namespace pelorix::tools
