#include "denoise_cpu.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <new>

#include "common/thread/thread_pool.h"
#include "denoise_pyramid_vector.h"
#include "denoise_search_target.h"
#include "denoise_spatial_vector.h"
#include "denoise_temporal_rows.h"
#include "denoise_wiener_vector.h"
#include "stage_trace.h"

namespace pelorix::reference {

namespace {

// Not cleared: every stage writes all it reads later, and a stream without
// history never reads the accumulators.
template <typename T>
bool AllocateUncleared(std::unique_ptr<T[]>& slot, size_t count) {
    slot.reset(new (std::nothrow) T[count]);
    return slot != nullptr;
}

template <typename T>
bool AllocateUncleared(PageArray<T>& slot, size_t count) {
    void* memory = nullptr;
    if (posix_memalign(&memory, 4096, std::max<size_t>(count, 1) * sizeof(T)) != 0) {
        memory = nullptr;
    }
    slot.reset(static_cast<T*>(memory));
    return slot != nullptr;
}

// Bands of the transform-domain stage: at least this many cell rows.
constexpr int kWienerBand = 8;

// Bands of the temporal pass: at least this many rows, and about this many a worker.
constexpr int kMoveBand = 12;
constexpr int kMoveBandsPerWorker = 4;

// The workers run unbound, so any CPU the process may use can take one.
constexpr int kMaxWorkers = 64;

// One worker per CPU this process may run on (its affinity, not the machine's
// count: a process pinned to two CPUs gets two workers).
int UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// The pool binds its workers to the CPU clusters of its pattern (the first
// eight CPUs, workers 4 to 7 to CPUs 4 to 7), which on a machine of more CPUs
// leaves the rest idle and puts two workers on one CPU: each worker takes
// the affinity the process had when the stream started instead.
struct Affinity {
    cpu_set_t set;
    std::atomic<int> failed{0};
};

void TakeAffinity(void* arg, int /*index*/) {
    Affinity& affinity = *static_cast<Affinity*>(arg);
    if (sched_setaffinity(0, sizeof(affinity.set), &affinity.set) != 0) {
        affinity.failed.fetch_add(1, std::memory_order_relaxed);
    }
}

// True when this CPU runs the files built for the vector layer's target
// (the spatial stage, the motion search): on x86-64 they are built for
// Haswell's instruction set.
bool CpuRunsVectorTarget() {
#if PELORIX_REFERENCE_VECTOR
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") ||
        !__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("aes") ||
        !__builtin_cpu_supports("pclmul")) {
        return false;
    }
#endif
    return SpatialVectorTarget() != nullptr;
#else
    return false;
#endif
}

// True when this CPU also runs the AVX-512 build of the spatial stage and
// the pyramid's filters.
bool CpuRunsWideTarget() {
#if PELORIX_REFERENCE_WIDE
    __builtin_cpu_init();
    return CpuRunsVectorTarget() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
           wide::SpatialVectorTarget() != nullptr;
#else
    return false;
#endif
}

}  // namespace

bool DenoiseState::Allocate(int width, int height) {
    const size_t samples = static_cast<size_t>(width) * height;
    const size_t blocks = samples / 4;
    const int bw = width / 2;
    const int bh = height / 2;
    const size_t motion = static_cast<size_t>((bw + DN_MB - 1) / DN_MB) * ((bh + DN_MB - 1) / DN_MB);
    const size_t coarse =
        static_cast<size_t>((bw + DN_COARSE - 1) / DN_COARSE) * ((bh + DN_COARSE - 1) / DN_COARSE);
    const size_t pyramid = static_cast<size_t>(4) * ((bw + 1) / 2) * ((bh + 1) / 2);
    current = 0;
    hasHistory = false;
    searched = false;
    bytes = 0;
    const auto take = [this](auto& slot, size_t count) {
        bytes += count * sizeof(slot[0]);
        return AllocateUncleared(slot, count);
    };
    return take(acc[0], samples) && take(acc[1], samples) && take(age[0], blocks) && take(age[1], blocks) &&
           take(lum, blocks) && take(lumWarp, blocks) && take(lumCur, blocks) && take(colWarp, blocks) &&
           take(coarseCur, coarse) && take(coarsePrev, coarse) && take(coarseMv, motion + DN_CVEC_EXTRA) &&
           take(mv[0], motion) && take(mv[1], motion) && take(sad, motion) && take(pyr, pyramid) &&
           take(pyrOut, pyramid) && take(camera, static_cast<size_t>(DN_CAM_BLOCKS) * DN_CAM_STRIDE);
}

bool IsSceneCut(const int32_t* lostFlags, int count) {
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        lost += lostFlags[i] != 0 ? 1 : 0;
    }
    return dn_scene_cut(lost, count) != 0;
}

// One name per kind of stage, in the order of the kinds.
constexpr const char* kTraceNames[] = {"DenoiseRemap",    "DenoiseInputLuma", "DenoisePyramid",
                                       "DenoiseCoarse",   "DenoiseCamera",    "DenoiseMotion",
                                       "DenoiseTemporal", "DenoisePyrFilter", "DenoisePyrUp",
                                       "DenoiseSpatial",  "DenoiseWiener"};

// One stage of the filter over `rows` rows (of blocks or motion blocks).
// The workers take bands of `band` rows in turn until none is left, so that
// a worker the machine holds back costs the stage a band, not a share.
struct CpuDenoiser::Stage {
    enum Kind {
        kRemap,
        kInputLuma,
        kPyramid,
        kCoarse,
        kCamera,
        kMotion,
        kTemporal,
        kPyrFilter,
        kPyrUp,
        kSpatial,
        kWiener
    } kind;
    static_assert(sizeof(kTraceNames) / sizeof(kTraceNames[0]) == kWiener + 1, "a trace name per stage");
    static_assert(kWiener + 2 == kStageCount, "a time per stage and one for the serial decisions");
    int rows;
    int workers;
    CpuDenoiser* self;
    const uint16_t* input;
    uint16_t* output;
    int band = 1;
    // The temporal pass also sums its band into the pyramid's coarse level
    // while the band's rows are in cache (its bands then even).
    bool coarseLevel = false;
    std::atomic<int> taken{0};

