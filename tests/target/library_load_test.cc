// The camera service loads the library with the dynamic loader and binds all
// its imports at once (the library is linked to ask for that too); an import
// that the target's libraries lack fails the load there and nowhere else.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "pelorix/pelorix_algo.h"
#include "pelorix/result_codes.h"

namespace {

TEST(LoadedLibrary, BindsEveryImportAndTakesACall) {
    void* library = dlopen(PELORIX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : {"PelorixAlgoInit", "PelorixAlgoProcess", "PelorixAlgoDeinit"}) {
        EXPECT_NE(dlsym(library, name), nullptr) << name << ": " << dlerror();
    }

    auto init = reinterpret_cast<decltype(&PelorixAlgoInit)>(dlsym(library, "PelorixAlgoInit"));
    ASSERT_NE(init, nullptr) << dlerror();
    void* handle = reinterpret_cast<void*>(uintptr_t{0x5A5A});
    PelorixInitParam param{};
    EXPECT_EQ(init(&handle, &param, sizeof(param) + 1), PELORIX_RC_InvalidArgument);
    EXPECT_EQ(handle, reinterpret_cast<void*>(uintptr_t{0x5A5A})) << "a failed init stored a handle";

    EXPECT_EQ(dlclose(library), 0) << dlerror();
}

}  // namespace
