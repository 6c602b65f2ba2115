// The camera service loads the library with the dynamic loader and binds its
// imports at once; an import that the target's libraries lack fails the load
// there and nowhere else. Only the three entry points may be visible: any
// other exported name could interpose on the host process's own.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "api/pelorix_algo.h"
#include "common/result_code.h"

namespace {

class LoadedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        mLibrary = dlopen(PELORIX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(mLibrary, nullptr) << dlerror();
    }
    void TearDown() override {
        if (mLibrary != nullptr) {
            EXPECT_EQ(dlclose(mLibrary), 0) << dlerror();
        }
    }
    void* mLibrary = nullptr;
};

TEST_F(LoadedLibrary, ExportsTheThreeEntryPoints) {
    for (const char* name : {"PelorixAlgoInit", "PelorixAlgoProcess", "PelorixAlgoDeinit"}) {
        EXPECT_NE(dlsym(mLibrary, name), nullptr) << name << ": " << dlerror();
    }
}

TEST_F(LoadedLibrary, HidesEverythingElse) {
    // The platform stand-ins and the library's own C++ names.
    for (const char* name : {"__system_property_get", "atrace_setup", "atrace_begin_body", "atrace_end_body",
                             "atrace_is_ready", "atrace_enabled_tags", "_ZN7pelorix8LogPrintEiPKcS1_z",
                             "_ZN7pelorix18ResultCodeToStringEi", "_ZN7pelorix14HasSetPropertyEPKc"}) {
        EXPECT_EQ(dlsym(mLibrary, name), nullptr) << name << " is exported";
    }
}

TEST_F(LoadedLibrary, EntryPointRunsAndRefusesABadRecordSize) {
    auto init = reinterpret_cast<decltype(&PelorixAlgoInit)>(dlsym(mLibrary, "PelorixAlgoInit"));
    ASSERT_NE(init, nullptr) << dlerror();
    void* handle = reinterpret_cast<void*>(uintptr_t{0x5A5A});
    PelorixInitParam param{};
    EXPECT_EQ(init(&handle, &param, sizeof(param) + 1), pelorix::RC_InvalidArgument);
    EXPECT_EQ(handle, reinterpret_cast<void*>(uintptr_t{0x5A5A})) << "a failed init stored a handle";
}

}  // namespace