    static void Run(void* arg, int index) {
        Stage& s = *static_cast<Stage*>(arg);
        const StageTrace trace(kTraceNames[s.kind]);
        for (;;) {
            const int begin = s.taken.fetch_add(s.band, std::memory_order_relaxed);
            if (begin >= s.rows) {
                return;
            }
            const int end = std::min(s.rows, begin + s.band);
            if (s.kind == kCoarse || s.kind == kMotion) {
                // The rows of motion blocks near the top and the bottom
                // reach beyond the frame, and their clamped costs take
                // several times a middle row's: they go first, from both
                // ends inwards, so that the last rows taken are cheap.
                for (int k = begin; k < end; ++k) {
                    const int y = (k & 1) == 0 ? k / 2 : s.rows - 1 - k / 2;
                    s.Rows(y, y + 1, index);
                }
                continue;
            }
            if (s.kind == kWiener) {
                s.self->WienerRows(begin, end, s.self->mWienerScratch[index].get(), s.output);
                continue;
            }
            s.Rows(begin, end, index);
            if (s.coarseLevel) {
                s.CoarseRows(begin, end);
            }
        }
    }

    // The coarse rows of block rows begin to end - 1 (begin even; end even
    // or the frame's last row, which an odd BH repeats).
    void CoarseRows(int begin, int end) const {
        const int32_t* prm = self->mTables.Params();
        for (int cy = begin / 2; cy < (end + 1) / 2; ++cy) {
            if (self->PyrDownRow(cy)) {
                continue;
            }
            for (int x = 0; x < prm[DN_P_PBW]; ++x) {
                dn_pyr_down_block(self->mState.acc[1 - self->mState.current].get(), prm,
                                  self->mState.pyr.get(), x, cy);
            }
        }
    }

    PELORIX_DN_CLONES void Rows(int begin, int end, int worker) const {
        DenoiseState& st = self->mState;
        const int32_t* prm = self->mTables.Params();
        const uint16_t* fwd = self->mTables.Forward();
        const int bw = prm[DN_P_BW];
        const int prev = st.current;
        const int next = 1 - prev;
        if (kind == kTemporal && prm[DN_P_RESTART] == 0) {
            // The history moved and averaged in one pass over the band.
            const MovePlanes planes{
                st.acc[prev].get(), st.age[prev].get(), st.mv[next].get(),  input,       fwd, prm,
                st.lumCur.get(),    st.acc[next].get(), st.age[next].get(), st.lum.get()};
#if PELORIX_REFERENCE_VECTOR
            if (self->mTargetForms) {
                MoveAndBlendRowsVector(planes, begin, end, self->mMoveScratch[worker].get());
                return;
            }
#endif
            MoveAndBlendRows(planes, begin, end, self->mMoveScratch[worker].get());
            return;
        }
        for (int y = begin; y < end; ++y) {
            switch (kind) {
                case kRemap:
                    for (int x = 0; x < bw; ++x) {
                        dn_remap_block(st.acc[prev].get(), st.lum.get(), self->mTables.Remap(), prm, x, y);
                    }
                    break;
                case kInputLuma:
                    InputRow(input, fwd, prm, y, st.acc[next].get(), st.lumCur.get());
                    break;
                case kPyramid:
#if PELORIX_REFERENCE_VECTOR
                    if (self->mTargetForms) {
                        PyramidRowTarget(st.lumCur.get(), st.lum.get(), prm, st.coarseCur.get(),
                                         st.coarsePrev.get(), y, self->mMoveScratch[worker].get());
                        break;
                    }
#endif
                    for (int x = 0; x < prm[DN_P_CBW]; ++x) {
                        dn_pyramid_block(st.lumCur.get(), st.lum.get(), prm, st.coarseCur.get(),
                                         st.coarsePrev.get(), x, y);
                    }
                    break;
                case kCoarse:
#if PELORIX_REFERENCE_VECTOR
                    if (self->mTargetForms) {
                        CoarseSearchRowTarget(st.coarseCur.get(), st.coarsePrev.get(), prm, st.coarseMv.get(),
                                              y,
                                              reinterpret_cast<uint16_t*>(self->mMoveScratch[worker].get()));
                        break;
                    }
#endif
                    for (int x = 0; x < prm[DN_P_MBW]; ++x) {
                        dn_coarse_search(st.coarseCur.get(), st.coarsePrev.get(), prm, st.coarseMv.get(), x,
                                         y);
                    }
                    break;
                case kCamera:
                    // A lattice block a row: few blocks, each a long one.
                    dn_camera_costs(st.lumCur.get(), st.lum.get(), st.age[prev].get(), st.coarseMv.get(), prm,
                                    st.camera.get(), y % prm[DN_P_CAM_W], y / prm[DN_P_CAM_W]);
                    break;
                case kMotion:
#if PELORIX_REFERENCE_VECTOR
                    if (self->mTargetForms) {
                        const SearchPlanes planes{st.lumCur.get(),   st.lum.get(),      st.age[prev].get(),
                                                  st.coarseMv.get(), st.mv[prev].get(), prm,
                                                  st.mv[next].get(), st.sad.get()};
                        MotionSearchRowTarget(planes, y);
                        break;
                    }
#endif
                    for (int x = 0; x < prm[DN_P_MBW]; ++x) {
                        dn_motion_search(st.lumCur.get(), st.lum.get(), st.age[prev].get(), st.coarseMv.get(),
                                         st.mv[prev].get(), prm, st.mv[next].get(), st.sad.get(), x, y);
                    }
                    break;
                case kTemporal:
                    for (int x = 0; x < bw; ++x) {
                        dn_temporal_block(input, fwd, st.lumCur.get(), st.lumWarp.get(), st.colWarp.get(),
                                          prm, st.acc[next].get(), st.lum.get(), st.age[next].get(), x, y);
                    }
                    break;
                case kPyrFilter:
                    self->PyrFilterRow(y, self->mScratch[worker]);
                    break;
                case kPyrUp:
                    // Into the old history's buffer: the warp has read it (or a
                    // restart never does), and the next frame's warp writes it first.
                    if (self->PyrUpRow(y, self->mScratch[worker], self->mPyrUpOut)) {
                        break;
                    }
                    for (int x = 0; x < bw; ++x) {
                        dn_pyr_up_block(st.acc[next].get(), st.lum.get(), st.age[next].get(), st.pyr.get(),
                                        st.pyrOut.get(), prm, self->mPyrUpOut, x, y);
                    }
                    break;
                case kSpatial:
                    self->SpatialRow(y, self->mScratch[worker], self->mSpatialOut);
                    break;
                case kWiener:
                    break;
            }
        }
    }
};

