// The reference DSP library, called the way the frame path calls it.

#include <dlfcn.h>

#include <cstring>

#include <gtest/gtest.h>

#include "host/memfd_buffer.h"
#include "pelorix/dsp_contract.h"

namespace pelorix::test {
using namespace pelorix::host;
namespace {

constexpr uint32_t kFrame = 2 * 64 * 32;

class ReferenceDspTest : public ::testing::Test {
  protected:
    void SetUp() override {
        library = dlopen(PELORIX_REFERENCE_LIBRARY, RTLD_NOW);
        ASSERT_NE(library, nullptr) << dlerror();
        init = reinterpret_cast<QnnDspAlgoInitFn>(dlsym(library, "QnnDspAlgoInit"));
        process = reinterpret_cast<QnnDspAlgoProcessFn>(dlsym(library, "QnnDspAlgoProcess"));
        deinit = reinterpret_cast<QnnDspAlgoDeinitFn>(dlsym(library, "QnnDspAlgoDeinit"));
        ASSERT_TRUE(init != nullptr && process != nullptr && deinit != nullptr);
        std::memset(&record, 0, sizeof(record));
        record.backendLibrary = "libQnnHtpV73.so";
        record.modelPath = "/data/local/tmp/pelorix/5761024.dlc";
        record.imageWidth = record.inWidth = 64;
        record.imageHeight = record.inHeight = 32;
        input.FillPattern(4);
        output.Fill(0);
    }
    void TearDown() override {
        if (context != nullptr) {
            EXPECT_EQ(deinit(&context), 0);
            EXPECT_EQ(context, nullptr);
        }
        if (library != nullptr) {
            dlclose(library);
        }
    }
    DspProcessRequest Request(uint8_t runModel = 1) {
        DspProcessRequest request;
        std::memset(&request, 0, sizeof(request));
        request.imageWidth = request.inWidth = 64;
        request.imageHeight = request.inHeight = 32;
        request.inputBuffer = input.Data();
        request.inputSize = input.Size();
        request.outputBuffer = output.Data();
        request.outputSize = output.Size();
        request.runModel = runModel;
        return request;
    }
    bool OutputUntouched() {
        for (uint32_t i = 0; i < output.Size(); ++i) {
            if (output.Data()[i] != 0) {
                return false;
            }
        }
        return true;
    }

    void* library = nullptr;
    QnnDspAlgoInitFn init = nullptr;
    QnnDspAlgoProcessFn process = nullptr;
    QnnDspAlgoDeinitFn deinit = nullptr;
    void* context = nullptr;
    DspInitRecord record;
    MemfdBuffer input{kFrame};
    MemfdBuffer output{kFrame};
};

TEST_F(ReferenceDspTest, RefusesBadInitRecords) {
    EXPECT_NE(init(&context, &record, 292), 0);
    DspInitRecord bad = record;
    bad.backendLibrary = "libQnnCpu.so";
    EXPECT_NE(init(&context, &bad, sizeof(bad)), 0);
    bad = record;
    bad.modelPath = nullptr;
    EXPECT_NE(init(&context, &bad, sizeof(bad)), 0);
    bad.modelPath = "";
    EXPECT_NE(init(&context, &bad, sizeof(bad)), 0);
    EXPECT_EQ(context, nullptr);
}

TEST_F(ReferenceDspTest, CopiesTheFrameWhetherOrNotTheModelRuns) {
    ASSERT_EQ(init(&context, &record, sizeof(record)), 0);
    ASSERT_NE(context, nullptr);
    for (uint8_t runModel : {1, 0}) {
        output.Fill(0);
        const DspProcessRequest request = Request(runModel);
        ASSERT_EQ(process(context, &request, sizeof(request)), 0);
        EXPECT_EQ(std::memcmp(input.Data(), output.Data(), kFrame), 0);
    }
}

TEST_F(ReferenceDspTest, NeverRunsPastEitherBuffer) {
    ASSERT_EQ(init(&context, &record, sizeof(record)), 0);
    DspProcessRequest request = Request();
    EXPECT_NE(process(context, &request, 353), 0);
    request.imageHeight = 33;
    EXPECT_NE(process(context, &request, sizeof(request)), 0);
    request = Request();
    request.outputSize = kFrame - 1;
    EXPECT_NE(process(context, &request, sizeof(request)), 0);
    request = Request();
    request.inputSize = kFrame - 1;
    EXPECT_NE(process(context, &request, sizeof(request)), 0);
    request = Request();
    request.imageWidth = -64;
    EXPECT_NE(process(context, &request, sizeof(request)), 0);
    EXPECT_TRUE(OutputUntouched());
}

}  // namespace
}  // namespace pelorix::test
