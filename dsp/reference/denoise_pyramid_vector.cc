// The pyramid's three steps in Highway's vectors for the one target this
// file is compiled for (-march=haswell on x86-64, the NEON baseline on arm64;
// again for AVX-512 through denoise_pyramid_vector_wide.cc), as the spatial
// stage's vector file is. A vector holds N blocks of a row in 32-bit lanes, a
// block's two samples of a sample row one 32-bit pair of the row
// (little-endian: the even sample is the low half). The coarse level is the
// two block rows' pairs summed, then each coarse block's even and odd pair
// of the row. Blocks 2m and 2m + 1 share their near coarse block m and reach
// out to m - 1 and m + 1, so each of a tap's coarse sample rows is one or two
// loads of N / 2 pairs widened to 64-bit lanes: the even block's pair in the
// low half, the odd block's in the high. The coarse filter is the spatial
// stage's vector form on the coarse level (a coarse block's luma the sum of
// its four phases). The sums are the integers of dn_pyr_down_block,
// dn_pyr_up_block and dn_pyr_coarse_block in another order, so the bits are
// the same.

#include "denoise_pyramid_vector.h"

#include <hwy/highway.h>

// 1 where this file is built again for AVX-512 (denoise_*_vector_wide.cc).
#ifndef PELORIX_VECTOR_WIDE
#define PELORIX_VECTOR_WIDE 0
#endif

#include "denoise_fixed.h"

