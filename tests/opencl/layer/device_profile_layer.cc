// The device-profile layer. The ICD loader hands every OpenCL call to this
// layer first; most go on to the implementation below unchanged, a few are
// answered the way an Arm or a Qualcomm GPU would answer them:
//  - the CPU device is reported as a GPU with the profile's vendor string;
//  - Arm: clImportMemoryARM imports a dma-buf-like descriptor (here a memfd,
//    mapped and wrapped in a host-pointer buffer), and the printf context
//    properties are accepted (and dropped: the host's printf goes to stdout);
//  - Qualcomm: clCreateBuffer takes the ION host-pointer record, and
//    clSetPerfHintQCOM records the hint;
//  - a 2D image may lie over a buffer (made as a host-pointer image over the
//    buffer's memory);
//  - kernels may report a smaller work-group limit and another preferred
//    multiple, and a dispatch beyond that limit fails as it would there.

#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl_layer.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "layer/device_profile.h"

namespace pelorix::test::profile {

namespace {

// A pending failure for one entry point, stored under its name in State::faults. Enter counts skip
// down on each call and erases the fault when it fires, so it acts once.
struct Fault {
    cl_int status;
    unsigned skip;
    // Honoured by clCreateBuffer and clImportMemoryARM alone, as they are the two that ask Enter
    // for it; elsewhere a fault stops the call before any object is made.
    bool keepObject;
};

// A platform handle of our own, ahead of the real ones. The loader calls the
// layer before looking at any handle, so it never reaches the implementation.
struct FakePlatform {
    // An OpenCL handle used with the ICD loader starts with a pointer to its dispatch table, so
    // this has to stay the first member.
    const cl_icd_dispatch* dispatch;
};

// A memfd mapping behind imported buffers and the images over them; unmapped
// when the last object over it is destroyed.
struct Mapping {
    uint8_t* address;
    size_t size;
    // Counts the function creating the mapping plus each memory object over it. It starts at 1,
    // and whoever takes it to 0 unmaps and deletes.
    std::atomic<int> users;
};

// The settings tests make and the records the layer takes, shared by all threads and guarded by
// the mutex. The mutex is not recursive, so a function holding it must not call Vendor,
// FindMapping, Enter or another function that locks it.
struct State {
    std::mutex mutex;
    std::string vendor;  // empty: the implementation's own
    Platforms platforms = Platforms::kReal;
    bool hideGpu = false;
    // Empty leaves the device's own answer in place. Otherwise the number of entries is also
    // reported as the number of dimensions.
    std::vector<size_t> workItemSizes;
    size_t kernelWorkGroupSize = 0;
    size_t kernelPreferredMultiple = 0;
    std::vector<DispatchRecord> dispatches;
    // Holds at most one fault per entry point; a second Fail for the same name replaces the first.
    std::map<std::string, Fault> faults;
    std::map<std::string, unsigned long> calls;
    // Raised together with the per-name count, so it equals their sum until Reset clears both.
    unsigned long totalCalls = 0;
    std::vector<CallRecord> callLog;
    // The list as the caller gave it, with the printf pairs and the terminating 0, and not the
    // shortened list handed down.
    std::vector<cl_context_properties> contextProperties;
    // What the caller asked for, before kernel timing adds profiling.
    cl_command_queue_properties queueProperties = 0;
    std::string buildOptions;
    std::vector<KernelArgRecord> kernelArgs;
    std::vector<cl_perf_hint> perfHints;
    ImportRecord import;
    IonRecord ion;
    size_t imageRowPitch = 0;
    void* printfCallback = nullptr;
    size_t printfBufferSize = 0;
    // Lets an image made over an imported buffer find the mapping it has to keep alive. Reset
    // leaves this list alone because objects from an earlier test may still be using the memory.
    std::vector<Mapping*> mappings;
    bool kernelTiming = false;
    // Each event here carries one reference owned by the layer, which KernelTimes or Reset gives
    // back.
    std::vector<std::pair<std::string, cl_event>> timedDispatches;
};

// Reads the environment on each call, so a changed variable takes effect at the next Reset. The
// null check matters because a std::string cannot be built from a null pointer.
std::string DefaultVendor() {
    const char* vendor = std::getenv("PELORIX_CL_VENDOR");
    return vendor != nullptr ? vendor : "";
}

// The lambda runs once, even if several threads arrive together, and the object is deliberately
// not deleted: destructor callbacks of late memory objects still need the mutex and the mapping
// list.
State& S() {
    // Outlives every OpenCL object, even those released at exit.
    static State* state = [] {
        auto* fresh = new State();
        fresh->vendor = DefaultVendor();
        return fresh;
    }();
    return *state;
}

// Atomic and outside State because destructor callbacks change it without taking the mutex. Reset
// does not zero it: objects that are still alive would otherwise drive it negative when they go.
std::atomic<long> gLiveMemObjects{0};
// The implementation's table, set by clInitLayer. Calls made directly through it skip the layer's
// counting and its faults.
const cl_icd_dispatch* gTarget = nullptr;
// Static storage, since the loader is given a pointer to this table and uses it after clInitLayer
// has returned.
cl_icd_dispatch gDispatch;
FakePlatform gFakePlatform{&gDispatch};

// Depth of the layer's calls on this thread (they reach the implementation
// from inside them), for InsideCall.
thread_local int tCallDepth = 0;

// An entry point of the layer that counts as inside a call while it runs.
template <auto Entry>
struct Marked;
// Takes the return type and parameters from the function pointer, so Call has the same signature
// as the entry point it wraps and fits the same slot of the dispatch table.
template <typename R, typename... Args, R (*Entry)(Args...)>
struct Marked<Entry> {
    static R CL_API_CALL Call(Args... args) {
        // The destructor lowers the depth on whichever path the entry point returns. A counter
        // rather than a flag keeps the outer call marked when an inner one ends.
        struct Depth {
            Depth() { ++tCallDepth; }
            ~Depth() { --tCallDepth; }
        } depth;
        return Entry(args...);
    }
};

cl_platform_id Fake() {
    return reinterpret_cast<cl_platform_id>(&gFakePlatform);
}

// Counts the call; true when a fault fires for it, with its status and mode.
bool Enter(const char* entry, cl_int* status, bool* keepObject = nullptr, bool blocking = false) {
    // The count, the log entry and the fault decision happen under one lock, so concurrent calls
    // get distinct places in the order. Status and keepObject are written just when a fault fires;
    // callers must preset them.
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls[entry];
    ++s.totalCalls;
    // Logged as not failed at first and corrected below if a fault fires.
    s.callLog.push_back(CallRecord{entry, false, blocking});
    const auto found = s.faults.find(entry);
    if (found == s.faults.end()) {
        return false;
    }
    // With skip 2 the first call lowers it to 1, the second to 0, and both go through; the third
    // call finds 0 and fails.
    if (found->second.skip > 0) {
        --found->second.skip;
        return false;
    }
    // The last record is still the one pushed above, because the lock has been held since.
    s.callLog.back().failed = true;
    *status = found->second.status;
    if (keepObject != nullptr) {
        *keepObject = found->second.keepObject;
    }
    // Erasing makes the fault one-shot, so a retry of the same call reaches the implementation.
    // The status has to be read out before this.
    s.faults.erase(found);
    return true;
}

// Returns a copy made under the lock, so callers can compare it after the lock is released. It
// must not be called with the lock held.
std::string Vendor() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.vendor;
}

// OpenCL lets callers pass null for the error code, so the create functions report through here.
void SetStatus(cl_int* ret, cl_int status) {
    if (ret != nullptr) {
        *ret = status;
    }
}

// Follows the OpenCL rule for info queries. For the vendor "ARM" the size is 4 with its NUL: a
// null param yields just that 4, and a 3-byte buffer gives CL_INVALID_VALUE with the 4 still
// reported and nothing copied.
cl_int ReturnInfo(const void* value, size_t size, size_t paramSize, void* param, size_t* sizeRet) {
    if (sizeRet != nullptr) {
        *sizeRet = size;
    }
    if (param != nullptr) {
        if (paramSize < size) {
            return CL_INVALID_VALUE;
        }
        std::memcpy(param, value, size);
    }
    return CL_SUCCESS;
}

// Runs when the implementation really destroys the object, which can be later than the caller's
// release if a queued command or another object still refers to it.
void CL_CALLBACK MemDestroyed(cl_mem, void*) {
    gLiveMemObjects.fetch_sub(1);
}

void DropMapping(Mapping* mapping) {
    // fetch_sub returns the value before the subtraction, so 1 means this was the last user.
    if (mapping->users.fetch_sub(1) == 1) {
        munmap(mapping->address, mapping->size);
        State& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The pointer has to leave the list before the delete, as FindMapping reads through each
        // pointer it finds there.
        s.mappings.erase(std::remove(s.mappings.begin(), s.mappings.end(), mapping), s.mappings.end());
        delete mapping;
    }
}

// Registered in place of MemDestroyed, not beside it, so it has to lower the live count itself
// before giving up its share of the mapping.
void CL_CALLBACK MappedMemDestroyed(cl_mem mem, void* mapping) {
    MemDestroyed(mem, nullptr);
    DropMapping(static_cast<Mapping*>(mapping));
}

// Every memory object made through the layer is counted until it is destroyed.
cl_mem Track(cl_mem mem, Mapping* mapping = nullptr) {
    // A failed creation is passed through uncounted, which lets callers wrap the create call
    // directly.
    if (mem == nullptr) {
        return mem;
    }
    gLiveMemObjects.fetch_add(1);
    if (mapping != nullptr) {
        // The share is taken before the callback is registered, because the callback gives it
        // back.
        mapping->users.fetch_add(1);
        gTarget->clSetMemObjectDestructorCallback(mem, MappedMemDestroyed, mapping);
    } else {
        gTarget->clSetMemObjectDestructorCallback(mem, MemDestroyed, nullptr);
    }
    return mem;
}

// Finds the imported mapping that contains an address, which may lie inside it and not just at its
// start. A mapping of 256 bytes at 0x1000 matches 0x1000 to 0x10FF but not 0x1100. Null means
// ordinary host memory, which needs no share.
Mapping* FindMapping(const void* address) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Mapping* mapping : s.mappings) {
        const uint8_t* at = static_cast<const uint8_t*>(address);
        if (at >= mapping->address && at < mapping->address + mapping->size) {
            return mapping;
        }
    }
    return nullptr;
}

