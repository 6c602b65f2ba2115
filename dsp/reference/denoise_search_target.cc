// Built with the vector layer's target flags (see CMakeLists.txt): the
// search's SADs and its sub-block cubic are loops over a motion block's
// lumas, which the compiler vectorises for the target it is told of. The
// integers are those of the shared definition, so the bits are the same.

#include "denoise_search_target.h"

#include <hwy/highway.h>

#include "denoise_fixed.h"

HWY_BEFORE_NAMESPACE();
namespace pelorix::reference {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

constexpr bool kHasVectors = HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128;

// The costs of a row of candidates (dx = -radius .. radius at row[0 ..
// 2 radius], dy given by the copy's row offset) of one motion block, in
// Highway's lanes: each coarse luma of the window against the run of the
// copy it meets, kChunks vectors of 16-bit absolute differences summed in
// 32 bits. Lanes past the last candidate read on into the copy's slack and
// are not used.
template <int kChunks>
void CandidateRow(const uint16_t* ccur, const uint16_t* pad, int cbw, int stride, int cy0, int cy1, int cx0,
                  int cx1, int rowOffset, uint32_t* row) {
    const hn::ScalableTag<uint16_t> d16;
    const hn::Half<decltype(d16)> dh;
    const hn::Repartition<uint32_t, decltype(d16)> d32;
    const int n = static_cast<int>(hn::Lanes(d16));
    hn::Vec<decltype(d32)> lo[kChunks];
    hn::Vec<decltype(d32)> hi[kChunks];
    for (int c = 0; c < kChunks; ++c) {
        lo[c] = hn::Zero(d32);
        hi[c] = hn::Zero(d32);
    }
    for (int y = cy0; y < cy1; ++y) {
        const uint16_t* cr = ccur + static_cast<size_t>(y) * cbw;
        const uint16_t* p = pad + static_cast<size_t>(y - cy0 + rowOffset) * stride;
        for (int x = cx0; x < cx1; ++x) {
            const auto cv = hn::Set(d16, cr[x]);
            for (int c = 0; c < kChunks; ++c) {
                const auto pv = hn::LoadU(d16, p + x + c * n);
                const auto ad = hn::Sub(hn::Max(cv, pv), hn::Min(cv, pv));
                lo[c] = hn::Add(lo[c], hn::PromoteTo(d32, hn::LowerHalf(dh, ad)));
                hi[c] = hn::Add(hi[c], hn::PromoteTo(d32, hn::UpperHalf(dh, ad)));
            }
        }
    }
    for (int c = 0; c < kChunks; ++c) {
        hn::StoreU(lo[c], d32, row + c * n);
        hn::StoreU(hi[c], d32, row + c * n + n / 2);
    }
}

}  // namespace

void MotionSearchRowTarget(const SearchPlanes& p, int mby) {
    for (int x = 0; x < p.prm[DN_P_MBW]; ++x) {
        dn_motion_search(p.lumCur, p.lum, p.agePrev, p.coarse, p.mvPrev, p.prm, p.mv, p.lost, x, mby);
    }
}

void CoarseSearchRowTarget(const uint16_t* ccur, const uint16_t* cprev, const int32_t* prm, int32_t* cvec,
                           int mby, uint16_t* scratch) {
    const int cbw = prm[DN_P_CBW];
    const int cbh = prm[DN_P_CBH];
    const int mbw = prm[DN_P_MBW];
    const int radius = prm[DN_P_CRADIUS];
    const int clambda = prm[DN_P_CLAMBDA];
    const int cy0 = dn_clamp(mby * DN_MB_COARSE - DN_COARSE_RING, 0, cbh);
    const int cy1 = dn_clamp((mby + 1) * DN_MB_COARSE + DN_COARSE_RING, 0, cbh);
    // Row j of the copy is the history's row cy0 - radius + j (clamped),
    // its sample i the row's sample i - radius (clamped).
    const int stride = cbw + 2 * radius;
    const int rows = cy1 - cy0 + 2 * radius;
    for (int j = 0; j < rows; ++j) {
        const uint16_t* src = cprev + static_cast<size_t>(dn_clamp(cy0 - radius + j, 0, cbh - 1)) * cbw;
        uint16_t* dst = scratch + static_cast<size_t>(j) * stride;
        for (int i = 0; i < radius; ++i) {
            dst[i] = src[0];
            dst[radius + cbw + i] = src[cbw - 1];
        }
        for (int i = 0; i < cbw; ++i) {
            dst[radius + i] = src[i];
        }
    }
    const int side = 2 * radius + 1;
    const int lanes = static_cast<int>(hn::Lanes(hn::ScalableTag<uint16_t>()));
    // Up to four vectors of candidates (DN_COARSE_SIDE at most).
    constexpr int kRowLanes = 4 * HWY_MAX_BYTES / sizeof(uint16_t);
    static_assert(kRowLanes >= DN_COARSE_SIDE, "a row of candidates fits the lanes");
    for (int mbx = 0; mbx < mbw; ++mbx) {
        const int cx0 = dn_clamp(mbx * DN_MB_COARSE - DN_COARSE_RING, 0, cbw);
        const int cx1 = dn_clamp((mbx + 1) * DN_MB_COARSE + DN_COARSE_RING, 0, cbw);
        uint32_t best = 0xFFFFFFFFu;
        int bx = 0;
        int by = 0;
        for (int dy = -radius; dy <= radius; ++dy) {
            uint32_t row[kRowLanes] = {};
            const int chunks = kHasVectors ? (side + lanes - 1) / lanes : 0;
            if (chunks >= 1 && chunks <= 4) {
                void (*const candidates[4])(const uint16_t*, const uint16_t*, int, int, int, int, int, int,
                                            int, uint32_t*) = {CandidateRow<1>, CandidateRow<2>,
                                                               CandidateRow<3>, CandidateRow<4>};
                candidates[chunks - 1](ccur, scratch, cbw, stride, cy0, cy1, cx0, cx1, dy + radius, row);
            }
            for (int y = cy0; chunks == 0 && y < cy1; ++y) {
                const uint16_t* c = ccur + static_cast<size_t>(y) * cbw;
                // The history at (x + dx, y + dy) is p[x + dx + radius].
                const uint16_t* p = scratch + static_cast<size_t>(y - cy0 + dy + radius) * stride;
                for (int x = cx0; x < cx1; ++x) {
                    const int32_t cv = c[x];
                    for (int k = 0; k < side; ++k) {
                        row[k] += static_cast<uint32_t>(dn_abs(cv - static_cast<int32_t>(p[x + k])));
                    }
                }
            }
            for (int dx = -radius; dx <= radius; ++dx) {
                const uint32_t s =
                    row[dx + radius] + static_cast<uint32_t>(clambda * (dn_abs(dx) + dn_abs(dy)));
                // Ties keep the earlier candidate, as in dn_coarse_search.
                if (s < best) {
                    best = s;
                    bx = dx;
                    by = dy;
                }
            }
        }
        cvec[mby * mbw + mbx] = DN_MV_PACK(bx, by);
    }
}

}  // namespace pelorix::reference
HWY_AFTER_NAMESPACE();