// The target's attributes on everything below, as Highway's operations have.
HWY_BEFORE_NAMESPACE();
namespace pelorix::reference {
#if PELORIX_VECTOR_WIDE
namespace wide {
#endif

namespace hn = hwy::HWY_NAMESPACE;

namespace {

// One lane cannot hold a pair of samples; the scalar loop serves there.
constexpr bool kHasVectors = HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128;

// A loop of table lookups the compiler must not vectorise.
#if defined(__clang__)
#define PELORIX_SCALAR_LOOKUPS __attribute__((noinline))
#define PELORIX_SCALAR_LOOP _Pragma("clang loop vectorize(disable)")
#else
#define PELORIX_SCALAR_LOOKUPS __attribute__((noinline, optimize("no-tree-vectorize")))
#define PELORIX_SCALAR_LOOP
#endif

void BlocksOfRow(const PyrUpPlanes& p, int by, int x0, int x1, uint16_t* accOut) {
    for (int x = x0; x < x1; ++x) {
        dn_pyr_up_block(p.acc, p.lum, p.age, p.pyr, p.pyrOut, p.prm, accOut, x, by);
    }
}

// The figures of dn_pyr_weight for `n` ages in five rows of n: the limits
// and the floor four times, the slopes. Kept scalar, out of line: the
// correction's loop exposes a gather's latency, where these loads and
// stores run beside one another, and vectorised the compiler would gather
// them again.
PELORIX_SCALAR_LOOKUPS void FigureRows(const int32_t* prm, const uint8_t* ages, int n,
                                       int32_t* HWY_RESTRICT figures) {
    PELORIX_SCALAR_LOOP
    for (int x = 0; x < n; ++x) {
        const int a = ages[x];
        figures[x] = 4 * prm[DN_P_RLIM + a];
        figures[n + x] = prm[DN_P_RINV + a];
        figures[2 * n + x] = 4 * prm[DN_P_PLO + a];
        figures[3 * n + x] = 4 * prm[DN_P_PLIM + a];
        figures[4 * n + x] = prm[DN_P_PINV + a];
    }
}

// The table ages of coarse blocks x0 = DN_SPATIAL_RADIUS to x0 + n - 1 of
// coarse row cy (dn_pyr_age; these have both their block columns) for
// n >= N: the younger of the two block rows, then of each coarse block's
// even and odd block, four times, within the table.
void CoarseAges(const uint8_t* age, const int32_t* prm, int cy, int n, int32_t* HWY_RESTRICT ages) {
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    constexpr int x0 = DN_SPATIAL_RADIUS;
    const int y0 = 2 * cy;
    const int y1 = y0 + 1 < bh ? y0 + 1 : y0;
    const uint8_t* upper = age + static_cast<size_t>(y0) * bw + 2 * x0;
    const uint8_t* lower = age + static_cast<size_t>(y1) * bw + 2 * x0;
    const hn::ScalableTag<int32_t> di;
    const hn::Rebind<uint16_t, decltype(di)> dpair;  // N pairs of ages
    const hn::Repartition<uint8_t, decltype(dpair)> d8;
    const int lanes = static_cast<int>(hn::Lanes(di));
    const auto top = hn::Set(di, DN_AGE_TABLE - 1);
    // The last vector ends at the last block, over ages the one before it gave.
    for (int xv = 0; xv < n; xv += lanes) {
        const int x = xv + lanes <= n ? xv : n - lanes;
        const auto pairs =
            hn::BitCast(dpair, hn::Min(hn::LoadU(d8, upper + 2 * x), hn::LoadU(d8, lower + 2 * x)));
        // Little-endian: a pair's even block is its low byte.
        const auto youngest = hn::Min(hn::And(pairs, hn::Set(dpair, 0xFF)), hn::ShiftRight<8>(pairs));
        hn::StoreU(hn::Min(hn::ShiftLeft<2>(hn::PromoteTo(di, youngest)), top), di, ages + x);
    }
}

}  // namespace

void PyrUpRowVector(const PyrUpPlanes& p, int by, uint32_t* scratch, uint16_t* accOut) {
    const int32_t* prm = p.prm;
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int ch = prm[DN_P_PBH];
    const int pw = 2 * prm[DN_P_PBW];
    const hn::ScalableTag<int32_t> di;
    const int lanes = static_cast<int>(hn::Lanes(di));
    // Block 0's far coarse column is clamped (it is its near one), and so is
    // the last block's where BW is even; from block 2 a vector starts on an
    // even block, and blocks up to BW - 2 reach no further than the level's
    // last coarse column.
    constexpr int x0 = 2;
    const int n = bw - 3;
    const int nv = n >= lanes ? n - n % lanes : 0;
    if (!kHasVectors || nv == 0) {
        BlocksOfRow(p, by, 0, bw, accOut);
        return;
    }
    BlocksOfRow(p, by, 0, x0, accOut);
    BlocksOfRow(p, by, x0 + nv, bw, accOut);

    const hn::ScalableTag<uint32_t> du;
    const hn::Repartition<uint16_t, decltype(du)> dpair;  // 2N samples: N blocks' pairs
    const hn::Rebind<uint16_t, decltype(di)> dluma;       // N lumas
    const hn::Half<decltype(du)> dhalf;                   // N / 2 coarse pairs
    const hn::Repartition<uint16_t, decltype(dhalf)> dhalfPair;
    const hn::Repartition<uint64_t, decltype(du)> dwide;  // N / 2 lane pairs
    // The range tests' figures of each block's own age, looked up once a
    // row into five rows of scratch: cheaper than gathering them lane by lane.
    const uint8_t* ageRow = p.age + static_cast<size_t>(by) * bw + x0;
    int32_t* HWY_RESTRICT figures = reinterpret_cast<int32_t*>(scratch);
    FigureRows(prm, ageRow, nv, figures);
    const int ny = by >> 1;
    const int fy = dn_clamp((by & 1) != 0 ? ny + 1 : ny - 1, 0, ch - 1);
    // The coarse rows of the near and the far tap rows, each two sample rows.
    const uint16_t* cRows[2] = {p.pyr + static_cast<size_t>(2 * ny) * pw,
                                p.pyr + static_cast<size_t>(2 * fy) * pw};
    const uint16_t* oRows[2] = {p.pyrOut + static_cast<size_t>(2 * ny) * pw,
                                p.pyrOut + static_cast<size_t>(2 * fy) * pw};
    const uint16_t* lumRow = p.lum + static_cast<size_t>(by) * bw + x0;
    const uint16_t* h0Row = p.acc + static_cast<size_t>(2 * by) * w + 2 * x0;
    const uint16_t* h1Row = h0Row + w;
    uint16_t* out0 = accOut + static_cast<size_t>(2 * by) * w + 2 * x0;
    uint16_t* out1 = out0 + w;
    const auto low = hn::Set(du, 0xFFFFu);
    const auto zero = hn::Zero(di);
    const auto full = hn::Set(di, 256);
    const auto half = hn::Set(di, 1 << 13);
    const auto top = hn::Set(di, prm[DN_P_VST_TOP]);
    // The N / 2 coarse pairs from coarse block c on, one to a 64-bit lane.
    const auto pairs = [&](const uint16_t* row, int c) {
        return hn::PromoteTo(dwide, hn::BitCast(dhalf, hn::LoadU(dhalfPair, row + 2 * c)));
    };
    // Coarse block m for blocks 2m and 2m + 1.
    const auto nearTap = [&](const uint16_t* row, int c) {
        const auto v = pairs(row, c);
        return hn::BitCast(du, hn::Or(v, hn::ShiftLeft<32>(v)));
    };
    // Coarse block m - 1 for block 2m, m + 1 for block 2m + 1.
    const auto farTap = [&](const uint16_t* row, int c) {
        return hn::BitCast(du, hn::Or(pairs(row, c - 1), hn::ShiftLeft<32>(pairs(row, c + 1))));
    };
    for (int x = 0; x < nv; x += lanes) {
        const int c = (x0 + x) >> 1;
        const auto k0 = hn::BitCast(du, hn::LoadU(dpair, h0Row + 2 * x));
        const auto k1 = hn::BitCast(du, hn::LoadU(dpair, h1Row + 2 * x));
        const auto h0 = hn::BitCast(di, hn::And(k0, low));
        const auto h1 = hn::BitCast(di, hn::ShiftRight<16>(k0));
        const auto h2 = hn::BitCast(di, hn::And(k1, low));
        const auto h3 = hn::BitCast(di, hn::ShiftRight<16>(k1));
        const auto e0 = hn::ShiftLeft<2>(h0);
        const auto e1 = hn::ShiftLeft<2>(h1);
        const auto e2 = hn::ShiftLeft<2>(h2);
        const auto e3 = hn::ShiftLeft<2>(h3);
        const auto l4 = hn::ShiftLeft<2>(hn::PromoteTo(di, hn::LoadU(dluma, lumRow + x)));
        const auto vrl = hn::LoadU(di, figures + x);
        const auto vrinv = hn::LoadU(di, figures + nv + x);
        const auto vlo = hn::LoadU(di, figures + 2 * nv + x);
        const auto vpl = hn::LoadU(di, figures + 3 * nv + x);
        const auto vpinv = hn::LoadU(di, figures + 4 * nv + x);
        auto n0 = hn::Zero(di);
        auto n1 = hn::Zero(di);
        auto n2 = hn::Zero(di);
        auto n3 = hn::Zero(di);
        for (int k = 0; k < 4; ++k) {
            const bool farX = (k & 1) != 0;
            const int ty = (k & 2) != 0 ? 1 : 0;
            const int wb = (farX ? DN_PYR_FAR : DN_PYR_NEAR) * (ty != 0 ? DN_PYR_FAR : DN_PYR_NEAR);
            const uint16_t* cr = cRows[ty];
            const uint16_t* orow = oRows[ty];
            const auto c0 = farX ? farTap(cr, c) : nearTap(cr, c);
            const auto c1 = farX ? farTap(cr + pw, c) : nearTap(cr + pw, c);
            const auto o0 = farX ? farTap(orow, c) : nearTap(orow, c);
            const auto o1 = farX ? farTap(orow + pw, c) : nearTap(orow + pw, c);
            const auto q0 = hn::BitCast(di, hn::And(c0, low));
            const auto q1 = hn::BitCast(di, hn::ShiftRight<16>(c0));
            const auto q2 = hn::BitCast(di, hn::And(c1, low));
            const auto q3 = hn::BitCast(di, hn::ShiftRight<16>(c1));
            const auto dl = hn::Abs(hn::Sub(hn::Add(hn::Add(q0, q1), hn::Add(q2, q3)), l4));
            const auto pd = hn::Add(hn::Add(hn::Abs(hn::Sub(q0, e0)), hn::Abs(hn::Sub(q1, e1))),
                                    hn::Add(hn::Abs(hn::Sub(q2, e2)), hn::Abs(hn::Sub(q3, e3))));
            // dn_pyr_weight_of, lane by lane.
            const auto wl = hn::Sub(full, hn::ShiftRight<14>(hn::Mul(hn::Min(dl, vrl), vrinv)));
            const auto e = hn::Max(hn::Sub(pd, vlo), zero);
            const auto wp = hn::Sub(full, hn::ShiftRight<14>(hn::Mul(hn::Min(e, vpl), vpinv)));
            const auto g = hn::Mul(hn::Max(hn::Min(wp, wl), zero), hn::Set(di, wb));
            n0 = hn::Add(n0, hn::Mul(g, hn::Sub(hn::BitCast(di, hn::And(o0, low)), q0)));
            n1 = hn::Add(n1, hn::Mul(g, hn::Sub(hn::BitCast(di, hn::ShiftRight<16>(o0)), q1)));
            n2 = hn::Add(n2, hn::Mul(g, hn::Sub(hn::BitCast(di, hn::And(o1, low)), q2)));
            n3 = hn::Add(n3, hn::Mul(g, hn::Sub(hn::BitCast(di, hn::ShiftRight<16>(o1)), q3)));
        }
        // Rounded over 2^14 (the shift is arithmetic, as the block form's is),
        // then clamped to the VST range.
        const auto r0 = hn::Min(hn::Max(hn::Add(h0, hn::ShiftRight<14>(hn::Add(n0, half))), zero), top);
        const auto r1 = hn::Min(hn::Max(hn::Add(h1, hn::ShiftRight<14>(hn::Add(n1, half))), zero), top);
        const auto r2 = hn::Min(hn::Max(hn::Add(h2, hn::ShiftRight<14>(hn::Add(n2, half))), zero), top);
        const auto r3 = hn::Min(hn::Max(hn::Add(h3, hn::ShiftRight<14>(hn::Add(n3, half))), zero), top);
        const auto s0 = hn::Or(hn::BitCast(du, r0), hn::ShiftLeft<16>(hn::BitCast(du, r1)));
        const auto s1 = hn::Or(hn::BitCast(du, r2), hn::ShiftLeft<16>(hn::BitCast(du, r3)));
        hn::StoreU(hn::BitCast(dpair, s0), dpair, out0 + 2 * x);
        hn::StoreU(hn::BitCast(dpair, s1), dpair, out1 + 2 * x);
    }
}

void PyrFilterRowVector(const PyrFilterPlanes& p, int cy, uint32_t* scratch, uint16_t* pyrOut) {
    const int32_t* prm = p.prm;
    const int cw = prm[DN_P_PBW];
    const int ch = prm[DN_P_PBH];
    const int pw = 2 * cw;
    constexpr int r = DN_SPATIAL_RADIUS;
    const hn::ScalableTag<int32_t> di;
    const int lanes = static_cast<int>(hn::Lanes(di));
    const int n = cw - 2 * r;
    const auto blocks = [&](int x0, int x1) {
        for (int x = x0; x < x1; ++x) {
            dn_pyr_coarse_block(p.pyr, p.age, prm, pyrOut, x, cy);
        }
    };
    if (!kHasVectors || n < lanes) {
        blocks(0, cw);
        return;
    }
    constexpr int x0 = r;
    blocks(0, x0);
    blocks(x0 + n, cw);

    const hn::ScalableTag<uint32_t> du;
    const hn::Repartition<uint16_t, decltype(du)> dpair;  // 2N samples: N coarse blocks' pairs
    // Each coarse block's table age; its figures are gathered by it.
    int32_t* HWY_RESTRICT ages = reinterpret_cast<int32_t*>(scratch);
    CoarseAges(p.age, prm, cy, n, ages);
    // The tap rows, clamped to the level as the block definition's are: the
    // top and bottom rows take the vectors too.
    const auto row = [cy, ch](int j) { return dn_clamp(cy + j, 0, ch - 1); };
    const uint16_t* c0 = p.pyr + static_cast<size_t>(2 * cy) * pw + 2 * x0;
    const uint16_t* c1 = c0 + pw;
    uint16_t* o0 = pyrOut + static_cast<size_t>(2 * cy) * pw + 2 * x0;
    uint16_t* o1 = o0 + pw;
    const auto low = hn::Set(du, 0xFFFFu);
    const auto zero = hn::Zero(di);
    const auto full = hn::Set(di, 256);
    const hn::Half<decltype(di)> dhalf;            // N / 2 sums
    const hn::Rebind<double, decltype(dhalf)> df;  // and as doubles
    const auto bias = hn::Set(du, 0x80000000u);
    const auto two31 = hn::Set(df, 2147483648.0);
    // The last vector ends at the row's last interior block, over blocks the
    // one before it gave already (the same values again).
    for (int xv = 0; xv < n; xv += lanes) {
        const int x = xv + lanes <= n ? xv : n - lanes;
        const auto k0 = hn::BitCast(du, hn::LoadU(dpair, c0 + 2 * x));
        const auto k1 = hn::BitCast(du, hn::LoadU(dpair, c1 + 2 * x));
        const auto e0 = hn::BitCast(di, hn::And(k0, low));
        const auto e1 = hn::BitCast(di, hn::ShiftRight<16>(k0));
        const auto e2 = hn::BitCast(di, hn::And(k1, low));
        const auto e3 = hn::BitCast(di, hn::ShiftRight<16>(k1));
        const auto l0 = hn::Add(hn::Add(e0, e1), hn::Add(e2, e3));
        const auto va = hn::LoadU(di, ages + x);
        const auto vrl = hn::ShiftLeft<2>(hn::GatherIndex(di, prm + DN_P_RLIM, va));
        const auto vrinv = hn::GatherIndex(di, prm + DN_P_RINV, va);
        const auto vlo = hn::ShiftLeft<2>(hn::GatherIndex(di, prm + DN_P_PLO, va));
        const auto vpl = hn::ShiftLeft<2>(hn::GatherIndex(di, prm + DN_P_PLIM, va));
        const auto vpinv = hn::GatherIndex(di, prm + DN_P_PINV, va);
        auto tw = hn::Zero(du);
        auto t0 = hn::Zero(du);
        auto t1 = hn::Zero(du);
        auto t2 = hn::Zero(du);
        auto t3 = hn::Zero(du);
        for (int j = -r; j <= r; ++j) {
            const uint16_t* b0 = p.pyr + static_cast<size_t>(2 * row(j)) * pw + 2 * (x0 + x);
            const uint16_t* b1 = b0 + pw;
            for (int i = -r; i <= r; ++i) {
                const auto ws = hn::Set(di, prm[DN_P_WS + (j + r) * (2 * r + 1) + (i + r)]);
                const auto p0 = hn::BitCast(du, hn::LoadU(dpair, b0 + 2 * i));
                const auto p1 = hn::BitCast(du, hn::LoadU(dpair, b1 + 2 * i));
                const auto q0 = hn::BitCast(di, hn::And(p0, low));
                const auto q1 = hn::BitCast(di, hn::ShiftRight<16>(p0));
                const auto q2 = hn::BitCast(di, hn::And(p1, low));
                const auto q3 = hn::BitCast(di, hn::ShiftRight<16>(p1));
                const auto dl = hn::Abs(hn::Sub(hn::Add(hn::Add(q0, q1), hn::Add(q2, q3)), l0));
                const auto pd = hn::Add(hn::Add(hn::Abs(hn::Sub(q0, e0)), hn::Abs(hn::Sub(q1, e1))),
                                        hn::Add(hn::Abs(hn::Sub(q2, e2)), hn::Abs(hn::Sub(q3, e3))));
                // dn_pyr_weight_of, lane by lane.
                const auto wl = hn::Sub(full, hn::ShiftRight<14>(hn::Mul(hn::Min(dl, vrl), vrinv)));
                const auto e = hn::Max(hn::Sub(pd, vlo), zero);
                const auto wp = hn::Sub(full, hn::ShiftRight<14>(hn::Mul(hn::Min(e, vpl), vpinv)));
                const auto wt = hn::BitCast(du, hn::Mul(hn::Max(hn::Min(wp, wl), zero), ws));
                tw = hn::Add(tw, wt);
                t0 = hn::Add(t0, hn::Mul(wt, hn::BitCast(du, q0)));
                t1 = hn::Add(t1, hn::Mul(wt, hn::BitCast(du, q1)));
                t2 = hn::Add(t2, hn::Mul(wt, hn::BitCast(du, q2)));
                t3 = hn::Add(t3, hn::Mul(wt, hn::BitCast(du, q3)));
            }
        }
        // The centre tap has full weight: sw > 0. Each rounded quotient is
        // exact in double precision (a quotient of integers below 2^32 by
        // one below 2^16 truncates to its floor), four or eight a division.
        const auto twi = hn::BitCast(di, tw);
        const auto swLo = hn::PromoteTo(df, hn::LowerHalf(dhalf, twi));
        const auto swHi = hn::PromoteTo(df, hn::UpperHalf(dhalf, twi));
        const auto halfSw = hn::ShiftRight<1>(tw);
        const auto quotient = [&](hn::Vec<decltype(du)> t) {
            // As unsigned: the sum less 2^31 is a signed lane, then 2^31 again.
            const auto biased = hn::BitCast(di, hn::Xor(hn::Add(t, halfSw), bias));
            const auto lo = hn::Add(hn::PromoteTo(df, hn::LowerHalf(dhalf, biased)), two31);
            const auto hi = hn::Add(hn::PromoteTo(df, hn::UpperHalf(dhalf, biased)), two31);
            const auto q = hn::Combine(di, hn::DemoteTo(dhalf, hn::Div(hi, swHi)),
                                       hn::DemoteTo(dhalf, hn::Div(lo, swLo)));
            return hn::And(hn::BitCast(du, q), low);
        };
        const auto r0 = hn::Or(quotient(t0), hn::ShiftLeft<16>(quotient(t1)));
        const auto r1 = hn::Or(quotient(t2), hn::ShiftLeft<16>(quotient(t3)));
        hn::StoreU(hn::BitCast(dpair, r0), dpair, o0 + 2 * x);
        hn::StoreU(hn::BitCast(dpair, r1), dpair, o1 + 2 * x);
    }
}

void PyrDownRowVector(const uint16_t* acc, const int32_t* prm, int cy, uint16_t* pyr) {
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int cw = prm[DN_P_PBW];
    const int pw = 2 * cw;
    const hn::ScalableTag<uint32_t> du;
    const hn::Repartition<uint16_t, decltype(du)> dpair;  // 2N samples: N pairs
    const int lanes = static_cast<int>(hn::Lanes(du));
    // Coarse blocks with two block columns; past an odd edge the last one
    // has one, repeated.
    const int n = bw / 2;
    const auto blocks = [&](int x0, int x1) {
        for (int x = x0; x < x1; ++x) {
            dn_pyr_down_block(acc, prm, pyr, x, cy);
        }
    };
    if (!kHasVectors || n < lanes) {
        blocks(0, cw);
        return;
    }
    blocks(n, cw);
    // The block rows' sample rows, the last one repeated past an odd edge.
    const int y0 = 2 * cy;
    const int y1 = y0 + 1 < bh ? y0 + 1 : y0;
    const uint16_t* upper = acc + static_cast<size_t>(2 * y0) * w;
    const uint16_t* lower = acc + static_cast<size_t>(2 * y1) * w;
    uint16_t* out = pyr + static_cast<size_t>(2 * cy) * pw;
    // Sample row s of each block row into coarse sample row s: the pairs
    // of the two block rows summed, then each coarse block's two pairs
    // (the even and the odd pair of the row). Four samples of at most
    // DN_VST_MAX fit the 16-bit halves.
    for (int s = 0; s < 2; ++s) {
        const uint16_t* a = upper + static_cast<size_t>(s) * w;
        const uint16_t* b = lower + static_cast<size_t>(s) * w;
        uint16_t* o = out + static_cast<size_t>(s) * pw;
        // The last vector ends at the last coarse block of two columns,
        // over blocks the one before it gave already (the same values).
        for (int xv = 0; xv < n; xv += lanes) {
            const int x = xv + lanes <= n ? xv : n - lanes;
            const auto lo =
                hn::BitCast(du, hn::Add(hn::LoadU(dpair, a + 4 * x), hn::LoadU(dpair, b + 4 * x)));
            const auto hi = hn::BitCast(du, hn::Add(hn::LoadU(dpair, a + 4 * x + 2 * lanes),
                                                    hn::LoadU(dpair, b + 4 * x + 2 * lanes)));
            const auto sum = hn::Add(hn::BitCast(dpair, hn::ConcatEven(du, hi, lo)),
                                     hn::BitCast(dpair, hn::ConcatOdd(du, hi, lo)));
            hn::StoreU(sum, dpair, o + 2 * x);
        }
    }
}

#if PELORIX_VECTOR_WIDE
}  // namespace wide
#endif
}  // namespace pelorix::reference
HWY_AFTER_NAMESPACE();
