#include "denoise_gpu.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <tuple>
#include <vector>

#include "denoise_fixed.h"
#include "opencl/cl_holder.h"
#include "opencl/cl_mem.h"
#include "opencl/opencl_handle.h"

namespace pelorix::reference {

namespace {

// A host image-buffer object over one frame of a request, so that the
// runtime's memory cache can import it like any buffer of the camera's.
struct FrameBuffer {
    ibuf table;
    void* address;
    uint32_t size;
    int32_t fd;

    static FrameBuffer* Of(ibuf* self) { return reinterpret_cast<FrameBuffer*>(self); }
    static void* Addr(ibuf* self) { return Of(self)->address; }
    static uint32_t Size(ibuf* self) { return Of(self)->size; }
    static int32_t Fd(ibuf* self) { return Of(self)->fd; }
    static uint32_t Offset(ibuf*) { return 0; }
    static int32_t Id(ibuf*) { return 0; }

    FrameBuffer(void* addr, uint32_t bytes, int32_t share) : table(), address(addr), size(bytes), fd(share) {
        table.getAddr = &Addr;
        table.getSize = &Size;
        table.getShareFd = &Fd;
        table.getOffset = &Offset;
        table.getBufferSize = &Size;
        table.getBufId = &Id;
    }
};
static_assert(offsetof(FrameBuffer, table) == 0, "the table leads the object");

uint64_t Fnv1a(uint64_t hash, const std::string& text) {
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001B3ull;
    }
    return hash;
}

std::string DeviceText(cl_device_id device, cl_device_info what) {
    char text[256] = {};
    if (clGetDeviceInfo(device, what, sizeof(text) - 1, text, nullptr) != CL_SUCCESS) {
        return std::string();
    }
    return text;
}

// A 2D range and its work-group size, within the kernel's own limit (which
// its registers and local memory set, below the device's) and a multiple of
// its preferred multiple (the device's SIMD width). Every kernel checks its
// work item against the frame, so the range is rounded up to whole work
// groups, choosing among the multiples the one that adds the fewest idle
// work items; a row narrower than the multiple stacks rows instead.
struct Range {
    size_t global[2];
    size_t local[2];
    KernelWorkSize Size() const { return KernelWorkSize{2, nullptr, global, local}; }
};

size_t RoundUp(size_t n, size_t step) {
    return (n + step - 1) / step * step;
}

// Of `step`, 2 `step`, ... up to `cap`, the one that rounds `n` up the least
// (the larger on a tie); `step` itself when even that exceeds `cap`.
size_t LeastWaste(size_t n, size_t step, size_t cap) {
    size_t best = step;
    for (size_t l = step; l <= cap; l += step) {
        if (RoundUp(n, l) - n <= RoundUp(n, best) - n) {
            best = l;
        }
    }
    return best;
}

Range RangeOf(size_t width, size_t height, size_t limit, size_t multiple, const size_t maxItems[2]) {
    limit = limit == 0 ? 1 : limit;
    multiple = multiple == 0 || multiple > limit ? 1 : multiple;
    const size_t capX = std::max<size_t>(1, std::min(limit, maxItems[0]));
    if (width >= multiple && multiple <= capX) {
        const size_t lx = LeastWaste(width, multiple, capX - capX % multiple);
        return Range{{RoundUp(width, lx), height}, {lx, 1}};
    }
    // A narrow row: widened to the least factor of the multiple that holds
    // it, and rows stacked to make up the multiple.
    size_t lx = width == 0 ? 1 : width;
    while (lx < multiple && multiple % lx != 0) {
        ++lx;
    }
    size_t ly = multiple / std::min(lx, multiple);
    if (lx > capX || lx * ly > limit || ly > maxItems[1]) {
        lx = std::min<size_t>(std::max<size_t>(width, 1), capX);
        ly = 1;
    }
    return Range{{RoundUp(width, lx), RoundUp(height, ly)}, {lx, ly}};
}

// The spatial kernel's 2-D work groups, each over a tile of at most
// DN_SPATIAL_GROUP_X x DN_SPATIAL_GROUP_Y blocks (the local memory it holds
// is sized for that), a work item to DN_SPATIAL_LANES blocks of a row, so
// `width` counts work items: of the power-of-two shapes within the kernel's limit,
// one whose size is a whole multiple of the preferred multiple if any is,
// then the most items (the halo the tile loads beside its blocks shrinks with
// size), then the widest (a row of a group reads one run of memory).
Range SpatialRangeOf(size_t width, size_t height, size_t limit, size_t multiple, const size_t maxItems[2]) {
    limit = limit == 0 ? 1 : limit;
    multiple = multiple == 0 ? 1 : multiple;
    size_t bestX = 1;
    size_t bestY = 1;
    auto rank = [&](size_t x, size_t y) {
        const size_t items = x * y;
        return std::make_tuple(items % multiple == 0, items, x);
    };
    for (size_t x = 1; x <= DN_SPATIAL_GROUP_X / DN_SPATIAL_LANES && x <= maxItems[0]; x *= 2) {
        for (size_t y = 1; y <= DN_SPATIAL_GROUP_Y && y <= maxItems[1] && x * y <= limit; y *= 2) {
            if (rank(x, y) > rank(bestX, bestY)) {
                bestX = x;
                bestY = y;
            }
        }
    }
    return Range{{RoundUp(width, bestX), RoundUp(height, bestY)}, {bestX, bestY}};
}

// A request names a buffer by address, descriptor and size, but not where in
// the descriptor's allocation the buffer starts, and an import maps the
// allocation from its start. Only a buffer as large as its whole allocation
// is known to start there.
bool WholeAllocation(int fd, uint64_t size) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) == size;
}

