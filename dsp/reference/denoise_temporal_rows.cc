/*
 * Turns raw sample rows into VST samples and block lumas, and runs the shared band code with a
 * blend step that covers whole rows.
 */
#include "denoise_temporal_rows.h"

#include "denoise_cpu.h"
#include "denoise_temporal_rows_inl.h"

namespace pelorix::reference {

namespace {

struct BlendWholeRow {
    PELORIX_DN_INLINE void operator()(const MovePlanes& p, const temporal_rows::Ring& r, int y) const {
        temporal_rows::BlendRow(p, r, y, 0, p.prm[DN_P_BW]);
    }
};

}  // namespace

PELORIX_DN_CLONES void InputRow(const uint16_t* input, const uint16_t* fwd, const int32_t* prm, int by,
                                uint16_t* acc, uint16_t* lumCur) {
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int top = prm[DN_P_MAX_SAMPLE];
    // The restrict pointers require that input and acc do not overlap.
    const uint16_t* __restrict raw = input + static_cast<size_t>(2 * by) * w;
    uint16_t* __restrict out = acc + static_cast<size_t>(2 * by) * w;
    for (int k = 0; k < 2 * w; ++k) {
        // A sample beyond the bit depth reads the top entry: at 10 bits, 1500 takes fwd[1023].
        out[k] = fwd[std::min<int>(raw[k], top)];
    }
    uint16_t* __restrict lum = lumCur + static_cast<size_t>(by) * bw;
    for (int x = 0; x < bw; ++x) {
        // A sum, not a mean: it fits 16 bits only while VST samples stay at or below 16383.
        lum[x] = static_cast<uint16_t>(out[2 * x] + out[2 * x + 1] + out[w + 2 * x] + out[w + 2 * x + 1]);
    }
}

PELORIX_DN_CLONES void MoveAndBlendRows(const MovePlanes& planes, int begin, int end, uint32_t* scratch) {
    // The blend step is passed as a type, so it can be inlined here without a call through a
    // pointer.
    temporal_rows::MoveAndBlendBand(planes, begin, end, scratch, BlendWholeRow{}, temporal_rows::PlainRows{});
}

}  // namespace pelorix::reference