const char* CpuDenoiser::SpatialPath() const {
#if PELORIX_REFERENCE_VECTOR
    if (mSpatialVector) {
#if PELORIX_REFERENCE_WIDE
        if (mSpatialWide) {
            return wide::SpatialVectorTarget();
        }
#endif
        return SpatialVectorTarget();
    }
#endif
    return "scalar";
}

void CpuDenoiser::UseScalarSpatial(bool scalar) {
    mSpatialVector = !scalar && CpuRunsVectorTarget();
}

namespace {

// The transform-domain stage's tiles kWienerLanes at a time, tile L of a
// group in entry L of every array: each step of dn_wiener_tile is a loop
// over the lanes, which the compiler runs in vector registers. The same
// integers as dn_wiener_tile, in the same order. (The vector layer's form,
// denoise_wiener_vector.cc, takes the same groups.)
constexpr int kWienerLanes = kWienerGroup;
using Lanes = int32_t[kWienerLanes];

// dn_dct8 and dn_idct8 of v[0], v[stride], ... with each entry kWienerLanes
// wide: the lanes' transforms side by side.
__attribute__((always_inline)) inline void Dct8Lanes(Lanes* v, int stride, int shift) {
    for (int l = 0; l < kWienerLanes; ++l) {
        dn_dct8(&v[0][l], stride * kWienerLanes, shift);
    }
}

__attribute__((always_inline)) inline void Idct8Lanes(Lanes* v, int stride, int shift) {
    for (int l = 0; l < kWienerLanes; ++l) {
        dn_idct8(&v[0][l], stride * kWienerLanes, shift);
    }
}

// The transform-domain stage's rows in a worker's scratch. Each block row a
// tile row reads is made once, into a ring of 8: the four channels of the
// history and of the pilot (VST units, rounded) and the block's variance,
// each by the block's residue modulo 4 and then its step u (block 4 u + r,
// u from -1, the blocks past the frame's edge being the edge's), so that
// the tiles of a group read one entry of each of kWienerLanes steps side by
// side. In 16 bits: the sum of four VST values is at most 65532, a colour
// difference within +-32766 and kept plus kWienerBias. The sums of the
// windowed results are kept the same way in 32 bits, for the two cell rows a
// tile row covers. (kWienerBias: denoise_wiener_vector.h.)

struct WienerLayout {
    explicit WienerLayout(int bw) : steps((bw + DN_WIENER_STEP - 1) / DN_WIENER_STEP + 2 + kWienerLanes) {}
    size_t Plane() const { return static_cast<size_t>(DN_WIENER_STEP) * steps; }  // one channel of one row
    size_t RowHalves() const { return 9 * Plane(); }  // h and pilot of four channels, and the variance
    size_t RingWords() const { return (DN_WIENER_N * RowHalves() + 1) / 2; }
    size_t HalfWords() const { return 4 * DN_WIENER_STEP * Plane(); }  // four channels of a cell row's 4 rows
    size_t Words() const { return RingWords() + 2 * HalfWords(); }
    int steps;
};

// Steps u0 .. u1 - 1 of block row y (within the frame) into ring row `row`.
void WienerRowSteps(const uint16_t* h, const uint16_t* pilot, const uint8_t* age, const int32_t* prm,
                    const WienerLayout& layout, int yy, int u0, int u1, uint16_t* row) {
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const size_t plane = layout.Plane();
    for (int u = u0; u < u1; ++u) {
        for (int r = 0; r < DN_WIENER_STEP; ++r) {
            const int bx = dn_clamp(DN_WIENER_STEP * (u - 1) + r, 0, bw - 1);
            const size_t at = static_cast<size_t>(2 * yy) * w + 2 * bx;
            const size_t e = static_cast<size_t>(r) * layout.steps + u;
            for (int c = 0; c < 4; ++c) {
                const int32_t bias = c == 0 ? 0 : kWienerBias;
                row[c * plane + e] = static_cast<uint16_t>(
                    dn_wiener_channel(h[at], h[at + 1], h[at + w], h[at + w + 1], c) + bias);
                row[(4 + c) * plane + e] = static_cast<uint16_t>(
                    dn_round_shift(
                        dn_wiener_channel(pilot[at], pilot[at + 1], pilot[at + w], pilot[at + w + 1], c),
                        DN_OUT_FRAC_BITS) +
                    bias);
            }
            row[8 * plane + e] =
                static_cast<uint16_t>(prm[DN_P_WVAR + age[static_cast<size_t>(yy) * bw + bx]]);
        }
    }
}

// Block row y (clamped) into ring row `row`: the steps inside the frame in
// the vector layer where `vector`, the rest here.
void WienerRow(const uint16_t* h, const uint16_t* pilot, const uint8_t* age, const int32_t* prm,
               const WienerLayout& layout, int y, bool vector, uint16_t* row) {
    const int yy = dn_clamp(y, 0, prm[DN_P_BH] - 1);
    int u = 0;
#if PELORIX_REFERENCE_VECTOR
    if (vector) {
        WienerRowSteps(h, pilot, age, prm, layout, yy, 0, 1, row);
        u = WienerRowVector(WienerPlanes{h, pilot, age, nullptr, prm}, layout.Plane(), layout.steps, yy, row);
    }
#else
    (void)vector;
#endif
    WienerRowSteps(h, pilot, age, prm, layout, yy, u, layout.steps, row);
}

// Tiles t0 .. t0 + kWienerLanes - 1 of tile row ty, their windowed results
// added into the sums of the two halves (the ring's rows by the tile's rows).
PELORIX_DN_CLONES void WienerGroupTiles(uint16_t* const* rows, const int32_t* prm, const WienerLayout& layout,
                                        int t0, int32_t* upper, int32_t* lower) {
    const size_t plane = layout.Plane();
    const int steps = layout.steps;
    // dn_wiener_level of each lane's tile: the tile's block (i, j) is entry
    // t + (i >> 2) of residue i & 3 (u + 1 = t - 1 + (i >> 2) + 1).
    Lanes level = {};
    for (int j = 0; j < DN_WIENER_N; ++j) {
        Lanes across = {};
        for (int i = 0; i < DN_WIENER_N; ++i) {
            const uint16_t* v = rows[j] + 8 * plane + static_cast<size_t>(i & 3) * steps + t0 + (i >> 2);
            for (int l = 0; l < kWienerLanes; ++l) {
                across[l] += DN_WIENER_WINDOW(i) * v[l];
            }
        }
        for (int l = 0; l < kWienerLanes; ++l) {
            level[l] += DN_WIENER_WINDOW(j) * across[l];
        }
    }
    Lanes inv;
    Lanes lim;
    for (int l = 0; l < kWienerLanes; ++l) {
        inv[l] = prm[DN_P_WINV + (level[l] >> 16)];
        lim[l] = prm[DN_P_WLIM + (level[l] >> 16)];
    }
    Lanes x[DN_WIENER_TILE];
    Lanes t[DN_WIENER_TILE];
    Lanes p[DN_WIENER_TILE];
    const int32_t* gain = prm + DN_P_WGAIN;
    for (int c = 0; c < 4; ++c) {
        const int32_t bias = c == 0 ? 0 : kWienerBias;
        for (int j = 0; j < DN_WIENER_N; ++j) {
            for (int i = 0; i < DN_WIENER_N; ++i) {
                const int k = j * DN_WIENER_N + i;
                const size_t e = static_cast<size_t>(i & 3) * steps + t0 + (i >> 2);
                const uint16_t* hv = rows[j] + c * plane + e;
                const uint16_t* pv = rows[j] + (4 + c) * plane + e;
                for (int l = 0; l < kWienerLanes; ++l) {
                    x[k][l] = static_cast<int32_t>(hv[l]) - bias;
                    t[k][l] = x[k][l];
                    p[k][l] = static_cast<int32_t>(pv[l]) - bias;
                }
            }
        }
        for (int j = 0; j < DN_WIENER_N; ++j) {
            Dct8Lanes(t + j * DN_WIENER_N, 1, 4);
            Dct8Lanes(p + j * DN_WIENER_N, 1, 4);
        }
        for (int i = 0; i < DN_WIENER_N; ++i) {
            Dct8Lanes(t + i, DN_WIENER_N, 11);
            Dct8Lanes(p + i, DN_WIENER_N, 11);
        }
        for (int l = 0; l < kWienerLanes; ++l) {
            t[0][l] = 0;
        }
        for (int k = 1; k < DN_WIENER_TILE; ++k) {
            for (int l = 0; l < kWienerLanes; ++l) {
                const int32_t m = dn_abs(p[k][l]);
                const int32_t s = ((m < lim[l] ? m : lim[l]) * inv[l]) >> 20;
                t[k][l] = (t[k][l] * gain[s < DN_WIENER_GAIN_STEPS ? s : DN_WIENER_GAIN_STEPS] + 128) >> 8;
            }
        }
        for (int i = 0; i < DN_WIENER_N; ++i) {
            Idct8Lanes(t + i, DN_WIENER_N, 8);
        }
        for (int j = 0; j < DN_WIENER_N; ++j) {
            Idct8Lanes(t + j * DN_WIENER_N, 1, 7);
        }
        // Windowed into the halves' sums; entries past the frame's edge are
        // summed too and never read.
        for (int j = 0; j < DN_WIENER_N; ++j) {
            int32_t* half = (j < DN_WIENER_STEP ? upper : lower) +
                            (static_cast<size_t>(c) * DN_WIENER_STEP + j % DN_WIENER_STEP) * plane;
            for (int i = 0; i < DN_WIENER_N; ++i) {
                const int k = j * DN_WIENER_N + i;
                const int32_t weight = DN_WIENER_WINDOW(i) * DN_WIENER_WINDOW(j);
                int32_t* sum = half + static_cast<size_t>(i & 3) * steps + t0 + (i >> 2);
                for (int l = 0; l < kWienerLanes; ++l) {
                    sum[l] += dn_clamp(x[k][l] - t[k][l], -DN_WIENER_CLAMP, DN_WIENER_CLAMP) * weight;
                }
            }
        }
    }
}

}  // namespace

