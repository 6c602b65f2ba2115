// The transform-domain stage's tiles in Highway's vectors for the one target
// this file is compiled for (-march=haswell on x86-64, the NEON baseline on
// arm64): a vector holds neighbouring tiles of a tile row in 32-bit lanes,
// at most kWienerGroup of them (one AVX2 vector, two NEON ones), and runs
// every step of dn_wiener_tile on all of them at once: the window's level,
// the two forward transforms, the gains (gathered from the table), the
// inverse and the windowed sums. The ring keeps each step of a residue side
// by side, so every tile's entry of a step is one load of the ring. A
// multiply by 64 is a shift by 6 here, the integers being the same.

#include "denoise_wiener_vector.h"

#include <hwy/highway.h>

#include "denoise_fixed.h"

HWY_BEFORE_NAMESPACE();
namespace pelorix::reference {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

using D = hn::CappedTag<int32_t, kWienerGroup>;
using V = hn::Vec<D>;

template <int kShift>
HWY_INLINE V RoundShift(V v) {
    return hn::ShiftRight<kShift>(hn::Add(v, hn::Set(D(), 1 << (kShift - 1))));
}

HWY_INLINE V Times(int32_t k, V v) {
    return hn::Mul(hn::Set(D(), k), v);
}

// dn_dct8 of v[0], v[stride], ...
template <int kShift>
HWY_INLINE void Dct8(V* v, int stride) {
    const V e0 = hn::Add(v[0], v[7 * stride]);
    const V e1 = hn::Add(v[stride], v[6 * stride]);
    const V e2 = hn::Add(v[2 * stride], v[5 * stride]);
    const V e3 = hn::Add(v[3 * stride], v[4 * stride]);
    const V o0 = hn::Sub(v[0], v[7 * stride]);
    const V o1 = hn::Sub(v[stride], v[6 * stride]);
    const V o2 = hn::Sub(v[2 * stride], v[5 * stride]);
    const V o3 = hn::Sub(v[3 * stride], v[4 * stride]);
    const V ee0 = hn::Add(e0, e3);
    const V ee1 = hn::Add(e1, e2);
    const V eo0 = hn::Sub(e0, e3);
    const V eo1 = hn::Sub(e1, e2);
    v[0] = RoundShift<kShift>(hn::ShiftLeft<6>(hn::Add(ee0, ee1)));
    v[4 * stride] = RoundShift<kShift>(hn::ShiftLeft<6>(hn::Sub(ee0, ee1)));
    v[2 * stride] = RoundShift<kShift>(hn::Add(Times(83, eo0), Times(36, eo1)));
    v[6 * stride] = RoundShift<kShift>(hn::Sub(Times(36, eo0), Times(83, eo1)));
    v[stride] = RoundShift<kShift>(
        hn::Add(hn::Add(Times(89, o0), Times(75, o1)), hn::Add(Times(50, o2), Times(18, o3))));
    v[3 * stride] = RoundShift<kShift>(
        hn::Sub(hn::Sub(Times(75, o0), Times(18, o1)), hn::Add(Times(89, o2), Times(50, o3))));
    v[5 * stride] = RoundShift<kShift>(
        hn::Add(hn::Sub(Times(50, o0), Times(89, o1)), hn::Add(Times(18, o2), Times(75, o3))));
    v[7 * stride] = RoundShift<kShift>(
        hn::Sub(hn::Add(Times(18, o0), Times(75, o2)), hn::Add(Times(50, o1), Times(89, o3))));
}

// dn_idct8 of v[0], v[stride], ...
template <int kShift>
HWY_INLINE void Idct8(V* v, int stride) {
    const V f0 = v[0];
    const V f1 = v[stride];
    const V f2 = v[2 * stride];
    const V f3 = v[3 * stride];
    const V f4 = v[4 * stride];
    const V f5 = v[5 * stride];
    const V f6 = v[6 * stride];
    const V f7 = v[7 * stride];
    const V ee0 = hn::ShiftLeft<6>(hn::Add(f0, f4));
    const V ee1 = hn::ShiftLeft<6>(hn::Sub(f0, f4));
    const V eo0 = hn::Add(Times(83, f2), Times(36, f6));
    const V eo1 = hn::Sub(Times(36, f2), Times(83, f6));
    const V e0 = hn::Add(ee0, eo0);
    const V e3 = hn::Sub(ee0, eo0);
    const V e1 = hn::Add(ee1, eo1);
    const V e2 = hn::Sub(ee1, eo1);
    const V o0 = hn::Add(hn::Add(Times(89, f1), Times(75, f3)), hn::Add(Times(50, f5), Times(18, f7)));
    const V o1 = hn::Sub(hn::Sub(Times(75, f1), Times(18, f3)), hn::Add(Times(89, f5), Times(50, f7)));
    const V o2 = hn::Add(hn::Sub(Times(50, f1), Times(89, f3)), hn::Add(Times(18, f5), Times(75, f7)));
    const V o3 = hn::Sub(hn::Add(Times(18, f1), Times(75, f5)), hn::Add(Times(50, f3), Times(89, f7)));
    v[0] = RoundShift<kShift>(hn::Add(e0, o0));
    v[7 * stride] = RoundShift<kShift>(hn::Sub(e0, o0));
    v[stride] = RoundShift<kShift>(hn::Add(e1, o1));
    v[6 * stride] = RoundShift<kShift>(hn::Sub(e1, o1));
    v[2 * stride] = RoundShift<kShift>(hn::Add(e2, o2));
    v[5 * stride] = RoundShift<kShift>(hn::Sub(e2, o2));
    v[3 * stride] = RoundShift<kShift>(hn::Add(e3, o3));
    v[4 * stride] = RoundShift<kShift>(hn::Sub(e3, o3));
}

// The ring's entry of a tile's column i (block origin + i) at tile t: the
// step t + (i >> 2) of residue i & 3.
HWY_INLINE size_t Entry(const WienerRing& ring, int i, int t) {
    return static_cast<size_t>(i & 3) * ring.steps + t + (i >> 2);
}

HWY_INLINE V Load16(const uint16_t* p) {
    const hn::Rebind<uint16_t, D> du16;
    return hn::PromoteTo(D(), hn::LoadU(du16, p));
}

// Tiles t .. t + Lanes - 1 of the tile row.
void TilesAt(const WienerRing& ring, const int32_t* prm, int t, int32_t* upper, int32_t* lower) {
    const D d;
    const hn::RebindToSigned<D> di;
    const size_t plane = ring.plane;
    // dn_wiener_level: the window's mean of the blocks' variances.
    V level = hn::Zero(d);
    for (int j = 0; j < DN_WIENER_N; ++j) {
        V across = hn::Zero(d);
        for (int i = 0; i < DN_WIENER_N; ++i) {
            across = hn::Add(
                across, Times(DN_WIENER_WINDOW(i), Load16(ring.rows[j] + 8 * plane + Entry(ring, i, t))));
        }
        level = hn::Add(level, Times(DN_WIENER_WINDOW(j), across));
    }
    level = hn::ShiftRight<16>(level);
    const V inv = hn::GatherIndex(d, prm + DN_P_WINV, hn::BitCast(di, level));
    const V lim = hn::GatherIndex(d, prm + DN_P_WLIM, hn::BitCast(di, level));
    const V steps = hn::Set(d, DN_WIENER_GAIN_STEPS);
    const V half = hn::Set(d, 128);
    const V clampLo = hn::Set(d, -DN_WIENER_CLAMP);
    const V clampHi = hn::Set(d, DN_WIENER_CLAMP);
    const int32_t* gain = prm + DN_P_WGAIN;
    V x[DN_WIENER_TILE];
    V tr[DN_WIENER_TILE];
    V p[DN_WIENER_TILE];
    for (int c = 0; c < 4; ++c) {
        const V bias = hn::Set(d, c == 0 ? 0 : kWienerBias);
        for (int j = 0; j < DN_WIENER_N; ++j) {
            for (int i = 0; i < DN_WIENER_N; ++i) {
                const int k = j * DN_WIENER_N + i;
                const size_t e = Entry(ring, i, t);
                x[k] = hn::Sub(Load16(ring.rows[j] + c * plane + e), bias);
                tr[k] = x[k];
                p[k] = hn::Sub(Load16(ring.rows[j] + (4 + c) * plane + e), bias);
            }
        }
        for (int j = 0; j < DN_WIENER_N; ++j) {
            Dct8<4>(tr + j * DN_WIENER_N, 1);
            Dct8<4>(p + j * DN_WIENER_N, 1);
        }
        for (int i = 0; i < DN_WIENER_N; ++i) {
            Dct8<11>(tr + i, DN_WIENER_N);
            Dct8<11>(p + i, DN_WIENER_N);
        }
        tr[0] = hn::Zero(d);
        for (int k = 1; k < DN_WIENER_TILE; ++k) {
            const V s = hn::Min(hn::ShiftRight<20>(hn::Mul(hn::Min(hn::Abs(p[k]), lim), inv)), steps);
            const V g = hn::GatherIndex(d, gain, hn::BitCast(di, s));
            tr[k] = hn::ShiftRight<8>(hn::Add(hn::Mul(tr[k], g), half));
        }
        for (int i = 0; i < DN_WIENER_N; ++i) {
            Idct8<8>(tr + i, DN_WIENER_N);
        }
        for (int j = 0; j < DN_WIENER_N; ++j) {
            Idct8<7>(tr + j * DN_WIENER_N, 1);
        }
        for (int j = 0; j < DN_WIENER_N; ++j) {
            int32_t* rows = (j < DN_WIENER_STEP ? upper : lower) +
                            (static_cast<size_t>(c) * DN_WIENER_STEP + j % DN_WIENER_STEP) * plane;
            for (int i = 0; i < DN_WIENER_N; ++i) {
                const int k = j * DN_WIENER_N + i;
                int32_t* sum = rows + Entry(ring, i, t);
                const V v = hn::Min(hn::Max(hn::Sub(x[k], tr[k]), clampLo), clampHi);
                hn::StoreU(hn::Add(hn::LoadU(d, sum), Times(DN_WIENER_WINDOW(i) * DN_WIENER_WINDOW(j), v)), d,
                           sum);
            }
        }
    }
}

using DU = hn::RebindToUnsigned<D>;
using D16 = hn::Rebind<uint16_t, D>;

// The four phases of 4 N blocks from `at` as 32-bit lanes, out[residue][phase]:
// each sample row's pairs deinterleaved by the block's residue (little-endian:
// the even sample of a pair is its low half).
HWY_INLINE void LoadPhases(const uint16_t* at, int w, V (*out)[4]) {
    const DU du;
    const D d;
    for (int s = 0; s < 2; ++s) {
        hn::Vec<DU> r[4];
        hn::LoadInterleaved4(du, reinterpret_cast<const uint32_t*>(at + static_cast<size_t>(s) * w), r[0],
                             r[1], r[2], r[3]);
        for (int k = 0; k < 4; ++k) {
            out[k][2 * s] = hn::BitCast(d, hn::And(r[k], hn::Set(du, 0xFFFFu)));
            out[k][2 * s + 1] = hn::BitCast(d, hn::ShiftRight<16>(r[k]));
        }
    }
}

// dn_wiener_channel of four phase vectors.
HWY_INLINE V Channel(const V* p, int c) {
    const V a = (c & 1) != 0 ? hn::Sub(p[0], p[1]) : hn::Add(p[0], p[1]);
    const V b = (c & 1) != 0 ? hn::Sub(p[2], p[3]) : hn::Add(p[2], p[3]);
    return (c & 2) != 0 ? hn::Sub(a, b) : hn::Add(a, b);
}

}  // namespace

