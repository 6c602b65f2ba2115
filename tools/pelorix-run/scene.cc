/*
 * Turns PNG and TIFF photos into synthetic raw sensor frames, one colour sample per pixel. Opening
 * a scene decodes each photo to linear light, works out the scale that covers the frame, shrinks
 * large photos and applies exposure and inverse white-balance gains, so rendering only has to
 * sample. From then on the photos and settings are only read, and a frame's photo, camera view and
 * object position all follow from its index. Frames can therefore be rendered in any order, and
 * the object rectangle asked for separately agrees with the rendered pixels.
 */
#include "pelorix-run/scene.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pelorix-run/frame_source.h"
#include "pelorix-run/parallel.h"
#include "pelorix-run/preview.h"
#include "pelorix-run/tiff_messages.h"

namespace pelorix::tools {

namespace {

namespace fs = std::filesystem;

// Photos beyond this many pixels are refused before decoding (a corrupt or
// hostile header must not make the harness allocate gigabytes).
constexpr uint64_t kMaxImagePixels = uint64_t{1} << 27;

// Takes an encoded value from 0 to 1 and returns linear light: 0.5 gives about 0.214. The straight
// segment covers the darkest values, where the power curve does not apply.
double InverseSrgb(double encoded) {
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

// One entry for each possible sample value, so a photo costs one pow per code rather than three
// per pixel. maxValue must not be 0, since it is the divisor; the callers pass 255 or 65535.
std::vector<float> InverseSrgbTable(uint32_t maxValue) {
    std::vector<float> table(maxValue + 1);
    for (uint32_t i = 0; i <= maxValue; ++i) {
        table[i] = static_cast<float>(InverseSrgb(static_cast<double>(i) / maxValue));
    }
    return table;
}

// libpng reports through longjmp; everything that must survive it lives here,
// outside the function that calls setjmp.
struct PngRead {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string message;
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 8;
    // Runs when LoadPng returns, whether decoding finished, failed or jumped out. The null checks
    // cover a setup that stopped halfway.
    ~PngRead() {
        if (png != nullptr) {
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        }
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};

// libpng requires an error handler not to return. The text is copied into the PngRead first,
// because libpng may have built it in a buffer that is gone after the jump.
void PngFail(png_structp png, png_const_charp message) {
    static_cast<PngRead*>(png_get_error_ptr(png))->message = message;
    png_longjmp(png, 1);
}

// Replaces libpng's default warning handler, which prints to stderr. Warnings do not stop the
// decode.
void PngQuiet(png_structp, png_const_charp) {}

// Decodes into read->pixels as RGB, 8 or 16 bits (big-endian) per channel.
// Only trivially destructible locals: longjmp may leave from anywhere below.
bool DecodePng(PngRead* read) {
    read->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, read, &PngFail, &PngQuiet);
    if (read->png == nullptr) {
        read->message = "libpng could not start";
        return false;
    }
    read->info = png_create_info_struct(read->png);
    if (read->info == nullptr) {
        read->message = "libpng could not start";
        return false;
    }
    // A libpng error in any call below resumes here with a non-zero value. PngFail has already
    // stored the message, so returning false is enough.
    if (setjmp(png_jmpbuf(read->png)) != 0) {
        return false;
    }
    // Must come before png_read_info, which checks the header against these limits. They bound
    // each side to 65536 but not the area, hence the pixel count check further down.
    png_set_user_limits(read->png, 1 << 16, 1 << 16);
    png_init_io(read->png, read->file);
    png_read_info(read->png, read->info);
    // Together these conversions bring palette, low-bit grey, grey and transparent files to plain
    // RGB. Expanding may turn transparency data into an alpha channel, which the strip step then
    // drops.
    png_set_expand(read->png);
    png_set_gray_to_rgb(read->png);
    png_set_strip_alpha(read->png);
    png_set_interlace_handling(read->png);
    // Makes the getters below describe the rows after conversion rather than as stored. Without it
    // the channel count and row size would not match what png_read_image writes.
    png_read_update_info(read->png, read->info);
    read->width = png_get_image_width(read->png, read->info);
    read->height = png_get_image_height(read->png, read->info);
    read->depth = png_get_bit_depth(read->png, read->info);
    const unsigned channels = png_get_channels(read->png, read->info);
    if (channels != 3 || (read->depth != 8 && read->depth != 16)) {
        read->message = "unexpected PNG layout after conversion";
        return false;
    }
    // Widened to 64 bits before multiplying: 65536 x 65536 passes the side limits but would wrap
    // to 0 in 32 bits. The test has to precede the buffer allocation below.
    if (static_cast<uint64_t>(read->width) * read->height > kMaxImagePixels) {
        read->message = "image of " + std::to_string(read->width) + " x " + std::to_string(read->height) +
                        " pixels is larger than the harness takes";
        return false;
    }
    const size_t rowBytes = png_get_rowbytes(read->png, read->info);
    read->pixels.resize(rowBytes * read->height);
    read->rows.resize(read->height);
    // These pointers lead into pixels, so that vector must not be resized again before the image
    // is read.
    for (uint32_t y = 0; y < read->height; ++y) {
        read->rows[y] = read->pixels.data() + rowBytes * y;
    }
    png_read_image(read->png, read->rows.data());
    png_read_end(read->png, nullptr);
    return true;
}

// Fills the image only after the whole file has decoded, so a failure here leaves it untouched.
bool LoadPng(const std::string& path, LinearImage* image, std::string* error) {
    PngRead read;
    read.file = std::fopen(path.c_str(), "rb");
    if (read.file == nullptr) {
        *error = "cannot read image " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!DecodePng(&read)) {
        *error = "cannot read image " + path + ": " + read.message;
        return false;
    }
    image->width = static_cast<int32_t>(read.width);
    image->height = static_cast<int32_t>(read.height);
    const size_t count = static_cast<size_t>(read.width) * read.height;
    const std::vector<float> table = InverseSrgbTable(read.depth == 16 ? 65535 : 255);
    for (auto& plane : image->planes) {
        plane.resize(count);
    }
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) {
            const size_t at = i * 3 + static_cast<size_t>(c);
            // The index counts samples, not bytes, so it is doubled for 16-bit data. Bytes 0x12
            // 0x34 become 0x1234, or 4660.
            const uint32_t value = read.depth == 16
                                       ? (uint32_t{read.pixels[2 * at]} << 8) | read.pixels[2 * at + 1]
                                       : read.pixels[at];
            image->planes[c][i] = table[value];
        }
    }
    return true;
}

// kOtherLayout is returned before any plane is touched, so the caller can fall back to the RGBA
// reader. kUnreadable means the layout fitted but a row failed, which ends the load.
enum class Tiff16 { kOtherLayout, kRead, kUnreadable };

// 16-bit RGB or grey, interleaved, in strips, rows from the top: read row by
// row, so that the photo keeps its 16 bits. Any other layout is left to
// libtiff's RGBA reader, which gives 8 bits.
Tiff16 ReadTiff16(TIFF* tiff, uint16_t photometric, LinearImage* image) {
    uint16_t bits = 0;
    uint16_t samples = 0;
    uint16_t planar = 0;
    uint16_t orientation = 0;
    // The defaulted getter supplies the TIFF standard's value where a tag is absent, so a file
    // without an orientation tag counts as top-left.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    const bool rgb = photometric == PHOTOMETRIC_RGB && samples >= 3;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && samples >= 1;
    // The scanline size must equal the row buffer allocated below, or TIFFReadScanline would write
    // a different amount than it holds. For 4000 pixels of 3 samples both are 24000 bytes.
    if (bits != 16 || !(rgb || grey) || planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT ||
        TIFFIsTiled(tiff) || TIFFScanlineSize64(tiff) != uint64_t{2} * samples * image->width) {
        return Tiff16::kOtherLayout;
    }
    const size_t width = static_cast<size_t>(image->width);
    for (auto& plane : image->planes) {
        plane.resize(width * static_cast<size_t>(image->height));
    }
    const std::vector<float> table = InverseSrgbTable(65535);
    std::vector<uint16_t> row(width * samples);
    for (int32_t y = 0; y < image->height; ++y) {
        // Rows are read in ascending order, which compressed strips need. libtiff delivers 16-bit
        // samples in the machine's byte order, so they are not swapped as in the PNG path.
        if (TIFFReadScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) != 1) {
            return Tiff16::kUnreadable;
        }
        for (size_t x = 0; x < width; ++x) {
            const uint16_t* pixel = &row[x * samples];
            const size_t at = static_cast<size_t>(y) * width + x;
            for (int c = 0; c < 3; ++c) {
                // Grey repeats its first sample in all three planes. Extra samples such as alpha
                // are passed over by the stride of samples per pixel.
                image->planes[c][at] = table[pixel[rgb ? c : 0]];
            }
        }
    }
    return Tiff16::kRead;
}