size_t CpuDenoiser::WienerScratchWords(int bw) {
    return WienerLayout(bw).Words();
}

void CpuDenoiser::WienerRows(int begin, int end, int32_t* scratch, uint16_t* output) const {
    const int32_t* prm = mTables.Params();
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int tiles = prm[DN_P_WTX];
    const int next = 1 - mState.current;
    const uint16_t* h = mState.acc[next].get();
    const uint16_t* pilot = mState.acc[mState.current].get();
    const uint8_t* age = mState.age[next].get();
    const uint16_t* inv = mTables.Inverse();
    const WienerLayout layout(bw);
    const size_t plane = layout.Plane();
    uint16_t* ring = reinterpret_cast<uint16_t*>(scratch);
    int32_t* upper = scratch + layout.RingWords();
    int32_t* lower = upper + layout.HalfWords();
    const auto slot = [&](int y) {
        return ring + static_cast<size_t>(y & (DN_WIENER_N - 1)) * layout.RowHalves();
    };
    std::fill(lower, lower + layout.HalfWords(), 0);
    // The first tile row's upper rows; each tile row then makes its lower ones.
    for (int y = dn_wiener_origin(begin); y < dn_wiener_origin(begin) + DN_WIENER_STEP; ++y) {
        WienerRow(h, pilot, age, prm, layout, y, mSpatialVector, slot(y));
    }
    // Tile row ty covers cell rows ty - 1 (its upper half) and ty (its
    // lower half): the band's first tile row only gives its first cell row.
    for (int ty = begin; ty <= end; ++ty) {
        const int y0 = dn_wiener_origin(ty);
        for (int y = y0 + DN_WIENER_STEP; y < y0 + DN_WIENER_N; ++y) {
            WienerRow(h, pilot, age, prm, layout, y, mSpatialVector, slot(y));
        }
        uint16_t* rows[DN_WIENER_N];
        for (int j = 0; j < DN_WIENER_N; ++j) {
            rows[j] = slot(y0 + j);
        }
        std::swap(upper, lower);
        std::fill(lower, lower + layout.HalfWords(), 0);
#if PELORIX_REFERENCE_VECTOR
        if (mSpatialVector) {
            WienerTileRowVector(WienerRing{rows, layout.Plane(), layout.steps}, prm, upper, lower);
        } else
#endif
        {
            for (int t0 = 0; t0 < tiles; t0 += kWienerLanes) {
                WienerGroupTiles(rows, prm, layout, t0, upper, lower);
            }
        }
        if (ty == begin) {
            continue;
        }
        for (int j = 0; j < DN_WIENER_STEP; ++j) {
            const int by = (ty - 1) * DN_WIENER_STEP + j;
            if (by >= bh) {
                break;
            }
            int bx = 0;
#if PELORIX_REFERENCE_VECTOR
            if (mSpatialVector) {
                bx = WienerOutRowVector(WienerPlanes{h, pilot, age, inv, prm},
                                        upper + static_cast<size_t>(j) * plane, plane, layout.steps, by,
                                        output);
            }
#endif
            for (; bx < bw; ++bx) {
                const size_t e = static_cast<size_t>(bx & 3) * layout.steps + (bx >> 2) + 1;
                int32_t sums[4];
                for (int c = 0; c < 4; ++c) {
                    sums[c] = upper[(static_cast<size_t>(c) * DN_WIENER_STEP + j) * plane + e];
                }
                dn_wiener_out(sums, pilot, inv, prm, output, bx, by);
            }
        }
    }
}

