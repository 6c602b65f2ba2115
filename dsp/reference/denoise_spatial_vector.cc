// The spatial stage in Highway's vectors for the one target this file is
// compiled for (-march=haswell on x86-64, the NEON baseline on arm64; again
// with -march=skylake-avx512 through denoise_spatial_vector_wide.cc): no
// dispatch, no SVE code. A vector holds N blocks in 32-bit lanes; a block's
// two samples of a sample row are one 32-bit pair of the row (little-endian:
// the even sample is the low half). The range tests run in 16-bit lanes on
// two taps at once, tap A's figures in the low half of a block's lane and
// tap B's in the high, and the weighted sums take both taps in one widening
// multiply-add of 16-bit pairs. The sums are the integers of
// dn_spatial_block in another order, so the bits are the same.

#include "denoise_spatial_vector.h"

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

// One lane cannot hold a pair of samples; the scalar loops serve there.
constexpr bool kHasVectors = HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128;

// Samples and their differences are signed 16-bit lanes, and a weighted pair
// of samples fits the signed 32-bit sum of the multiply-add.
static_assert(DN_VST_MAX < 32768, "the history's samples fit signed 16-bit lanes");
static_assert(2 * DN_VST_MAX < 32768, "two phases' differences fit signed 16-bit lanes");

void BlocksOfRow(const SpatialPlanes& p, int by, int x0, int x1, uint16_t* output) {
    for (int x = x0; x < x1; ++x) {
        dn_spatial_block(p.acc, p.lum, p.age, p.inv, p.recip, p.prm, output, x, by);
    }
}

// The 24 taps around the centre two by two (the centre's weight is always
// the full one): along a row while the row has two left, so that the pair's
// lumas are one load of the row's neighbouring pairs, and down the last
// column for the four left over.
struct TapPair {
    int ia, ja, ib, jb;
};
constexpr int kPairs = (DN_SPATIAL_TAPS - 1) / 2;
constexpr TapPair kTapPairs[kPairs] = {{-2, -2, -1, -2}, {0, -2, 1, -2}, {-2, -1, -1, -1}, {0, -1, 1, -1},
                                       {-2, 0, -1, 0},   {1, 0, 2, 0},   {-2, 1, -1, 1},   {0, 1, 1, 1},
                                       {-2, 2, -1, 2},   {0, 2, 1, 2},   {2, -2, 2, -1},   {2, 1, 2, 2}};
static_assert(DN_SPATIAL_RADIUS == 2, "the tap pairs are those of the 5 x 5 neighbourhood");

// A 16-bit figure in both halves of a 32-bit lane.
inline uint32_t Both(uint32_t v) {
    return v | (v << 16);
}

// In 16-bit lanes, (m * inv) >> 12 for m < 2^16 is m * (inv >> 12) plus the
// high half of m * ((inv & 4095) << 4): exact while the product stays below
// 2^28, so that neither part leaves its lane. True of every figure the
// tables make (a limit times its slope is about 2^20); a row with another
// takes the block-by-block form.
constexpr uint64_t kProductBound = 1ull << 28;
inline bool SlopeFits(int32_t lim, int32_t inv) {
    return lim >= 0 && inv >= 0 &&
           static_cast<uint64_t>(lim < 65535 ? lim : 65535) * static_cast<uint64_t>(inv) < kProductBound;
}