bool LoadTiff(const std::string& path, LinearImage* image, std::string* error) {
    CaptureTiffMessages();
    // The deleter closes the file on every return path, and unique_ptr does not call it for a null
    // handle.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), &TIFFClose);
    if (tiff == nullptr) {
        *error = "cannot read image " + path + ": " + LastTiffMessage("not a TIFF file");
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t photometric = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (photometric == PHOTOMETRIC_CFA || photometric == 34892 /* LinearRaw */) {
        *error = "image " + path + " holds raw sensor samples, not a picture; give it as a frame (--input)";
        return false;
    }
    // A missing size tag leaves the 0 set above and is refused here. With both sides non-zero and
    // their product at most 2^27, each side also fits the int32_t casts below.
    if (width == 0 || height == 0 || static_cast<uint64_t>(width) * height > kMaxImagePixels) {
        *error = "cannot read image " + path + ": " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels is not a size the harness takes";
        return false;
    }
    // The size must be set before ReadTiff16, which takes its row length and plane sizes from the
    // image.
    image->width = static_cast<int32_t>(width);
    image->height = static_cast<int32_t>(height);
    switch (ReadTiff16(tiff.get(), photometric, image)) {
        case Tiff16::kRead:
            return true;
        case Tiff16::kUnreadable:
            *error = "cannot read image " + path + ": " + LastTiffMessage("unreadable TIFF");
            return false;
        case Tiff16::kOtherLayout:
            break;
    }
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
    // Asks for the top row first; libtiff's plain RGBA call puts the bottom row first, which would
    // turn the photo upside down.
    if (TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1) {
        *error = "cannot read image " + path + ": " + LastTiffMessage("unreadable TIFF");
        return false;
    }
    const std::vector<float> table = InverseSrgbTable(255);
    for (auto& plane : image->planes) {
        plane.resize(raster.size());
    }
    for (size_t i = 0; i < raster.size(); ++i) {
        image->planes[0][i] = table[TIFFGetR(raster[i])];
        image->planes[1][i] = table[TIFFGetG(raster[i])];
        image->planes[2][i] = table[TIFFGetB(raster[i])];
    }
    return true;
}

// Compares the whole string, so it expects an extension with its dot: ".PNG" matches, "a.png" does
// not.
bool IsImageExtension(const std::string& name) {
    std::string extension = name;
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png" || extension == ".tif" || extension == ".tiff";
}

// Every `factor` x `factor` block to its mean: a photo far larger than the
// frame would alias under bilinear sampling.
LinearImage Reduce(const LinearImage& image, int32_t factor) {
    // Division drops leftover columns and rows: 1003 pixels at factor 4 give 250, and the last 3
    // are unused. The factor must not exceed either side, or the result is empty.
    LinearImage out;
    out.width = image.width / factor;
    out.height = image.height / factor;
    const float weight = 1.0f / static_cast<float>(factor * factor);
    for (int c = 0; c < 3; ++c) {
        out.planes[c].assign(static_cast<size_t>(out.width) * out.height, 0.0f);
        for (int32_t y = 0; y < out.height; ++y) {
            for (int32_t x = 0; x < out.width; ++x) {
                float sum = 0;
                for (int32_t dy = 0; dy < factor; ++dy) {
                    const float* row = &image.planes[c][static_cast<size_t>(y * factor + dy) * image.width];
                    for (int32_t dx = 0; dx < factor; ++dx) {
                        sum += row[x * factor + dx];
                    }
                }
                out.planes[c][static_cast<size_t>(y) * out.width + x] = sum * weight;
            }
        }
    }
    return out;
}

// Bilinear, clamped at the edges; (u, v) in pixel-centre coordinates.
inline float Sample(const float* plane, int32_t width, int32_t height, float u, float v) {
    u = std::clamp(u, 0.0f, static_cast<float>(width - 1));
    v = std::clamp(v, 0.0f, static_cast<float>(height - 1));
    // Stopping one short of the last pixel keeps the right neighbour inside. With width 4 and u =
    // 3, x0 is 2 and fx is 1, which yields pixel 3 exactly. A width of 1 uses pixel 0 for both.
    const int32_t x0 = std::min(static_cast<int32_t>(u), width - 2 < 0 ? 0 : width - 2);
    const int32_t y0 = std::min(static_cast<int32_t>(v), height - 2 < 0 ? 0 : height - 2);
    const int32_t x1 = std::min(x0 + 1, width - 1);
    const int32_t y1 = std::min(y0 + 1, height - 1);
    const float fx = u - static_cast<float>(x0);
    const float fy = v - static_cast<float>(y0);
    const float* r0 = plane + static_cast<size_t>(y0) * width;
    const float* r1 = plane + static_cast<size_t>(y1) * width;
    const float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
    const float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
    return top + (bottom - top) * fy;
}

// A triangle wave through 0 at 0, between -amplitude and +amplitude: a pan
// or zoom that runs back and forth stays inside the photo's margin however
// long the run.
double Triangle(double value, double amplitude) {
    // No margin means no movement, and it also keeps fmod from dividing by a period of 0.
    if (amplitude <= 0) {
        return 0;
    }
    // With amplitude 10 the period is 40: value 4 gives phase 14 and returns 4, 13 gives 23 and
    // returns 7, and 25 gives 35 and returns -5.
    const double period = 4 * amplitude;
    double phase = std::fmod(value + amplitude, period);
    // fmod keeps the sign of its first argument, so values below -amplitude need shifting into the
    // period.
    if (phase < 0) {
        phase += period;
    }
    return amplitude - std::abs(phase - 2 * amplitude);
}

// The frame's border left for the pan: the photo covers the frame by this
// much more than it has to.
constexpr double kPanMargin = 1.08;
// Camera motion per frame: a sub-pixel pan in frame pixels, and a zoom that
// breathes by up to 5 %.
constexpr double kPanX = 0.37;
constexpr double kPanY = 0.23;
// The zoom grows by 0.0015 a frame, so it peaks after about 33 frames and is back at 1 after about
// 67.
constexpr double kZoomStep = 0.0015;
constexpr double kZoomRange = 0.05;

}  // namespace