// Buffers over frames in plain memory, made once per frame buffer and kept:
// a stream cycles through a few buffers (a camera queue of four or so each
// way), so creating a memory object per frame would allocate on the frame
// path. Keyed by address, size and
// direction, so that memory freed and reused at the same address with
// another size never reaches the kernels through the old object.
class HostBufferCache {
  public:
    static constexpr int kCapacity = 8;

    // The buffer over `bytes` at `host` with `flags`, made on a miss (the
    // least recently used entry then gives way); null with `status` set when
    // it cannot be made.
    cl_mem Get(cl_context context, cl_mem_flags flags, void* host, size_t bytes, cl_int& status) {
        ++mClock;
        Entry* victim = &mEntries[0];
        for (Entry& e : mEntries) {
            if (e.mem != nullptr && e.host == host && e.bytes == bytes && e.flags == flags) {
                e.used = mClock;
                return e.mem.get();
            }
            // An entry at this address with another size is over memory that
            // has since been freed: it goes first.
            if (e.mem != nullptr && e.host == host && e.flags == flags) {
                e.mem.reset();
            }
            if (victim->mem != nullptr && (e.mem == nullptr || e.used < victim->used)) {
                victim = &e;
            }
        }
        cl_mem made = clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, bytes, host, &status);
        if (made == nullptr || status != CL_SUCCESS) {
            if (made != nullptr) {
                clReleaseMemObject(made);
            }
            return nullptr;
        }
        victim->mem.reset(made);
        victim->host = host;
        victim->bytes = bytes;
        victim->flags = flags;
        victim->used = mClock;
        return made;
    }

  private:
    struct Entry {
        ClMem mem;
        void* host = nullptr;
        size_t bytes = 0;
        cl_mem_flags flags = 0;
        uint64_t used = 0;
    };
    Entry mEntries[kCapacity];
    uint64_t mClock = 0;
};

// Work items of the kernels that run as one work group (the camera's vector,
// the cut decision): at most the size of the cut decision's local array.
constexpr size_t kOneGroup = 256;

}  // namespace

struct GpuDenoiser::Buffers {
    ClMem params;
    ClMem forward;
    ClMem inverse;
    ClMem recip;
    ClMem identity;  // the bilateral's table where the transform-domain stage follows it
    ClMem remap;
    ClMem coarseCur;
    ClMem coarsePrev;
    ClMem coarseMv;
    ClMem camera;
    ClMem mv[2];
    ClMem sad;
    ClMem acc[2];
    ClMem age[2];
    ClMem lum;
    ClMem lumWarp;
    ClMem lumCur;
    ClMem colWarp;
    ClMem pyr;
    ClMem pyrOut;
    HostBufferCache frames;
    // The kernels' ranges, fixed by the stream's geometry: a work item per
    // block (in 2-D tiles for the spatial kernel) or per motion block.
    Range remapRange;
    Range lumaRange;
    Range pyramidRange;
    Range coarseRange;
    Range globalRange;  // one work group
    Range cameraRange;
    Range chooseRange;  // one work group
    Range motionRange;
    Range cutRange;  // one work group
    Range warpRange;
    Range temporalRange;
    Range spatialRange;
    Range pyrDownRange;
    Range pyrFilterRange;
    Range pyrUpRange;
    Range wienerRange;
    // The events of the frame's commands so far, for a queue that fails to
    // finish: room for every command a frame queues (the carry's kernel and
    // the frame's 23, the four uploads of new tables, the input's and the
    // output's maps and unmaps, the read of the cut decision: 33), so that
    // none of them can still be running when the frame returns.
    static constexpr int kMaxEvents = 40;
    ClEvent events[kMaxEvents];
    int eventCount = 0;

    // Where a command's event goes while there is room to keep it (else
    // null: the command makes none), and keeping it.
    cl_event* NextEvent(cl_event& event) {
        event = nullptr;
        return eventCount < kMaxEvents ? &event : nullptr;
    }
    void Keep(cl_event event) {
        if (event != nullptr) {
            events[eventCount++].reset(event);
        }
    }
};

namespace {

// The OpenCL loader sets itself up once, at its first call, and never frees
// what it found. It came into the process with this library; unloaded with
// it, it would leave that memory behind, and set itself up (and leak) again
// with every stream that loads this library anew. It stays for the process.
void KeepOpenClLoader() {
    for (const char* name : {"libOpenCL.so.1", "libOpenCL.so"}) {
        void* loader = dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        if (loader != nullptr) {
            dlclose(loader);
            return;
        }
    }
}

}  // namespace