// A descriptor is imported or wrapped only when it names memory that big.
bool DescriptorCovers(int fd, size_t size) {
    struct stat info {};
    // The order matters: st_size has a meaning only after fstat succeeded. A file larger than
    // asked is accepted, a smaller one is not, since touching pages beyond a file's end raises
    // SIGBUS.
    return fd >= 0 && fstat(fd, &info) == 0 && static_cast<size_t>(info.st_size) >= size;
}

// ---- platforms and devices ----

cl_int CL_API_CALL GetPlatformIDs(cl_uint numEntries, cl_platform_id* platforms, cl_uint* numPlatforms) {
    cl_int status = CL_SUCCESS;
    if (Enter("clGetPlatformIDs", &status)) {
        return status;
    }
    // The setting is copied under the lock and the lock released, so it is not held during the
    // call into the implementation.
    Platforms mode;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        mode = S().platforms;
    }
    // Success with a count of 0, so the caller sees an empty list and no error status.
    if (mode == Platforms::kNone) {
        if (numPlatforms != nullptr) {
            *numPlatforms = 0;
        }
        return CL_SUCCESS;
    }
    if (mode == Platforms::kReal) {
        return gTarget->clGetPlatformIDs(numEntries, platforms, numPlatforms);
    }
    // With 2 real platforms the caller is told 3. Offering 3 entries fills slot 0 with the extra
    // platform and slots 1 and 2 with the real ones.
    cl_uint real = 0;
    status = gTarget->clGetPlatformIDs(0, nullptr, &real);
    if (status != CL_SUCCESS) {
        return status;
    }
    if (numPlatforms != nullptr) {
        *numPlatforms = real + 1;
    }
    if (platforms != nullptr && numEntries > 0) {
        platforms[0] = Fake();
        // With room for one entry the extra platform takes it, and the implementation is not asked
        // for zero entries.
        if (numEntries > 1) {
            // The total including the extra platform was already written, so null is passed here
            // to keep the smaller real count from replacing it.
            return gTarget->clGetPlatformIDs(numEntries - 1, platforms + 1, nullptr);
        }
    }
    return CL_SUCCESS;
}

// Answers each query on the extra platform with an empty string, so its handle stays out of the
// implementation. This entry does not go through Enter: it is not counted and cannot be made to
// fail.
cl_int CL_API_CALL GetPlatformInfo(cl_platform_id platform, cl_platform_info name, size_t size, void* value,
                                   size_t* sizeRet) {
    if (platform == Fake()) {
        static const char kEmpty[] = "";
        return ReturnInfo(kEmpty, sizeof(kEmpty), size, value, sizeRet);
    }
    return gTarget->clGetPlatformInfo(platform, name, size, value, sizeRet);
}