// Picks the decoder from the first bytes, so a misnamed file still loads. The loader reopens the
// path itself. On failure the image may be partly filled and should be discarded.
bool LoadLinearImage(const std::string& path, LinearImage* image, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read image " + path + ": " + std::strerror(errno);
        return false;
    }
    unsigned char magic[8] = {};
    const size_t got = std::fread(magic, 1, sizeof(magic), file);
    std::fclose(file);
    if (got == sizeof(magic) && png_sig_cmp(magic, 0, sizeof(magic)) == 0) {
        return LoadPng(path, image, error);
    }
    // TIFF marks its byte order with II or MM, followed by 42 written in that order.
    if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                     (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42))) {
        return LoadTiff(path, image, error);
    }
    *error = "cannot read image " + path + ": neither PNG nor TIFF";
    return false;
}

// Appends to the list in input order, putting a folder's images where the folder stood. A file
// named directly is not checked by extension; its contents decide when it is loaded. On failure,
// earlier entries stay in the list.
bool ListSceneImages(const std::vector<std::string>& inputs, std::vector<std::string>* files,
                     std::string* error) {
    for (const std::string& input : inputs) {
        std::error_code code;
        const auto status = fs::status(input, code);
        if (code || !fs::exists(status)) {
            *error = "scene image not found: " + input;
            return false;
        }
        if (!fs::is_directory(status)) {
            files->push_back(input);
            continue;
        }
        std::vector<std::string> found;
        if (!ListFolder(input, &IsImageExtension, &found, error)) {
            return false;
        }
        if (found.empty()) {
            *error = "no .png, .tif or .tiff images in " + input;
            return false;
        }
        files->insert(files->end(), found.begin(), found.end());
    }
    return true;
}