void CpuDenoiser::UseWideVectors(bool wide) {
    mSpatialWide = wide && CpuRunsWideTarget();
}

void CpuDenoiser::UsePlainForms(bool plain) {
    mTargetForms = !plain && CpuRunsVectorTarget();
#if PELORIX_REFERENCE_VECTOR
    mTargetForms = mTargetForms && TemporalVectorTarget() != nullptr;
#endif
}

void CpuDenoiser::SpatialRow(int by, SpatialScratch& scratch, uint16_t* output) const {
#if PELORIX_REFERENCE_VECTOR
    if (mSpatialVector) {
        const int next = 1 - mState.current;
        const SpatialPlanes planes{mSpatialIn,      mState.lum.get(), mState.age[next].get(), mSpatialInv,
                                   mTables.Recip(), mTables.Params(), mSpatialFigures.get()};
#if PELORIX_REFERENCE_WIDE
        if (mSpatialWide) {
            wide::SpatialRowVector(planes, by, scratch.words.get(), output);
            return;
        }
#endif
        SpatialRowVector(planes, by, scratch.words.get(), output);
        return;
    }
#endif
    SpatialRowScalar(by, scratch, output);
}

// The spatial stage of one block row, tap by tap over the whole row so that
// the inner loops vectorise: the weights of a tap for every block of the row,
// each written twice (for the two samples of the block in a sample row), then
// two rows of samples weighted and summed in their own order. The sums are
// the same integers as the block-by-block form (dn_spatial_block) in another
// order, which the border blocks still use.
void CpuDenoiser::SpatialRowScalar(int by, SpatialScratch& scratch, uint16_t* output) const {
    const int32_t* prm = mTables.Params();
    const uint16_t* inv = mSpatialInv;
    const uint32_t* recip = mTables.Recip();
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int next = 1 - mState.current;
    const uint16_t* acc = mSpatialIn;
    const uint16_t* lum = mState.lum.get();
    const uint8_t* age = mState.age[next].get();
    constexpr int r = DN_SPATIAL_RADIUS;
    if (by < r || by + r >= bh || bw < 2 * r + 1) {
        for (int x = 0; x < bw; ++x) {
            dn_spatial_block(acc, lum, age, inv, recip, prm, output, x, by);
        }
        return;
    }
    for (int x = 0; x < r; ++x) {
        dn_spatial_block(acc, lum, age, inv, recip, prm, output, x, by);
        dn_spatial_block(acc, lum, age, inv, recip, prm, output, bw - 1 - x, by);
    }
    const int x0 = r;
    const int n = bw - 2 * r;
    // 5 x BW words of sums (weights, then two rows of samples), then 8 x BW of
    // each block's luma and six range figures, the weights twice and the
    // phase differences.
    uint32_t* __restrict sw = scratch.words.get();
    uint32_t* __restrict top = sw + bw;          // 2 x BW: the block row's upper samples
    uint32_t* __restrict bottom = top + 2 * bw;  // and its lower ones
    int32_t* __restrict l0 = reinterpret_cast<int32_t*>(bottom + 2 * bw);
    int32_t* __restrict rinv = l0 + bw;
    int32_t* __restrict rlim = rinv + bw;
    int32_t* __restrict plo = rlim + bw;
    int32_t* __restrict pinv = plo + bw;
    int32_t* __restrict plim = pinv + bw;
    uint16_t* __restrict wt2 = reinterpret_cast<uint16_t*>(plim + bw);  // 2 x BW
    uint16_t* __restrict d2 = wt2 + 2 * bw;                             // 2 x BW
    const uint16_t* lumRow = lum + static_cast<size_t>(by) * bw + x0;
    const uint8_t* ageRow = age + static_cast<size_t>(by) * bw + x0;
    // The block's own samples, in sample order: the phase test compares a tap's with them.
    const uint16_t* centre0 = acc + static_cast<size_t>(2 * by) * w + 2 * x0;
    const uint16_t* centre1 = centre0 + w;
    for (int x = 0; x < n; ++x) {
        const int a = ageRow[x];
        l0[x] = lumRow[x];
        rinv[x] = prm[DN_P_RINV + a];
        rlim[x] = prm[DN_P_RLIM + a];
        plo[x] = prm[DN_P_PLO + a];
        pinv[x] = prm[DN_P_PINV + a];
        plim[x] = prm[DN_P_PLIM + a];
        sw[x] = 0;
    }
    for (int k = 0; k < 2 * n; ++k) {
        top[k] = bottom[k] = 0;
    }
    for (int j = -r; j <= r; ++j) {
        const uint16_t* lj = lum + static_cast<size_t>(by + j) * bw + x0;
        const uint16_t* a0 = acc + static_cast<size_t>(2 * (by + j)) * w + 2 * x0;
        const uint16_t* a1 = a0 + w;
        for (int i = -r; i <= r; ++i) {
            const int32_t ws = prm[DN_P_WS + (j + r) * (2 * r + 1) + (i + r)];
            const uint16_t* b0 = a0 + 2 * i;
            const uint16_t* b1 = a1 + 2 * i;
            // Per sample column, the two phases of the column; summed per block below.
            for (int k = 0; k < 2 * n; ++k) {
                d2[k] = static_cast<uint16_t>(dn_abs(b0[k] - centre0[k]) + dn_abs(b1[k] - centre1[k]));
            }
            for (int x = 0; x < n; ++x) {
                const int32_t wl =
                    dn_range_weight(dn_abs(static_cast<int32_t>(lj[x + i]) - l0[x]), rinv[x], rlim[x]);
                const int32_t pd = d2[2 * x] + d2[2 * x + 1];
                // At most 256 x 8: 16 bits, so the products below are 16 x 16 -> 32.
                const uint16_t wt =
                    static_cast<uint16_t>(dn_phase_weight(wl, pd, plo[x], pinv[x], plim[x]) * ws);
                sw[x] += wt;
                wt2[2 * x] = wt;
                wt2[2 * x + 1] = wt;
            }
            for (int k = 0; k < 2 * n; ++k) {
                top[k] += static_cast<uint32_t>(wt2[k]) * b0[k];
                bottom[k] += static_cast<uint32_t>(wt2[k]) * b1[k];
            }
        }
    }
    const int otop = prm[DN_P_OUT_TOP];
    uint16_t* o0 = output + static_cast<size_t>(2 * by) * w + 2 * x0;
    uint16_t* o1 = o0 + w;
    for (int x = 0; x < n; ++x) {
        const uint32_t rc = recip[sw[x]];
        o0[2 * x] = dn_spatial_out(top[2 * x], sw[x], rc, inv, otop);
        o0[2 * x + 1] = dn_spatial_out(top[2 * x + 1], sw[x], rc, inv, otop);
        o1[2 * x] = dn_spatial_out(bottom[2 * x], sw[x], rc, inv, otop);
        o1[2 * x + 1] = dn_spatial_out(bottom[2 * x + 1], sw[x], rc, inv, otop);
    }
}

