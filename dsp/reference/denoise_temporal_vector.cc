// The temporal pass with its average in Highway's vectors, for the one target
// this file is built for (as denoise_spatial_vector.cc): N blocks in 32-bit
// lanes through the motion test and the recursive average, their two samples
// of a sample row one 32-bit pair of the row (little-endian: the even sample
// is the low half). The integers are those of dn_motion_keep and dn_blend,
// so the bits are the same; the blocks after the last whole vector of a row
// take the scalar loop.

#include <hwy/highway.h>

#include "denoise_temporal_rows.h"
#include "denoise_temporal_rows_inl.h"

HWY_BEFORE_NAMESPACE();
namespace pelorix::reference {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

constexpr bool kHasVectors = HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128;

// dn_motion_keep divides ramps of 0 .. span steps of 256 by the span; lanes
// have no division, so a product with a reciprocal, exact on that range.
constexpr int kDivShift = 20;
constexpr int32_t Reciprocal(int32_t span) {
    return ((1 << kDivShift) + span - 1) / span;
}
constexpr bool ExactOnRamp(int32_t span) {
    for (int32_t x = 0; x <= span; ++x) {
        if (((x * 256) * Reciprocal(span)) >> kDivShift != (x * 256) / span) {
            return false;
        }
    }
    return true;
}
static_assert(ExactOnRamp(DN_Z2_SPAN) && ExactOnRamp(DN_Z3_SPAN), "the ramps' products must divide exactly");

// PlainRows in 32-bit lanes. Filter: the cubic's columns and sums across,
// for runs of at least a vector of samples, the last vector of each loop
// moved back to end at the run's end (it takes some columns and samples
// twice, each time the same), so that nothing beyond the run's taps is read.
// Changes and Sums: the whole vectors of a row's blocks, a block's two
// samples of a sample row one 32-bit pair of the row (as BlendVectors).
struct VectorRows {
    void Filter(const uint16_t* src, int step, const int32_t* wx, const int32_t* wy, int run, int vtop,
                uint16_t* o) const {
        const hn::ScalableTag<int32_t> di;
        const hn::Rebind<uint16_t, decltype(di)> d16;
        const int lanes = static_cast<int>(hn::Lanes(di));
        if (!kHasVectors || run < lanes) {
            temporal_rows::PlainRows{}.Filter(src, step, wx, wy, run, vtop, o);
            return;
        }
        int32_t column[2 * DN_MB + 6];
        const uint16_t* s0 = src;
        const uint16_t* s1 = src + step;
        const uint16_t* s2 = src + 2 * static_cast<size_t>(step);
        const uint16_t* s3 = src + 3 * static_cast<size_t>(step);
        const auto wy0 = hn::Set(di, wy[0]);
        const auto wy1 = hn::Set(di, wy[1]);
        const auto wy2 = hn::Set(di, wy[2]);
        const auto wy3 = hn::Set(di, wy[3]);
        const int columns = run + 6;
        for (int k = 0;; k += lanes) {
            const int at = std::min(k, columns - lanes);
            const auto c0 = hn::Mul(wy0, hn::PromoteTo(di, hn::LoadU(d16, s0 + at)));
            const auto c1 = hn::Mul(wy1, hn::PromoteTo(di, hn::LoadU(d16, s1 + at)));
            const auto c2 = hn::Mul(wy2, hn::PromoteTo(di, hn::LoadU(d16, s2 + at)));
            const auto c3 = hn::Mul(wy3, hn::PromoteTo(di, hn::LoadU(d16, s3 + at)));
            hn::StoreU(hn::Add(hn::Add(c0, c1), hn::Add(c2, c3)), di, column + at);
            if (at == columns - lanes) {
                break;
            }
        }
        const auto wx0 = hn::Set(di, wx[0]);
        const auto wx1 = hn::Set(di, wx[1]);
        const auto wx2 = hn::Set(di, wx[2]);
        const auto wx3 = hn::Set(di, wx[3]);
        const auto round = hn::Set(di, 1 << 13);
        const auto top = hn::Set(di, vtop);
        const auto zero = hn::Zero(di);
        for (int k = 0;; k += lanes) {
            const int at = std::min(k, run - lanes);
            const auto h0 = hn::Mul(wx0, hn::LoadU(di, column + at));
            const auto h1 = hn::Mul(wx1, hn::LoadU(di, column + at + 2));
            const auto h2 = hn::Mul(wx2, hn::LoadU(di, column + at + 4));
            const auto h3 = hn::Mul(wx3, hn::LoadU(di, column + at + 6));
            const auto sum = hn::Add(hn::Add(h0, h1), hn::Add(h2, h3));
            const auto v = hn::Min(hn::Max(hn::ShiftRight<14>(hn::Add(sum, round)), zero), top);
            hn::StoreU(hn::DemoteTo(d16, v), d16, o + at);
            if (at == run - lanes) {
                break;
            }
        }
    }

