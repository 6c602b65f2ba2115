#pragma once

// The pool path's temporal filter in one pass over a band of block rows:
// the history moved onto a row and averaged into it while the row is still in
// cache. The moved lumas and colour changes of a row are only kept as long as
// the rows around it need them (their sums over three blocks across, for the
// 3 x 3 sums of the motion test), and the input goes through the forward
// table once for the colour change and the average. The integers are those
// of dn_warp_block and dn_temporal_block, summed in another order.

#include <cstddef>
#include <cstdint>

namespace pelorix::reference {

// What the pass reads and writes, in the layout of the stream's state.
struct MovePlanes {
    const uint16_t* accPrev;  // W x H VST history
    const uint8_t* agePrev;   // BW x BH its ages
    const int32_t* mv;        // this frame's motion field
    const uint16_t* input;    // W x H input samples
    const uint16_t* fwd;      // forward table
    const int32_t* prm;       // parameter block
    const uint16_t* lumCur;   // BW x BH input lumas
    uint16_t* acc;            // W x H: the new history
    uint8_t* age;             // BW x BH its ages
    uint16_t* lum;            // BW x BH its lumas
};

// 32-bit words of scratch a worker needs for frames W samples wide.
inline size_t MoveScratchWords(int width) {
    // Three rows of the three block sums (BW each), three rows of the input
    // through the table (2W samples each), the moved samples of a row beyond
    // the band (2W), and one row's moved lumas and colour changes (BW each).
    const size_t bw = static_cast<size_t>(width) / 2;
    return 9 * bw + (3 * 2 * static_cast<size_t>(width) + 2 * static_cast<size_t>(width)) / 2 + bw + 16;
}

// The input lumas of block row `by`, and the row's samples through the
// forward table into the new history `acc`, where the temporal pass averages
// them (dn_input_luma's integers).
void InputRow(const uint16_t* input, const uint16_t* fwd, const int32_t* prm, int by, uint16_t* acc,
              uint16_t* lumCur);

// Block rows begin to end - 1 of the new history, their ages and lumas, from
// the input through the table that InputRow left there. Every row of the
// band is moved once; the rows just outside it (which the band's first and
// last rows compare with) are moved again, so that bands run side by side.
void MoveAndBlendRows(const MovePlanes& planes, int begin, int end, uint32_t* scratch);

// The same pass with its average in the vector layer's one target per
// architecture (denoise_temporal_vector.cc, built only with Highway): only
// for a CPU that runs the target. TemporalVectorTarget() names it, or is
// nullptr where the build has no vectors for it.
const char* TemporalVectorTarget();
void MoveAndBlendRowsVector(const MovePlanes& planes, int begin, int end, uint32_t* scratch);

}  // namespace pelorix::reference