cl_int CL_API_CALL GetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint numEntries,
                                cl_device_id* devices, cl_uint* numDevices) {
    cl_int status = CL_SUCCESS;
    if (Enter("clGetDeviceIDs", &status)) {
        return status;
    }
    bool hide;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        hide = S().hideGpu;
    }
    // Hiding concerns requests that include the GPU type; a request for CPU devices alone still
    // goes down. The extra platform has no device of any type.
    if (platform == Fake() || ((type & CL_DEVICE_TYPE_GPU) != 0 && hide)) {
        if (numDevices != nullptr) {
            *numDevices = 0;
        }
        return CL_DEVICE_NOT_FOUND;
    }
    // The host may have just a CPU device, so a GPU request is widened to all types. GetDeviceInfo
    // then reports whatever was found as a GPU, and the two have to stay in step.
    if ((type & CL_DEVICE_TYPE_GPU) != 0) {
        type = CL_DEVICE_TYPE_ALL;
    }
    return gTarget->clGetDeviceIDs(platform, type, numEntries, devices, numDevices);
}

// Answers type, vendor and work-item limits from the profile and sends other queries down. Each
// query counts, so a fault's skip value depends on how many the caller makes.
cl_int CL_API_CALL GetDeviceInfo(cl_device_id device, cl_device_info name, size_t size, void* value,
                                 size_t* sizeRet) {
    cl_int status = CL_SUCCESS;
    if (Enter("clGetDeviceInfo", &status)) {
        return status;
    }
    if (name == CL_DEVICE_TYPE) {
        const cl_device_type gpu = CL_DEVICE_TYPE_GPU;
        return ReturnInfo(&gpu, sizeof(gpu), size, value, sizeRet);
    }
    if (name == CL_DEVICE_VENDOR) {
        const std::string vendor = Vendor();
        if (!vendor.empty()) {
            // The added 1 covers the terminating NUL, which OpenCL includes in the size of string
            // answers.
            return ReturnInfo(vendor.c_str(), vendor.size() + 1, size, value, sizeRet);
        }
    }
    // Both queries are answered from the same vector so that they agree: sizes {64, 32} give 2
    // dimensions and an array of 2 entries.
    if (name == CL_DEVICE_MAX_WORK_ITEM_SIZES || name == CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS) {
        std::vector<size_t> sizes;
        {
            std::lock_guard<std::mutex> lock(S().mutex);
            sizes = S().workItemSizes;
        }
        if (!sizes.empty() && name == CL_DEVICE_MAX_WORK_ITEM_SIZES) {
            return ReturnInfo(sizes.data(), sizes.size() * sizeof(size_t), size, value, sizeRet);
        }
        if (!sizes.empty()) {
            const cl_uint dims = static_cast<cl_uint>(sizes.size());
            return ReturnInfo(&dims, sizeof(dims), size, value, sizeRet);
        }
    }
    return gTarget->clGetDeviceInfo(device, name, size, value, sizeRet);
}

// An injected failure returns before the call goes down, so the caller's reference is still held
// afterwards. The other release functions of the layer behave the same way.
cl_int CL_API_CALL ReleaseDevice(cl_device_id device) {
    cl_int status = CL_SUCCESS;
    if (Enter("clReleaseDevice", &status)) {
        return status;
    }
    return gTarget->clReleaseDevice(device);
}

// ---- extension functions ----

cl_mem CL_API_CALL ImportMemoryARM(cl_context context, cl_mem_flags flags,
                                   const cl_import_properties_arm* properties, void* memory, size_t size,
                                   cl_int* errcodeRet) {
    // Records what was asked first, then applies the fault, and imports last. LastImport therefore
    // shows the arguments even of a call that failed or was refused.
    cl_int status = CL_SUCCESS;
    bool keep = false;
    const bool failed = Enter("clImportMemoryARM", &status, &keep);
    ImportRecord record;
    record.flags = flags;
    // Walks key and value pairs up to the key 0, which is stored too: type, dma-buf, 0 gives 3
    // entries. A null list leaves the record empty and is refused below.
    for (const cl_import_properties_arm* p = properties; p != nullptr; p += 2) {
        record.properties.push_back(p[0]);
        if (p[0] == 0) {
            break;
        }
        record.properties.push_back(p[1]);
    }
    // The memory argument points to the descriptor; it is not the descriptor itself.
    record.fd = memory != nullptr ? *static_cast<const int*>(memory) : -1;
    record.size = size;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().import = record;
    }
    // With keepObject the import goes on to make a real buffer and the fault's status is reported
    // at the end.
    if (failed && !keep) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    // Looks at the first pair alone, so the import type has to lead the list.
    const bool dmaBuf = record.properties.size() >= 3 && record.properties[0] == CL_IMPORT_TYPE_ARM &&
                        record.properties[1] == CL_IMPORT_TYPE_DMA_BUF_ARM;
    if (!dmaBuf || size == 0 || !DescriptorCovers(record.fd, size)) {
        SetStatus(errcodeRet, CL_INVALID_VALUE);
        return nullptr;
    }
    // A shared mapping makes writes through the buffer visible to others that map the same
    // descriptor, and the other way round.
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, record.fd, 0);
    if (address == MAP_FAILED) {
        SetStatus(errcodeRet, CL_INVALID_VALUE);
        return nullptr;
    }
    // The initial user is this function, which keeps the memory mapped until the buffer has taken
    // its own share.
    auto* mapping = new Mapping{static_cast<uint8_t*>(address), size, {1}};
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        // Registered before the caller gets the buffer, so an image made over it can find the
        // mapping.
        S().mappings.push_back(mapping);
    }
    cl_int created = CL_SUCCESS;
    // CL_MEM_USE_HOST_PTR puts the buffer on the mapped memory itself; without it the descriptor's
    // contents would not be shared.
    cl_mem mem = gTarget->clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, size, address, &created);
    Track(mem, mapping);
    // On success the users go from 1 to 2 in Track and back to 1 here. If the buffer was not made,
    // Track adds nothing and this takes 1 to 0, which unmaps the memory.
    DropMapping(mapping);  // the buffer holds it from here
    SetStatus(errcodeRet, failed ? status : created);
    return mem;
}