// The defaults are the still camera, centred and unzoomed. A positive pan samples further right or
// down in the photo, so the picture moves left or up in the frame.
struct Scene::View {
    double zoom = 1;
    double panX = 0;  // frame pixels
    double panY = 0;
};

// One unusable photo fails the whole scene. Everything costly is done here, once per photo.
std::unique_ptr<Scene> Scene::Open(const std::vector<std::string>& files, const SceneSettings& settings,
                                   std::string* error) {
    std::unique_ptr<Scene> scene(new Scene());
    scene->mSettings = settings;
    const double width = settings.width;
    const double height = settings.height;
    for (const std::string& file : files) {
        Shot shot;
        shot.file = file;
        if (!LoadLinearImage(file, &shot.image, error)) {
            return nullptr;
        }
        // Frame pixels per photo pixel; the larger ratio fills both axes. An 8000 x 6000 photo on
        // a 1920 x 1080 frame gives 0.24 and 0.18, so 0.24 is used.
        const double cover = std::max(width / shot.image.width, height / shot.image.height);
        if (cover > kMaxUpscale) {
            char text[256];
            std::snprintf(text, sizeof(text),
                          "image %s is too small for the geometry: %d x %d would be scaled up %.1fx to "
                          "cover %d x %d (at most %.0fx)",
                          file.c_str(), shot.image.width, shot.image.height, cover, settings.width,
                          settings.height, kMaxUpscale);
            *error = text;
            return nullptr;
        }
        shot.scale = cover * (settings.motion ? kPanMargin : 1.0);
        // Written before the reduction, so that it reports the photo's own size and total scale.
        char note[512];
        std::snprintf(note, sizeof(note), "%s: %d x %d, scaled %.2fx", file.c_str(), shot.image.width,
                      shot.image.height, shot.scale);
        // Rounding down keeps the reduced photo large enough to cover the frame. A scale of 0.2592
        // gives factor 3: 8000 x 6000 becomes 2666 x 2000 and the scale becomes 0.7776, leaving
        // the photo's size in frame pixels nearly unchanged.
        const int32_t factor = static_cast<int32_t>(std::floor(1.0 / shot.scale));
        if (factor >= 2) {
            shot.image = Reduce(shot.image, factor);
            shot.scale *= factor;
        }
        // The sensor's view of the scene: divided by the white-balance gains
        // the pipeline will apply later, and exposed.
        const float gains[3] = {static_cast<float>(settings.exposure / settings.gainR),
                                static_cast<float>(settings.exposure),
                                static_cast<float>(settings.exposure / settings.gainB)};
        // With exposure 1 and a red gain of 2, red 0.8 is stored as 0.4. Results above 1 are kept
        // here and clipped in Render.
        for (int c = 0; c < 3; ++c) {
            for (float& value : shot.image.planes[c]) {
                value *= gains[c];
            }
        }
        scene->mNotes.push_back(note);
        scene->mShots.push_back(std::move(shot));
    }
    // The other methods index the shots, take the first or divide by their count, so a scene must
    // hold at least one.
    if (scene->mShots.empty()) {
        *error = "no scene images";
        return nullptr;
    }
    return scene;
}

