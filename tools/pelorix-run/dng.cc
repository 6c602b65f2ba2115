#include "pelorix-run/dng.h"

#include <libraw/libraw.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "pelorix-run/atomic_file.h"

namespace pelorix::tools {

namespace {

// The CFA codes of the DNG pattern tag (0 red, 1 green, 2 blue) per site.
void PatternOf(Bayer cfa, uint8_t pattern[4]) {
    static constexpr uint8_t kPatterns[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
    const int index = cfa == Bayer::kNone ? 0 : static_cast<int>(cfa) - static_cast<int>(Bayer::kRggb);
    std::memcpy(pattern, kPatterns[index], 4);
}

thread_local std::string tTiffError;

void CollectTiffError(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    tTiffError = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
}

void IgnoreTiffWarning(const char*, const char*, va_list) {}

struct RawData {
    libraw_data_t* data = nullptr;
    ~RawData() {
        if (data != nullptr) {
            libraw_close(data);
        }
    }
};

bool ReadWith(libraw_data_t* raw, int opened, const std::string& name, RawFrame* frame, std::string* error) {
    if (opened != LIBRAW_SUCCESS) {
        *error = "cannot read raw file " + name + ": " + libraw_strerror(opened);
        return false;
    }
    const int unpacked = libraw_unpack(raw);
    if (unpacked != LIBRAW_SUCCESS) {
        *error = "cannot read raw file " + name + ": " + libraw_strerror(unpacked);
        return false;
    }
    const libraw_image_sizes_t& sizes = raw->sizes;
    if (raw->rawdata.raw_image == nullptr || raw->idata.filters == 0 || raw->idata.filters < 1000 ||
        raw->idata.colors != 3) {
        *error = "raw file " + name + " does not hold a 2 x 2 Bayer CFA (one sample per site, red, green, blue)";
        return false;
    }
    // The pattern must repeat every two rows and columns and hold one red,
    // two greens and one blue.
    int sites[2][2];
    int counts[4] = {0, 0, 0, 0};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            sites[y][x] = libraw_COLOR(raw, y, x);
            if (sites[y][x] < 0 || sites[y][x] > 3) {
                *error = "raw file " + name + " does not hold a 2 x 2 Bayer CFA";
                return false;
            }
            ++counts[sites[y][x] == 3 ? 1 : sites[y][x]];
        }
    }
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const int colour = libraw_COLOR(raw, y, x);
            if (colour != sites[y & 1][x & 1]) {
                *error = "raw file " + name + " has a CFA that is not 2 x 2 Bayer";
                return false;
            }
        }
    }
    if (counts[0] != 1 || counts[1] != 2 || counts[2] != 1) {
        *error = "raw file " + name + " has a CFA that is not 2 x 2 Bayer (one red, two greens, one blue)";
        return false;
    }
    const auto isGreen = [](int c) { return c == 1 || c == 3; };
    if (sites[0][0] == 0) {
        frame->cfa = Bayer::kRggb;
    } else if (sites[0][0] == 2) {
        frame->cfa = Bayer::kBggr;
    } else if (isGreen(sites[0][0]) && sites[0][1] == 0) {
        frame->cfa = Bayer::kGrbg;
    } else {
        frame->cfa = Bayer::kGbrg;
    }
    const uint64_t visible = static_cast<uint64_t>(sizes.width) * sizes.height;
    if (sizes.width < 2 || sizes.height < 2 || sizes.left_margin + sizes.width > sizes.raw_width ||
        sizes.top_margin + sizes.height > sizes.raw_height || sizes.raw_pitch / 2 < sizes.raw_width) {
        *error = "raw file " + name + " has an inconsistent frame size";
        return false;
    }
    frame->width = sizes.width;
    frame->height = sizes.height;
    frame->samples.resize(visible);
    const size_t pitch = sizes.raw_pitch / 2;
    for (size_t y = 0; y < sizes.height; ++y) {
        const uint16_t* row = raw->rawdata.raw_image + (y + sizes.top_margin) * pitch + sizes.left_margin;
        std::copy(row, row + sizes.width, frame->samples.begin() + static_cast<ptrdiff_t>(y * sizes.width));
    }
    // One black level: the common part plus the per-channel and per-site
    // parts where the file gives them (a DNG's BlackLevel lands in the
    // pattern part), averaged over the four sites.
    const libraw_colordata_t& colour = raw->color;
    double black = colour.black;
    double perSite = 0;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            double site = colour.cblack[sites[y][x]];
            if (colour.cblack[4] > 0 && colour.cblack[5] > 0 && colour.cblack[4] * colour.cblack[5] <= 4096 - 6) {
                site += colour.cblack[6 + (y % colour.cblack[4]) * colour.cblack[5] + (x % colour.cblack[5])];
            }
            perSite += site / 4;
        }
    }
    black += perSite;
    frame->blackLevel = static_cast<int32_t>(std::lround(std::clamp(black, 0.0, 65535.0)));
    frame->whiteLevel = static_cast<int32_t>(std::min<unsigned>(colour.maximum, 65535));
    if (frame->whiteLevel <= frame->blackLevel) {
        *error = "raw file " + name + " has a white level (" + std::to_string(frame->whiteLevel) +
                 ") not above its black level (" + std::to_string(frame->blackLevel) + ")";
        return false;
    }
    return true;
}