int WienerRowVector(const WienerPlanes& planes, size_t plane, int steps, int y, uint16_t* row) {
    const D d;
    const D16 d16;
    const int32_t* prm = planes.prm;
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int lanes = static_cast<int>(hn::Lanes(d));
    // Step u holds blocks 4 (u - 1) .. 4 (u - 1) + 3.
    const int last = bw / DN_WIENER_STEP;
    int u = 1;
    const V bias = hn::Set(d, kWienerBias);
    const V half = hn::Set(d, 1 << (DN_OUT_FRAC_BITS - 1));
    for (; u + lanes - 1 <= last && u + lanes <= steps; u += lanes) {
        const size_t at = static_cast<size_t>(2 * y) * w + 2 * DN_WIENER_STEP * (u - 1);
        V hp[4][4];
        V pp[4][4];
        LoadPhases(planes.h + at, w, hp);
        LoadPhases(planes.pilot + at, w, pp);
        for (int r = 0; r < DN_WIENER_STEP; ++r) {
            const size_t e = static_cast<size_t>(r) * steps + u;
            for (int c = 0; c < 4; ++c) {
                const V cb = c == 0 ? hn::Zero(d) : bias;
                const V hc = hn::Add(Channel(hp[r], c), cb);
                const V pc = hn::Add(hn::ShiftRight<DN_OUT_FRAC_BITS>(hn::Add(Channel(pp[r], c), half)), cb);
                hn::StoreU(hn::DemoteTo(d16, hc), d16, row + c * plane + e);
                hn::StoreU(hn::DemoteTo(d16, pc), d16, row + (4 + c) * plane + e);
            }
        }
        const uint8_t* ages = planes.age + static_cast<size_t>(y) * bw + DN_WIENER_STEP * (u - 1);
        for (int l = 0; l < lanes; ++l) {
            for (int r = 0; r < DN_WIENER_STEP; ++r) {
                row[8 * plane + static_cast<size_t>(r) * steps + u + l] =
                    static_cast<uint16_t>(prm[DN_P_WVAR + ages[DN_WIENER_STEP * l + r]]);
            }
        }
    }
    return u;
}