// Shares the run evenly among the photos: 10 frames over 3 photos give frames 0-3, 4-6 and 7-9.
// Indices past the end stay on the last photo, and a frame count of 0 is treated as 1.
size_t Scene::ShotOf(uint64_t index) const {
    const uint64_t frames = std::max<uint64_t>(1, mSettings.frames);
    const uint64_t shot = std::min(index, frames - 1) * mShots.size() / frames;
    return static_cast<size_t>(std::min<uint64_t>(shot, mShots.size() - 1));
}

// Names the background photo only; the object may come from another one. The reference is valid as
// long as the scene lives.
const std::string& Scene::FileOf(uint64_t index) const {
    return mShots[ShotOf(index)].file;
}

Scene::View Scene::ViewAt(uint64_t index) const {
    View view;
    if (!mSettings.motion) {
        return view;
    }
    const Shot& shot = mShots[ShotOf(index)];
    const double t = static_cast<double>(index);
    // Taking the absolute value keeps the zoom at 1 or more, so it never shows more of the photo
    // than the margins below allow for.
    view.zoom = 1 + std::abs(Triangle(kZoomStep * t, kZoomRange));
    // The margin at zoom 1, less a pixel for the bilinear neighbour.
    const double marginX = std::max(0.0, (shot.scale * shot.image.width - mSettings.width) / 2 - 1);
    // A 2666 pixel wide photo at scale 0.7776 spans about 2073 frame pixels, which leaves about
    // 75.5 each side of a 1920 frame. A photo with nothing to spare gets 0, and Triangle then
    // holds that axis still.
    const double marginY = std::max(0.0, (shot.scale * shot.image.height - mSettings.height) / 2 - 1);
    view.panX = Triangle(kPanX * t, marginX);
    view.panY = Triangle(kPanY * t, marginY);
    return view;
}