bool GpuDenoiser::DeviceOffered() {
    KeepOpenClLoader();
    // The same choice as the runtime's Init: the first GPU of the first
    // platform that has one, from one of the two vendors it supports.
    cl_uint count = 0;
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) {
        return false;
    }
    std::vector<cl_platform_id> platforms(count);
    if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) {
        return false;
    }
    for (cl_platform_id platform : platforms) {
        cl_uint devices = 0;
        cl_device_id device = nullptr;
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 0, nullptr, &devices) != CL_SUCCESS ||
            devices == 0 || clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, nullptr) != CL_SUCCESS) {
            continue;
        }
        const std::string vendor = DeviceText(device, CL_DEVICE_VENDOR);
        clReleaseDevice(device);
        return vendor == "ARM" || vendor == "QUALCOMM";
    }
    return false;
}

GpuDenoiser::GpuDenoiser() = default;
GpuDenoiser::~GpuDenoiser() {
    // The buffers before the context they live in.
    mBuffers.reset();
    mCache.reset();
    mCl.reset();
}

bool GpuDenoiser::Build(const std::string& kernelFile, const std::string& cacheDir, std::string& problem) {
    std::ifstream in(kernelFile);
    if (!in) {
        problem = "cannot read the kernel file " + kernelFile;
        return false;
    }
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t hash = Fnv1a(0xCBF29CE484222325ull, source);
    hash = Fnv1a(hash, DeviceText(mCl->Device(), CL_DEVICE_NAME));
    hash = Fnv1a(hash, DeviceText(mCl->Device(), CL_DEVICE_VENDOR));
    hash = Fnv1a(hash, DeviceText(mCl->Device(), CL_DRIVER_VERSION));
    char name[64];
    std::snprintf(name, sizeof(name), "/nimbrel_denoise-%016llx.bin", static_cast<unsigned long long>(hash));
    const std::string binary = cacheDir + name;
    if (access(binary.c_str(), R_OK) == 0 && mCl->BuildCLFile(binary) == RC_OK) {
        mKernelSource = binary;
        return true;
    }
    if (mCl->BuildCLFile(kernelFile) != RC_OK) {
        problem = "OpenCL build of " + kernelFile + " failed";
        return false;
    }
    mKernelSource = kernelFile;
    // The cache is only a shortcut: a binary that cannot be had or written
    // leaves the next stream to build from source again.
    cl_program program = mCl->Program(kernelFile);
    size_t size = 0;
    if (program == nullptr ||
        clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr) != CL_SUCCESS ||
        size == 0) {
        return true;
    }
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size]);
    unsigned char* slots[1] = {bytes.get()};
    if (bytes == nullptr ||
        clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(slots), slots, nullptr) != CL_SUCCESS) {
        return true;
    }
    // Written aside and renamed, so that a stream starting meanwhile never
    // reads half a binary.
    const std::string partial = binary + "." + std::to_string(getpid());
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (out == nullptr) {
        return true;
    }
    const bool written = std::fwrite(bytes.get(), 1, size, out) == size;
    if (std::fclose(out) == 0 && written) {
        std::rename(partial.c_str(), binary.c_str());
    } else {
        std::remove(partial.c_str());
    }
    return true;
}

