#pragma once

// The reference denoiser on the worker thread pool: the state of one stream
// (two ping-pong accumulators with their ages and block lumas, the motion
// field) and the four filter stages run over row bands on the workers.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/thread/thread_pool.h"
#include "denoise_tables.h"

// The stages' loops in a second build for AVX2 where the machine has it,
// chosen when the library loads: the same integers, more of them at once.
// Only with g++: clang wants the attribute repeated on every out-of-line
// member definition, and its trees (the fuzzers) are not timed.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define PELORIX_DN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PELORIX_DN_CLONES
#endif

namespace pelorix::reference {

// Page-aligned memory, released with free: the GPU path runs on these
// arrays in place, which an OpenCL implementation only does for memory as
// aligned as its device's base address (otherwise it keeps a copy).
struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using PageArray = std::unique_ptr<T[], FreeDeleter>;

// The state a stream carries from frame to frame, in the layout the
// integer filters read. Both execution paths fill it the same way.
struct DenoiseState {
    PageArray<uint16_t> acc[2];      // W x H VST samples: history and the one being made
    PageArray<uint8_t> age[2];       // BW x BH ages, eighths of a frame, beside acc
    PageArray<uint16_t> lum;         // BW x BH block lumas of the history
    PageArray<uint16_t> lumWarp;     // BW x BH block lumas of the history moved onto the frame
    PageArray<uint16_t> lumCur;      // BW x BH block lumas of the input
    PageArray<uint16_t> colWarp;     // BW x BH colour change of the input against the moved history
    PageArray<uint16_t> coarseCur;   // CBW x CBH coarse lumas (one per 4 x 4 blocks) of the input
    PageArray<uint16_t> coarsePrev;  // and of the history
    PageArray<int32_t> coarseMv;     // coarse vector per motion block, then the camera's, then its search
    PageArray<int32_t> camera;       // the camera lattice's costs, DN_CAM_STRIDE words a motion block
    PageArray<int32_t> mv[2];        // motion vector per motion block: the last frame's field, this one's
    PageArray<int32_t> sad;          // its SAD
    PageArray<uint16_t> pyr;         // 2 PBW x 2 PBH: the spatial pyramid's coarse level of the new history
    PageArray<uint16_t> pyrOut;      // and the same filtered
    int current = 0;                 // index of the history accumulator (and of the last frame's field)
    bool hasHistory = false;
    bool searched = false;  // the last frame searched: mv[current] holds its vectors
    // The accumulator the last frame's spatial stage read (h, or h' of the
    // pyramid), or -1 where it read h' from the frame's output (the
    // transform-domain stage after it, which then leaves its own pilot, the
    // bilateral's result in quarter units, in the old history's buffer).
    int spatialAcc = 0;
    size_t bytes = 0;  // all of the above arrays together

    // The vectors of the frame filtered last.
    const int32_t* Field() const { return mv[current].get(); }

    bool Allocate(int width, int height);
};

// Scene-cut rule: more than this share (per cent) of the motion blocks are
// lost (dn_motion_search); dn_scene_cut, which the GPU path runs too.
inline constexpr int kCutSharePercent = DN_CUT_SHARE_PERCENT;

// True when the motion field says the history belongs to another scene.
bool IsSceneCut(const int32_t* lostFlags, int count);

class CpuDenoiser {
  public:
    CpuDenoiser() = default;
    CpuDenoiser(const CpuDenoiser&) = delete;
    CpuDenoiser& operator=(const CpuDenoiser&) = delete;

    // `threads` workers (0: one per CPU of the process's affinity, at most 64); false on failure, with
    // everything released again.
    bool Init(int width, int height, const DenoiseSettings& settings, int threads);

    // One frame: W x H samples in, W x H samples out (distinct buffers).
    void Process(const uint16_t* input, uint16_t* output, int32_t intK, int32_t intB, int bitDepth);

    // Forget the history: the next frame is filtered spatially only.
    void Restart() { mState.hasHistory = false; }

    int Workers() const { return mWorkers; }
    // The tables and the state, for the GPU path of the same stream, which
    // runs on the same integers and the same state memory.
    DenoiseTables& Tables() { return mTables; }
    DenoiseState& State() { return mState; }
    void SetLastRestart(bool restart) { mLastRestart = restart; }
    bool LastFrameRestarted() const { return mLastRestart; }

