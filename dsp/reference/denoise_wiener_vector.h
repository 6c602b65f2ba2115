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

// What the stage's rows read and write besides the ring.
struct WienerPlanes {
    const uint16_t* h;      // W x H VST samples (the history)
    const uint16_t* pilot;  // W x H, the bilateral's result in quarter units
    const uint8_t* age;     // BW x BH ages
    const uint16_t* inv;    // inverse table
    const int32_t* prm;     // parameter block
};

// Block row y (within the frame) into a ring row `row` laid out as above:
// the steps 1 .. u - 1 whose four blocks all lie in the frame, a vector of
// steps at a time (each residue's channels one vector of steps). Returns u;
// the caller makes steps 0 and u .. on.
int WienerRowVector(const WienerPlanes& planes, size_t plane, int steps, int y, uint16_t* row);

// Blocks 0 .. bx - 1 of block row `by` into `out` from the windowed sums
// `sums` (channel c's row at sums + c * DN_WIENER_STEP * plane): a vector of
// steps of each residue at a time, the four phases through the shared
// arithmetic of dn_wiener_out, looked up in the inverse table one by one.
// Returns bx; the caller takes the blocks from bx on.
int WienerOutRowVector(const WienerPlanes& planes, const int32_t* sums, size_t plane, int steps, int by,
                       uint16_t* out);

}  // namespace pelorix::reference