std::string FileText(const std::string& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read raw file " + path + ": " + std::strerror(errno);
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Why a TIFF-based raw file is not a 2 x 2 Bayer frame, from its tags;
// empty when it is not a TIFF or the tags do not tell.
std::string TiffCfaProblem(const std::string& path) {
    TIFFSetErrorHandler(&CollectTiffError);
    TIFFSetWarningHandler(&IgnoreTiffWarning);
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), &TIFFClose);
    if (tiff == nullptr) {
        return {};
    }
    do {
        uint16_t photometric = 0;
        uint32_t subfile = 0;
        TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tiff.get(), TIFFTAG_SUBFILETYPE, &subfile);
        if (subfile != 0) {
            continue;
        }
        if (photometric == 34892) {
            return "holds linear (demosaiced) samples, not a 2 x 2 Bayer CFA";
        }
        uint16_t* repeat = nullptr;
        if (photometric == PHOTOMETRIC_CFA && TIFFGetField(tiff.get(), TIFFTAG_CFAREPEATPATTERNDIM, &repeat) == 1 &&
            repeat != nullptr && (repeat[0] != 2 || repeat[1] != 2)) {
            return "has a " + std::to_string(repeat[0]) + " x " + std::to_string(repeat[1]) +
                   " CFA pattern, not a 2 x 2 Bayer CFA";
        }
    } while (TIFFReadDirectory(tiff.get()) == 1);
    return {};
}

}  // namespace

int32_t BitsForWhiteLevel(int32_t whiteLevel) {
    int32_t bits = 0;
    while (bits < 31 && (int64_t{1} << bits) - 1 < whiteLevel) {
        ++bits;
    }
    return bits;
}

bool WriteDng(const std::string& path, const uint16_t* samples, int32_t width, int32_t height, int32_t blackLevel,
              int32_t whiteLevel, Bayer cfa, std::string* error) {
    TIFFSetErrorHandler(&CollectTiffError);
    TIFFSetWarningHandler(&IgnoreTiffWarning);
    tTiffError.clear();
    const std::string temporary = TemporaryNameFor(path);
    TIFF* tiff = TIFFOpen(temporary.c_str(), "w");
    if (tiff == nullptr) {
        *error = "cannot write " + path + ": " + (tTiffError.empty() ? std::strerror(errno) : tTiffError);
        return false;
    }
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(height);
    uint8_t pattern[4];
    PatternOf(cfa, pattern);
    const uint16_t repeat[2] = {2, 2};
    const uint8_t version[4] = {1, 4, 0, 0};
    const uint8_t backward[4] = {1, 3, 0, 0};
    const float black = static_cast<float>(blackLevel);
    const uint32_t white = static_cast<uint32_t>(whiteLevel);
    const uint16_t blackRepeat[2] = {1, 1};
    // Camera space taken as linear sRGB: the XYZ (D65) to sRGB matrix.
    const float colourMatrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f, 0.0415f,
                                   0.0557f,  -0.2040f, 1.0570f};
    const float neutral[3] = {0.5f, 1.0f, 0.625f};
    const uint32_t rowsPerStrip = std::max<uint32_t>(1, (1u << 20) / std::max<uint32_t>(1, 2 * w));
    bool ok = TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0) == 1 && TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w) == 1 &&
              TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h) == 1 && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16) == 1 &&
              TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
              TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1 &&
              TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA) == 1 &&
              TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) == 1 &&
              TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
              TIFFSetField(tiff, TIFFTAG_MAKE, "Pelorix") == 1 && TIFFSetField(tiff, TIFFTAG_MODEL, "pelorix-run") == 1 &&
              TIFFSetField(tiff, TIFFTAG_SOFTWARE, "pelorix-run") == 1 &&
              TIFFSetField(tiff, TIFFTAG_DNGVERSION, version) == 1 &&
              TIFFSetField(tiff, TIFFTAG_DNGBACKWARDVERSION, backward) == 1 &&
              TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, "Pelorix pelorix-run") == 1 &&
              TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, repeat) == 1 &&
              TIFFSetField(tiff, TIFFTAG_CFAPATTERN, 4, pattern) == 1 &&
              TIFFSetField(tiff, TIFFTAG_BLACKLEVELREPEATDIM, blackRepeat) == 1 &&
              TIFFSetField(tiff, TIFFTAG_BLACKLEVEL, 1, &black) == 1 &&
              TIFFSetField(tiff, TIFFTAG_WHITELEVEL, 1, &white) == 1 &&
              TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, colourMatrix) == 1 &&
              TIFFSetField(tiff, TIFFTAG_CALIBRATIONILLUMINANT1, 21) == 1 &&
              TIFFSetField(tiff, TIFFTAG_ASSHOTNEUTRAL, 3, neutral) == 1;
    std::vector<uint16_t> row(w);
    for (uint32_t y = 0; ok && y < h; ++y) {
        std::copy(samples + static_cast<size_t>(y) * w, samples + static_cast<size_t>(y + 1) * w, row.begin());
        ok = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(tiff) == 1;
    TIFFClose(tiff);
    if (!ok) {
        *error = "cannot write " + path + ": " + (tTiffError.empty() ? "libtiff refused the frame" : tTiffError);
        std::remove(temporary.c_str());
        return false;
    }
    return CommitFile(temporary, path, error);
}