// Stores a hint just when context and value pass the checks, so PerfHints lists accepted hints in
// call order.
cl_int CL_API_CALL SetPerfHintQCOM(cl_context context, cl_perf_hint hint) {
    cl_int status = CL_SUCCESS;
    if (Enter("clSetPerfHintQCOM", &status)) {
        return status;
    }
    if (context == nullptr) {
        return CL_INVALID_CONTEXT;
    }
    if (hint != CL_PERF_HINT_HIGH_QCOM && hint != CL_PERF_HINT_NORMAL_QCOM && hint != CL_PERF_HINT_LOW_QCOM) {
        return CL_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(S().mutex);
    S().perfHints.push_back(hint);
    return CL_SUCCESS;
}

void* CL_API_CALL GetExtensionFunctionAddressForPlatform(cl_platform_id platform, const char* name) {
    cl_int status = CL_SUCCESS;
    // Enter stands first so that a lookup on the extra platform is still counted before it gets
    // null.
    if (Enter("clGetExtensionFunctionAddressForPlatform", &status) || platform == Fake()) {
        return nullptr;
    }
    const std::string vendor = Vendor();
    if (vendor == "ARM" && std::strcmp(name, "clImportMemoryARM") == 0) {
        // Hands out the wrapped function, because calls through this pointer bypass the dispatch
        // table and would otherwise not be marked as inside the layer. The vendor has to match
        // exactly, so each function is offered by its own profile alone.
        return reinterpret_cast<void*>(&Marked<ImportMemoryARM>::Call);
    }
    if (vendor == "QUALCOMM" && std::strcmp(name, "clSetPerfHintQCOM") == 0) {
        return reinterpret_cast<void*>(&Marked<SetPerfHintQCOM>::Call);
    }
    return gTarget->clGetExtensionFunctionAddressForPlatform(platform, name);
}

// ---- contexts and queues ----

cl_context CL_API_CALL CreateContext(const cl_context_properties* properties, cl_uint numDevices,
                                     const cl_device_id* devices,
                                     void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                                     void* userData, cl_int* errcodeRet) {
    // Sorts the properties into two lists: everything for the record, and the part the host can
    // take. For Arm with platform, callback and buffer size the first holds 7 entries and the
    // second 3, each with its closing 0.
    cl_int status = CL_SUCCESS;
    std::vector<cl_context_properties> all;
    std::vector<cl_context_properties> passed;
    void* callback = nullptr;
    size_t bufferSize = 0;
    const bool arm = Vendor() == "ARM";
    bool badProperty = false;
    for (const cl_context_properties* p = properties; p != nullptr && p[0] != 0; p += 2) {
        all.push_back(p[0]);
        all.push_back(p[1]);
        if (p[0] == CL_PRINTF_CALLBACK_ARM || p[0] == CL_PRINTF_BUFFERSIZE_ARM) {
            // The printf keys are known to the Arm profile alone; under another vendor they make
            // the whole call fail. The loop still runs on so that the record is complete.
            badProperty = badProperty || !arm;
            if (p[0] == CL_PRINTF_CALLBACK_ARM) {
                callback = reinterpret_cast<void*>(p[1]);
            } else {
                bufferSize = static_cast<size_t>(p[1]);
            }
            // Leaves the printf pair out of the list handed down, since the host's implementation
            // need not know these keys.
            continue;
        }
        // The extra platform's handle means nothing to the implementation, so a context on it is
        // refused here.
        if (p[0] == CL_CONTEXT_PLATFORM && reinterpret_cast<cl_platform_id>(p[1]) == Fake()) {
            badProperty = true;
        }
        passed.push_back(p[0]);
        passed.push_back(p[1]);
    }
    // The closing 0 is added just when a list was given, so a null list leaves both vectors empty
    // and is handed down as null again.
    if (properties != nullptr) {
        all.push_back(0);
        passed.push_back(0);
    }
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        // Stored ahead of the fault check, so the properties can be read after a failed creation
        // too.
        S().contextProperties = all;
        S().printfCallback = callback;
        S().printfBufferSize = bufferSize;
    }
    if (Enter("clCreateContext", &status)) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    // Checked after Enter, so an injected status wins over the one for a bad property.
    if (badProperty) {
        SetStatus(errcodeRet, CL_INVALID_PROPERTY);
        return nullptr;
    }
    return gTarget->clCreateContext(passed.empty() ? nullptr : passed.data(), numDevices, devices, notify,
                                    userData, errcodeRet);
}

cl_int CL_API_CALL ReleaseContext(cl_context context) {
    cl_int status = CL_SUCCESS;
    if (Enter("clReleaseContext", &status)) {
        return status;
    }
    return gTarget->clReleaseContext(context);
}

// Notes the requested properties before the fault check, then makes the queue.
cl_command_queue CL_API_CALL CreateCommandQueue(cl_context context, cl_device_id device,
                                                cl_command_queue_properties properties, cl_int* errcodeRet) {
    cl_int status = CL_SUCCESS;
    bool timing = false;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().queueProperties = properties;
        timing = S().kernelTiming;
    }
    if (Enter("clCreateCommandQueue", &status)) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    // Events give start and end times only on a queue with profiling enabled, so timing adds the
    // flag without the caller knowing.
    const cl_command_queue_properties made = timing ? properties | CL_QUEUE_PROFILING_ENABLE : properties;
    return gTarget->clCreateCommandQueue(context, device, made, errcodeRet);
}

cl_int CL_API_CALL ReleaseCommandQueue(cl_command_queue queue) {
    cl_int status = CL_SUCCESS;
    if (Enter("clReleaseCommandQueue", &status)) {
        return status;
    }
    return gTarget->clReleaseCommandQueue(queue);
}

// ---- programs and kernels ----

cl_program CL_API_CALL CreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                               const size_t* lengths, cl_int* errcodeRet) {
    cl_int status = CL_SUCCESS;
    if (Enter("clCreateProgramWithSource", &status)) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    return gTarget->clCreateProgramWithSource(context, count, strings, lengths, errcodeRet);
}

cl_program CL_API_CALL CreateProgramWithBinary(cl_context context, cl_uint numDevices,
                                               const cl_device_id* devices, const size_t* lengths,
                                               const unsigned char** binaries, cl_int* binaryStatus,
                                               cl_int* errcodeRet) {
    cl_int status = CL_SUCCESS;
    if (Enter("clCreateProgramWithBinary", &status)) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    return gTarget->clCreateProgramWithBinary(context, numDevices, devices, lengths, binaries, binaryStatus,
                                              errcodeRet);
}

cl_int CL_API_CALL BuildProgram(cl_program program, cl_uint numDevices, const cl_device_id* devices,
                                const char* options, void(CL_CALLBACK* notify)(cl_program, void*),
                                void* userData) {
    cl_int status = CL_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        // Null options are stored as an empty string, so the two cannot be told apart later.
        S().buildOptions = options != nullptr ? options : "";
    }
    // A fault here leaves the program unbuilt, as the implementation does not see the call.
    if (Enter("clBuildProgram", &status)) {
        return status;
    }
    return gTarget->clBuildProgram(program, numDevices, devices, options, notify, userData);
}

cl_int CL_API_CALL GetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info name,
                                       size_t size, void* value, size_t* sizeRet) {
    cl_int status = CL_SUCCESS;
    if (Enter("clGetProgramBuildInfo", &status)) {
        return status;
    }
    return gTarget->clGetProgramBuildInfo(program, device, name, size, value, sizeRet);
}