bool GpuDenoiser::Init(CpuDenoiser& cpu, const std::string& kernelFile, const std::string& cacheDir,
                       int32_t perfLevel, std::string& problem) {
    mCpu = &cpu;
    mCl.reset(new (std::nothrow) OpenCLHandle());
    mCache.reset(new (std::nothrow) ClMemCache());
    mBuffers.reset(new (std::nothrow) Buffers());
    if (mCl == nullptr || mCache == nullptr || mBuffers == nullptr) {
        problem = "no memory for the GPU runtime";
        return false;
    }
    KeepOpenClLoader();
    if (mCl->Init(false) != RC_OK) {
        problem = "no OpenCL device";
        return false;
    }
    if (!Build(kernelFile, cacheDir, problem)) {
        return false;
    }
    // Only the Qualcomm queue takes hints; elsewhere the level means nothing.
    if (mCl->Vendor() == VENDOR_QCOM && perfLevel >= 0 && perfLevel <= 2 &&
        mCl->SetPerfHint(perfLevel) != RC_OK) {
        problem = "performance hint " + std::to_string(perfLevel) + " refused";
        return false;
    }
    const int32_t* prm = cpu.Tables().Params();
    const size_t samples = static_cast<size_t>(prm[DN_P_WIDTH]) * prm[DN_P_HEIGHT];
    const size_t blocks = samples / 4;
    const size_t motion = static_cast<size_t>(prm[DN_P_MBW]) * prm[DN_P_MBH];
    DenoiseState& st = cpu.State();
    cl_context context = mCl->Context();
    cl_int status = CL_SUCCESS;
    bool ok = true;
    auto device = [&](ClMem& slot, cl_mem_flags flags, size_t bytes) {
        slot.reset(clCreateBuffer(context, flags, bytes, nullptr, &status));
        ok = ok && status == CL_SUCCESS && slot != nullptr;
    };
    // The state lives in the pool path's memory: one copy of it per stream.
    auto shared = [&](ClMem& slot, void* host, size_t bytes) {
        slot.reset(clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, bytes, host, &status));
        ok = ok && status == CL_SUCCESS && slot != nullptr;
    };
    Buffers& b = *mBuffers;
    const size_t bw = prm[DN_P_BW];
    const size_t bh = prm[DN_P_BH];
    // Work items across a row of `n` when each takes `lanes` neighbours.
    const auto across = [](size_t n, size_t lanes) { return (n + lanes - 1) / lanes; };
    struct Shape {
        const char* name;
        Range* range;
        size_t width;
        size_t height;
        bool oneGroup = false;
        bool tiled = false;
        // One work item per motion block: few items (9216 at 4096 x 2304),
        // and rows of unequal cost (those near the top and the bottom reach
        // beyond the frame). Groups of one preferred multiple spread them
        // over the device's cores in many small pieces instead of a few rows.
        bool search = false;
    } const shapes[] = {
        {"dn_remap_k", &b.remapRange, bw, bh},
        {"dn_input_luma_k", &b.lumaRange, bw, bh},
        {"dn_pyramid_k", &b.pyramidRange, static_cast<size_t>(prm[DN_P_CBW]),
         static_cast<size_t>(prm[DN_P_CBH])},
        {"dn_coarse_k", &b.coarseRange, static_cast<size_t>(prm[DN_P_MBW]),
         static_cast<size_t>(prm[DN_P_MBH]), false, false, true},
        {"dn_global_k", &b.globalRange, kOneGroup, 1, true},
        {"dn_camera_k", &b.cameraRange, static_cast<size_t>(prm[DN_P_CAM_W]),
         static_cast<size_t>(prm[DN_P_CAM_H]), false, false, true},
        {"dn_camera_choose_k", &b.chooseRange, DN_CAM_STRIDE, 1, true},
        {"dn_motion_k", &b.motionRange, static_cast<size_t>(prm[DN_P_MBW]),
         static_cast<size_t>(prm[DN_P_MBH]), false, false, true},
        {"dn_cut_k", &b.cutRange, kOneGroup, 1, true},
        {"dn_warp_k", &b.warpRange, across(bw, DN_ROW_LANES), bh},
        {"dn_temporal_k", &b.temporalRange, across(bw, DN_ROW_LANES), bh},
        {"dn_spatial_k", &b.spatialRange, across(bw, DN_SPATIAL_LANES), bh, false, true},
        {"dn_pyr_down_k", &b.pyrDownRange, static_cast<size_t>(prm[DN_P_PBW]),
         static_cast<size_t>(prm[DN_P_PBH])},
        {"dn_pyr_filter_k", &b.pyrFilterRange, across(static_cast<size_t>(prm[DN_P_PBW]), DN_ROW_LANES),
         static_cast<size_t>(prm[DN_P_PBH])},
        {"dn_pyr_up_k", &b.pyrUpRange, across(bw, DN_ROW_LANES), bh},
        {"dn_wiener_k", &b.wienerRange, static_cast<size_t>(prm[DN_P_WTX] - 1),
         across(static_cast<size_t>(prm[DN_P_WTY] - 1), DN_WIENER_RUN)},
    };
    size_t maxItems[2] = {1, 1};
    for (uint64_t d = 0; d < 2 && d < mCl->MaxWorkItemDimensions() && mCl->MaxWorkItemSizes() != nullptr;
         ++d) {
        maxItems[d] = mCl->MaxWorkItemSizes()[d];
    }
    cl_program program = mCl->Program(mCl->CurrentFile());
    for (const Shape& shape : shapes) {
        size_t limit = 0;
        size_t multiple = 0;
        const ClKernel kernel(program != nullptr ? clCreateKernel(program, shape.name, &status) : nullptr);
        if (kernel == nullptr ||
            (status = clGetKernelWorkGroupInfo(kernel.get(), mCl->Device(), CL_KERNEL_WORK_GROUP_SIZE,
                                               sizeof(limit), &limit, nullptr)) != CL_SUCCESS ||
            (status = clGetKernelWorkGroupInfo(kernel.get(), mCl->Device(),
                                               CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof(multiple),
                                               &multiple, nullptr)) != CL_SUCCESS) {
            problem = std::string("cannot learn the work-group limits of ") + shape.name + ": " +
                      OpenCLHandle::GetClErrorName(status != CL_SUCCESS ? status : CL_INVALID_KERNEL);
            return false;
        }
        const size_t deviceLimit = static_cast<size_t>(mCl->MaxWorkGroupSize());
        limit = deviceLimit > 0 ? std::min(limit, deviceLimit) : limit;
        if (shape.oneGroup) {
            // The whole range in one group: as many items as the kernel and
            // its local array take, in whole multiples where they fit.
            size_t items = std::max<size_t>(1, std::min({shape.width, limit, maxItems[0]}));
            items -= multiple > 0 && multiple <= items ? items % multiple : 0;
            *shape.range = Range{{items, 1}, {items, 1}};
            continue;
        }
        if (shape.search && multiple > 0 && multiple < limit) {
            limit = multiple;
        }
        *shape.range = shape.tiled ? SpatialRangeOf(shape.width, shape.height, limit, multiple, maxItems)
                                   : RangeOf(shape.width, shape.height, limit, multiple, maxItems);
    }
    // The cut decision writes the restart into the frame's parameters.
    device(b.params, CL_MEM_READ_WRITE, sizeof(int32_t) * DN_P_COUNT);
    device(b.forward, CL_MEM_READ_ONLY, sizeof(uint16_t) * DenoiseTables::kMaxSamples);
    device(b.inverse, CL_MEM_READ_ONLY, sizeof(uint16_t) * DenoiseTables::kOutEntries);
    device(b.remap, CL_MEM_READ_ONLY, sizeof(uint16_t) * (DN_VST_MAX + 1));
    // The same for every frame: filled once.
    b.recip.reset(clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                 sizeof(uint32_t) * DN_RECIP_ENTRIES,
                                 const_cast<uint32_t*>(cpu.Tables().Recip()), &status));
    ok = ok && status == CL_SUCCESS && b.recip != nullptr;
    b.identity.reset(clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                                    sizeof(uint16_t) * DenoiseTables::kOutEntries,
                                    const_cast<uint16_t*>(cpu.Tables().Identity()), &status));
    ok = ok && status == CL_SUCCESS && b.identity != nullptr;
    const size_t coarse = static_cast<size_t>(prm[DN_P_CBW]) * prm[DN_P_CBH];
    device(b.coarseCur, CL_MEM_READ_WRITE, sizeof(uint16_t) * coarse);
    device(b.coarsePrev, CL_MEM_READ_WRITE, sizeof(uint16_t) * coarse);
    device(b.coarseMv, CL_MEM_READ_WRITE, sizeof(int32_t) * (motion + DN_CVEC_EXTRA));
    device(b.camera, CL_MEM_READ_WRITE,
           sizeof(int32_t) * DN_CAM_STRIDE * static_cast<size_t>(prm[DN_P_CAM_W]) * prm[DN_P_CAM_H]);
    device(b.sad, CL_MEM_READ_WRITE, sizeof(int32_t) * motion);
    for (int i = 0; i < 2; ++i) {
        shared(b.acc[i], st.acc[i].get(), samples * sizeof(uint16_t));
        shared(b.age[i], st.age[i].get(), blocks);
        // The fields too: the next frame reads the last one's, on whichever path it runs.
        shared(b.mv[i], st.mv[i].get(), motion * sizeof(int32_t));
    }
    shared(b.lum, st.lum.get(), blocks * sizeof(uint16_t));
    shared(b.lumWarp, st.lumWarp.get(), blocks * sizeof(uint16_t));
    shared(b.lumCur, st.lumCur.get(), blocks * sizeof(uint16_t));
    shared(b.colWarp, st.colWarp.get(), blocks * sizeof(uint16_t));
    const size_t pyramid = static_cast<size_t>(4) * prm[DN_P_PBW] * prm[DN_P_PBH];
    shared(b.pyr, st.pyr.get(), pyramid * sizeof(uint16_t));
    shared(b.pyrOut, st.pyrOut.get(), pyramid * sizeof(uint16_t));
    if (!ok) {
        problem = std::string("cannot create the GPU buffers: ") + OpenCLHandle::GetClErrorName(status);
        return false;
    }
    mTablesUploaded = false;
    return true;
}