bool ReadRawPhotoBuffer(const void* data, size_t size, const std::string& name, RawFrame* frame,
                        std::string* error) {
    RawData raw;
    raw.data = libraw_init(0);
    if (raw.data == nullptr) {
        *error = "cannot read raw file " + name + ": LibRaw could not start";
        return false;
    }
    // LibRaw takes the buffer as writable but does not write it.
    return ReadWith(raw.data, libraw_open_buffer(raw.data, const_cast<void*>(data), size), name, frame, error);
}

bool ReadRawPhoto(const std::string& path, RawFrame* frame, std::string* error) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *error = "cannot read raw file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "raw file " + path + " is not a regular file";
        return false;
    }
    const std::string bytes = FileText(path, error);
    if (!error->empty()) {
        return false;
    }
    if (ReadRawPhotoBuffer(bytes.data(), bytes.size(), path, frame, error)) {
        return true;
    }
    // LibRaw calls a DNG it does not take "unsupported"; its own tags say
    // why when the CFA is the reason.
    const std::string why = TiffCfaProblem(path);
    if (!why.empty()) {
        *error = "raw file " + path + " " + why;
    }
    return false;
}

bool FitRawFrame(const std::string& name, int32_t width, int32_t height, int32_t bits, RawFrame* frame,
                 std::string* error) {
    if (frame->whiteLevel > (int32_t{1} << bits) - 1) {
        *error = "raw file " + name + " has white level " + std::to_string(frame->whiteLevel) + " (" +
                 std::to_string(BitsForWhiteLevel(frame->whiteLevel)) + " bits); the run's samples hold " +
                 std::to_string(bits) + " bits";
        return false;
    }
    if (frame->width < width || frame->height < height) {
        *error = "raw file " + name + " is " + std::to_string(frame->width) + " x " + std::to_string(frame->height) +
                 ", smaller than the " + std::to_string(width) + " x " + std::to_string(height) + " frame";
        return false;
    }
    if (frame->width == width && frame->height == height) {
        return true;
    }
    const int32_t left = ((frame->width - width) / 2) & ~1;
    const int32_t top = ((frame->height - height) / 2) & ~1;
    std::vector<uint16_t> cut(static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y) {
        const uint16_t* from = frame->samples.data() + static_cast<size_t>(y + top) * frame->width + left;
        std::copy(from, from + width, cut.begin() + static_cast<ptrdiff_t>(y) * width);
    }
    frame->samples = std::move(cut);
    frame->width = width;
    frame->height = height;
    return true;
}

int RunDng(const DngOptions& options) {
    const uint64_t count = static_cast<uint64_t>(options.width) * static_cast<uint64_t>(options.height);
    struct stat info {};
    if (stat(options.input.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fprintf(stderr, "pelorix-run: frame file not found: %s\n", options.input.c_str());
        return 2;
    }
    if (static_cast<uint64_t>(info.st_size) != 2 * count) {
        std::fprintf(stderr, "pelorix-run: frame file %s has %lld bytes; a %d x %d frame takes %llu\n",
                     options.input.c_str(), static_cast<long long>(info.st_size), options.width, options.height,
                     static_cast<unsigned long long>(2 * count));
        return 2;
    }
    std::vector<uint16_t> samples(static_cast<size_t>(count));
    FILE* file = std::fopen(options.input.c_str(), "rb");
    const bool read = file != nullptr && std::fread(samples.data(), 2, samples.size(), file) == samples.size();
    if (file != nullptr) {
        std::fclose(file);
    }
    if (!read) {
        std::fprintf(stderr, "pelorix-run: cannot read frame file %s\n", options.input.c_str());
        return 2;
    }
    const int32_t white = (int32_t{1} << options.bits) - 1;
    const int32_t black = options.blackLevel.value_or(static_cast<int32_t>((int64_t{64} << options.bits) >> 10));
    if (black >= white) {
        std::fprintf(stderr, "pelorix-run: black level %d is not below the white level %d of %d-bit samples\n", black,
                     white, options.bits);
        return 2;
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] > white) {
            std::fprintf(stderr, "pelorix-run: frame file %s holds %u at (%zu, %zu), more than %d bits hold\n",
                         options.input.c_str(), samples[i], i % static_cast<size_t>(options.width),
                         i / static_cast<size_t>(options.width), options.bits);
            return 2;
        }
    }
    std::string error;
    if (!WriteDng(options.output, samples.data(), options.width, options.height, black, white, options.cfa, &error)) {
        std::fprintf(stderr, "pelorix-run: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s (%d x %d, %d bits, black %d, white %d, %s)\n", options.output.c_str(), options.width,
                options.height, options.bits, black, white, BayerName(options.cfa));
    return 0;
}

}  // namespace pelorix::tools