cl_int CL_API_CALL ReleaseProgram(cl_program program) {
    cl_int status = CL_SUCCESS;
    if (Enter("clReleaseProgram", &status)) {
        return status;
    }
    return gTarget->clReleaseProgram(program);
}

cl_kernel CL_API_CALL CreateKernel(cl_program program, const char* name, cl_int* errcodeRet) {
    cl_int status = CL_SUCCESS;
    // A failed creation gives null with the fault's status and makes no kernel, so nothing has to
    // be released for it.
    if (Enter("clCreateKernel", &status)) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    return gTarget->clCreateKernel(program, name, errcodeRet);
}

// Keeps the index and size of each argument in call order but not its value. Setting the same
// index again adds another entry, and calls that fail are recorded too.
cl_int CL_API_CALL SetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
    cl_int status = CL_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().kernelArgs.push_back({index, size});
    }
    if (Enter("clSetKernelArg", &status)) {
        return status;
    }
    return gTarget->clSetKernelArg(kernel, index, size, value);
}

cl_int CL_API_CALL ReleaseKernel(cl_kernel kernel) {
    cl_int status = CL_SUCCESS;
    if (Enter("clReleaseKernel", &status)) {
        return status;
    }
    return gTarget->clReleaseKernel(kernel);
}

// ---- dispatch and events ----

cl_int CL_API_CALL GetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device,
                                          cl_kernel_work_group_info name, size_t size, void* value,
                                          size_t* sizeRet) {
    // The overrides are one pair for all kernels. A 0 means no override, so each of the two can be
    // replaced on its own.
    cl_int status = CL_SUCCESS;
    if (Enter("clGetKernelWorkGroupInfo", &status)) {
        return status;
    }
    size_t limit = 0;
    size_t multiple = 0;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        limit = S().kernelWorkGroupSize;
        multiple = S().kernelPreferredMultiple;
    }
    // The limit reported here is the same value EnqueueNDRangeKernel enforces, so a caller that
    // honours the answer is not refused by the layer.
    if (name == CL_KERNEL_WORK_GROUP_SIZE && limit != 0) {
        return ReturnInfo(&limit, sizeof(limit), size, value, sizeRet);
    }
    if (name == CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE && multiple != 0) {
        return ReturnInfo(&multiple, sizeof(multiple), size, value, sizeRet);
    }
    return gTarget->clGetKernelWorkGroupInfo(kernel, device, name, size, value, sizeRet);
}

cl_int CL_API_CALL EnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint workDim,
                                        const size_t* offset, const size_t* global, const size_t* local,
                                        cl_uint numEvents, const cl_event* waitList, cl_event* event) {
    // Zeroed, so dimensions beyond workDim stay 0, and an unnamed local size reads as all 0.
    DispatchRecord record{};
    char name[128] = {};
    // One byte is held back so that the name keeps its terminating NUL. If the query fails, for
    // example for a name too long for the buffer, the record's kernel stays empty.
    if (gTarget->clGetKernelInfo(kernel, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr) ==
        CL_SUCCESS) {
        record.kernel = name;
    }
    record.workDim = workDim;
    size_t items = 1;
    // The bound of 3 protects the fixed arrays of the record if the caller passes a larger
    // workDim.
    for (cl_uint d = 0; d < workDim && d < 3; ++d) {
        record.global[d] = global != nullptr ? global[d] : 0;
        record.local[d] = local != nullptr ? local[d] : 0;
        // Multiplies up the work-group size: local {8, 4} gives 32, which a limit of 16 refuses.
        // Without a local size it stays 1, so the layer's limit does not apply.
        items *= local != nullptr ? local[d] : 1;
    }
    size_t limit = 0;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        // Recorded before the fault and the limit are looked at, so refused dispatches are listed
        // as well.
        S().dispatches.push_back(record);
        limit = S().kernelWorkGroupSize;
    }
    cl_int status = CL_SUCCESS;
    if (Enter("clEnqueueNDRangeKernel", &status)) {
        return status;
    }
    // Comes after Enter, so the call is counted even when the limit refuses it; the call log marks
    // it as not failed, since no fault fired.
    if (limit != 0 && items > limit) {
        return CL_INVALID_WORK_GROUP_SIZE;
    }
    bool timing = false;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        timing = S().kernelTiming;
    }
    if (!timing) {
        return gTarget->clEnqueueNDRangeKernel(queue, kernel, workDim, offset, global, local, numEvents,
                                               waitList, event);
    }
    // The caller's event is retained for the timing; without one the layer
    // makes its own.
    cl_event kept = nullptr;
    // The event goes into a local first, so the layer gets one even if the caller passed null.
    status = gTarget->clEnqueueNDRangeKernel(queue, kernel, workDim, offset, global, local, numEvents,
                                             waitList, &kept);
    if (status == CL_SUCCESS && kept != nullptr) {
        if (event != nullptr) {
            *event = kept;
            // The enqueue returns one reference. The caller will release that one, so the layer
            // needs a second for itself; with no caller event the single reference stays with the
            // layer.
            gTarget->clRetainEvent(kept);
        }
        std::lock_guard<std::mutex> lock(S().mutex);
        // Ownership of the layer's reference moves into the list here.
        S().timedDispatches.emplace_back(record.kernel, kept);
    }
    return status;
}

// Counts the flush and passes it on. A fault returns without submitting anything to the device.
cl_int CL_API_CALL Flush(cl_command_queue queue) {
    cl_int status = CL_SUCCESS;
    if (Enter("clFlush", &status)) {
        return status;
    }
    return gTarget->clFlush(queue);
}

// With a fault the call returns at once, so commands queued before it may still be running.
cl_int CL_API_CALL Finish(cl_command_queue queue) {
    cl_int status = CL_SUCCESS;
    if (Enter("clFinish", &status)) {
        return status;
    }
    return gTarget->clFinish(queue);
}

cl_int CL_API_CALL EnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset,
                                     size_t size, void* ptr, cl_uint numEvents, const cl_event* waitList,
                                     cl_event* event) {
    cl_int status = CL_SUCCESS;
    // Any value other than CL_FALSE is logged as blocking, which lets a test tell a waiting read
    // from one that returns at once. On a fault the destination memory is left untouched.
    if (Enter("clEnqueueReadBuffer", &status, nullptr, blocking != CL_FALSE)) {
        return status;
    }
    return gTarget->clEnqueueReadBuffer(queue, buffer, blocking, offset, size, ptr, numEvents, waitList,
                                        event);
}