void CpuDenoiser::PyrFilterRow(int cy, SpatialScratch& scratch) const {
    const int32_t* prm = mTables.Params();
    const int cw = prm[DN_P_PBW];
    const int ch = prm[DN_P_PBH];
    const int pw = 2 * cw;
    const int next = 1 - mState.current;
    const uint16_t* pyr = mState.pyr.get();
    const uint8_t* age = mState.age[next].get();
    uint16_t* pyrOut = mState.pyrOut.get();
#if PELORIX_REFERENCE_VECTOR
    if (mSpatialVector) {
#if PELORIX_REFERENCE_WIDE
        if (mSpatialWide) {
            wide::PyrFilterRowVector(PyrFilterPlanes{pyr, age, prm}, cy, scratch.words.get(), pyrOut);
            return;
        }
#endif
        PyrFilterRowVector(PyrFilterPlanes{pyr, age, prm}, cy, scratch.words.get(), pyrOut);
        return;
    }
#endif
    constexpr int r = DN_SPATIAL_RADIUS;
    if (cy < r || cy + r >= ch || cw < 2 * r + 1) {
        for (int x = 0; x < cw; ++x) {
            dn_pyr_coarse_block(pyr, age, prm, pyrOut, x, cy);
        }
        return;
    }
    for (int x = 0; x < r; ++x) {
        dn_pyr_coarse_block(pyr, age, prm, pyrOut, x, cy);
        dn_pyr_coarse_block(pyr, age, prm, pyrOut, cw - 1 - x, cy);
    }
    const int x0 = r;
    const int n = cw - 2 * r;
    // Words of scratch (17 n, within the spatial stage's 16 BW): the weight
    // sums (n) and the two sample rows' sums (2 n each); each block's age
    // figures and luma (6 n); per sample column of a tap its two phases'
    // absolute differences and sum, and the weight twice (2 n each).
    uint32_t* __restrict sw = scratch.words.get();
    uint32_t* __restrict top = sw + n;
    uint32_t* __restrict bottom = top + 2 * n;
    int32_t* __restrict rl = reinterpret_cast<int32_t*>(bottom + 2 * n);
    int32_t* __restrict rinv = rl + n;
    int32_t* __restrict lo = rinv + n;
    int32_t* __restrict pl = lo + n;
    int32_t* __restrict pinv = pl + n;
    int32_t* __restrict l0 = pinv + n;
    int32_t* __restrict d2 = l0 + n;
    int32_t* __restrict ls2 = d2 + 2 * n;
    uint32_t* __restrict wt2 = reinterpret_cast<uint32_t*>(ls2 + 2 * n);
    const uint16_t* centre0 = pyr + static_cast<size_t>(2 * cy) * pw + 2 * x0;
    const uint16_t* centre1 = centre0 + pw;
    for (int x = 0; x < n; ++x) {
        const int a = dn_pyr_age(age, prm, x0 + x, cy);
        rl[x] = 4 * prm[DN_P_RLIM + a];
        rinv[x] = prm[DN_P_RINV + a];
        lo[x] = 4 * prm[DN_P_PLO + a];
        pl[x] = 4 * prm[DN_P_PLIM + a];
        pinv[x] = prm[DN_P_PINV + a];
        l0[x] = centre0[2 * x] + centre0[2 * x + 1] + centre1[2 * x] + centre1[2 * x + 1];
        sw[x] = 0;
    }
    for (int k = 0; k < 2 * n; ++k) {
        top[k] = bottom[k] = 0;
    }
    for (int j = -r; j <= r; ++j) {
        const uint16_t* row0 = pyr + static_cast<size_t>(2 * (cy + j)) * pw + 2 * x0;
        const uint16_t* row1 = row0 + pw;
        for (int i = -r; i <= r; ++i) {
            const int32_t ws = prm[DN_P_WS + (j + r) * (2 * r + 1) + (i + r)];
            const uint16_t* b0 = row0 + 2 * i;
            const uint16_t* b1 = row1 + 2 * i;
            for (int k = 0; k < 2 * n; ++k) {
                d2[k] = dn_abs(b0[k] - centre0[k]) + dn_abs(b1[k] - centre1[k]);
                ls2[k] = b0[k] + b1[k];
            }
            for (int x = 0; x < n; ++x) {
                const int32_t dl = dn_abs(ls2[2 * x] + ls2[2 * x + 1] - l0[x]);
                const int32_t pd = d2[2 * x] + d2[2 * x + 1];
                const uint32_t wt = static_cast<uint32_t>(
                    dn_pyr_weight_of(dl, pd, rl[x], rinv[x], lo[x], pl[x], pinv[x]) * ws);
                sw[x] += wt;
                wt2[2 * x] = wt;
                wt2[2 * x + 1] = wt;
            }
            for (int k = 0; k < 2 * n; ++k) {
                top[k] += wt2[k] * b0[k];
                bottom[k] += wt2[k] * b1[k];
            }
        }
    }
    uint16_t* o0 = pyrOut + static_cast<size_t>(2 * cy) * pw + 2 * x0;
    uint16_t* o1 = o0 + pw;
    for (int x = 0; x < n; ++x) {
        const uint32_t half = sw[x] >> 1;
        o0[2 * x] = static_cast<uint16_t>((top[2 * x] + half) / sw[x]);
        o0[2 * x + 1] = static_cast<uint16_t>((top[2 * x + 1] + half) / sw[x]);
        o1[2 * x] = static_cast<uint16_t>((bottom[2 * x] + half) / sw[x]);
        o1[2 * x + 1] = static_cast<uint16_t>((bottom[2 * x + 1] + half) / sw[x]);
    }
}

