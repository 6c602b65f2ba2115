// The algorithm-bypass copy of a 4096 x 2304 frame through PelorixAlgoProcess
// against a plain memcpy between the same two buffers, and the same with the
// frame dumps on against memcpy plus the two file writes.
//
// The algorithm switches are read once per loaded library, so the dump
// variant runs on a second, private copy of the library with its own state.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <android/log.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/device_root.h"
#include "host/host_allocator.h"
#include "host/memfd_buffer.h"
#include "host/properties_file.h"
#include "host/records.h"
#include "pelorix/pelorix_algo.h"

namespace {

using pelorix::host::DeviceRoot;
using pelorix::host::FrameRecord;
using pelorix::host::Geometry;
using pelorix::host::HostAllocator;
using pelorix::host::InitRecord;
using pelorix::host::MemfdBuffer;
using pelorix::host::PropertiesFile;

constexpr int32_t kWidth = 4096;
constexpr int32_t kHeight = 2304;
constexpr uint32_t kFrameBytes = 2u * kWidth * kHeight;  // 18,874,368

struct Library {
    decltype(&PelorixAlgoInit) init = nullptr;
    decltype(&PelorixAlgoProcess) process = nullptr;
    decltype(&PelorixAlgoDeinit) deinit = nullptr;
    void* handle = nullptr;
};

// Every bypass frame writes a warning; the lines are formatted as on a device
// but dropped rather than printed.
void DiscardLine(const __android_logger_data*, const char*) {}

struct Fixture {
    Fixture() {
        __android_log_set_logger(DiscardLine);
        input.FillPattern(7);
        output.Fill(0);
        init = InitRecord(Geometry::InputOnly(kWidth, kHeight), "/unused.xml", allocator.Table());
        frame = FrameRecord(input.Object(), output.Object(), 0);
        plain = Open(PELORIX_LIBRARY, false);
        const std::string copy = root.Path("/libpelorix-dumps.so");
        std::filesystem::copy_file(PELORIX_LIBRARY, copy);
        dumping = Open(copy, true);
    }

    Library Open(const std::string& path, bool dumps) {
        props.Set("vendor.pelorix.dumpinout", dumps ? "1" : "0");
        Library lib;
        void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            std::abort();
        }
        lib.init = reinterpret_cast<decltype(lib.init)>(dlsym(dl, "PelorixAlgoInit"));
        lib.process = reinterpret_cast<decltype(lib.process)>(dlsym(dl, "PelorixAlgoProcess"));
        lib.deinit = reinterpret_cast<decltype(lib.deinit)>(dlsym(dl, "PelorixAlgoDeinit"));
        if (lib.init(&lib.handle, &init, sizeof(init)) != 0) {
            std::abort();
        }
        return lib;
    }

    std::string DumpPath(const char* prefix) const { return root.DumpDirectory() + "/" + prefix + "0.raw"; }

    DeviceRoot root;
    PropertiesFile props{{"vendor.pelorix.bypassalgo", "1"}};
    HostAllocator allocator;
    MemfdBuffer input{kFrameBytes};
    MemfdBuffer output{kFrameBytes};
    PelorixInitParam init{};
    PelorixProcessParam frame{};
    Library plain;
    Library dumping;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void WriteWhole(const std::string& path, const void* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    close(fd);
}

void BM_Memcpy(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        std::memcpy(f.output.Data(), f.input.Data(), kFrameBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

void BM_BypassProcess(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        if (f.plain.process(f.plain.handle, &f.frame, sizeof(f.frame)) != 0) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

void BM_MemcpyPlusTwoWrites(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string src = f.DumpPath("baseline_src");
    const std::string dst = f.DumpPath("baseline_dst");
    for (auto _ : state) {
        WriteWhole(src, f.input.Data(), kFrameBytes);
        std::memcpy(f.output.Data(), f.input.Data(), kFrameBytes);
        WriteWhole(dst, f.output.Data(), kFrameBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

void BM_BypassProcessWithDumps(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        if (f.dumping.process(f.dumping.handle, &f.frame, sizeof(f.frame)) != 0) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
    if (!std::filesystem::exists(f.DumpPath("pelorix_dst"))) {
        state.SkipWithError("no dump was written");
    }
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BypassProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyPlusTwoWrites)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BypassProcessWithDumps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
