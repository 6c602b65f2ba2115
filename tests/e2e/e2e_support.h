#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/pelorix_algo.h"
#include "dsp/recording_dsp.h"
#include "fixtures/host_allocator.h"
#include "fixtures/log_capture.h"
#include "fixtures/memfd_buffer.h"
#include "fixtures/properties_file.h"
#include "fixtures/temp_dir.h"

namespace pelorix::test {

// A 4096 x 2304 frame of two bytes per pixel: what the default model takes.
inline constexpr uint32_t kFrameBytes = 18874368;
inline constexpr uint64_t kRecordSize = 308;

// The device root of a DSP library: "reference" is the build tree itself,
// any other name one of the test roots.
std::string DeviceRoot(const std::string& name);
std::string DspLibraryPath(const std::string& root);
// Whether the process still has the library of that root loaded.
bool DspLibraryLoaded(const std::string& root);

// The shipped configuration file with some element texts replaced, written to
// `dir`.
std::string ConfigWith(const TempDir& dir, const std::map<std::string, std::string>& values);

// An init record for a 4096 x 2304 sensor that the default model fits.
PelorixInitParam DefaultInitParam(const char* configPath, mova_algo_mem_allocator_t* allocator);
PelorixProcessParam FrameParam(MemfdBuffer& input, MemfdBuffer& output, uint64_t frameIndex);

// The recording DSP library of a root, held open for the test so that its
// record outlives the streams that use it.
class Recording {
  public:
    explicit Recording(const std::string& root);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    size_t Count() const { return mCount(); }
    const RecordedDspCall& At(size_t index) const { return *mAt(index); }

  private:
    void* mLibrary;
    RecordedDspCallCountFn mCount;
    RecordedDspCallAtFn mAt;
};

// A test against the exported functions: properties, log, allocator and a
// scratch folder. Properties must be set before the first init of the process
// (the algorithm switches are read once); every test runs in its own process.
class E2eTest : public ::testing::Test {
  protected:
    void SetUp() override { UseRoot("reference"); }
    void UseRoot(const std::string& name);
    // Init with the current record; expects `expected` as the result.
    void* Init(int32_t expected = 0);
    // Lines written under `name` whose body equals `body`.
    size_t CountExact(const std::string& name, const std::string& body) const;
    long IndexOfExact(const std::string& name, const std::string& body) const;

    PropertiesFile properties;
    LogCapture log;
    HostAllocator allocator;
    TempDir dir;
    std::string configPath = PELORIX_DEFAULT_CONFIG;
    PelorixInitParam param = DefaultInitParam(configPath.c_str(), allocator.Table());
};

}  // namespace pelorix::test