cl_int CL_API_CALL EnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset,
                                      size_t size, const void* ptr, cl_uint numEvents,
                                      const cl_event* waitList, cl_event* event) {
    cl_int status = CL_SUCCESS;
    // Logged like a read; on a fault nothing is queued and the buffer keeps its contents.
    if (Enter("clEnqueueWriteBuffer", &status, nullptr, blocking != CL_FALSE)) {
        return status;
    }
    return gTarget->clEnqueueWriteBuffer(queue, buffer, blocking, offset, size, ptr, numEvents, waitList,
                                         event);
}

void* CL_API_CALL EnqueueMapBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                   cl_map_flags flags, size_t offset, size_t size, cl_uint numEvents,
                                   const cl_event* waitList, cl_event* event, cl_int* errcodeRet) {
    cl_int status = CL_SUCCESS;
    // This call returns a pointer, so a fault shows as null with the status in the error code, if
    // the caller asked for one.
    if (Enter("clEnqueueMapBuffer", &status, nullptr, blocking != CL_FALSE)) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    return gTarget->clEnqueueMapBuffer(queue, buffer, blocking, flags, offset, size, numEvents, waitList,
                                       event, errcodeRet);
}

cl_int CL_API_CALL EnqueueUnmapMemObject(cl_command_queue queue, cl_mem mem, void* mapped, cl_uint numEvents,
                                         const cl_event* waitList, cl_event* event) {
    cl_int status = CL_SUCCESS;
    // On a fault the region stays mapped, as the unmap is not queued.
    if (Enter("clEnqueueUnmapMemObject", &status)) {
        return status;
    }
    return gTarget->clEnqueueUnmapMemObject(queue, mem, mapped, numEvents, waitList, event);
}

// Counts waits made by the caller. KernelTimes waits through gTarget instead, so its waiting does
// not show in the counts.
cl_int CL_API_CALL WaitForEvents(cl_uint count, const cl_event* events) {
    cl_int status = CL_SUCCESS;
    if (Enter("clWaitForEvents", &status)) {
        return status;
    }
    return gTarget->clWaitForEvents(count, events);
}

cl_int CL_API_CALL GetEventInfo(cl_event event, cl_event_info name, size_t size, void* value,
                                size_t* sizeRet) {
    cl_int status = CL_SUCCESS;
    if (Enter("clGetEventInfo", &status)) {
        return status;
    }
    return gTarget->clGetEventInfo(event, name, size, value, sizeRet);
}

cl_int CL_API_CALL GetEventProfilingInfo(cl_event event, cl_profiling_info name, size_t size, void* value,
                                         size_t* sizeRet) {
    cl_int status = CL_SUCCESS;
    if (Enter("clGetEventProfilingInfo", &status)) {
        return status;
    }
    return gTarget->clGetEventProfilingInfo(event, name, size, value, sizeRet);
}

// A release by the caller drops the caller's reference alone; an event kept for timing lives on
// until the layer lets it go.
cl_int CL_API_CALL ReleaseEvent(cl_event event) {
    cl_int status = CL_SUCCESS;
    if (Enter("clReleaseEvent", &status)) {
        return status;
    }
    return gTarget->clReleaseEvent(event);
}

// ---- memory objects ----

cl_mem CL_API_CALL CreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* hostPtr,
                                cl_int* errcodeRet) {
    // Makes either a plain buffer or, with the Qualcomm flag, one over ION memory, and joins both
    // paths at Track so that each buffer is counted.
    cl_int status = CL_SUCCESS;
    bool keep = false;
    const bool failed = Enter("clCreateBuffer", &status, &keep);
    if (failed && !keep) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    cl_int created = CL_SUCCESS;
    cl_mem mem = nullptr;
    if ((flags & CL_MEM_EXT_HOST_PTR_QCOM) != 0) {
        // The ION form needs the Qualcomm profile, a record to read and CL_MEM_USE_HOST_PTR beside
        // the vendor flag; the null check has to come before the record is read.
        if (Vendor() != "QUALCOMM" || hostPtr == nullptr || (flags & CL_MEM_USE_HOST_PTR) == 0) {
            SetStatus(errcodeRet, CL_INVALID_VALUE);
            return nullptr;
        }
        // Here hostPtr points to a description of the memory; the memory's own address is
        // ion_hostptr inside it.
        const auto* record = static_cast<const cl_mem_ion_host_ptr*>(hostPtr);
        IonRecord ion{flags,
                      size,
                      record->ext_host_ptr.allocation_type,
                      record->ext_host_ptr.host_cache_policy,
                      record->ion_filedesc,
                      record->ion_hostptr};
        {
            std::lock_guard<std::mutex> lock(S().mutex);
            // Stored before the type and the descriptor are checked, so a refused record can be
            // read through LastIon.
            S().ion = ion;
        }
        if (ion.allocationType != CL_MEM_ION_HOST_PTR_QCOM || !DescriptorCovers(ion.fd, size)) {
            SetStatus(errcodeRet, CL_INVALID_VALUE);
            return nullptr;
        }
        // The host does not know the vendor flag, so it is masked out. CL_MEM_USE_HOST_PTR stays
        // set, which puts the buffer directly on the caller's memory.
        mem = gTarget->clCreateBuffer(context, flags & ~static_cast<cl_mem_flags>(CL_MEM_EXT_HOST_PTR_QCOM),
                                      size, ion.hostPtr, &created);
    } else {
        mem = gTarget->clCreateBuffer(context, flags, size, hostPtr, &created);
    }
    Track(mem);
    // With keepObject the caller gets a real buffer together with the failing status, and still
    // has to release it.
    SetStatus(errcodeRet, failed ? status : created);
    return mem;
}

cl_mem CL_API_CALL CreateSubBuffer(cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type type,
                                   const void* info, cl_int* errcodeRet) {
    cl_int status = CL_SUCCESS;
    if (Enter("clCreateSubBuffer", &status)) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    // A sub-buffer is a memory object of its own, so it adds to the live count beside its parent.
    return Track(gTarget->clCreateSubBuffer(buffer, flags, type, info, errcodeRet));
}

