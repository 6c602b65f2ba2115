#pragma once

// The pyramid's coarse filter and correction on the pool path in the vector
// layer, built like the spatial stage's (denoise_spatial_vector.h) for one
// target per architecture and once more for AVX-512 on x86-64: nothing here
// may run before the caller has checked that the CPU has it.

#include <cstddef>
#include <cstdint>

namespace pelorix::reference {

// What the correction reads, in the layout of the stream's state.
struct PyrUpPlanes {
    const uint16_t* acc;     // W x H VST samples (the new history h)
    const uint16_t* lum;     // BW x BH block lumas
    const uint8_t* age;      // BW x BH ages
    const uint16_t* pyr;     // the coarse level C, quarter units
    const uint16_t* pyrOut;  // the filtered coarse level C'
    const int32_t* prm;      // parameter block
};

// 32-bit words of scratch a worker needs for one block row of BW blocks:
// the range tests' five figures of each block's age (within
// SpatialScratchWords(BW)).
inline size_t PyrUpScratchWords(int bw) {
    return static_cast<size_t>(5) * bw;
}

// One block row of h' = h + up(C' - C) into `accOut`: a vector of blocks
// through the four coarse taps at once; the blocks whose far coarse column
// lies past the level's edge and those after the last whole vector take the
// shared block-by-block definition.
void PyrUpRowVector(const PyrUpPlanes& planes, int by, uint32_t* scratch, uint16_t* accOut);

// What the coarse filter reads.
struct PyrFilterPlanes {
    const uint16_t* pyr;  // the coarse level C, quarter units
    const uint8_t* age;   // BW x BH ages
    const int32_t* prm;   // parameter block
};

// 32-bit words of scratch for one row of coarse blocks, each one's table
// age (within SpatialScratchWords(BW)).
inline size_t PyrFilterScratchWords(int bw) {
    return static_cast<size_t>((bw + 1) / 2);
}

// One row of coarse blocks of C' into `pyrOut`: a vector of coarse blocks
// through all taps with their sums in registers, the last vector of the row
// overlapping the one before it; the two border blocks at each end take the
// block-by-block definition.
void PyrFilterRowVector(const PyrFilterPlanes& planes, int cy, uint32_t* scratch, uint16_t* pyrOut);

// One row of coarse blocks of C (each phase the sum of its 2 x 2 blocks'
// samples of `acc`, the new history) into `pyr`: vectors of coarse blocks,
// the last one overlapping the one before it; the last coarse block of a
// row where BW is odd takes the block definition.
void PyrDownRowVector(const uint16_t* acc, const int32_t* prm, int cy, uint16_t* pyr);

#if PELORIX_REFERENCE_WIDE
// The same three built for AVX-512, for a CPU that has it.
namespace wide {
void PyrDownRowVector(const uint16_t* acc, const int32_t* prm, int cy, uint16_t* pyr);
void PyrUpRowVector(const PyrUpPlanes& planes, int by, uint32_t* scratch, uint16_t* accOut);
void PyrFilterRowVector(const PyrFilterPlanes& planes, int cy, uint32_t* scratch, uint16_t* pyrOut);
}  // namespace wide
#endif

}  // namespace pelorix::reference
