#pragma once

// The spatial stage of the pool path in the vector layer, built for one
// target per architecture (AVX2 on x86-64, NEON on arm64), and on x86-64
// once more for AVX-512 (namespace wide): each build is compiled for its
// target alone, so nothing here may run before the caller has checked that
// the CPU has it.

#include <cstddef>
#include <cstdint>

namespace pelorix::reference {

// What the spatial stage reads, in the layout of the stream's state.
struct SpatialPlanes {
    const uint16_t* acc;    // W x H VST samples (the new history)
    const uint16_t* lum;    // BW x BH block lumas
    const uint8_t* age;     // BW x BH ages
    const uint16_t* inv;    // inverse table
    const uint32_t* recip;  // reciprocals of the weight sums
    const int32_t* prm;     // parameter block
    // SpatialFigures of prm, which all rows of a frame share, or nullptr:
    // each row makes them in its scratch.
    const uint32_t* figures = nullptr;
};

// 32-bit words of SpatialFigures: seven figures of each of the 256 table
// ages, whether each age's fit the 16-bit lanes, and whether all do.
inline constexpr size_t kSpatialFigureWords = 8 * 256 + 1;

// The range tests' figures of every table age from the parameter block, in
// the form the vector code gathers them.
void SpatialFigures(const int32_t* prm, uint32_t* figures);

// 32-bit words of scratch a worker needs for one block row of BW blocks:
// the row's arrays and the spatial stage's per-age tables (eight of 256).
inline size_t SpatialScratchWords(int bw) {
    return static_cast<size_t>(16) * bw + 8 * 256;
}

// The target's name ("AVX2", "NEON"), or nullptr where the build has no
// vector code for the stage. Like everything here, only for a CPU that
// runs the target.
const char* SpatialVectorTarget();

// One block row into the output: a vector of blocks through all taps with
// its sums in registers, the last vector of the row overlapping the one
// before it; the two border blocks at each end, and a row whose figures do
// not fit the 16-bit lanes, take the shared block-by-block definition.
void SpatialRowVector(const SpatialPlanes& planes, int by, uint32_t* scratch, uint16_t* output);

#if PELORIX_REFERENCE_WIDE
// The same built for AVX-512 ("AVX3"), for a CPU that has it.
namespace wide {
void SpatialFigures(const int32_t* prm, uint32_t* figures);
const char* SpatialVectorTarget();
void SpatialRowVector(const SpatialPlanes& planes, int by, uint32_t* scratch, uint16_t* output);
}  // namespace wide
#endif

}  // namespace pelorix::reference