cl_mem CL_API_CALL CreateImage(cl_context context, cl_mem_flags flags, const cl_image_format* format,
                               const cl_image_desc* desc, void* hostPtr, cl_int* errcodeRet) {
    cl_int status = CL_SUCCESS;
    if (desc != nullptr) {
        std::lock_guard<std::mutex> lock(S().mutex);
        // Noted before the fault check, and left at its former value when no description is given.
        S().imageRowPitch = desc->image_row_pitch;
    }
    if (Enter("clCreateImage", &status)) {
        SetStatus(errcodeRet, status);
        return nullptr;
    }
    // Images that are not 2D or do not lie over a buffer need no help and go down as they are.
    if (desc == nullptr || desc->image_type != CL_MEM_OBJECT_IMAGE2D || desc->buffer == nullptr) {
        return Track(gTarget->clCreateImage(context, flags, format, desc, hostPtr, errcodeRet));
    }
    // A 2D image over a buffer: a host-pointer image over the buffer's memory.
    void* memory = nullptr;
    size_t bufferSize = 0;
    // The buffer must have been made over host memory, since that address is what the image is
    // laid on. A device-only buffer reports null and is refused, as is a call that brings a host
    // pointer of its own.
    if (hostPtr != nullptr ||
        gTarget->clGetMemObjectInfo(desc->buffer, CL_MEM_HOST_PTR, sizeof(memory), &memory, nullptr) !=
            CL_SUCCESS ||
        gTarget->clGetMemObjectInfo(desc->buffer, CL_MEM_SIZE, sizeof(bufferSize), &bufferSize, nullptr) !=
            CL_SUCCESS ||
        memory == nullptr) {
        SetStatus(errcodeRet, CL_INVALID_OPERATION);
        return nullptr;
    }
    // The rows have to fit the buffer: a pitch of 256 bytes and a height of 4 need 1024, so a
    // buffer of 1000 bytes is refused.
    if (desc->image_row_pitch * desc->image_height > bufferSize) {
        SetStatus(errcodeRet, CL_INVALID_IMAGE_SIZE);
        return nullptr;
    }
    // Works on a copy because the caller's description is const. The buffer field is cleared so
    // that the implementation sees an ordinary host-pointer image.
    cl_image_desc own = *desc;
    own.buffer = nullptr;
    cl_mem image =
        gTarget->clCreateImage(context, flags | CL_MEM_USE_HOST_PTR, format, &own, memory, errcodeRet);
    // Over an imported buffer the image takes its own share of the mapping, so the memory stays
    // mapped if the buffer is released first.
    return Track(image, image != nullptr ? FindMapping(memory) : nullptr);
}

// Does not lower the live count: that happens in the destructor callback once the last reference
// is gone.
cl_int CL_API_CALL ReleaseMemObject(cl_mem mem) {
    cl_int status = CL_SUCCESS;
    if (Enter("clReleaseMemObject", &status)) {
        return status;
    }
    return gTarget->clReleaseMemObject(mem);
}

cl_int CL_API_CALL GetContextInfo(cl_context context, cl_context_info name, size_t size, void* value,
                                  size_t* sizeRet) {
    cl_int status = CL_SUCCESS;
    if (Enter("clGetContextInfo", &status)) {
        return status;
    }
    return gTarget->clGetContextInfo(context, name, size, value, sizeRet);
}

}  // namespace

// ---- control ----

void Reset() {
    // Clears settings, faults and records in one locked step. Mappings and the live object count
    // are left out, because they describe objects that may still exist.
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.vendor = DefaultVendor();
    s.platforms = Platforms::kReal;
    s.hideGpu = false;
    s.workItemSizes.clear();
    s.kernelWorkGroupSize = 0;
    s.kernelPreferredMultiple = 0;
    s.dispatches.clear();
    s.faults.clear();
    s.calls.clear();
    s.totalCalls = 0;
    s.callLog.clear();
    s.contextProperties.clear();
    s.queueProperties = 0;
    s.buildOptions.clear();
    s.kernelArgs.clear();
    s.perfHints.clear();
    s.import = ImportRecord();
    s.ion = IonRecord();
    s.imageRowPitch = 0;
    s.printfCallback = nullptr;
    s.printfBufferSize = 0;
    s.kernelTiming = false;
    // The kept events have to be released before the list is cleared, or their references would be
    // lost. Going through gTarget keeps these releases out of the counts just zeroed.
    for (const auto& dispatch : s.timedDispatches) {
        gTarget->clReleaseEvent(dispatch.second);
    }
    s.timedDispatches.clear();
}

// Takes effect at the next query; what a caller has already read or created stays as it was.
void SetVendor(const std::string& vendor) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().vendor = vendor;
}

void SetPlatforms(Platforms platforms) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().platforms = platforms;
}

void HideGpu(bool hide) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().hideGpu = hide;
}

void SetWorkItemSizes(const std::vector<size_t>& sizes) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().workItemSizes = sizes;
}

// The limit changes both the answer to the query and which dispatches are accepted; the multiple
// changes the answer alone.
void SetKernelWorkGroup(size_t limit, size_t preferredMultiple) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().kernelWorkGroupSize = limit;
    S().kernelPreferredMultiple = preferredMultiple;
}

// Switch it on before the queue is created. Dispatches on an older queue without profiling are
// still kept, but they yield no times and add 0 seconds.
void SetKernelTiming(bool on) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().kernelTiming = on;
}

std::vector<KernelTime> KernelTimes() {
    std::vector<std::pair<std::string, cl_event>> kept;
    {
        std::lock_guard<std::mutex> lock(S().mutex);
        // Swapping empties the shared list and frees the lock before the waiting below, so other
        // threads can go on dispatching. A second call reports just what was dispatched since.
        kept.swap(S().timedDispatches);
    }
    std::vector<KernelTime> times;
    for (const auto& [kernel, event] : kept) {
        cl_ulong start = 0;
        cl_ulong end = 0;
        // The wait comes first because the times exist only once the command has completed. If any
        // step fails the dispatch is still counted, with no time added.
        const bool timed = gTarget->clWaitForEvents(1, &event) == CL_SUCCESS &&
                           gTarget->clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof(start),
                                                            &start, nullptr) == CL_SUCCESS &&
                           gTarget->clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END, sizeof(end),
                                                            &end, nullptr) == CL_SUCCESS;
        gTarget->clReleaseEvent(event);
        // A linear search over a vector keeps the kernels in the order first seen, which a map
        // would lose.
        auto found =
            std::find_if(times.begin(), times.end(), [&](const KernelTime& t) { return t.kernel == kernel; });
        if (found == times.end()) {
            found = times.insert(times.end(), KernelTime{kernel, 0, 0});
        }
        ++found->dispatches;
        // OpenCL gives the times in nanoseconds, so a span of 2500000 becomes 0.0025 seconds. The
        // comparison keeps the unsigned difference from wrapping when the end is not after the
        // start.
        found->seconds += timed && end > start ? static_cast<double>(end - start) * 1e-9 : 0;
    }
    return times;
}

std::vector<DispatchRecord> Dispatches() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().dispatches;
}

// Skip counts calls from this moment on, not from the last Reset. Arming the same entry again
// discards the fault that was waiting.
void Fail(const std::string& entry, cl_int status, unsigned skip, bool keepObject) {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().faults[entry] = Fault{status, skip, keepObject};
}

