#include "pelorix-run/view.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "pelorix-run/frame_source.h"
#include "pelorix-run/preview.h"

namespace pelorix::tools {

int RunView(const ViewOptions& options) {
    const uint64_t frameBytes =
        2ull * static_cast<uint64_t>(options.width) * static_cast<uint64_t>(options.height);
    std::string error;
    // The same checks as frames handed to a run: the file must hold exactly
    // one frame of the given size.
    std::unique_ptr<RawFiles> file = RawFiles::Open({options.input}, frameBytes, &error);
    if (file == nullptr) {
        std::fprintf(stderr, "pelorix-run: %s\n", error.c_str());
        return 2;
    }
    if (file->Files().size() != 1) {
        std::fprintf(stderr, "pelorix-run: view takes one raw file, %s holds %zu\n", options.input.c_str(),
                     file->Files().size());
        return 2;
    }
    std::vector<uint8_t> frame(frameBytes);
    if (!file->Fill(0, frame.data(), &error)) {
        std::fprintf(stderr, "pelorix-run: %s\n", error.c_str());
        return 2;
    }
    const Image image =
        RenderRaw(frame.data(), options.width, options.height, options.bits, options.bayer, options.scale);
    if (!WritePng(options.output, image, &error)) {
        std::fprintf(stderr, "pelorix-run: %s\n", error.c_str());
        return 1;
    }
    std::printf("wrote %s: %d x %d %s from %s (%d x %d, %d-bit%s%s)\n", options.output.c_str(), image.width,
                image.height, image.channels == 3 ? "RGB" : "grey", file->Files().front().c_str(),
                options.width, options.height, options.bits, options.bayer != Bayer::kNone ? ", Bayer " : "",
                options.bayer != Bayer::kNone ? BayerName(options.bayer) : "");
    return 0;
}

}  // namespace pelorix::tools