    // The spatial stage's code: the vector layer's target ("AVX3", "AVX2",
    // "NEON") where the build has it and the CPU runs it, else "scalar".
    const char* SpatialPath() const;
    // The scalar loops instead of the vector code (on: back to the vector
    // code, where there is one), for holding the two to the same bits.
    void UseScalarSpatial(bool scalar);
    // The AVX-512 build of the spatial stage and the pyramid's filters where
    // the build has it and the CPU runs it (the default), or (off) the AVX2
    // one, for holding the two to the same bits.
    void UseWideVectors(bool wide);
    // The motion search and the temporal pass in the library's own build
    // instead of the ones for the vector layer's target (off: back to those,
    // where the build and the CPU have them), for holding the two to the
    // same bits.
    void UsePlainForms(bool plain);
    bool FormsOnTarget() const { return mTargetForms; }

    // Wall time of each stage of the pool path, summed over the frames
    // filtered since the last reset: each stage by its trace name, then the
    // serial decisions between the searches. For the benchmark's
    // table of where a frame's time goes; two clock reads a stage.
    static constexpr int kStageCount = 12;
    static const char* StageName(int stage);
    double StageSeconds(int stage) const { return mStageSeconds[stage]; }
    int64_t TimedFrames() const { return mTimedFrames; }
    void ResetStageTimes();

  private:
    struct Stage;
    void RunStage(Stage& stage);

    // Row accumulators of the spatial stage, SpatialScratchWords(BW) a worker.
    struct SpatialScratch {
        std::unique_ptr<uint32_t[]> words;
    };
    void SpatialRow(int by, SpatialScratch& scratch, uint16_t* output) const;
    PELORIX_DN_CLONES void SpatialRowScalar(int by, SpatialScratch& scratch, uint16_t* output) const;
    // The spatial pyramid's two stages after the temporal pass, which makes
    // its coarse level (none where it has no level).
    void RunPyramid(Stage& stage, uint16_t* output);
    // Its coarse level of one row of coarse blocks in the vector layer,
    // where this CPU runs it; false where the block-by-block loop must serve.
    bool PyrDownRow(int cy) const;
    // Its coarse filter over one row of coarse blocks, tap by tap over the
    // row (the integers of dn_pyr_coarse_block in another order).
    PELORIX_DN_CLONES void PyrFilterRow(int cy, SpatialScratch& scratch) const;
    // Its correction of one block row in the vector layer, where this CPU
    // runs it; false where the block-by-block loop must serve.
    bool PyrUpRow(int by, SpatialScratch& scratch, uint16_t* accOut) const;
    // The transform-domain stage over cell rows begin to end - 1 (4 block
    // rows each): each tile row once, its halves summed in `scratch`
    // (WienerScratchWords(BW)), then a cell row out when both of its tile
    // rows are in.
    void WienerRows(int begin, int end, int32_t* scratch, uint16_t* output) const;
    static size_t WienerScratchWords(int bw);

    std::unique_ptr<SpatialScratch[]> mScratch;
    // The spatial stage's vector code's figures of every age, made once a
    // frame (kSpatialFigureWords).
    std::unique_ptr<uint32_t[]> mSpatialFigures;
    // The temporal pass's rows, MoveScratchWords(W) a worker, which the
    // coarse search's copy of the history's rows uses too.
    std::unique_ptr<std::unique_ptr<uint32_t[]>[]> mMoveScratch;
    // The transform-domain stage's sums, WienerScratchWords(BW) a worker.
    std::unique_ptr<std::unique_ptr<int32_t[]>[]> mWienerScratch;
    // Where this frame's spatial stages read and write: the pyramid's h'
    // (the old history's buffer, or the output where the transform-domain
    // stage follows), the bilateral's input, its table (the inverse, or the
    // identity for that stage's pilot) and its output.
    uint16_t* mPyrUpOut = nullptr;
    const uint16_t* mSpatialIn = nullptr;
    const uint16_t* mSpatialInv = nullptr;
    uint16_t* mSpatialOut = nullptr;
    bool mSpatialVector = false;
    bool mSpatialWide = false;
    bool mTargetForms = false;
    int mWidth = 0;
    int mHeight = 0;
    int mWorkers = 1;
    OwnedThreadPool mPool;
    DenoiseTables mTables;
    DenoiseState mState;
    bool mLastRestart = true;
    double mStageSeconds[kStageCount] = {};
    int64_t mTimedFrames = 0;
};

}  // namespace pelorix::reference
