#pragma once

// The motion search's rows built for the vector layer's one target per
// architecture (AVX2 on x86-64, NEON on arm64), as the spatial stage's file
// is: the shared integer functions compiled for that target, so that their
// loops vectorise in its registers. Nothing here may run before the caller
// has checked that the CPU has the target.

#include <cstddef>
#include <cstdint>

#include "denoise_fixed.h"

namespace pelorix::reference {

// What the search of one row of motion blocks reads and writes.
struct SearchPlanes {
    const uint16_t* lumCur;  // BW x BH input lumas
    const uint16_t* lum;     // BW x BH history lumas
    const uint8_t* agePrev;  // BW x BH history ages
    const int32_t* coarse;   // coarse field, then the camera's vector
    const int32_t* mvPrev;   // the last frame's field
    const int32_t* prm;      // parameter block
    int32_t* mv;             // this frame's field
    int32_t* lost;           // its lost flags
};

// dn_motion_search over row `mby` of motion blocks.
void MotionSearchRowTarget(const SearchPlanes& planes, int mby);

// dn_pyramid_block over row `cy` of coarse lumas: each frame's four block
// rows summed per column into `scratch` (BW words), then four columns at a
// time. The same sums.
void PyramidRowTarget(const uint16_t* lumCur, const uint16_t* lum, const int32_t* prm, uint16_t* coarseCur,
                      uint16_t* coarsePrev, int cy, uint32_t* scratch);

// 16-bit words of the copy of the history's rows the coarse search of a
// row meets, CBW coarse lumas across, and slack for whole vectors read past
// the last candidate (up to 4 of 64 bytes).
inline size_t CoarseCopyHalves(int cbw) {
    return static_cast<size_t>(DN_MB_COARSE + 2 * DN_COARSE_RING + 2 * DN_MAX_COARSE_RADIUS) *
               (static_cast<size_t>(cbw) + 2 * DN_MAX_COARSE_RADIUS) +
           128;
}

// 16-bit words of scratch the coarse search of a row needs: the copy, then
// its transpose.
inline size_t CoarseScratchHalves(int cbw) {
    return 2 * CoarseCopyHalves(cbw);
}

// dn_coarse_search over row `mby` of motion blocks, the same costs and the
// same choices: the history's coarse rows the row's candidates meet are
// first copied with their edges repeated as far as the search reaches, so
// that every motion block takes the loop over a row of candidates that
// dn_coarse_search keeps for those inside the frame. The candidates past a
// row's last whole vector are taken down the copy's transpose, a window
// row's differences are summed in 16 bits where the lumas' range allows,
// and a row of candidates is scanned only where its least cost can win.
void CoarseSearchRowTarget(const uint16_t* coarseCur, const uint16_t* coarsePrev, const int32_t* prm,
                           int32_t* coarseField, int mby, uint16_t* scratch);

}  // namespace pelorix::reference