unsigned long Calls(const std::string& entry) {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (entry.empty()) {
        return S().totalCalls;
    }
    // Uses find so that asking for an entry that was not called gives 0 without adding it to the
    // map.
    const auto found = S().calls.find(entry);
    return found != S().calls.end() ? found->second : 0;
}

std::vector<CallRecord> CallLog() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().callLog;
}

// Drops the ordered log alone. The counts behind Calls go on, so after this the two no longer
// match.
void ClearCallLog() {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().callLog.clear();
}

// Returns a copy taken under the lock, as the other record getters do, so the result stays valid
// while further calls come in.
std::vector<cl_context_properties> LastContextProperties() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().contextProperties;
}

cl_command_queue_properties LastQueueProperties() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().queueProperties;
}

std::string LastBuildOptions() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().buildOptions;
}

std::vector<KernelArgRecord> KernelArgs() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().kernelArgs;
}

std::vector<cl_perf_hint> PerfHints() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().perfHints;
}

ImportRecord LastImport() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().import;
}

IonRecord LastIon() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().ion;
}

size_t LastImageRowPitch() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().imageRowPitch;
}

void* PrintfCallback() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().printfCallback;
}

size_t PrintfBufferSize() {
    std::lock_guard<std::mutex> lock(S().mutex);
    return S().printfBufferSize;
}

long LiveMemObjects() {
    return gLiveMemObjects.load();
}

// The depth is per thread, so a call running on one thread does not mark the others.
bool InsideCall() {
    return tCallDepth > 0;
}

}  // namespace pelorix::test::profile

// ---- the layer's entry points for the ICD loader ----

extern "C" PELORIX_PROFILE_API cl_int CL_API_CALL clGetLayerInfo(cl_layer_info name, size_t size, void* value,
                                                                 size_t* sizeRet) {
    // The API version is the one query answered; the loader reads it to learn which layer
    // interface this library speaks.
    if (name != CL_LAYER_API_VERSION) {
        return CL_INVALID_VALUE;
    }
    const cl_layer_api_version version = CL_LAYER_API_VERSION_100;
    return pelorix::test::profile::ReturnInfo(&version, sizeof(version), size, value, sizeRet);
}

extern "C" PELORIX_PROFILE_API cl_int CL_API_CALL clInitLayer(cl_uint numEntries,
                                                              const cl_icd_dispatch* target,
                                                              cl_uint* numEntriesRet,
                                                              const cl_icd_dispatch** layerDispatch) {
    using namespace pelorix::test::profile;
    // The dispatch table consists of function pointers, so its size divided by a pointer's size is
    // the number of entries.
    constexpr cl_uint kEntries = sizeof(cl_icd_dispatch) / sizeof(void*);
    // A table shorter than this header's would be read past its end by the copy below, so it is
    // refused before anything is stored.
    if (target == nullptr || numEntriesRet == nullptr || layerDispatch == nullptr || numEntries < kEntries) {
        return CL_INVALID_VALUE;
    }
    gTarget = target;
    // The whole table is copied before single entries are replaced, so whatever is not listed
    // below goes straight to the implementation, neither counted nor marked as inside the layer.
    gDispatch = *target;
    // Each replacement goes through Marked, which InsideCall depends on. A new entry point needs
    // its function above and a line here; for counting and faults it also has to call Enter with
    // its OpenCL name.
    gDispatch.clGetPlatformIDs = Marked<GetPlatformIDs>::Call;
    gDispatch.clGetPlatformInfo = Marked<GetPlatformInfo>::Call;
    gDispatch.clGetDeviceIDs = Marked<GetDeviceIDs>::Call;
    gDispatch.clGetDeviceInfo = Marked<GetDeviceInfo>::Call;
    gDispatch.clReleaseDevice = Marked<ReleaseDevice>::Call;
    gDispatch.clGetExtensionFunctionAddressForPlatform = Marked<GetExtensionFunctionAddressForPlatform>::Call;
    gDispatch.clCreateContext = Marked<CreateContext>::Call;
    gDispatch.clReleaseContext = Marked<ReleaseContext>::Call;
    gDispatch.clGetContextInfo = Marked<GetContextInfo>::Call;
    gDispatch.clCreateCommandQueue = Marked<CreateCommandQueue>::Call;
    gDispatch.clReleaseCommandQueue = Marked<ReleaseCommandQueue>::Call;
    gDispatch.clCreateProgramWithSource = Marked<CreateProgramWithSource>::Call;
    gDispatch.clCreateProgramWithBinary = Marked<CreateProgramWithBinary>::Call;
    gDispatch.clBuildProgram = Marked<BuildProgram>::Call;
    gDispatch.clGetProgramBuildInfo = Marked<GetProgramBuildInfo>::Call;
    gDispatch.clReleaseProgram = Marked<ReleaseProgram>::Call;
    gDispatch.clCreateKernel = Marked<CreateKernel>::Call;
    gDispatch.clSetKernelArg = Marked<SetKernelArg>::Call;
    gDispatch.clReleaseKernel = Marked<ReleaseKernel>::Call;
    gDispatch.clGetKernelWorkGroupInfo = Marked<GetKernelWorkGroupInfo>::Call;
    gDispatch.clEnqueueNDRangeKernel = Marked<EnqueueNDRangeKernel>::Call;
    gDispatch.clFlush = Marked<Flush>::Call;
    gDispatch.clFinish = Marked<Finish>::Call;
    gDispatch.clEnqueueReadBuffer = Marked<EnqueueReadBuffer>::Call;
    gDispatch.clEnqueueWriteBuffer = Marked<EnqueueWriteBuffer>::Call;
    gDispatch.clEnqueueMapBuffer = Marked<EnqueueMapBuffer>::Call;
    gDispatch.clEnqueueUnmapMemObject = Marked<EnqueueUnmapMemObject>::Call;
    gDispatch.clWaitForEvents = Marked<WaitForEvents>::Call;
    gDispatch.clGetEventInfo = Marked<GetEventInfo>::Call;
    gDispatch.clGetEventProfilingInfo = Marked<GetEventProfilingInfo>::Call;
    gDispatch.clReleaseEvent = Marked<ReleaseEvent>::Call;
    gDispatch.clCreateBuffer = Marked<CreateBuffer>::Call;
    gDispatch.clCreateSubBuffer = Marked<CreateSubBuffer>::Call;
    gDispatch.clCreateImage = Marked<CreateImage>::Call;
    gDispatch.clReleaseMemObject = Marked<ReleaseMemObject>::Call;
    *numEntriesRet = kEntries;
    *layerDispatch = &gDispatch;
    return CL_SUCCESS;
}
