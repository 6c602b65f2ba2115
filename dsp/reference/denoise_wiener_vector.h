#pragma once

// The transform-domain stage's tiles on the pool path in the vector layer,
// built like the spatial stage's (denoise_spatial_vector.h) for one target
// per architecture: nothing here may run before the caller has checked that
// the CPU has it.

#include <cstddef>
#include <cstdint>

namespace pelorix::reference {

// The worker's ring of block rows the stage's tiles read (denoise_cpu.cc):
// each row's four channels of the history, four of the pilot and the
// blocks' variances, planes of `plane` entries, each by the block's residue
// modulo 4 and then its step (`steps` of them). Colour differences are kept
// plus this bias in 16 bits.
inline constexpr int32_t kWienerBias = 32768;

// The most tiles a call takes side by side; the ring's rows and the sums
// carry as many steps past the last tile.
inline constexpr int kWienerGroup = 8;

struct WienerRing {
    const uint16_t* const* rows;  // the tile row's 8 block rows, top first
    size_t plane;
    int steps;
};

// Every tile of a tile row through the Wiener filter, windowed, added into
// the sums of the two cell rows it covers (`upper`, `lower`: four channels
// of four rows, planes laid out as the ring's): a vector of tiles side by
// side through each step of dn_wiener_tile. The same integers in the same
// order, so the same bits.
void WienerTileRowVector(const WienerRing& ring, const int32_t* prm, int32_t* upper, int32_t* lower);

// The target's name ("AVX2", "NEON"), or nullptr where the build has none.
const char* WienerVectorTarget();

}  // namespace pelorix::reference
