#include "pelorix-run/preview.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "pelorix-run/atomic_file.h"

namespace pelorix::tools {

namespace {

uint32_t Sample(const uint8_t* frame, int64_t width, int64_t x, int64_t y) {
    const uint8_t* at = frame + 2 * (y * width + x);
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8);
}

struct PngFile {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngFile() {
        if (png != nullptr) {
            png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        }
        if (file != nullptr) {
            // Not completed: the temporary goes.
            std::fclose(file);
            std::remove(temporary.c_str());
        }
    }
    std::string temporary;
};

void PngError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = message;
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

}  // namespace

int SiteColour(Bayer bayer, int64_t x, int64_t y) {
    static constexpr int kSites[4][2][2] = {
        {{0, 1}, {1, 2}},  // rggb
        {{1, 0}, {2, 1}},  // grbg
        {{1, 2}, {0, 1}},  // gbrg
        {{2, 1}, {1, 0}},  // bggr
    };
    const int pattern = bayer == Bayer::kNone ? 0 : static_cast<int>(bayer) - static_cast<int>(Bayer::kRggb);
    return kSites[pattern][y & 1][x & 1];
}

int32_t PreviewScale(int32_t width, int32_t height, int32_t maxSide) {
    const int32_t longer = std::max(width, height);
    return std::max<int32_t>(1, (longer + maxSide - 1) / maxSide);
}

Image RenderRaw(const uint8_t* frame, int32_t width, int32_t height, int32_t bits, Bayer bayer,
                int32_t scale) {
    const uint64_t maxValue = (uint64_t{1} << bits) - 1;
    // First the full-resolution 8-bit-ready linear values per output site,
    // then the box reduction; both steps work in sums of samples.
    const bool colour = bayer != Bayer::kNone;
    const int64_t cell = colour ? 2 : 1;
    const int64_t block = cell * scale;
    Image image;
    image.channels = colour ? 3 : 1;
    image.width = static_cast<int32_t>(std::max<int64_t>(1, width / block));
    image.height = static_cast<int32_t>(std::max<int64_t>(1, height / block));
    image.pixels.assign(static_cast<size_t>(image.width) * image.height * image.channels, 0);
    for (int64_t oy = 0; oy < image.height; ++oy) {
        for (int64_t ox = 0; ox < image.width; ++ox) {
            uint64_t sum[3] = {0, 0, 0};
            uint64_t count[3] = {0, 0, 0};
            const int64_t yEnd = std::min<int64_t>(height, (oy + 1) * block);
            const int64_t xEnd = std::min<int64_t>(width, (ox + 1) * block);
            for (int64_t y = oy * block; y < yEnd; ++y) {
                for (int64_t x = ox * block; x < xEnd; ++x) {
                    const int channel = colour ? SiteColour(bayer, x, y) : 0;
                    sum[channel] += std::min<uint64_t>(Sample(frame, width, x, y), maxValue);
                    ++count[channel];
                }
            }
            uint8_t* out = &image.pixels[(static_cast<size_t>(oy) * image.width + ox) * image.channels];
            for (int channel = 0; channel < image.channels; ++channel) {
                if (count[channel] == 0) {
                    continue;
                }
                // Rounded mean, scaled to 0..255.
                const uint64_t scaled =
                    (sum[channel] * 255 * 2 + count[channel] * maxValue) / (2 * count[channel] * maxValue);
                out[channel] = static_cast<uint8_t>(std::min<uint64_t>(scaled, 255));
            }
        }
    }
    return image;
}

bool WritePng(const std::string& path, const Image& image, std::string* error) {
    PngFile png;
    png.temporary = TemporaryNameFor(path);
    const std::string& temporary = png.temporary;
    png.file = std::fopen(temporary.c_str(), "wb");
    if (png.file == nullptr) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string pngError;
    png.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &pngError, &PngError, &PngWarning);
    if (png.png == nullptr) {
        *error = "libpng could not start";
        return false;
    }
    png.info = png_create_info_struct(png.png);
    if (png.info == nullptr) {
        *error = "libpng could not start";
        return false;
    }
    if (setjmp(png_jmpbuf(png.png)) != 0) {
        *error = "cannot write " + path + ": " + pngError;
        return false;
    }
    png_init_io(png.png, png.file);
    png_set_compression_level(png.png, 3);
    png_set_IHDR(png.png, png.info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8,
                 image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png.png, png.info);
    const size_t rowBytes = static_cast<size_t>(image.width) * image.channels;
    for (int32_t y = 0; y < image.height; ++y) {
        png_write_row(png.png, image.pixels.data() + static_cast<size_t>(y) * rowBytes);
    }
    png_write_end(png.png, nullptr);
    const bool failed = std::fflush(png.file) != 0 || std::ferror(png.file);
    const bool closed = std::fclose(png.file) == 0;
    png.file = nullptr;
    if (failed || !closed) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return CommitFile(temporary, path, error);
}

}  // namespace pelorix::tools