int WienerOutRowVector(const WienerPlanes& planes, const int32_t* sums, size_t plane, int steps, int by,
                       uint16_t* out) {
    const D d;
    const int32_t* prm = planes.prm;
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int last = bw / DN_WIENER_STEP;
    int u = 1;
    const V otop = hn::Set(d, prm[DN_P_OUT_TOP]);
    const V round = hn::Set(d, 1 << 12);
    const size_t channel = static_cast<size_t>(DN_WIENER_STEP) * plane;
    HWY_ALIGN int32_t index[4][4][kWienerGroup];  // [residue][phase][lane]
    for (; u + lanes - 1 <= last && u + lanes <= steps; u += lanes) {
        const size_t at = static_cast<size_t>(2 * by) * w + 2 * DN_WIENER_STEP * (u - 1);
        V pp[4][4];
        LoadPhases(planes.pilot + at, w, pp);
        for (int r = 0; r < DN_WIENER_STEP; ++r) {
            const size_t e = static_cast<size_t>(r) * steps + u;
            V ch[4];
            for (int c = 0; c < 4; ++c) {
                ch[c] = hn::LoadU(d, sums + c * channel + e);
            }
            for (int k = 0; k < 4; ++k) {
                // Channels times 2^12 back to four times the phase, with the
                // pilot's quarter units times 2^12: the mean, rounded.
                const V q =
                    hn::ShiftRight<13>(hn::Add(hn::Add(Channel(ch, k), hn::ShiftLeft<12>(pp[r][k])), round));
                hn::Store(hn::Min(hn::Max(q, hn::Zero(d)), otop), d, index[r][k]);
            }
        }
        // The lookups one by one, block by block.
        uint16_t* upper = out + at;
        uint16_t* lower = upper + w;
        const uint16_t* inv = planes.inv;
        for (int l = 0; l < lanes; ++l) {
            for (int r = 0; r < DN_WIENER_STEP; ++r) {
                const int b = 2 * (DN_WIENER_STEP * l + r);
                upper[b] = inv[index[r][0][l]];
                upper[b + 1] = inv[index[r][1][l]];
                lower[b] = inv[index[r][2][l]];
                lower[b + 1] = inv[index[r][3][l]];
            }
        }
    }
    return DN_WIENER_STEP * (u - 1);
}

void WienerTileRowVector(const WienerRing& ring, const int32_t* prm, int32_t* upper, int32_t* lower) {
    const int tiles = prm[DN_P_WTX];
    const int lanes = static_cast<int>(hn::Lanes(D()));
    // The last vector's tiles past the row read and sum the steps the ring
    // and the sums carry past it, which nothing reads.
    for (int t = 0; t < tiles; t += lanes) {
        TilesAt(ring, prm, t, upper, lower);
    }
}

}  // namespace pelorix::reference
HWY_AFTER_NAMESPACE();