// The figures of every age in `table` (seven tables of DN_AGE_TABLE, each
// figure in both halves of a word, gathered by the blocks' ages; then
// whether the age's fit 16 bits): true where all do.
constexpr int kFigures = 7;
constexpr size_t kAllFit = (kFigures + 1) * DN_AGE_TABLE;
static_assert(kAllFit + 1 == kSpatialFigureWords, "the figures, whether each age's fit, whether all do");
bool AgeFigures(const int32_t* prm, uint32_t* table) {
    uint32_t* ageFits = table + kFigures * DN_AGE_TABLE;
    bool allFit = true;
    for (int a = 0; a < DN_AGE_TABLE; ++a) {
        const int32_t ri = prm[DN_P_RINV + a];
        const int32_t rl = prm[DN_P_RLIM + a];
        const int32_t lo = prm[DN_P_PLO + a];
        const int32_t pi = prm[DN_P_PINV + a];
        const int32_t pl = prm[DN_P_PLIM + a];
        const bool ok = SlopeFits(rl, ri) && SlopeFits(pl, pi) && lo >= 0;
        allFit = allFit && ok;
        ageFits[a] = ok ? 1u : 0u;
        table[0 * DN_AGE_TABLE + a] = Both(static_cast<uint32_t>(rl < 65535 ? rl : 65535));
        table[1 * DN_AGE_TABLE + a] = Both(static_cast<uint32_t>(ri >> 12) & 0xFFFFu);
        table[2 * DN_AGE_TABLE + a] = Both(static_cast<uint32_t>(ri & 4095) << 4);
        table[3 * DN_AGE_TABLE + a] = Both(static_cast<uint32_t>(lo < 65535 ? lo : 65535));
        table[4 * DN_AGE_TABLE + a] = Both(static_cast<uint32_t>(pl < 65535 ? pl : 65535));
        table[5 * DN_AGE_TABLE + a] = Both(static_cast<uint32_t>(pi >> 12) & 0xFFFFu);
        table[6 * DN_AGE_TABLE + a] = Both(static_cast<uint32_t>(pi & 4095) << 4);
    }
    return allFit;
}

}  // namespace

void SpatialFigures(const int32_t* prm, uint32_t* figures) {
    figures[kAllFit] = AgeFigures(prm, figures) ? 1u : 0u;
}

const char* SpatialVectorTarget() {
    return kHasVectors ? hwy::TargetName(HWY_STATIC_TARGET) : nullptr;
}