// Shared by Render and ObjectAt, so both use the same position. A side of 0 means there is no
// object, either by setting or because the frame is too small.
Scene::Placement Scene::ObjectPlacement(uint64_t index) const {
    Placement place;
    // A quarter of the shorter frame side, rounded down to even and at least 2: 1078 gives 269,
    // then 268.
    const int32_t side = std::max<int32_t>(2, (std::min(mSettings.width, mSettings.height) / 4) & ~1);
    if (!mSettings.object || side >= mSettings.width || side >= mSettings.height) {
        return place;
    }
    const double frames = static_cast<double>(std::max<uint64_t>(1, mSettings.frames));
    // Runs from 0 on the first frame to 1 on the last. A single frame would divide by 0, so it
    // takes the middle instead.
    const double along = frames > 1 ? static_cast<double>(index) / (frames - 1) : 0.5;
    // Left to right across the frame, with a slow bob; never outside it, so
    // that its crop is whole in every frame.
    place.side = side;
    // With a 1920 wide frame and side 270, left runs from 82.5 to 1567.5. Top swings between 20 %
    // and 80 % of the free height in one full sine. Staying inside relies on the index being below
    // the frame count.
    place.left = (mSettings.width - side) * (0.05 + 0.9 * along);
    place.top = (mSettings.height - side) * (0.5 + 0.3 * std::sin(6.283185307179586 * along));
    return place;
}

Rect Scene::ObjectAt(uint64_t index) const {
    Rect rect;
    const Placement place = ObjectPlacement(index);
    if (place.side == 0) {
        return rect;
    }
    // Whole 2 x 2 cells around every pixel the object touches.
    const int32_t x0 = static_cast<int32_t>(std::floor(place.left)) & ~1;
    const int32_t y0 = static_cast<int32_t>(std::floor(place.top)) & ~1;
    // Rounds the far edge up to even. Left 82.5 with side 270 ends at 352.5, which becomes 353 and
    // then 354; with x0 at 82 the rectangle is 272 wide.
    const int32_t x1 = (static_cast<int32_t>(std::ceil(place.left + place.side)) + 1) & ~1;
    const int32_t y1 = (static_cast<int32_t>(std::ceil(place.top + place.side)) + 1) & ~1;
    rect.x = std::max(0, x0);
    rect.y = std::max(0, y0);
    // Rounding up can pass the edge of an odd-sized frame, so the far edge is cut back to the
    // frame.
    rect.width = std::min(mSettings.width, x1) - rect.x;
    rect.height = std::min(mSettings.height, y1) - rect.y;
    return rect;
}

