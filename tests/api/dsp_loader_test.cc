// LoadQNN and HandleTeardown on a handle set up by hand: what each failure
// leaves in the handle, and that teardown closes whatever was loaded.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "api/dsp_loader.h"
#include "api/stream.h"
#include "config/model_config.h"
#include "fixtures/host_allocator.h"
#include "fixtures/log_capture.h"

namespace pelorix {
namespace {

std::string Library(const char* root) {
    return std::string(PELORIX_TEST_ROOTS) + "/" + root + "/odm/lib64/libnimbrel_cdsp.so";
}

bool Loaded(const char* root) {
    void* library = dlopen(Library(root).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) {
        dlclose(library);
    }
    return library != nullptr;
}

int gReleases = 0;
int CountingRelease(void*) {
    ++gReleases;
    return 0;
}

class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(&param, 0, sizeof(param));
        param.configPath = "/nonexistent/pelorix.xml";
        param.inWidth = 4096;
        param.inHeight = 2304;
        param.allocator = allocator.Table();
        HandleSetup(&handle, &param);
        handle.modelPath = "/data/local/tmp/pelorix/5761024.dlc";
    }
    void TearDown() override { HandleTeardown(&handle); }
    void UseRoot(const char* root) {
        setenv("PELORIX_DEVICE_ROOT", (std::string(PELORIX_TEST_ROOTS) + "/" + root).c_str(), 1);
    }

    test::HostAllocator allocator;
    test::LogCapture log;
    PelorixInitParam param;
    PelorixHandle handle{};
};

TEST_F(LoaderTest, ReleasesALibraryAlreadyHeldBeforeOpening) {
    UseRoot("recording");
    int token = 0;
    handle.dspLibrary = &token;
    handle.dspLibraryRelease = &CountingRelease;
    gReleases = 0;
    ASSERT_EQ(LoadQNN(&handle, &param), RC_OK);
    EXPECT_EQ(gReleases, 1);
    EXPECT_NE(handle.dspLibrary, &token);
    EXPECT_NE(handle.dspContext, nullptr);
}

TEST_F(LoaderTest, MissingLibraryLeavesNothingToClose) {
    UseRoot("missing");
    EXPECT_EQ(LoadQNN(&handle, &param), RC_InitFailed);
    EXPECT_EQ(handle.dspLibrary, nullptr);
    EXPECT_EQ(handle.dspInit, nullptr);
}

TEST_F(LoaderTest, MissingEntryKeepsTheLibraryForTeardown) {
    UseRoot("no_deinit");
    EXPECT_EQ(LoadQNN(&handle, &param), RC_InitFailed);
    EXPECT_NE(handle.dspInit, nullptr);
    EXPECT_NE(handle.dspProcess, nullptr);
    EXPECT_EQ(handle.dspDeinit, nullptr);
    ASSERT_NE(handle.dspLibrary, nullptr);
    EXPECT_TRUE(Loaded("no_deinit"));
    HandleTeardown(&handle);
    EXPECT_EQ(handle.dspLibrary, nullptr);
    EXPECT_FALSE(Loaded("no_deinit"));
    EXPECT_TRUE(handle.modelPath.empty());
    EXPECT_TRUE(handle.configPath.empty());
}

TEST_F(LoaderTest, RefusedModelIsAnErrorWithoutContext) {
    UseRoot("init_fails");
    EXPECT_EQ(LoadQNN(&handle, &param), RC_Error);
    EXPECT_EQ(handle.dspContext, nullptr);
    EXPECT_EQ(log.Count("QNNInit run failed"), 1u);
}

}  // namespace
}  // namespace pelorix
