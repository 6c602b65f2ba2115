/*
 * Turns a settings file into a ModelSettings, all or nothing. ReadModelFile opens the path, has
 * ReadBounded take in the whole text, then goes through it line by line: a header with the version
 * first, then pairs of key and value, the numbers held to a range per key by ParseInt and
 * ParseDouble. The first mistake ends the work with a message that has passed through Printable.
 * Accepted values gather in a local copy, which reaches the caller only after the last line.
 */
#include "model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

namespace pelorix::reference {

namespace {

constexpr const char* kMagic = "pelorix-reference-model";
constexpr int kVersion = 1;
// A model file is a few hundred bytes; anything this large is not one.
constexpr off_t kMaxBytes = 65536;

// The file's text, read from a descriptor that cannot block (a FIFO or a
// device opens at once and is refused by its type) and only from a regular
// file of at most kMaxBytes. False with `problem` set when it is none.
bool ReadBounded(int fd, std::string& text, std::string& problem) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        problem = "read error";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
        return false;
    }
    if (st.st_size > kMaxBytes) {
        problem = "larger than " + std::to_string(kMaxBytes) + " bytes";
        return false;
    }
    // One byte more than the cap: a file that grew since fstat is refused too.
    text.resize(static_cast<size_t>(kMaxBytes) + 1);
    size_t have = 0;
    // One read may return less than was asked for, so the loop goes on until end of file or a full
    // buffer. A read interrupted by a signal (EINTR) is tried again instead of being reported.
    while (have < text.size()) {
        const ssize_t got = read(fd, &text[have], text.size() - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            problem = "read error";
            return false;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    // A file of exactly 65536 bytes leaves the buffer one byte short of full and passes; a 65537th
    // byte fills it and is refused.
    if (have > static_cast<size_t>(kMaxBytes)) {
        problem = "larger than " + std::to_string(kMaxBytes) + " bytes";
        return false;
    }
    text.resize(have);
    return true;
}

// Bytes of the file and its path as a log line can carry them: anything but
// printable ASCII as \xNN, so that a binary file neither garbles the line nor
// cuts it at a NUL.
std::string Printable(const std::string& raw) {
    std::string out;
    // The bytes are taken as unsigned: 0xE9 as a negative char would be widened to ffffffe9 by the
    // format, not e9. An escape is four characters, so five with the closing NUL.
    for (const unsigned char c : raw) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Takes the whole word or nothing, and leaves `out` alone on failure. "12x" stops at the x, an
// overflow sets errno, and the empty word needs its own test because strtol ends on its NUL as if
// all had been read. The range is checked on the long, before the narrowing cast.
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
    // The range test is written as a negated "inside" so that NaN, which strtod accepts as a word
    // and which fails both comparisons, is refused too.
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
        // Leaves the switch for the shared return, so a value outside the enum also reads as
        // "auto".
        case ExecutionPath::kAuto:
            break;
    }
    return "auto";
}

ModelFileStatus ReadModelFile(const std::string& path, ModelSettings& settings, std::string& problem) {
    // Any failed open counts as missing, whatever errno says; kMalformed is kept for a file that
    // did open.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return ModelFileStatus::kMissing;
    }
    std::string text;
    std::string unreadable;
    const bool readable = ReadBounded(fd, text, unreadable);
    close(fd);
    ModelSettings read;
    std::set<std::string> seen;
    std::string line;
    int number = 0;
    bool headerSeen = false;
    // Holds `number` by reference, so the message carries the line being read at the time of the
    // call.
    auto fail = [&](const std::string& what) {
        problem = Printable(path) + ":" + std::to_string(number) + ": " + Printable(what);
        return ModelFileStatus::kMalformed;
    };
    if (!readable) {
        return fail(unreadable);
    }
    std::istringstream in(text);
    while (std::getline(in, line)) {
        ++number;
        // The comment is cut before the words are split: a line with nothing else yields no key
        // and is skipped, yet still counts in `number`.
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
        // A key without a value leaves `value` empty, which the checks below refuse as a bad
        // value.
        words >> value;
        if (words >> extra) {
            return fail("more than one value after \"" + key + "\"");
        }
        if (!headerSeen) {
            int version = 0;
            // The version is parsed with a wide range so that "2" gets the message about an
            // unsupported version, and only a wrong word or a non-number the one about the first
            // line.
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
        // The header never enters this set, so a second header line ends as an unknown key rather
        // than a repeated one.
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
        } else if (key == "motion_range") {
            ok = ParseInt(value, 0, DN_MAX_COARSE_RADIUS * 2 * DN_COARSE, read.denoise.motionRange);
        } else if (key == "pyramid_levels") {
            ok = ParseInt(value, 0, 1, read.denoise.pyramidLevels);
        } else if (key == "wiener_stage") {
            ok = ParseInt(value, 0, 1, read.denoise.wienerStage);
        } else if (key == "threads") {
            ok = ParseInt(value, 0, 64, read.threads);
        } else {
            return fail("unknown key \"" + key + "\"");
        }
        if (!ok) {
            return fail("bad value \"" + value + "\" for \"" + key + "\"");
        }
    }
    if (!headerSeen) {
        number = 0;
        return fail(std::string("empty: no \"") + kMagic + "\" line");
    }
    settings = read;
    return ModelFileStatus::kRead;
}

}  // namespace pelorix::reference