bool CpuDenoiser::PyrDownRow(int cy) const {
#if PELORIX_REFERENCE_VECTOR
    if (mSpatialVector) {
        const uint16_t* acc = mState.acc[1 - mState.current].get();
#if PELORIX_REFERENCE_WIDE
        if (mSpatialWide) {
            wide::PyrDownRowVector(acc, mTables.Params(), cy, mState.pyr.get());
            return true;
        }
#endif
        PyrDownRowVector(acc, mTables.Params(), cy, mState.pyr.get());
        return true;
    }
#else
    (void)cy;
#endif
    return false;
}

bool CpuDenoiser::PyrUpRow(int by, SpatialScratch& scratch, uint16_t* accOut) const {
#if PELORIX_REFERENCE_VECTOR
    if (mSpatialVector) {
        const int next = 1 - mState.current;
        const PyrUpPlanes planes{mState.acc[next].get(), mState.lum.get(),    mState.age[next].get(),
                                 mState.pyr.get(),       mState.pyrOut.get(), mTables.Params()};
#if PELORIX_REFERENCE_WIDE
        if (mSpatialWide) {
            wide::PyrUpRowVector(planes, by, scratch.words.get(), accOut);
            return true;
        }
#endif
        PyrUpRowVector(planes, by, scratch.words.get(), accOut);
        return true;
    }
#else
    (void)by;
    (void)scratch;
    (void)accOut;
#endif
    return false;
}

bool CpuDenoiser::Init(int width, int height, const DenoiseSettings& settings, int threads) {
    mWidth = width;
    mHeight = height;
    if (!mTables.Init(width, height, 10, settings) || !mState.Allocate(width, height)) {
        return false;
    }
    if (threads <= 0) {
        threads = std::clamp(UsableCpus(), 1, kMaxWorkers);
    }
    mWorkers = 1;
    if (threads > 1) {
        MThreadAttr attr{0, 0, "refdsp"};
        int status = 0;
        mPool.reset(MThreadCreate(threads, &attr, &status));
        // Without a pool the stages run on the caller's thread, one band.
        mWorkers = mPool != nullptr ? threads : 1;
        Affinity affinity;
        CPU_ZERO(&affinity.set);
        if (mPool != nullptr && sched_getaffinity(0, sizeof(affinity.set), &affinity.set) == 0) {
            // A worker that keeps its cluster still works; it only shares a CPU.
            MThreadRunTasksAndWait(mPool.get(), 0, mWorkers, &TakeAffinity, &affinity);
        }
    }
    const int bw = width / 2;
    mScratch.reset(new (std::nothrow) SpatialScratch[mWorkers]);
    mMoveScratch.reset(new (std::nothrow) std::unique_ptr<uint32_t[]>[mWorkers]);
    mWienerScratch.reset(new (std::nothrow) std::unique_ptr<int32_t[]>[mWorkers]);
    if (!mScratch || !mMoveScratch || !mWienerScratch ||
        !AllocateUncleared(mSpatialFigures, kSpatialFigureWords)) {
        return false;
    }
    for (int i = 0; i < mWorkers; ++i) {
        if (!AllocateUncleared(mScratch[i].words, SpatialScratchWords(bw)) ||
            !AllocateUncleared(mWienerScratch[i], WienerScratchWords(bw)) ||
            !AllocateUncleared(mMoveScratch[i],
                               std::max(MoveScratchWords(width),
                                        (CoarseScratchHalves((bw + DN_COARSE - 1) / DN_COARSE) + 1) / 2))) {
            return false;
        }
    }
    mSpatialVector = CpuRunsVectorTarget();
    mSpatialWide = CpuRunsWideTarget();
    UsePlainForms(false);
    return true;
}

