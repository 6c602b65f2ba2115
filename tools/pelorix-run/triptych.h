#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pelorix-run/options.h"
#include "pelorix-run/quality.h"

namespace pelorix::tools {

// How raw samples become a picture for the eye, the same for every panel: a
// 2 x 2 cell becomes one RGB pixel (its greens averaged), the black level
// comes off, the white-balance gains and 1 / exposure go on, then the sRGB
// curve.
struct Tone {
    int32_t blackLevel = 64;
    int32_t whiteLevel = 1023;
    Bayer cfa = Bayer::kRggb;
    double gainR = 2.0;
    double gainB = 1.6;
    double exposure = 0.8;
};

struct Panel {
    const uint16_t* frame = nullptr;  // width x height samples
    std::string label;
};

// Panels side by side, each showing `crop` of its frame (on whole 2 x 2
// cells) enlarged by `zoom`, under a title line. Written through a
// temporary name.
bool WriteTriptych(const std::string& path, const std::string& title, const std::vector<Panel>& panels,
                   int32_t width, int32_t height, Region crop, int32_t zoom, const Tone& tone,
                   std::string* error);

// PSNR per frame, one line per series; NaN and infinite points are left out.
struct Series {
    std::string name;
    std::vector<double> values;
    double red, green, blue;
    bool dashed = false;
};
bool WritePsnrPlot(const std::string& path, const std::string& title, const std::vector<Series>& series,
                   std::string* error);

}  // namespace pelorix::tools