// The caller provides room for width x height samples, written row by row without padding.
void Scene::Render(uint64_t index, uint16_t* out) const {
    const size_t shotIndex = ShotOf(index);
    const Shot& shot = mShots[shotIndex];
    const View view = ViewAt(index);
    const int32_t width = mSettings.width;
    const int32_t height = mSettings.height;
    const float range = static_cast<float>(mSettings.whiteLevel - mSettings.blackLevel);
    const float black = static_cast<float>(mSettings.blackLevel);

    // Background: frame pixel centre -> image coordinate, affine per axis.
    const double inv = 1.0 / (view.zoom * shot.scale);
    // One step serves both axes because the scale is uniform. For a 4 pixel frame over an 8 pixel
    // photo at scale 0.5, the step is 2 and the origin 0.5: frame pixel 0 samples midway between
    // photo pixels 0 and 1.
    const float stepU = static_cast<float>(inv);
    const float originU = static_cast<float>(
        shot.image.width / 2.0 + ((0.5 - width / 2.0) / view.zoom + view.panX) / shot.scale - 0.5);
    const float originV = static_cast<float>(
        shot.image.height / 2.0 + ((0.5 - height / 2.0) / view.zoom + view.panY) / shot.scale - 0.5);

    // The object: a square patch of the next photo, or of the far quarter of
    // this one mirrored, at that photo's own scale.
    const Placement place = ObjectPlacement(index);
    const bool sameImage = mShots.size() == 1;
    // Wraps round, so the last photo takes its object from the first, and a lone photo takes it
    // from itself.
    const Shot& objectShot = mShots[(shotIndex + 1) % mShots.size()];
    const int32_t side = place.side;
    const double objectLeft = place.left;
    const double objectTop = place.top;
    const double objectScale = objectShot.scale;
    const double objectCentreU = objectShot.image.width * (sameImage ? 0.25 : 0.5);
    const double objectCentreV = objectShot.image.height * (sameImage ? 0.25 : 0.5);
    // The negative step mirrors the patch left to right when it comes from the background photo.
    // The view's zoom and pan are left out, so the object moves independently of the camera.
    const float objectStepU = static_cast<float>((sameImage ? -1.0 : 1.0) / objectScale);
    const float objectStepV = static_cast<float>(1.0 / objectScale);

    // Each range writes only its own rows and otherwise reads shared data, so the ranges need no
    // locking.
    ParallelRanges(height, [&](int64_t rowBegin, int64_t rowEnd) {
        for (int64_t y = rowBegin; y < rowEnd; ++y) {
            uint16_t* row = out + static_cast<size_t>(y) * width;
            const float v = originV + stepU * static_cast<float>(y);
            const double localY = static_cast<double>(y) + 0.5 - objectTop;
            const bool objectRow = side > 0 && localY >= 0 && localY < side;
            const float objectV = static_cast<float>(objectCentreV - 0.5) +
                                  objectStepV * static_cast<float>(localY - side / 2.0);
            for (int32_t x = 0; x < width; ++x) {
                const int channel = SiteColour(mSettings.cfa, x, static_cast<int32_t>(y));
                float value;
                const double localX = x + 0.5 - objectLeft;
                // A pixel belongs to the object when its centre lies inside, with the far edge
                // excluded. Left 82.5 and side 270 cover pixels 82 to 351, which is 270 of them,
                // all within ObjectAt's rectangle.
                if (objectRow && localX >= 0 && localX < side) {
                    const float objectU = static_cast<float>(objectCentreU - 0.5) +
                                          objectStepU * static_cast<float>(localX - side / 2.0);
                    value = Sample(objectShot.image.planes[channel].data(), objectShot.image.width,
                                   objectShot.image.height, objectU, objectV);
                } else {
                    value = Sample(shot.image.planes[channel].data(), shot.image.width, shot.image.height,
                                   originU + stepU * static_cast<float>(x), v);
                }
                // Clipping comes before the levels, so bright scene values stop at the white
                // level. With black 64 and white 1023, 0.5 gives 543.5 and rounds to 544.
                const float level = black + std::clamp(value, 0.0f, 1.0f) * range;
                row[x] = static_cast<uint16_t>(std::lround(level));
            }
        }
    });
}

// Names only the first photo, with dots standing for the rest.
std::string Scene::Describe() const {
    std::string text = "scene from " + std::to_string(mShots.size()) + " photo" +
                       (mShots.size() == 1 ? "" : "s") + " (" + mShots.front().file +
                       (mShots.size() > 1 ? " ..." : "") + ")";
    text += mSettings.motion ? ", pan and zoom" : ", still camera";
    text += mSettings.object ? ", moving object" : "";
    return text;
}

}  // namespace pelorix::tools