void CpuDenoiser::RunStage(Stage& stage) {
    stage.workers = std::max(1, std::min(mWorkers, stage.rows));
    // About eight bands a worker: small enough to even out, large enough
    // that taking one costs nothing beside its rows.
    stage.band = std::max(1, stage.rows / (8 * stage.workers));
    if (stage.kind == Stage::kTemporal && mTables.Params()[DN_P_RESTART] == 0) {
        // The pass moves the rows just outside its band again: bands of at
        // least kMoveBand rows keep that a small share.
        stage.band =
            std::max(std::min(kMoveBand, stage.rows), stage.rows / (kMoveBandsPerWorker * stage.workers));
    }
    if (stage.kind == Stage::kWiener) {
        // A band takes one tile row more than its cell rows: bands of at
        // least kWienerBand rows, in as many rounds as fit (at most four),
        // each round a band for every worker, so that no last round is
        // left to a few of them.
        const int rounds = std::max(1, std::min(4, stage.rows / (kWienerBand * stage.workers)));
        stage.band = std::max(std::min(kWienerBand, stage.rows),
                              (stage.rows + rounds * stage.workers - 1) / (rounds * stage.workers));
    }
    if (stage.coarseLevel) {
        stage.band += stage.band & 1;
    }
    stage.taken.store(0, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    MThreadRunTasksAndWait(mPool.get(), 0, stage.workers, &Stage::Run, &stage);
    mStageSeconds[stage.kind] +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const char* CpuDenoiser::StageName(int stage) {
    return stage < kStageCount - 1 ? kTraceNames[stage] : "serial (camera vector, scene cut)";
}

void CpuDenoiser::ResetStageTimes() {
    std::fill(std::begin(mStageSeconds), std::end(mStageSeconds), 0.0);
    mTimedFrames = 0;
}

void CpuDenoiser::RunPyramid(Stage& stage, uint16_t* output) {
    const int32_t* prm = mTables.Params();
    // The spatial stage reads h' from the old history's buffer, or h itself.
    // Where the transform-domain stage follows, it needs h and the
    // bilateral's result (its pilot) at once: h' goes into the output, which
    // nothing reads before, and the pilot into the old history's buffer.
    const bool wiener = prm[DN_P_WIENER] != 0;
    const bool pyramid = prm[DN_P_PYRAMID] > 0;
    uint16_t* old = mState.acc[mState.current].get();
    mPyrUpOut = wiener ? output : old;
    mSpatialIn = pyramid ? mPyrUpOut : mState.acc[1 - mState.current].get();
    mSpatialInv = wiener ? mTables.Identity() : mTables.Inverse();
    mSpatialOut = wiener ? old : output;
    mState.spatialAcc = !pyramid ? 1 - mState.current : wiener ? -1 : mState.current;
    if (prm[DN_P_PYRAMID] == 0) {
        return;
    }
    // The temporal pass has made the coarse level.
    stage.coarseLevel = false;
    stage.kind = Stage::kPyrFilter;
    stage.rows = prm[DN_P_PBH];
    RunStage(stage);
    stage.kind = Stage::kPyrUp;
    stage.rows = prm[DN_P_BH];
    RunStage(stage);
}

void CpuDenoiser::Process(const uint16_t* input, uint16_t* output, int32_t intK, int32_t intB, int bitDepth) {
    // A new noise model moves the history into the new frame's units; a new
    // bit depth leaves no history to move.
    const bool changed = mTables.Prepare(intK, intB, bitDepth);
    if (changed && !mTables.HistoryCarried()) {
        mState.hasHistory = false;
    }
    const int32_t* prm = mTables.Params();
    Stage stage{Stage::kInputLuma, prm[DN_P_BH], 1, this, input, output};
    bool restart = !mState.hasHistory;
    if (changed && !restart) {
        stage.kind = Stage::kRemap;
        RunStage(stage);
        stage.kind = Stage::kInputLuma;
    }
    RunStage(stage);
    const bool searched = !restart;
    if (!restart) {
        mTables.SetField(mState.searched);
        stage.kind = Stage::kPyramid;
        stage.rows = prm[DN_P_CBH];
        RunStage(stage);
        stage.kind = Stage::kCoarse;
        stage.rows = prm[DN_P_MBH];
        RunStage(stage);
        using Clock = std::chrono::steady_clock;
        const Clock::time_point vote = Clock::now();
        dn_global_vector(mState.coarseMv.get(), prm);
        std::chrono::duration<double> serial = Clock::now() - vote;
        // The camera's vector: each pass's costs over the lattice, then its
        // choice from their sums.
        for (int pass = 0; pass < DN_CAM_PASSES; ++pass) {
            stage.kind = Stage::kCamera;
            stage.rows = prm[DN_P_CAM_W] * prm[DN_P_CAM_H];
            RunStage(stage);
            const Clock::time_point choose = Clock::now();
            uint64_t sums[DN_CAM_STRIDE] = {};
            const int words = dn_camera_words(mState.coarseMv.get(), prm);
            for (int k = 0; k < words; ++k) {
                sums[k] = dn_camera_sum(mState.camera.get(), prm, k);
            }
            dn_camera_choose(sums, mState.coarseMv.get(), prm);
            serial += Clock::now() - choose;
        }
        stage.kind = Stage::kMotion;
        stage.rows = prm[DN_P_MBH];
        RunStage(stage);
        const Clock::time_point count = Clock::now();
        restart = IsSceneCut(mState.sad.get(), prm[DN_P_MBW] * prm[DN_P_MBH]);
        serial += Clock::now() - count;
        mStageSeconds[kStageCount - 1] += serial.count();
    }
    mTables.SetRestart(restart);
    mLastRestart = restart;
    stage.rows = prm[DN_P_BH];
    stage.kind = Stage::kTemporal;
    stage.coarseLevel = prm[DN_P_PYRAMID] > 0;
    RunStage(stage);
    RunPyramid(stage, output);
#if PELORIX_REFERENCE_VECTOR
    if (mSpatialVector) {
        // The figures of every age once a frame, for all of its rows.
        SpatialFigures(prm, mSpatialFigures.get());
    }
#endif
    stage.kind = Stage::kSpatial;
    stage.rows = prm[DN_P_BH];
    RunStage(stage);
    if (prm[DN_P_WIENER] != 0) {
        stage.kind = Stage::kWiener;
        stage.rows = prm[DN_P_WTY] - 1;
        RunStage(stage);
    }
    mState.current = 1 - mState.current;
    mState.hasHistory = true;
    ++mTimedFrames;
    // A cut's field belongs to the scene before it: the next frame does not take it.
    mState.searched = searched && !restart;
}

}  // namespace pelorix::reference
