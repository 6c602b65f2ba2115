#pragma once

// The motion search's rows built for the vector layer's one target per
// architecture (AVX2 on x86-64, NEON on arm64), as the spatial stage's file
// is: the shared integer functions compiled for that target, so that their
// loops vectorise in its registers. Nothing here may run before the caller
// has checked that the CPU has the target.

#include <cstdint>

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

}  // namespace pelorix::reference