bool GpuDenoiser::Process(const uint16_t* input, int inFd, uint64_t inSize, uint16_t* output, int outFd,
                          uint64_t outSize, int32_t intK, int32_t intB, int bitDepth, std::string& problem) {
    const bool ok = Run(input, inFd, inSize, output, outFd, outSize, intK, intB, bitDepth, problem);
    if (!ok) {
        Settle(problem);
    }
    ReleaseEvents();
    return ok;
}

int32_t GpuDenoiser::Dispatch(const char* name, const KernelWorkSize& size, const KernelArg* args,
                              uint32_t count) {
    Buffers& b = *mBuffers;
    cl_program program = mCl->Program(mCl->CurrentFile());
    if (program == nullptr) {
        return CL_INVALID_PROGRAM;
    }
    cl_int status = CL_SUCCESS;
    const ClKernel kernel(clCreateKernel(program, name, &status));
    if (kernel == nullptr) {
        return status != CL_SUCCESS ? status : CL_INVALID_KERNEL;
    }
    for (cl_uint i = 0; i < count; ++i) {
        status = clSetKernelArg(kernel.get(), i, sizeof(cl_mem), &args[i].value.mem);
        if (status != CL_SUCCESS) {
            return status;
        }
    }
    cl_event event = nullptr;
    status = clEnqueueNDRangeKernel(mCl->CommandQueue(), kernel.get(), size.workDim, size.globalWorkOffset,
                                    size.globalWorkSize, size.localWorkSize, 0, nullptr, b.NextEvent(event));
    if (status != CL_SUCCESS) {
        return status;
    }
    b.Keep(event);
    return clFlush(mCl->CommandQueue());
}

// Commands queued before the failure may still run on the stream's state,
// which is the pool path's own memory, on the frame's buffers, which the
// library copies into next, and from the tables' memory, which the pool path
// rebuilds: none of it changes hands before they have ended.
void GpuDenoiser::Settle(std::string& problem) {
    const cl_int status = clFinish(mCl->CommandQueue());
    if (status == CL_SUCCESS) {
        return;
    }
    problem += std::string("; the queue did not finish: ") + OpenCLHandle::GetClErrorName(status);
    // Without the queue's word, each command's own: wait until it has ended,
    // complete or terminated. An event the runtime no longer answers for is
    // a command it no longer runs.
    Buffers& b = *mBuffers;
    for (int i = 0; i < b.eventCount; ++i) {
        cl_event event = b.events[i].get();
        for (;;) {
            cl_int state = CL_QUEUED;
            if (clGetEventInfo(event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(state), &state, nullptr) !=
                    CL_SUCCESS ||
                state <= CL_COMPLETE) {
                break;
            }
            if (clWaitForEvents(1, &event) != CL_SUCCESS) {
                usleep(1000);
            }
        }
    }
}

