// Loads the Android-configured library the way the camera service does, with
// every import bound at once, and makes one call into it. Exits 0 when the
// library loads, exports its entry points and refuses a bad record size.

#include <dlfcn.h>

#include <cstdio>
#include <initializer_list>

#include "pelorix/pelorix_algo.h"
#include "pelorix/result_codes.h"

int main() {
    void* library = dlopen(PELORIX_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    for (const char* name : {"PelorixAlgoInit", "PelorixAlgoProcess", "PelorixAlgoDeinit"}) {
        if (dlsym(library, name) == nullptr) {
            std::fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
            return 1;
        }
    }
    auto init = reinterpret_cast<decltype(&PelorixAlgoInit)>(dlsym(library, "PelorixAlgoInit"));
    void* handle = nullptr;
    PelorixInitParam param{};
    const int32_t result = init(&handle, &param, sizeof(param) - 1);
    if (result != PELORIX_RC_InvalidArgument || handle != nullptr) {
        std::fprintf(stderr, "PelorixAlgoInit with a short record returned 0x%08x\n",
                     static_cast<unsigned>(result));
        return 1;
    }
    std::printf("loaded %s, PelorixAlgoInit refused a short record with RC_InvalidArgument\n",
                PELORIX_LIBRARY_FILE);
    return dlclose(library) == 0 ? 0 : 1;
}