    int Changes(const uint16_t* dst0, const uint16_t* dst1, const uint16_t* in0, const uint16_t* in1, int bw,
                uint16_t* lumW, uint16_t* colW) const {
        const hn::ScalableTag<int32_t> di;
        const hn::ScalableTag<uint32_t> du;
        const hn::Repartition<uint16_t, decltype(du)> dpair;
        const hn::Rebind<uint16_t, decltype(di)> d16;
        const int lanes = static_cast<int>(hn::Lanes(di));
        const int nv = kHasVectors ? bw - bw % lanes : 0;
        const auto low = hn::Set(du, 0xFFFFu);
        const auto most = hn::Set(di, 65535);
        for (int x = 0; x < nv; x += lanes) {
            const auto m0 = hn::BitCast(du, hn::LoadU(dpair, dst0 + 2 * x));
            const auto m1 = hn::BitCast(du, hn::LoadU(dpair, dst1 + 2 * x));
            const auto c0 = hn::BitCast(du, hn::LoadU(dpair, in0 + 2 * x));
            const auto c1 = hn::BitCast(du, hn::LoadU(dpair, in1 + 2 * x));
            const auto h0 = hn::BitCast(di, hn::And(m0, low));
            const auto h1 = hn::BitCast(di, hn::ShiftRight<16>(m0));
            const auto h2 = hn::BitCast(di, hn::And(m1, low));
            const auto h3 = hn::BitCast(di, hn::ShiftRight<16>(m1));
            // Four moved samples of at most the largest VST value: 16 bits.
            hn::StoreU(hn::DemoteTo(d16, hn::Add(hn::Add(h0, h1), hn::Add(h2, h3))), d16, lumW + x);
            const auto e0 = hn::Sub(hn::BitCast(di, hn::And(c0, low)), h0);
            const auto e1 = hn::Sub(hn::BitCast(di, hn::ShiftRight<16>(c0)), h1);
            const auto e2 = hn::Sub(hn::BitCast(di, hn::And(c1, low)), h2);
            const auto e3 = hn::Sub(hn::BitCast(di, hn::ShiftRight<16>(c1)), h3);
            const auto sum01 = hn::Add(e0, e1);
            const auto dif01 = hn::Sub(e0, e1);
            const auto sum23 = hn::Add(e2, e3);
            const auto dif23 = hn::Sub(e2, e3);
            // |e0 - e1 + e2 - e3| + |e0 + e1 - e2 - e3| + |e0 - e1 - e2 + e3|
            const auto c = hn::Add(hn::Add(hn::Abs(hn::Add(dif01, dif23)), hn::Abs(hn::Sub(sum01, sum23))),
                                   hn::Abs(hn::Sub(dif01, dif23)));
            hn::StoreU(hn::DemoteTo(d16, hn::Min(c, most)), d16, colW + x);
        }
        return nv;
    }