void GpuDenoiser::ReleaseEvents() {
    Buffers& b = *mBuffers;
    for (int i = 0; i < b.eventCount; ++i) {
        b.events[i].reset();
    }
    b.eventCount = 0;
}

// The spatial pyramid after the temporal filter, as on the pool: the coarse
// level of the new history, filtered, and h' into `corrected`: the old
// history's buffer, which nothing of the frame reads after the warp (nor on a
// restart), or the output where the transform-domain stage follows.
int32_t GpuDenoiser::EnqueuePyramid(int prev, cl_mem corrected, std::string& problem) {
    Buffers& b = *mBuffers;
    const int32_t* prm = mCpu->Tables().Params();
    if (prm[DN_P_PYRAMID] == 0) {
        return CL_SUCCESS;
    }
    const int next = 1 - prev;
    const KernelArg down[] = {MemArg(b.acc[next].get()), MemArg(b.params.get()), MemArg(b.pyr.get())};
    const KernelArg filter[] = {MemArg(b.pyr.get()), MemArg(b.age[next].get()), MemArg(b.params.get()),
                                MemArg(b.pyrOut.get())};
    const KernelArg up[] = {MemArg(b.acc[next].get()), MemArg(b.lum.get()),    MemArg(b.age[next].get()),
                            MemArg(b.pyr.get()),       MemArg(b.pyrOut.get()), MemArg(b.params.get()),
                            MemArg(corrected)};
    struct Step {
        const char* name;
        const Range& range;
        const KernelArg* args;
        uint32_t count;
    } const steps[] = {{"dn_pyr_down_k", b.pyrDownRange, down, 3},
                       {"dn_pyr_filter_k", b.pyrFilterRange, filter, 4},
                       {"dn_pyr_up_k", b.pyrUpRange, up, 7}};
    for (const Step& step : steps) {
        const int32_t status = Dispatch(step.name, step.range.Size(), step.args, step.count);
        if (status != CL_SUCCESS) {
            problem =
                std::string("dispatch of ") + step.name + " failed: " + OpenCLHandle::GetClErrorName(status);
            return status;
        }
    }
    return CL_SUCCESS;
}