void SpatialRowVector(const SpatialPlanes& p, int by, uint32_t* scratch, uint16_t* output) {
    const int32_t* prm = p.prm;
    const int w = prm[DN_P_WIDTH];
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    constexpr int r = DN_SPATIAL_RADIUS;
    const hn::ScalableTag<uint32_t> du;
    const int lanes = static_cast<int>(hn::Lanes(du));
    const int n = bw - 2 * r;
    if (!kHasVectors || n < lanes) {
        BlocksOfRow(p, by, 0, bw, output);
        return;
    }
    const int x0 = r;
    BlocksOfRow(p, by, 0, x0, output);
    BlocksOfRow(p, by, x0 + n, bw, output);
    // A tap's weight (256 times its kernel weight at most) is a signed
    // 16-bit factor of the multiply-add, and the weights' sum (within the
    // reciprocals' table) a 16-bit one in each half.
    bool fits = true;
    int32_t kernel = 0;
    for (int t = 0; t < DN_SPATIAL_TAPS; ++t) {
        const int32_t ws = prm[DN_P_WS + t];
        fits = fits && ws >= 0 && ws < 128;
        kernel += fits ? ws : 0;
    }
    fits = fits && 256 * kernel <= DN_WEIGHT_SUM_MAX;

    // Scratch: the figures of every age where the planes bring none (eight
    // tables of DN_AGE_TABLE, SpatialFigures'), the row's lumas as
    // neighbouring pairs (five rows of n + 3) and the lumas of the column
    // pairs (two arrays of n): within SpatialScratchWords(BW).
    const bool allFit = p.figures != nullptr ? p.figures[kAllFit] != 0 : AgeFigures(prm, scratch);
    const uint32_t* HWY_RESTRICT table = p.figures != nullptr ? p.figures : scratch;
    const uint32_t* HWY_RESTRICT ageFits = table + kFigures * DN_AGE_TABLE;
    uint32_t* HWY_RESTRICT rowPairs = scratch + (kFigures + 1) * DN_AGE_TABLE;
    const int rowStride = n + 3;
    uint32_t* HWY_RESTRICT colPairs = rowPairs + (2 * r + 1) * rowStride;
    const uint8_t* ageRow = p.age + static_cast<size_t>(by) * bw + x0;
    if (!allFit) {
        // Only the ages of this row's blocks count.
        for (int x = 0; x < n; ++x) {
            fits = fits && ageFits[ageRow[x]] != 0;
        }
    }
    if (!fits) {
        BlocksOfRow(p, by, x0, x0 + n, output);
        return;
    }
    // The tap rows, clamped to the frame as the block definition's are: the
    // top and bottom rows take the vectors too.
    const auto row = [by, bh](int j) { return dn_clamp(by + j, 0, bh - 1); };
    // rowPairs[j][k]: the lumas of blocks x0 + k - 2 and x0 + k - 1 of row by + j.
    for (int j = -r; j <= r; ++j) {
        const uint16_t* src = p.lum + static_cast<size_t>(row(j)) * bw + x0 - r;
        uint32_t* dst = rowPairs + (j + r) * rowStride;
        for (int k = 0; k < n + 3; ++k) {
            dst[k] = src[k] | (static_cast<uint32_t>(src[k + 1]) << 16);
        }
    }
    // colPairs[c][x]: the lumas of the column pair c (rows -2 and -1, then
    // 1 and 2) at column +2 of block x0 + x.
    for (int c = 0; c < 2; ++c) {
        const uint16_t* upper = p.lum + static_cast<size_t>(row(c == 0 ? -2 : 1)) * bw + x0 + r;
        const uint16_t* lower = p.lum + static_cast<size_t>(row(c == 0 ? -1 : 2)) * bw + x0 + r;
        for (int x = 0; x < n; ++x) {
            colPairs[c * n + x] = upper[x] | (static_cast<uint32_t>(lower[x]) << 16);
        }
    }

    const hn::Repartition<uint16_t, decltype(du)> d16;
    const hn::Repartition<int16_t, decltype(du)> di16;
    const hn::Repartition<int32_t, decltype(du)> di32;
    const hn::Repartition<uint8_t, decltype(du)> d8;
    const hn::Repartition<uint64_t, decltype(du)> d64;
    const hn::Rebind<uint16_t, decltype(du)> dluma;  // N lumas
    const hn::Rebind<uint8_t, decltype(du)> dage;    // N ages
    const uint16_t* lumRow = p.lum + static_cast<size_t>(by) * bw + x0;
    const auto low = hn::Set(du, 0xFFFFu);
    const auto full = hn::Set(d16, 256);
    // Bytes that swap the two halves of each 32-bit lane.
    const auto swap =
        hn::BitCast(d8, hn::Add(hn::Mul(hn::And(hn::Iota(du, 0), hn::Set(du, 3u)), hn::Set(du, 0x04040404u)),
                                hn::Set(du, 0x01000302u)));
    const uint32_t wc = 256u * static_cast<uint32_t>(prm[DN_P_WS + (DN_SPATIAL_TAPS - 1) / 2]);
    const auto vwc = hn::Set(du, wc);
    uint32_t wsPair[kPairs];
    const uint16_t* tapA[kPairs];
    const uint16_t* tapB[kPairs];
    const uint32_t* lumPairs[kPairs];
    for (int k = 0; k < kPairs; ++k) {
        const TapPair& t = kTapPairs[k];
        wsPair[k] = static_cast<uint32_t>(prm[DN_P_WS + (t.ja + r) * (2 * r + 1) + (t.ia + r)]) |
                    (static_cast<uint32_t>(prm[DN_P_WS + (t.jb + r) * (2 * r + 1) + (t.ib + r)]) << 16);
        tapA[k] = p.acc + static_cast<size_t>(2 * row(t.ja)) * w + 2 * (x0 + t.ia);
        tapB[k] = p.acc + static_cast<size_t>(2 * row(t.jb)) * w + 2 * (x0 + t.ib);
        lumPairs[k] =
            t.ja == t.jb ? rowPairs + (t.ja + r) * rowStride + (t.ia + r) : colPairs + (t.ja < 0 ? 0 : n);
    }
    const uint16_t* c0row = p.acc + static_cast<size_t>(2 * by) * w + 2 * x0;
    const auto vtop = hn::Set(du, static_cast<uint32_t>(prm[DN_P_OUT_TOP]));
    uint16_t* o0 = output + static_cast<size_t>(2 * by) * w + 2 * x0;
    uint16_t* o1 = o0 + w;
    HWY_ALIGN uint32_t sums[4 * HWY_LANES(uint32_t)];
    // N blocks at a time through all taps, their figures and sums in
    // registers; the last vector ends at the row's last interior block,
    // over blocks the one before it gave already (the same values again).
    for (int xv = 0; xv < n; xv += lanes) {
        const int x = xv + lanes <= n ? xv : n - lanes;
        const auto c0 = hn::LoadU(d16, c0row + 2 * x);
        const auto c1 = hn::LoadU(d16, c0row + w + 2 * x);
        const auto l0 = hn::PromoteTo(du, hn::LoadU(dluma, lumRow + x));
        const auto vl0 = hn::BitCast(d16, hn::Or(l0, hn::ShiftLeft<16>(l0)));
        const auto ages = hn::PromoteTo(di32, hn::LoadU(dage, ageRow + x));
        const auto figure = [&](int f) {
            return hn::BitCast(
                d16, hn::GatherIndex(di32, reinterpret_cast<const int32_t*>(table) + f * DN_AGE_TABLE, ages));
        };
        const auto vrlim = figure(0);
        const auto vrhi = figure(1);
        const auto vrlo = figure(2);
        const auto vplo = figure(3);
        const auto vplim = figure(4);
        const auto vphi = figure(5);
        const auto vplow = figure(6);
        const auto ci0 = hn::BitCast(di16, c0);
        const auto ci1 = hn::BitCast(di16, c1);
        auto tw = hn::Zero(d16);
        auto t0 = hn::Zero(di32);
        auto t1 = hn::Zero(di32);
        auto t2 = hn::Zero(di32);
        auto t3 = hn::Zero(di32);
        auto u0 = hn::Zero(di32);
        auto u1 = hn::Zero(di32);
        auto u2 = hn::Zero(di32);
        auto u3 = hn::Zero(di32);
        for (int k = 0; k < kPairs; ++k) {
            const auto a0 = hn::LoadU(d16, tapA[k] + 2 * x);
            const auto a1 = hn::LoadU(d16, tapA[k] + w + 2 * x);
            const auto b0 = hn::LoadU(d16, tapB[k] + 2 * x);
            const auto b1 = hn::LoadU(d16, tapB[k] + w + 2 * x);
            // Per lane half, the two rows' differences of one phase each:
            // at most 2 x DN_VST_MAX.
            const auto da = hn::BitCast(d16, hn::Add(hn::Abs(hn::Sub(hn::BitCast(di16, a0), ci0)),
                                                     hn::Abs(hn::Sub(hn::BitCast(di16, a1), ci1))));
            const auto db = hn::BitCast(d16, hn::Add(hn::Abs(hn::Sub(hn::BitCast(di16, b0), ci0)),
                                                     hn::Abs(hn::Sub(hn::BitCast(di16, b1), ci1))));
            // Tap A's four phases summed in the low half, tap B's in the high.
            const auto pd =
                hn::Add(hn::OddEven(db, da),
                        hn::BitCast(d16, hn::TableLookupBytes(hn::BitCast(d8, hn::OddEven(da, db)), swap)));
            const auto lp = hn::BitCast(d16, hn::LoadU(du, lumPairs[k] + x));
            const auto dl = hn::Sub(hn::Max(lp, vl0), hn::Min(lp, vl0));
            // dn_range_weight and dn_phase_weight of both taps.
            const auto ml = hn::Min(dl, vrlim);
            const auto wl = hn::SaturatedSub(full, hn::Add(hn::Mul(ml, vrhi), hn::MulHigh(ml, vrlo)));
            const auto mp = hn::Min(hn::SaturatedSub(pd, vplo), vplim);
            const auto wp = hn::SaturatedSub(full, hn::Add(hn::Mul(mp, vphi), hn::MulHigh(mp, vplow)));
            const auto wt = hn::Mul(hn::Min(wl, wp), hn::BitCast(d16, hn::Set(du, wsPair[k])));
            tw = hn::Add(tw, wt);
            const auto wti = hn::BitCast(di16, wt);
            // One phase of both taps in each lane: (A, B) times (wA, wB).
            const auto a0u = hn::BitCast(du, a0);
            const auto b0u = hn::BitCast(du, b0);
            const auto a1u = hn::BitCast(du, a1);
            const auto b1u = hn::BitCast(du, b1);
            const auto q0 = hn::OddEven(hn::BitCast(di16, hn::ShiftLeft<16>(b0u)), hn::BitCast(di16, a0));
            const auto q1 = hn::OddEven(hn::BitCast(di16, b0), hn::BitCast(di16, hn::ShiftRight<16>(a0u)));
            const auto q2 = hn::OddEven(hn::BitCast(di16, hn::ShiftLeft<16>(b1u)), hn::BitCast(di16, a1));
            const auto q3 = hn::OddEven(hn::BitCast(di16, b1), hn::BitCast(di16, hn::ShiftRight<16>(a1u)));
            t0 = hn::ReorderWidenMulAccumulate(di32, q0, wti, t0, u0);
            t1 = hn::ReorderWidenMulAccumulate(di32, q1, wti, t1, u1);
            t2 = hn::ReorderWidenMulAccumulate(di32, q2, wti, t2, u2);
            t3 = hn::ReorderWidenMulAccumulate(di32, q3, wti, t3, u3);
        }
        // Both halves of the weights, and the centre at full weight.
        const auto twu = hn::BitCast(du, tw);
        const auto sw = hn::Add(hn::Add(hn::And(twu, low), hn::ShiftRight<16>(twu)), vwc);
        const auto c0u = hn::BitCast(du, c0);
        const auto c1u = hn::BitCast(du, c1);
        const auto s0 =
            hn::Add(hn::BitCast(du, hn::RearrangeToOddPlusEven(t0, u0)), hn::Mul(hn::And(c0u, low), vwc));
        const auto s1 = hn::Add(hn::BitCast(du, hn::RearrangeToOddPlusEven(t1, u1)),
                                hn::Mul(hn::ShiftRight<16>(c0u), vwc));
        const auto s2 =
            hn::Add(hn::BitCast(du, hn::RearrangeToOddPlusEven(t2, u2)), hn::Mul(hn::And(c1u, low), vwc));
        const auto s3 = hn::Add(hn::BitCast(du, hn::RearrangeToOddPlusEven(t3, u3)),
                                hn::Mul(hn::ShiftRight<16>(c1u), vwc));
        // dn_spatial_out: the rounded quotient through the reciprocal of the
        // weight sum (the high half of a 32 x 32-bit product), clamped to the
        // inverse table, which the lanes then read one by one.
        const auto rc = hn::BitCast(
            du, hn::GatherIndex(di32, reinterpret_cast<const int32_t*>(p.recip), hn::BitCast(di32, sw)));
        const auto rcOdd = hn::BitCast(du, hn::ShiftRight<32>(hn::BitCast(d64, rc)));
        const auto halfSw = hn::ShiftRight<1>(sw);
        const auto quotient = [&](hn::Vec<decltype(du)> sum) {
            const auto v = hn::Add(hn::ShiftLeft<DN_OUT_FRAC_BITS>(sum), halfSw);
            const auto even = hn::MulEven(v, rc);
            const auto odd = hn::MulEven(hn::BitCast(du, hn::ShiftRight<32>(hn::BitCast(d64, v))), rcOdd);
            return hn::Min(hn::OddEven(hn::BitCast(du, odd), hn::BitCast(du, hn::ShiftRight<32>(even))),
                           vtop);
        };
        hn::Store(quotient(s0), du, sums);
        hn::Store(quotient(s1), du, sums + lanes);
        hn::Store(quotient(s2), du, sums + 2 * lanes);
        hn::Store(quotient(s3), du, sums + 3 * lanes);
        for (int i = 0; i < lanes; ++i) {
            const int b = 2 * (x + i);
            o0[b] = p.inv[sums[i]];
            o0[b + 1] = p.inv[sums[lanes + i]];
            o1[b] = p.inv[sums[2 * lanes + i]];
            o1[b + 1] = p.inv[sums[3 * lanes + i]];
        }
    }
}

#if PELORIX_VECTOR_WIDE
}  // namespace wide
#endif
}  // namespace pelorix::reference
HWY_AFTER_NAMESPACE();
