#include "model_file.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace pelorix::reference {

namespace {

constexpr const char* kMagic = "pelorix-reference-model";
constexpr int kVersion = 1;

bool ParseInt(const std::string& text, int lo, int hi, int& out) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool ParseDouble(const std::string& text, double lo, double hi, double& out) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !(v >= lo && v <= hi)) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

const char* PathName(ExecutionPath path) {
    switch (path) {
        case ExecutionPath::kGpu:
            return "gpu";
        case ExecutionPath::kCpu:
            return "cpu";
        case ExecutionPath::kAuto:
            break;
    }
    return "auto";
}

ModelFileStatus ReadModelFile(const std::string& path, ModelSettings& settings, std::string& problem) {
    std::ifstream in(path);
    if (!in) {
        return ModelFileStatus::kMissing;
    }
    ModelSettings read;
    std::set<std::string> seen;
    std::string line;
    int number = 0;
    bool headerSeen = false;
    auto fail = [&](const std::string& what) {
        problem = path + ":" + std::to_string(number) + ": " + what;
        return ModelFileStatus::kMalformed;
    };
    while (std::getline(in, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string key;
        std::string value;
        std::string extra;
        if (!(words >> key)) {
            continue;
        }
        words >> value;
        if (words >> extra) {
            return fail("more than one value after \"" + key + "\"");
        }
        if (!headerSeen) {
            int version = 0;
            if (key != kMagic || !ParseInt(value, 0, 1 << 30, version)) {
                return fail(std::string("first line must be \"") + kMagic + " " + std::to_string(kVersion) +
                            "\"");
            }
            if (version != kVersion) {
                return fail("model file version " + value + " is not supported (only " +
                            std::to_string(kVersion) + ")");
            }
            headerSeen = true;
            continue;
        }
        if (!seen.insert(key).second) {
            return fail("\"" + key + "\" given twice");
        }
        bool ok = true;
        if (key == "path") {
            if (value == "auto") {
                read.path = ExecutionPath::kAuto;
            } else if (value == "gpu") {
                read.path = ExecutionPath::kGpu;
            } else if (value == "cpu") {
                read.path = ExecutionPath::kCpu;
            } else {
                ok = false;
            }
        } else if (key == "strength") {
            ok = ParseDouble(value, 0.1, 8.0, read.denoise.strength);
        } else if (key == "temporal_depth") {
            ok = ParseInt(value, 1, 31, read.denoise.temporalDepth);
        } else if (key == "noise_scale_exponent") {
            ok = ParseInt(value, 0, 20, read.denoise.noiseScaleExponent);
        } else if (key == "search_radius") {
            ok = ParseInt(value, 0, DN_MAX_RADIUS, read.denoise.searchRadius);
        } else if (key == "threads") {
            ok = ParseInt(value, 0, 64, read.threads);
        } else {
            return fail("unknown key \"" + key + "\"");
        }
        if (!ok) {
            return fail("bad value \"" + value + "\" for \"" + key + "\"");
        }
    }
    if (in.bad()) {
        number = 0;
        return fail("read error");
    }
    if (!headerSeen) {
        number = 0;
        return fail(std::string("empty: no \"") + kMagic + "\" line");
    }
    settings = read;
    return ModelFileStatus::kRead;
}

}  // namespace pelorix::reference