    int Sums(const uint16_t* lumCur, const uint16_t* lumW, const uint16_t* colW, int bw, int32_t* sum,
             int32_t* sumAbs, int32_t* colour) const {
        const hn::ScalableTag<int32_t> di;
        const hn::Rebind<uint16_t, decltype(di)> d16;
        const int lanes = static_cast<int>(hn::Lanes(di));
        // Blocks 1 .. n of the row, whose right neighbours are inside it.
        const int n = kHasVectors && bw >= 2 ? (bw - 2) - (bw - 2) % lanes : 0;
        const auto diff = [&](int at) {
            return hn::Sub(hn::PromoteTo(di, hn::LoadU(d16, lumCur + at)),
                           hn::PromoteTo(di, hn::LoadU(d16, lumW + at)));
        };
        for (int x = 1; x < 1 + n; x += lanes) {
            const auto dl = diff(x - 1);
            const auto dc = diff(x);
            const auto dr = diff(x + 1);
            hn::StoreU(hn::Add(hn::Add(dl, dc), dr), di, sum + x);
            hn::StoreU(hn::Add(hn::Add(hn::Abs(dl), hn::Abs(dc)), hn::Abs(dr)), di, sumAbs + x);
            const auto cl = hn::PromoteTo(di, hn::LoadU(d16, colW + x - 1));
            const auto cc = hn::PromoteTo(di, hn::LoadU(d16, colW + x));
            const auto cr = hn::PromoteTo(di, hn::LoadU(d16, colW + x + 1));
            hn::StoreU(hn::Add(hn::Add(cl, cc), cr), di, colour + x);
        }
        return n;
    }
};

// Called once a row, not inlined: the pass's driver is built without the
// target attributes Highway gives the functions here.
struct BlendVectors {
    void operator()(const MovePlanes& p, const temporal_rows::Ring& r, int by) const {
        const int32_t* prm = p.prm;
        const int w = prm[DN_P_WIDTH];
        const int bw = prm[DN_P_BW];
        const int bh = prm[DN_P_BH];
        const hn::ScalableTag<int32_t> di;
        const hn::ScalableTag<uint32_t> du;
        const hn::Repartition<uint16_t, decltype(du)> dpair;  // 2N samples: N blocks' pairs
        const hn::Rebind<uint16_t, decltype(di)> dlum;        // N lumas
        const hn::Rebind<uint8_t, decltype(di)> dage;         // N ages
        const int lanes = static_cast<int>(hn::Lanes(di));
        const int nv = kHasVectors ? bw - bw % lanes : 0;
        const int above = std::max(by - 1, 0) % 3;
        const int here = by % 3;
        const int below = std::min(by + 1, bh - 1) % 3;
        uint16_t* a0 = p.acc + static_cast<size_t>(2 * by) * w;
        uint16_t* a1 = a0 + w;
        // The input through the table is where the average goes; the moved history is in the ring.
        const uint16_t* m0 = r.moved[here];
        const uint16_t* m1 = m0 + w;
        uint8_t* age = p.age + static_cast<size_t>(by) * bw;
        uint16_t* lum = p.lum + static_cast<size_t>(by) * bw;
        const auto zero = hn::Zero(di);
        const auto low = hn::Set(du, 0xFFFFu);
        const auto limit = hn::Set(di, prm[DN_P_AGE_LIMIT]);
        const auto one = hn::Set(di, DN_AGE_ONE);
        const auto round = hn::Set(di, 1 << (DN_ALPHA_BITS - 1));
        const auto recip2 = hn::Set(di, Reciprocal(DN_Z2_SPAN));
        const auto recip3 = hn::Set(di, Reciprocal(DN_Z3_SPAN));
        for (int x = 0; x < nv; x += lanes) {
            const auto sum = hn::Add(hn::Add(hn::LoadU(di, r.sum[above] + x), hn::LoadU(di, r.sum[here] + x)),
                                     hn::LoadU(di, r.sum[below] + x));
            const auto sumAbs =
                hn::Add(hn::Add(hn::LoadU(di, r.sumAbs[above] + x), hn::LoadU(di, r.sumAbs[here] + x)),
                        hn::LoadU(di, r.sumAbs[below] + x));
            const auto colour =
                hn::Add(hn::Add(hn::LoadU(di, r.colour[above] + x), hn::LoadU(di, r.colour[here] + x)),
                        hn::LoadU(di, r.colour[below] + x));
            const auto a = hn::PromoteTo(di, hn::LoadU(dage, age + x));
            // Blocks of one age (a still or followed part of the frame) read
            // the tables' one entry instead of gathering it lane by lane.
            const bool oneAge = hn::AllTrue(di, hn::Eq(a, hn::Set(di, age[x])));
            const auto byAge = [&](int table) {
                return oneAge ? hn::Set(di, prm[table + age[x]]) : hn::GatherIndex(di, prm + table, a);
            };
            // dn_motion_keep, lane by lane.
            const auto z1 =
                hn::ShiftRight<16>(hn::Mul(hn::Min(hn::Abs(sum), byAge(DN_P_Z1L)), byAge(DN_P_Z1R)));
            const auto k1 =
                hn::ShiftLeft<3>(hn::Min(hn::Max(hn::Sub(hn::Set(di, 64), z1), zero), hn::Set(di, 32)));
            const auto r2 = byAge(DN_P_Z2R);
            const auto z2 = hn::ShiftRight<16>(hn::Mul(hn::Min(sumAbs, byAge(DN_P_Z2L)), r2));
            const auto t2 =
                hn::Min(hn::Max(hn::Sub(hn::Set(di, DN_Z2_END), z2), zero), hn::Set(di, DN_Z2_SPAN));
            const auto k2 = hn::ShiftRight<kDivShift>(hn::Mul(hn::ShiftLeft<8>(t2), recip2));
            const auto z3 = hn::ShiftRight<16>(hn::Mul(hn::Min(colour, byAge(DN_P_Z3L)), r2));
            const auto t3 =
                hn::Min(hn::Max(hn::Sub(hn::Set(di, DN_Z3_END), z3), zero), hn::Set(di, DN_Z3_SPAN));
            const auto k3 = hn::ShiftRight<kDivShift>(hn::Mul(hn::ShiftLeft<8>(t3), recip3));
            const auto keep = hn::Min(hn::Min(k1, k2), k3);
            const auto ageNow =
                hn::Min(hn::Add(hn::ShiftRight<16>(hn::Mul(hn::Mul(a, keep), keep)), one), limit);
            const int32_t first = hn::GetLane(ageNow);
            const auto alpha = hn::AllTrue(di, hn::Eq(ageNow, hn::Set(di, first)))
                                   ? hn::Set(di, prm[DN_P_ALPHA + first])
                                   : hn::GatherIndex(di, prm + DN_P_ALPHA, ageNow);
            // dn_blend of the block's four samples.
            const auto k0 = hn::BitCast(du, hn::LoadU(dpair, a0 + 2 * x));
            const auto k1s = hn::BitCast(du, hn::LoadU(dpair, a1 + 2 * x));
            const auto h0 = hn::BitCast(du, hn::LoadU(dpair, m0 + 2 * x));
            const auto h1 = hn::BitCast(du, hn::LoadU(dpair, m1 + 2 * x));
            const auto blend = [&](auto c, auto h) {
                return hn::Add(h,
                               hn::ShiftRight<DN_ALPHA_BITS>(hn::Add(hn::Mul(hn::Sub(c, h), alpha), round)));
            };
            const auto p0 = blend(hn::BitCast(di, hn::And(k0, low)), hn::BitCast(di, hn::And(h0, low)));
            const auto p1 =
                blend(hn::BitCast(di, hn::ShiftRight<16>(k0)), hn::BitCast(di, hn::ShiftRight<16>(h0)));
            const auto p2 = blend(hn::BitCast(di, hn::And(k1s, low)), hn::BitCast(di, hn::And(h1, low)));
            const auto p3 =
                blend(hn::BitCast(di, hn::ShiftRight<16>(k1s)), hn::BitCast(di, hn::ShiftRight<16>(h1)));
            // The blend stays within 0 .. the largest VST value: 16 bits a sample.
            hn::StoreU(
                hn::BitCast(dpair, hn::Or(hn::BitCast(du, p0), hn::ShiftLeft<16>(hn::BitCast(du, p1)))),
                dpair, a0 + 2 * x);
            hn::StoreU(
                hn::BitCast(dpair, hn::Or(hn::BitCast(du, p2), hn::ShiftLeft<16>(hn::BitCast(du, p3)))),
                dpair, a1 + 2 * x);
            hn::StoreU(hn::DemoteTo(dlum, hn::Add(hn::Add(p0, p1), hn::Add(p2, p3))), dlum, lum + x);
            hn::StoreU(hn::DemoteTo(dage, ageNow), dage, age + x);
        }
        temporal_rows::BlendRow(p, r, by, nv, bw);
    }
};

}  // namespace

const char* TemporalVectorTarget() {
    return kHasVectors ? hwy::TargetName(HWY_STATIC_TARGET) : nullptr;
}

void MoveAndBlendRowsVector(const MovePlanes& planes, int begin, int end, uint32_t* scratch) {
    temporal_rows::MoveAndBlendBand(planes, begin, end, scratch, BlendVectors{}, VectorRows{});
}

}  // namespace pelorix::reference
HWY_AFTER_NAMESPACE();
