#pragma once

// The rows of the pool path's temporal pass (denoise_temporal_rows.h), for
// the files that build it: the library's own build and the vector layer's
// target. Everything is inlined into the pass of the file that includes it,
// so that it is compiled for that file's target.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "denoise_fixed.h"
#include "denoise_temporal_rows.h"

#define PELORIX_DN_INLINE inline __attribute__((always_inline))

// Internal to each file that includes it: the files are built for different targets.
namespace pelorix::reference::temporal_rows {
namespace {

// The worker's scratch, carved out of its words. The rows of the three block
// sums and of the input through the table are kept per block row modulo 3:
// a row's are needed by the row above and the row below it.
struct Ring {
    int32_t* sum[3];     // summed luma difference over three blocks across
    int32_t* sumAbs[3];  // summed absolute luma difference
    int32_t* colour[3];  // summed colour change
    uint16_t* moved[3];  // the row's two sample rows of moved history
    uint16_t* haloIn;    // a row outside the band's input through the forward table
    uint16_t* lumW;      // one row's moved lumas
    uint16_t* colW;      // and colour changes
};

PELORIX_DN_INLINE Ring Carve(uint32_t* scratch, int w) {
    const int bw = w / 2;
    Ring r;
    int32_t* words = reinterpret_cast<int32_t*>(scratch);
    for (int i = 0; i < 3; ++i) {
        r.sum[i] = words;
        r.sumAbs[i] = words + bw;
        r.colour[i] = words + 2 * bw;
        words += 3 * bw;
    }
    uint16_t* halves = reinterpret_cast<uint16_t*>(words);
    for (int i = 0; i < 3; ++i) {
        r.moved[i] = halves;
        halves += 2 * w;
    }
    r.haloIn = halves;
    r.lumW = r.haloIn + 2 * w;
    r.colW = r.lumW + bw;
    return r;
}

// One sample row of a run of blocks moved by a fractional vector
// (dn_history_sample's integers): o[k] from the four taps of the phase of k
// (src[k], src[k + 2], src[k + 4], src[k + 6]) in each of four rows `step`
// samples apart, for run <= 2 DN_MB samples. The cubic goes down the columns
// first, then across: the same integer sum grouped otherwise (samples of at
// most DN_VST_MAX, 14 bits, and taps of Q7 whose magnitudes sum to less than
// 2^8 keep every partial sum below 2^30), with the columns the run's samples
// share taken once.
struct PlainRows {
    PELORIX_DN_INLINE void Filter(const uint16_t* __restrict src, int step, const int32_t* wx,
                                  const int32_t* wy, int run, int vtop, uint16_t* __restrict o) const {
        int32_t column[2 * DN_MB + 6];
        const int32_t wy0 = wy[0];
        const int32_t wy1 = wy[1];
        const int32_t wy2 = wy[2];
        const int32_t wy3 = wy[3];
        const uint16_t* __restrict s0 = src;
        const uint16_t* __restrict s1 = src + step;
        const uint16_t* __restrict s2 = src + 2 * static_cast<size_t>(step);
        const uint16_t* __restrict s3 = src + 3 * static_cast<size_t>(step);
        for (int k = 0; k < run + 6; ++k) {
            column[k] = wy0 * s0[k] + wy1 * s1[k] + wy2 * s2[k] + wy3 * s3[k];
        }
        const int32_t wx0 = wx[0];
        const int32_t wx1 = wx[1];
        const int32_t wx2 = wx[2];
        const int32_t wx3 = wx[3];
        for (int k = 0; k < run; ++k) {
            const int32_t sum =
                wx0 * column[k] + wx1 * column[k + 2] + wx2 * column[k + 4] + wx3 * column[k + 6];
            o[k] = static_cast<uint16_t>(dn_clamp((sum + (1 << 13)) >> 14, 0, vtop));
        }
    }
    // The blocks of a row's lumas and colour changes (from block 0) and of
    // its sums across (from block 1) done in another form: none here.
    PELORIX_DN_INLINE int Changes(const uint16_t*, const uint16_t*, const uint16_t*, const uint16_t*, int,
                                  uint16_t*, uint16_t*) const {
        return 0;
    }
    PELORIX_DN_INLINE int Sums(const uint16_t*, const uint16_t*, const uint16_t*, int, int32_t*, int32_t*,
                               int32_t*) const {
        return 0;
    }
};

// The history moved onto block row `by` (dn_warp_block's integers): the
// moved samples into dst0/dst1 (the row's two sample rows), its lumas and
// colour changes (against the row's input through the forward table, in0
// and in1) into lumW/colW, the ages into ageRow where it is given; `forms`
// moves a fractional run and takes the lumas and colour changes of the
// blocks it can (PlainRows's integers).
template <typename Forms>
PELORIX_DN_INLINE void MoveRow(const Forms& forms, const MovePlanes& p, int by, uint16_t* __restrict dst0,
                               uint16_t* __restrict dst1, const uint16_t* __restrict in0,
                               const uint16_t* __restrict in1, uint16_t* __restrict lumW,
                               uint16_t* __restrict colW, uint8_t* __restrict ageRow) {
    const int32_t* prm = p.prm;
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int vtop = prm[DN_P_VST_TOP];
    const uint16_t* __restrict accPrev = p.accPrev;
    const int32_t* mvRow = p.mv + (by >> DN_MB_LOG2) * prm[DN_P_MBW];
    for (int xs = 0; xs < bw; xs += DN_MB) {
        const int xe = std::min(bw, xs + DN_MB);
        const int32_t v = mvRow[xs >> DN_MB_LOG2];
        const int dx = DN_MV_X(v) >> DN_MV_LOG2;
        const int dy = DN_MV_Y(v) >> DN_MV_LOG2;
        const int fx = DN_MV_X(v) & (DN_MV_FRAC - 1);
        const int fy = DN_MV_Y(v) & (DN_MV_FRAC - 1);
        const int iy = by + dy;
        if (fx == 0 && fy == 0) {
            const uint16_t* src0 = accPrev + static_cast<size_t>(2 * dn_clamp(iy, 0, bh - 1)) * w;
            const uint16_t* src1 = src0 + w;
            if (xs + dx >= 0 && xe + dx <= bw) {
                // A whole vector over blocks of the frame: the run is a run of the history's row.
                if (xe - xs == DN_MB) {
                    std::memcpy(dst0 + 2 * xs, src0 + 2 * (xs + dx), sizeof(uint16_t) * 2 * DN_MB);
                    std::memcpy(dst1 + 2 * xs, src1 + 2 * (xs + dx), sizeof(uint16_t) * 2 * DN_MB);
                } else {
                    const size_t bytes = sizeof(uint16_t) * 2 * static_cast<size_t>(xe - xs);
                    std::memcpy(dst0 + 2 * xs, src0 + 2 * (xs + dx), bytes);
                    std::memcpy(dst1 + 2 * xs, src1 + 2 * (xs + dx), bytes);
                }
            } else {
                for (int x = xs; x < xe; ++x) {
                    const int q = 2 * dn_clamp(x + dx, 0, bw - 1);
                    dst0[2 * x] = src0[q];
                    dst0[2 * x + 1] = src0[q + 1];
                    dst1[2 * x] = src1[q];
                    dst1[2 * x + 1] = src1[q + 1];
                }
            }
        } else {
            const int32_t* wx = prm + DN_P_CUBIC + 4 * fx;
            const int32_t* wy = prm + DN_P_CUBIC + 4 * fy;
            const int run = 2 * (xe - xs);
            uint16_t* o0 = dst0 + 2 * xs;
            uint16_t* o1 = dst1 + 2 * xs;
            if (xs + dx - 1 >= 0 && xe - 1 + dx + 2 < bw && iy - 1 >= 0 && iy + 2 < bh) {
                // Inside the frame the run is filtered as a run of samples:
                // the taps of neighbouring samples of a sample row are
                // neighbouring samples of the same phase.
                const uint16_t* src = accPrev + static_cast<size_t>(2 * (iy - 1)) * w + 2 * (xs + dx - 1);
                forms.Filter(src, 2 * w, wx, wy, run, vtop, o0);
                forms.Filter(src + w, 2 * w, wx, wy, run, vtop, o1);
            } else {
                // Where the taps reach beyond the frame, the run's taps with
                // the edge samples repeated (dn_history_sample's clamps),
                // filtered as inside.
                constexpr int kPadRow = 2 * (DN_MB + 3);
                uint16_t pad[2][4 * kPadRow];
                const int cols = xe - xs + 3;
                for (int j = 0; j < 4; ++j) {
                    const uint16_t* row0 =
                        accPrev + static_cast<size_t>(2 * dn_clamp(iy + j - 1, 0, bh - 1)) * w;
                    const uint16_t* row1 = row0 + w;
                    uint16_t* p0 = pad[0] + j * kPadRow;
                    uint16_t* p1 = pad[1] + j * kPadRow;
                    for (int i = 0; i < cols; ++i) {
                        const int q = 2 * dn_clamp(xs + dx - 1 + i, 0, bw - 1);
                        p0[2 * i] = row0[q];
                        p0[2 * i + 1] = row0[q + 1];
                        p1[2 * i] = row1[q];
                        p1[2 * i + 1] = row1[q + 1];
                    }
                }
                forms.Filter(pad[0], kPadRow, wx, wy, run, vtop, o0);
                forms.Filter(pad[1], kPadRow, wx, wy, run, vtop, o1);
            }
        }
        if (ageRow != nullptr) {
            // The age of the nearest history block.
            const int ny = dn_clamp((by * DN_MV_FRAC + DN_MV_Y(v) + DN_MV_FRAC / 2) >> DN_MV_LOG2, 0, bh - 1);
            const uint8_t* ages = p.agePrev + static_cast<size_t>(ny) * bw;
            // (16 x + vx + 8) >> 4 is x + ((vx + 8) >> 4): inside the frame the
            // nearest blocks of a run are a run of the history's row.
            const int off = (DN_MV_X(v) + DN_MV_FRAC / 2) >> DN_MV_LOG2;
            const int inLo = std::min(std::max(xs, -off), xe);
            const int inHi = std::max(std::min(xe, bw - off), inLo);
            for (int x = xs; x < inLo; ++x) {
                ageRow[x] = ages[dn_clamp(x + off, 0, bw - 1)];
            }
            if (inHi - inLo == DN_MB) {
                // A whole run: a copy of known size, which the compiler inlines.
                std::memcpy(ageRow + inLo, ages + inLo + off, DN_MB);
            } else {
                std::memcpy(ageRow + inLo, ages + inLo + off, static_cast<size_t>(inHi - inLo));
            }
            for (int x = inHi; x < xe; ++x) {
                ageRow[x] = ages[dn_clamp(x + off, 0, bw - 1)];
            }
        }
    }
    for (int x = forms.Changes(dst0, dst1, in0, in1, bw, lumW, colW); x < bw; ++x) {
        const int32_t h0 = dst0[2 * x];
        const int32_t h1 = dst0[2 * x + 1];
        const int32_t h2 = dst1[2 * x];
        const int32_t h3 = dst1[2 * x + 1];
        lumW[x] = static_cast<uint16_t>(h0 + h1 + h2 + h3);
        // dn_colour_change on the samples already through the table.
        const int32_t e0 = in0[2 * x] - h0;
        const int32_t e1 = in0[2 * x + 1] - h1;
        const int32_t e2 = in1[2 * x] - h2;
        const int32_t e3 = in1[2 * x + 1] - h3;
        const int32_t c = dn_abs(e0 - e1 + e2 - e3) + dn_abs(e0 + e1 - e2 - e3) + dn_abs(e0 - e1 - e2 + e3);
        colW[x] = static_cast<uint16_t>(std::min(c, 65535));
    }
}

// A row's sums over three blocks across (the frame's edge blocks repeated),
// of the luma difference, its absolute value and the colour change; `forms`
// takes the middle blocks it can.
template <typename Forms>
PELORIX_DN_INLINE void RowSums(const Forms& forms, const uint16_t* __restrict lumCur,
                               const uint16_t* __restrict lumW, const uint16_t* __restrict colW, int bw,
                               int32_t* __restrict sum, int32_t* __restrict sumAbs,
                               int32_t* __restrict colour) {
    for (int x = 0; x<bw; x += bw - 1> 0 ? bw - 1 : 1) {
        int32_t s = 0;
        int32_t a = 0;
        int32_t c = 0;
        for (int i = -1; i <= 1; ++i) {
            const int q = dn_clamp(x + i, 0, bw - 1);
            const int32_t d = static_cast<int32_t>(lumCur[q]) - lumW[q];
            s += d;
            a += dn_abs(d);
            c += colW[q];
        }
        sum[x] = s;
        sumAbs[x] = a;
        colour[x] = c;
    }
    for (int x = 1 + forms.Sums(lumCur, lumW, colW, bw, sum, sumAbs, colour); x + 1 < bw; ++x) {
        const int32_t dl = static_cast<int32_t>(lumCur[x - 1]) - lumW[x - 1];
        const int32_t dc = static_cast<int32_t>(lumCur[x]) - lumW[x];
        const int32_t dr = static_cast<int32_t>(lumCur[x + 1]) - lumW[x + 1];
        sum[x] = dl + dc + dr;
        sumAbs[x] = dn_abs(dl) + dn_abs(dc) + dn_abs(dr);
        colour[x] = static_cast<int32_t>(colW[x - 1]) + colW[x] + colW[x + 1];
    }
}

// dn_temporal_block's average of block row `by` against its moved history
// (in place in the new history), with the 3 x 3 sums from the rows' sums.
PELORIX_DN_INLINE void BlendRow(const MovePlanes& p, const Ring& r, int by, int x0, int x1) {
    const int32_t* prm = p.prm;
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int above = std::max(by - 1, 0) % 3;
    const int here = by % 3;
    const int below = std::min(by + 1, bh - 1) % 3;
    const int32_t limit = prm[DN_P_AGE_LIMIT];
    uint16_t* __restrict a0 = p.acc + static_cast<size_t>(2 * by) * w;
    uint16_t* __restrict a1 = a0 + w;
    // The input through the table is where the average goes; the moved history is in the ring.
    const uint16_t* __restrict h0 = r.moved[here];
    const uint16_t* __restrict h1 = h0 + w;
    uint8_t* __restrict age = p.age + static_cast<size_t>(by) * bw;
    uint16_t* __restrict lum = p.lum + static_cast<size_t>(by) * bw;
    for (int x = x0; x < x1; ++x) {
        const int32_t sum = r.sum[above][x] + r.sum[here][x] + r.sum[below][x];
        const int32_t sumAbs = r.sumAbs[above][x] + r.sumAbs[here][x] + r.sumAbs[below][x];
        const int32_t colour = r.colour[above][x] + r.colour[here][x] + r.colour[below][x];
        const int32_t agePrev = age[x];
        const int32_t keep = dn_motion_keep(sum, sumAbs, colour, agePrev, prm);
        const int32_t ageNow = std::min(((agePrev * keep * keep) >> 16) + DN_AGE_ONE, limit);
        const int32_t alpha = prm[DN_P_ALPHA + ageNow];
        const int32_t p0 = dn_blend(a0[2 * x], h0[2 * x], alpha);
        const int32_t p1 = dn_blend(a0[2 * x + 1], h0[2 * x + 1], alpha);
        const int32_t p2 = dn_blend(a1[2 * x], h1[2 * x], alpha);
        const int32_t p3 = dn_blend(a1[2 * x + 1], h1[2 * x + 1], alpha);
        a0[2 * x] = static_cast<uint16_t>(p0);
        a0[2 * x + 1] = static_cast<uint16_t>(p1);
        a1[2 * x] = static_cast<uint16_t>(p2);
        a1[2 * x + 1] = static_cast<uint16_t>(p3);
        lum[x] = static_cast<uint16_t>(p0 + p1 + p2 + p3);
        age[x] = static_cast<uint8_t>(ageNow);
    }
}

// Block row `by`'s two sample rows through the forward table, into out (2W).
PELORIX_DN_INLINE void ForwardRows(const MovePlanes& p, int by, uint16_t* __restrict out) {
    const int w = p.prm[DN_P_WIDTH];
    const int top = p.prm[DN_P_MAX_SAMPLE];
    const uint16_t* __restrict raw = p.input + static_cast<size_t>(2 * by) * w;
    for (int k = 0; k < 2 * w; ++k) {
        out[k] = p.fwd[std::min<int>(raw[k], top)];
    }
}

// One row moved into the ring (with its ages where it is the band's own),
// then its sums across. The band's own rows find their input through the
// table in the new history, where the input lumas' stage put it.
template <typename Forms>
PELORIX_DN_INLINE void MoveAndSum(const Forms& forms, const MovePlanes& p, const Ring& r, int y, bool own) {
    const int w = p.prm[DN_P_WIDTH];
    const int bw = p.prm[DN_P_BW];
    const int slot = y % 3;
    const uint16_t* in = p.acc + static_cast<size_t>(2 * y) * w;
    if (!own) {
        // Another band's worker may already have averaged that row.
        ForwardRows(p, y, r.haloIn);
        in = r.haloIn;
    }
    uint16_t* moved = r.moved[slot];
    MoveRow(forms, p, y, moved, moved + w, in, in + w, r.lumW, r.colW,
            own ? p.age + static_cast<size_t>(y) * bw : nullptr);
    RowSums(forms, p.lumCur + static_cast<size_t>(y) * bw, r.lumW, r.colW, bw, r.sum[slot], r.sumAbs[slot],
            r.colour[slot]);
}

// The pass over a band, with `blend` averaging a row (BlendRow's integers)
// and `forms` moving the fractional runs and taking the rows' sums (PlainRows's).
template <typename Blend, typename Forms>
PELORIX_DN_INLINE void MoveAndBlendBand(const MovePlanes& planes, int begin, int end, uint32_t* scratch,
                                        const Blend& blend, const Forms& forms) {
    const int bh = planes.prm[DN_P_BH];
    const Ring r = Carve(scratch, planes.prm[DN_P_WIDTH]);
    if (begin > 0) {
        MoveAndSum(forms, planes, r, begin - 1, false);
    }
    MoveAndSum(forms, planes, r, begin, true);
    for (int y = begin; y < end; ++y) {
        // The row below is moved before this one is averaged: its sums are part of this row's test.
        if (y + 1 < bh) {
            MoveAndSum(forms, planes, r, y + 1, y + 1 < end);
        }
        blend(planes, r, y);
    }
}

}  // namespace
}  // namespace pelorix::reference::temporal_rows