// The frame goes on the queue in one go and the host waits once, at its end:
// a mobile GPU starts on the first kernels while the later ones are queued,
// and a wait in the middle would leave it idle for the host's round trip.
// So the uploads leave from host memory that stays as it is until that
// finish (the tables' and the parameters'), and the scene cut is decided on
// the device.
bool GpuDenoiser::Run(const uint16_t* input, int inFd, uint64_t inSize, uint16_t* output, int outFd,
                      uint64_t outSize, int32_t intK, int32_t intB, int bitDepth, std::string& problem) {
    DenoiseTables& tables = mCpu->Tables();
    DenoiseState& st = mCpu->State();
    Buffers& b = *mBuffers;
    cl_command_queue queue = mCl->CommandQueue();
    const int32_t* prm = tables.Params();
    const uint32_t bytes = static_cast<uint32_t>(2u * prm[DN_P_WIDTH] * prm[DN_P_HEIGHT]);
    auto fail = [&](const char* what, cl_int status) {
        problem = std::string(what) + ": " + OpenCLHandle::GetClErrorName(status);
        return false;
    };
    auto write = [&](cl_mem to, size_t size, const void* from) {
        cl_event event = nullptr;
        const cl_int status =
            clEnqueueWriteBuffer(queue, to, CL_FALSE, 0, size, from, 0, nullptr, b.NextEvent(event));
        b.Keep(event);
        return status;
    };

    // As on the pool: a new noise model moves the history, a new bit depth drops it.
    const bool changed = tables.Prepare(intK, intB, bitDepth);
    if (changed && !tables.HistoryCarried()) {
        st.hasHistory = false;
    }
    const bool restart = !st.hasHistory;
    const bool carry = changed && !restart;
    tables.SetRestart(restart);
    tables.SetField(st.searched);
    cl_int status = CL_SUCCESS;
    if (changed || !mTablesUploaded) {
        status = write(b.forward.get(), sizeof(uint16_t) * DenoiseTables::kMaxSamples, tables.Forward());
        if (status == CL_SUCCESS) {
            status = write(b.inverse.get(), sizeof(uint16_t) * DenoiseTables::kOutEntries, tables.Inverse());
        }
        if (status == CL_SUCCESS && carry) {
            status = write(b.remap.get(), sizeof(uint16_t) * (DN_VST_MAX + 1), tables.Remap());
        }
        if (status != CL_SUCCESS) {
            return fail("table upload failed", status);
        }
        mTablesUploaded = true;
    }
    status = write(b.params.get(), sizeof(int32_t) * DN_P_COUNT, prm);
    if (status != CL_SUCCESS) {
        return fail("parameter upload failed", status);
    }

    // The frames reach the kernels without a copy: through the vendor's
    // import of their share descriptor when the buffer is the descriptor's
    // whole allocation, else over their memory.
    FrameBuffer inBuf(const_cast<uint16_t*>(input), bytes, inFd);
    FrameBuffer outBuf(output, bytes, outFd);
    SharedClMem inShared;
    SharedClMem outShared;
    if (WholeAllocation(inFd, inSize) && WholeAllocation(outFd, outSize)) {
        inShared = mCache->GetSharedPtrClMem(&inBuf.table, mCl->Context(), mCl->CreateClMem());
        outShared = mCache->GetSharedPtrClMem(&outBuf.table, mCl->Context(), mCl->CreateClMem());
    }
    cl_mem inMem = inShared.get();
    cl_mem outMem = outShared.get();
    if (inMem == nullptr || outMem == nullptr) {
        inMem = b.frames.Get(mCl->Context(), CL_MEM_READ_ONLY, const_cast<uint16_t*>(input), bytes, status);
        outMem = inMem == nullptr ? nullptr
                                  : b.frames.Get(mCl->Context(), CL_MEM_WRITE_ONLY, output, bytes, status);
        if (inMem == nullptr || outMem == nullptr) {
            return fail("cannot reach the frames", status);
        }
        // A kept buffer's memory has been written by the host since the last
        // frame: a device that keeps its own copy takes the new contents at
        // the unmap (on shared memory both cost nothing).
        cl_event event = nullptr;
        void* mapped = clEnqueueMapBuffer(queue, inMem, CL_FALSE, CL_MAP_WRITE_INVALIDATE_REGION, 0, bytes, 0,
                                          nullptr, b.NextEvent(event), &status);
        b.Keep(event);
        if (mapped == nullptr || status != CL_SUCCESS) {
            return fail("mapping the input failed", status);
        }
        status = clEnqueueUnmapMemObject(queue, inMem, mapped, 0, nullptr, b.NextEvent(event));
        b.Keep(event);
        if (status != CL_SUCCESS) {
            return fail("unmapping the input failed", status);
        }
    }

    const int prev = st.current;
    const int next = 1 - prev;
    if (carry) {
        const KernelArg args[] = {MemArg(b.acc[prev].get()), MemArg(b.lum.get()), MemArg(b.remap.get()),
                                  MemArg(b.params.get())};
        const KernelWorkSize size = b.remapRange.Size();
        status = Dispatch("dn_remap_k", size, args, 4);
        if (status != CL_SUCCESS) {
            return fail("dispatch of dn_remap_k failed", status);
        }
    }
    {
        const KernelArg args[] = {MemArg(inMem), MemArg(b.forward.get()), MemArg(b.params.get()),
                                  MemArg(b.lumCur.get())};
        const KernelWorkSize size = b.lumaRange.Size();
        status = Dispatch("dn_input_luma_k", size, args, 4);
        if (status != CL_SUCCESS) {
            return fail("dispatch of dn_input_luma_k failed", status);
        }
    }
    const bool searched = !restart;
    if (!restart) {
        {
            const KernelArg args[] = {MemArg(b.lumCur.get()), MemArg(b.lum.get()), MemArg(b.params.get()),
                                      MemArg(b.coarseCur.get()), MemArg(b.coarsePrev.get())};
            status = Dispatch("dn_pyramid_k", b.pyramidRange.Size(), args, 5);
            if (status != CL_SUCCESS) {
                return fail("dispatch of dn_pyramid_k failed", status);
            }
        }
        {
            const KernelArg args[] = {MemArg(b.coarseCur.get()), MemArg(b.coarsePrev.get()),
                                      MemArg(b.params.get()), MemArg(b.coarseMv.get())};
            status = Dispatch("dn_coarse_k", b.coarseRange.Size(), args, 4);
            if (status != CL_SUCCESS) {
                return fail("dispatch of dn_coarse_k failed", status);
            }
        }
        {
            const KernelArg args[] = {MemArg(b.coarseMv.get()), MemArg(b.params.get())};
            status = Dispatch("dn_global_k", b.globalRange.Size(), args, 2);
            if (status != CL_SUCCESS) {
                return fail("dispatch of dn_global_k failed", status);
            }
        }
        for (int pass = 0; pass < DN_CAM_PASSES; ++pass) {
            const KernelArg costs[] = {MemArg(b.lumCur.get()),    MemArg(b.lum.get()),
                                       MemArg(b.age[prev].get()), MemArg(b.coarseMv.get()),
                                       MemArg(b.params.get()),    MemArg(b.camera.get())};
            status = Dispatch("dn_camera_k", b.cameraRange.Size(), costs, 6);
            if (status != CL_SUCCESS) {
                return fail("dispatch of dn_camera_k failed", status);
            }
            const KernelArg choose[] = {MemArg(b.coarseMv.get()), MemArg(b.params.get()),
                                        MemArg(b.camera.get())};
            status = Dispatch("dn_camera_choose_k", b.chooseRange.Size(), choose, 3);
            if (status != CL_SUCCESS) {
                return fail("dispatch of dn_camera_choose_k failed", status);
            }
        }
        {
            const KernelArg args[] = {MemArg(b.lumCur.get()),    MemArg(b.lum.get()),
                                      MemArg(b.age[prev].get()), MemArg(b.coarseMv.get()),
                                      MemArg(b.mv[prev].get()),  MemArg(b.params.get()),
                                      MemArg(b.mv[next].get()),  MemArg(b.sad.get())};
            const KernelWorkSize size = b.motionRange.Size();
            status = Dispatch("dn_motion_k", size, args, 8);
            if (status != CL_SUCCESS) {
                return fail("dispatch of dn_motion_k failed", status);
            }
        }
        {
            const KernelArg args[] = {MemArg(b.sad.get()), MemArg(b.params.get())};
            status = Dispatch("dn_cut_k", b.cutRange.Size(), args, 2);
            if (status != CL_SUCCESS) {
                return fail("dispatch of dn_cut_k failed", status);
            }
        }
        // On a cut the warp kernel does nothing and the temporal one starts
        // the history afresh, as the pool path does.
        const KernelArg args[] = {MemArg(b.acc[prev].get()), MemArg(b.age[prev].get()),
                                  MemArg(b.mv[next].get()),  MemArg(inMem),
                                  MemArg(b.forward.get()),   MemArg(b.params.get()),
                                  MemArg(b.acc[next].get()), MemArg(b.lumWarp.get()),
                                  MemArg(b.colWarp.get()),   MemArg(b.age[next].get())};
        const KernelWorkSize size = b.warpRange.Size();
        status = Dispatch("dn_warp_k", size, args, 10);
        if (status != CL_SUCCESS) {
            return fail("dispatch of dn_warp_k failed", status);
        }
    }
    {
        const KernelArg args[] = {MemArg(inMem),
                                  MemArg(b.forward.get()),
                                  MemArg(b.lumCur.get()),
                                  MemArg(b.lumWarp.get()),
                                  MemArg(b.colWarp.get()),
                                  MemArg(b.params.get()),
                                  MemArg(b.acc[next].get()),
                                  MemArg(b.lum.get()),
                                  MemArg(b.age[next].get())};
        const KernelWorkSize size = b.temporalRange.Size();
        status = Dispatch("dn_temporal_k", size, args, 9);
        if (status != CL_SUCCESS) {
            return fail("dispatch of dn_temporal_k failed", status);
        }
    }
    // The routes of the pool path (CpuDenoiser::RunPyramid): where the
    // transform-domain stage follows, h' goes through the output and the
    // bilateral leaves its pilot in quarter units in the old history's buffer.
    const bool wiener = prm[DN_P_WIENER] != 0;
    const bool pyramid = prm[DN_P_PYRAMID] > 0;
    cl_mem corrected = wiener ? outMem : b.acc[prev].get();
    status = EnqueuePyramid(prev, corrected, problem);
    if (status != CL_SUCCESS) {
        return false;
    }
    const int spatialAcc = !pyramid ? next : wiener ? -1 : prev;
    {
        const KernelArg args[] = {MemArg(pyramid ? corrected : b.acc[next].get()),
                                  MemArg(b.lum.get()),
                                  MemArg(b.age[next].get()),
                                  MemArg(wiener ? b.identity.get() : b.inverse.get()),
                                  MemArg(b.recip.get()),
                                  MemArg(b.params.get()),
                                  MemArg(wiener ? b.acc[prev].get() : outMem)};
        const KernelWorkSize size = b.spatialRange.Size();
        status = Dispatch("dn_spatial_k", size, args, 7);
        if (status != CL_SUCCESS) {
            return fail("dispatch of dn_spatial_k failed", status);
        }
    }
    if (wiener) {
        const KernelArg args[] = {MemArg(b.acc[next].get()), MemArg(b.acc[prev].get()),
                                  MemArg(b.age[next].get()), MemArg(b.inverse.get()),
                                  MemArg(b.params.get()),    MemArg(outMem)};
        status = Dispatch("dn_wiener_k", b.wienerRange.Size(), args, 6);
        if (status != CL_SUCCESS) {
            return fail("dispatch of dn_wiener_k failed", status);
        }
    }
    // Mapping makes the kernels' writes visible in the host's memory on a
    // device that keeps its own copy; on shared memory it costs nothing.
    cl_event event = nullptr;
    void* mapped = clEnqueueMapBuffer(queue, outMem, CL_FALSE, CL_MAP_READ, 0, bytes, 0, nullptr,
                                      b.NextEvent(event), &status);
    b.Keep(event);
    if (mapped == nullptr || status != CL_SUCCESS) {
        return fail("mapping the output failed", status);
    }
    status = clEnqueueUnmapMemObject(queue, outMem, mapped, 0, nullptr, b.NextEvent(event));
    b.Keep(event);
    if (status != CL_SUCCESS) {
        return fail("unmapping the output failed", status);
    }
    // The host learns the cut decision with the frame: the restart entry of
    // the parameters as the device left them.
    mDeviceRestart = restart ? 1 : 0;
    if (!restart) {
        status = clEnqueueReadBuffer(queue, b.params.get(), CL_FALSE, sizeof(int32_t) * DN_P_RESTART,
                                     sizeof(int32_t), &mDeviceRestart, 0, nullptr, b.NextEvent(event));
        b.Keep(event);
        if (status != CL_SUCCESS) {
            return fail("reading the cut decision failed", status);
        }
    }
    status = clFinish(queue);
    if (status != CL_SUCCESS) {
        return fail("the device did not finish the frame", status);
    }
    const bool restarted = mDeviceRestart != 0;
    tables.SetRestart(restarted);
    mCpu->SetLastRestart(restarted);
    st.spatialAcc = spatialAcc;
    st.current = next;
    st.hasHistory = true;
    // A cut's field belongs to the scene before it: the next frame does not take it.
    st.searched = searched && !restarted;
    return true;
}

}  // namespace pelorix::reference
