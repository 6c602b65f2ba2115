// Built with the vector layer's target flags (see CMakeLists.txt): the
// search's SADs and its sub-block cubic over a motion block's lumas in
// Highway's lanes, and the shared definition compiled for the target where
// a motion block is narrower than a whole one. The integers are those of
// the shared definition, so the bits are the same.

#include "denoise_search_target.h"

#include <climits>
#include <cstring>

#include <hwy/highway.h>

#include "denoise_fixed.h"

HWY_BEFORE_NAMESPACE();
namespace pelorix::reference {

namespace hn = hwy::HWY_NAMESPACE;

namespace {

constexpr bool kHasVectors = HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128;

// The costs of a run of candidates of one motion block in Highway's lanes:
// each coarse luma (x, y) of the window against kChunks vectors of the
// history's copy from base + (y - cy0) rowStep + x colStep, their absolute
// differences summed in 32 bits. Along a row of the copy (colStep 1) the
// lanes are candidates dx, down a column of its transpose (rowStep 1)
// candidates dy. With kNarrow each window row is summed in 16-bit lanes
// first, which the caller has found the lumas' range to allow. Lanes past
// the last candidate read on into the copy's slack and are not used.
template <int kChunks, bool kNarrow>
void CandidateRun(const uint16_t* ccur, int cbw, int cy0, int cy1, int cx0, int cx1, const uint16_t* base,
                  int rowStep, int colStep, uint32_t* out) {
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
        const uint16_t* p = base + static_cast<ptrdiff_t>(y - cy0) * rowStep;
        hn::Vec<decltype(d16)> sum[kChunks];
        for (int c = 0; c < kChunks; ++c) {
            sum[c] = hn::Zero(d16);
        }
        for (int x = cx0; x < cx1; ++x) {
            const auto cv = hn::Set(d16, cr[x]);
            const uint16_t* q = p + static_cast<ptrdiff_t>(x) * colStep;
            for (int c = 0; c < kChunks; ++c) {
                const auto pv = hn::LoadU(d16, q + c * n);
                const auto ad = hn::Sub(hn::Max(cv, pv), hn::Min(cv, pv));
                if (kNarrow) {
                    sum[c] = hn::Add(sum[c], ad);
                } else {
                    lo[c] = hn::Add(lo[c], hn::PromoteTo(d32, hn::LowerHalf(dh, ad)));
                    hi[c] = hn::Add(hi[c], hn::PromoteTo(d32, hn::UpperHalf(dh, ad)));
                }
            }
        }
        for (int c = 0; kNarrow && c < kChunks; ++c) {
            lo[c] = hn::Add(lo[c], hn::PromoteTo(d32, hn::LowerHalf(dh, sum[c])));
            hi[c] = hn::Add(hi[c], hn::PromoteTo(d32, hn::UpperHalf(dh, sum[c])));
        }
    }
    for (int c = 0; c < kChunks; ++c) {
        hn::StoreU(lo[c], d32, out + c * n);
        hn::StoreU(hi[c], d32, out + c * n + n / 2);
    }
}

using CandidateRunFn = void (*)(const uint16_t*, int, int, int, int, int, const uint16_t*, int, int,
                                uint32_t*);

// CandidateRun for 1 to 4 vectors, narrow or not.
CandidateRunFn CandidateRunOf(int chunks, bool narrow) {
    static constexpr CandidateRunFn kRuns[2][4] = {
        {CandidateRun<1, false>, CandidateRun<2, false>, CandidateRun<3, false>, CandidateRun<4, false>},
        {CandidateRun<1, true>, CandidateRun<2, true>, CandidateRun<3, true>, CandidateRun<4, true>}};
    return kRuns[narrow ? 1 : 0][chunks - 1];
}

// row[clamp(first + i, 0, bw - 1)] for i < count: the run a clamped read
// meets, as a fill, a copy and a fill.
void ClampedRun(const uint16_t* row, int first, int count, int bw, uint16_t* out) {
    const int lead = dn_clamp(-first, 0, count);
    const int end = dn_clamp(bw - first, lead, count);
    for (int i = 0; i < lead; ++i) {
        out[i] = row[0];
    }
    if (end > lead) {
        std::memcpy(out + lead, row + first + lead, static_cast<size_t>(end - lead) * sizeof(uint16_t));
    }
    for (int i = end; i < count; ++i) {
        out[i] = row[bw - 1];
    }
}

// The costs of a motion block a whole vector's width across (DN_MB blocks)
// in Highway's lanes: its whole-vector SADs, its texture and its sub-block
// refinement. The history's lumas go into 16-bit lanes less 32768, so that
// one multiply-add of pairs of lanes takes two taps of the cubic; the bias
// comes back as a constant in the vertical sum (the bias times the sums of
// the two rows of weights). The pairs' order leaves the columns in the
// lanes in an order of Highway's interleave, which the current lumas take
// too: the SAD over them is the same sum. What the refinement reads is one
// tile, clamped at the frame's edge as the shared definition's clamped form
// reads it, so that every motion block takes the vector loops.
class BlockLanes {
  public:
    using D16 = hn::ScalableTag<int16_t>;
    using DU16 = hn::ScalableTag<uint16_t>;
    using D32 = hn::Repartition<int32_t, D16>;
    using DU32 = hn::Repartition<uint32_t, D16>;
    // Where a cost is compared with the bound before its end: half the rows.
    static constexpr int kHalfRows = DN_MB / 4;

    static bool Fits() {
        return kHasVectors && DN_MB % hn::Lanes(D16()) == 0 && hn::Lanes(D16()) <= static_cast<size_t>(DN_MB);
    }

    BlockLanes(const uint16_t* cur, const uint16_t* prev, const int32_t* prm, int x0, int y0, int y1)
        : mPrev(prev), mPrm(prm), mBw(prm[DN_P_BW]), mBh(prm[DN_P_BH]), mX0(x0), mY0(y0), mY1(y1) {
        // The current lumas of the rows read, as 32-bit lanes in the columns' order.
        const DU16 du16;
        const DU32 du32;
        const size_t n16 = hn::Lanes(du16);
        const auto zero = hn::Zero(du16);
        int k = 0;
        for (int y = y0; y < y1; y += 2, ++k) {
            const uint16_t* c = cur + static_cast<size_t>(y) * mBw + x0;
            for (size_t x = 0; x < DN_MB; x += n16) {
                const auto v = hn::LoadU(du16, c + x);
                hn::StoreU(v, du16, mCur16[k] + x);
                hn::StoreU(hn::BitCast(du32, hn::InterleaveLower(du16, v, zero)), du32,
                           reinterpret_cast<uint32_t*>(mCur[k] + x));
                hn::StoreU(hn::BitCast(du32, hn::InterleaveUpper(du16, v, zero)), du32,
                           reinterpret_cast<uint32_t*>(mCur[k] + x + n16 / 2));
            }
        }
        mRows = k;
    }

    // The history's lumas every fraction within a block of the whole
    // vector (bestX, bestY) reads, clamped at the frame's edge, less 32768:
    // rows y0 + bestY - 2 .., columns x0 + bestX - 2 ...
    void Tile(int bestX, int bestY) {
        const DU16 du16;
        const size_t n16 = hn::Lanes(du16);
        const auto bias = hn::Set(du16, 0x8000);
        mTileTop = mY0 + bestY - 2;
        mTileLeft = mX0 + bestX - 2;
        const bool across = mTileLeft >= 0 && mTileLeft + kTileStride <= mBw;
        HWY_ALIGN uint16_t edge[kTileStride];
        for (int t = 0; t < DN_SUBPEL_ROWS; ++t) {
            const uint16_t* row = mPrev + static_cast<size_t>(dn_clamp(mTileTop + t, 0, mBh - 1)) * mBw;
            const uint16_t* src = row + mTileLeft;
            if (!across) {
                ClampedRun(row, mTileLeft, kTileStride, mBw, edge);
                src = edge;
            }
            for (size_t x = 0; x < kTileStride; x += n16) {
                hn::Store(hn::Xor(hn::LoadU(du16, src + x), bias), du16, mTile[t] + x);
            }
        }
    }

    int TileTop() const { return mTileTop; }

    // The horizontal taps of column phase vx over rows rlo .. rhi - 1, into
    // rows[0 ..], biased by -32768 x (the weights' sum), from the tile.
    void Rows(int vx, int rlo, int rhi, int32_t (*rows)[DN_MB]) const {
        const D16 d16;
        const D32 d32;
        const size_t n16 = hn::Lanes(d16);
        const int ox = vx >> DN_MV_LOG2;
        const int32_t* wt = mPrm + DN_P_CUBIC + 4 * (vx & (DN_MV_FRAC - 1));
        const auto w01 =
            hn::BitCast(d16, hn::Set(d32, static_cast<int32_t>((static_cast<uint32_t>(wt[1]) << 16) |
                                                               (static_cast<uint32_t>(wt[0]) & 0xFFFFu))));
        const auto w23 =
            hn::BitCast(d16, hn::Set(d32, static_cast<int32_t>((static_cast<uint32_t>(wt[3]) << 16) |
                                                               (static_cast<uint32_t>(wt[2]) & 0xFFFFu))));
        const int left = mX0 + ox - 1 - mTileLeft;
        for (int r = rlo; r < rhi; ++r) {
            const int16_t* src = reinterpret_cast<const int16_t*>(mTile[r - mTileTop]) + left;
            int32_t* out = rows[r - rlo];
            for (size_t x = 0; x < DN_MB; x += n16) {
                const auto a = hn::LoadU(d16, src + x);
                const auto b = hn::LoadU(d16, src + x + 1);
                const auto c = hn::LoadU(d16, src + x + 2);
                const auto e = hn::LoadU(d16, src + x + 3);
                auto lo1 = hn::Zero(d32);
                auto lo0 = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d16, a, b), w01,
                                                         hn::Zero(d32), lo1);
                lo0 = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveLower(d16, c, e), w23, lo0, lo1);
                auto hi1 = hn::Zero(d32);
                auto hi0 = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d16, a, b), w01,
                                                         hn::Zero(d32), hi1);
                hi0 = hn::ReorderWidenMulAccumulate(d32, hn::InterleaveUpper(d16, c, e), w23, hi0, hi1);
                hn::StoreU(hn::RearrangeToOddPlusEven(lo0, lo1), d32, out + x);
                hn::StoreU(hn::RearrangeToOddPlusEven(hi0, hi1), d32, out + x + n16 / 2);
            }
        }
    }

    // A cost at or above `bound` cannot win: the sum stops halfway where it
    // has already reached it (the terms are not negative), and what it gives
    // is not below the bound.
    uint32_t Cost(int vx, int vy, int rlo, const int32_t (*rows)[DN_MB], uint32_t bound) const {
        const D32 d32;
        const size_t n32 = hn::Lanes(d32);
        const int oy = vy >> DN_MV_LOG2;
        const int32_t* wx = mPrm + DN_P_CUBIC + 4 * (vx & (DN_MV_FRAC - 1));
        const int32_t* wy = mPrm + DN_P_CUBIC + 4 * (vy & (DN_MV_FRAC - 1));
        // Each horizontal sum lacks 32768 x (its weights' sum); the vertical
        // taps weigh that by theirs. Modulo 2^32, as the lanes wrap; the true
        // sum fits 31 bits.
        const uint32_t sx = static_cast<uint32_t>(wx[0] + wx[1] + wx[2] + wx[3]);
        const uint32_t sy = static_cast<uint32_t>(wy[0] + wy[1] + wy[2] + wy[3]);
        const auto k = hn::Set(d32, static_cast<int32_t>(32768u * sx * sy + (1u << 13)));
        const auto w0 = hn::Set(d32, wy[0]);
        const auto w1 = hn::Set(d32, wy[1]);
        const auto w2 = hn::Set(d32, wy[2]);
        const auto w3 = hn::Set(d32, wy[3]);
        auto acc = hn::Zero(d32);
        // Row j of the block reads rows 2 j + oy - 1 .. of the taps.
        const int32_t(*at)[DN_MB] = rows + (mY0 + oy - 1 - rlo);
        const auto sum = [&](int ja, int jb) {
            for (int j = ja; j < jb; ++j) {
                const int32_t(*r)[DN_MB] = at + 2 * j;
                for (size_t x = 0; x < DN_MB; x += n32) {
                    auto s = hn::Add(hn::Mul(hn::LoadU(d32, r[0] + x), w0), k);
                    s = hn::Add(s, hn::Mul(hn::LoadU(d32, r[1] + x), w1));
                    s = hn::Add(s, hn::Mul(hn::LoadU(d32, r[2] + x), w2));
                    s = hn::Add(s, hn::Mul(hn::LoadU(d32, r[3] + x), w3));
                    const auto q = hn::ShiftRight<14>(s);
                    acc = hn::Add(acc, hn::Abs(hn::Sub(hn::LoadU(d32, mCur[j] + x), q)));
                }
            }
        };
        const int half = mRows < kHalfRows ? mRows : kHalfRows;
        sum(0, half);
        if (half < mRows) {
            const uint32_t partial = static_cast<uint32_t>(hn::GetLane(hn::SumOfLanes(d32, acc)));
            if (partial >= bound) {
                return partial;
            }
            sum(half, mRows);
        }
        return static_cast<uint32_t>(hn::GetLane(hn::SumOfLanes(d32, acc)));
    }

    // dn_block_sad at (dx, dy), stopping halfway as Cost does where the
    // partial sum reaches `bound`. Each absolute difference goes into a
    // 16-bit lane less 32768, so that a multiply-add of pairs by one widens
    // and sums them.
    HWY_INLINE uint32_t WholeSad(int dx, int dy, uint32_t bound) const {
        const D16 d16;
        const DU16 du16;
        const D32 d32;
        const size_t n16 = hn::Lanes(d16);
        const auto bias = hn::Set(du16, 0x8000);
        const auto one = hn::Set(d16, 1);
        auto sum0 = hn::Zero(d32);
        auto sum1 = hn::Zero(d32);
        const int first = mX0 + dx;
        const bool across = first >= 0 && first + DN_MB <= mBw;
        const auto add = [&](int j, const uint16_t* src) {
            for (size_t x = 0; x < DN_MB; x += n16) {
                const auto c = hn::LoadU(du16, mCur16[j] + x);
                const auto h = hn::LoadU(du16, src + x);
                const auto ad = hn::Xor(hn::Sub(hn::Max(c, h), hn::Min(c, h)), bias);
                sum0 = hn::ReorderWidenMulAccumulate(d32, hn::BitCast(d16, ad), one, sum0, sum1);
            }
        };
        const int half = mRows < kHalfRows ? mRows : kHalfRows;
        const auto run = [&](const auto& rowOf) {
            for (int j = 0; j < half; ++j) {
                add(j, rowOf(j));
            }
            if (half < mRows) {
                const uint32_t partial = Total(sum0, sum1, half);
                if (partial >= bound) {
                    return partial;
                }
                for (int j = half; j < mRows; ++j) {
                    add(j, rowOf(j));
                }
            }
            return Total(sum0, sum1, mRows);
        };
        // Inside the frame the rows are read where they are, two rows apart.
        if (across && mY0 + dy >= 0 && mY0 + dy + 2 * (mRows - 1) < mBh) {
            const uint16_t* origin = mPrev + static_cast<ptrdiff_t>(mY0 + dy) * mBw + first;
            const ptrdiff_t step = 2 * static_cast<ptrdiff_t>(mBw);
            return run([origin, step](int j) { return origin + j * step; });
        }
        uint16_t edge[DN_MB];
        return run([&](int j) -> const uint16_t* {
            const uint16_t* row = mPrev + static_cast<size_t>(dn_clamp(mY0 + 2 * j + dy, 0, mBh - 1)) * mBw;
            if (across) {
                return row + first;
            }
            ClampedRun(row, first, DN_MB, mBw, edge);
            return edge;
        });
    }

    // The SAD of the motion block's lumas against those one block to their
    // right, which the frame has.
    uint32_t Texture(const uint16_t* cur) const {
        const D16 d16;
        const DU16 du16;
        const D32 d32;
        const size_t n16 = hn::Lanes(d16);
        const auto bias = hn::Set(du16, 0x8000);
        const auto one = hn::Set(d16, 1);
        auto sum0 = hn::Zero(d32);
        auto sum1 = hn::Zero(d32);
        int j = 0;
        for (int y = mY0; y < mY1; y += 2, ++j) {
            const uint16_t* right = cur + static_cast<size_t>(y) * mBw + mX0 + 1;
            for (size_t x = 0; x < DN_MB; x += n16) {
                const auto c = hn::LoadU(du16, mCur16[j] + x);
                const auto h = hn::LoadU(du16, right + x);
                const auto ad = hn::Xor(hn::Sub(hn::Max(c, h), hn::Min(c, h)), bias);
                sum0 = hn::ReorderWidenMulAccumulate(d32, hn::BitCast(d16, ad), one, sum0, sum1);
            }
        }
        return Total(sum0, sum1, j);
    }

  private:
    // The sum of the lanes of rows' biased absolute differences.
    static uint32_t Total(hn::Vec<D32> sum0, hn::Vec<D32> sum1, int rows) {
        const D32 d32;
        const uint32_t lanes = static_cast<uint32_t>(hn::GetLane(hn::SumOfLanes(d32, hn::Add(sum0, sum1))));
        return lanes + static_cast<uint32_t>(rows) * DN_MB * 32768u;
    }

    const uint16_t* mPrev;
    const int32_t* mPrm;
    int mBw;
    int mBh;
    int mX0;
    int mY0;
    int mY1;
    // A whole vector's width, the taps' four more and a fraction's one, in
    // whole vectors.
    static constexpr int kTileStride = 2 * DN_MB;
    int mRows = 0;  // the rows of the block read, every other one
    int mTileTop = 0;
    int mTileLeft = 0;
    HWY_ALIGN uint16_t mTile[DN_SUBPEL_ROWS][kTileStride];
    HWY_ALIGN int32_t mCur[DN_MB / 2][DN_MB];
    HWY_ALIGN uint16_t mCur16[DN_MB / 2][DN_MB];
};

// dn_motion_search of one motion block a whole vector's width across: the
// same whole-vector search, then the refinement in lanes (the same
// candidates in the same order, the same costs), the texture and the lost
// flag.
void MotionSearchBlock(const SearchPlanes& p, int mbx, int mby) {
    const uint16_t* cur = p.lumCur;
    const uint16_t* prev = p.lum;
    const int32_t* prm = p.prm;
    const int32_t* cvec = p.coarse;
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int mbw = prm[DN_P_MBW];
    const int mbh = prm[DN_P_MBH];
    const int radius = prm[DN_P_RADIUS];
    const int lambda = prm[DN_P_LAMBDA];
    const int reach = prm[DN_P_CRADIUS] * DN_COARSE;
    const uint32_t farMargin = static_cast<uint32_t>(prm[DN_P_FAR]);
    const int x0 = mbx * DN_MB;
    const int y0 = mby * DN_MB;
    const int x1 = x0 + DN_MB;
    const int y1 = y0 + DN_MB < bh ? y0 + DN_MB : bh;
    const int index = mby * mbw + mbx;
    BlockLanes lanes(cur, prev, prm, x0, y0, y1);
    uint32_t best = 0xFFFFFFFFu;
    uint32_t bestPenalty = 0;
    int bestX = 0;
    int bestY = 0;
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            const uint32_t length = static_cast<uint32_t>(lambda * (dn_abs(dx) + dn_abs(dy)));
            const uint32_t penalty = length < farMargin ? length : farMargin;
            // A vector whose penalty alone reaches the best cannot win.
            if (penalty >= best) {
                continue;
            }
            const uint32_t s = penalty + lanes.WholeSad(dx, dy, best - penalty);
            if (s < best) {
                best = s;
                bestPenalty = penalty;
                bestX = dx;
                bestY = dy;
            }
        }
    }
    int cx[7];
    int cy[7];
    int n = 0;
    const int32_t camera = cvec[mbw * mbh];
    cx[n] = DN_MV_X(camera) * DN_COARSE;
    cy[n++] = DN_MV_Y(camera) * DN_COARSE;
    for (int k = 0; k < 5; ++k) {
        const int nx = mbx + (k == 1 ? -1 : (k == 2 ? 1 : 0));
        const int ny = mby + (k == 3 ? -1 : (k == 4 ? 1 : 0));
        if (nx >= 0 && nx < mbw && ny >= 0 && ny < mbh) {
            const int32_t v = cvec[ny * mbw + nx];
            cx[n] = DN_MV_X(v) * DN_COARSE;
            cy[n++] = DN_MV_Y(v) * DN_COARSE;
        }
    }
    if (prm[DN_P_FIELD] != 0) {
        const int32_t v = p.mvPrev[index];
        cx[n] = dn_clamp((DN_MV_X(v) + DN_MV_FRAC / 2) >> DN_MV_LOG2, -reach, reach);
        cy[n++] = dn_clamp((DN_MV_Y(v) + DN_MV_FRAC / 2) >> DN_MV_LOG2, -reach, reach);
    }
    uint32_t centreCost = 0xFFFFFFFFu;
    int ox = 0;
    int oy = 0;
    for (int k = 0; k < n; ++k) {
        bool seen = cx[k] == 0 && cy[k] == 0;
        for (int j = 0; j < k; ++j) {
            seen = seen || (cx[j] == cx[k] && cy[j] == cy[k]);
        }
        if (!seen) {
            const uint32_t s = lanes.WholeSad(cx[k], cy[k], centreCost);
            if (s < centreCost) {
                centreCost = s;
                ox = cx[k];
                oy = cy[k];
            }
        }
    }
    bool farBest = false;
    if ((ox != 0 || oy != 0) && farMargin < best) {
        for (int dy = -DN_FAR_RADIUS; dy <= DN_FAR_RADIUS; ++dy) {
            for (int dx = -DN_FAR_RADIUS; dx <= DN_FAR_RADIUS; ++dx) {
                // Every far vector pays the margin: one that reaches the best with it cannot win.
                if (farMargin >= best) {
                    continue;
                }
                const uint32_t s =
                    farMargin +
                    (dx == 0 && dy == 0 ? centreCost : lanes.WholeSad(ox + dx, oy + dy, best - farMargin));
                if (s < best) {
                    best = s;
                    bestPenalty = farMargin;
                    bestX = dx;
                    bestY = dy;
                    farBest = true;
                }
            }
        }
    }
    if (farBest) {
        bestX += ox;
        bestY += oy;
    }
    const uint32_t whole = best - bestPenalty;
    const int wx = bestX * DN_MV_FRAC;
    const int wy = bestY * DN_MV_FRAC;
    const int fracAge = dn_search_age(p.agePrev, bw, x0, y0, x1, y1);
    uint32_t part = 0xFFFFFFFFu;
    int px = wx;
    int py = wy;
    lanes.Tile(bestX, bestY);
    // Three column phases' rows of taps, by the tile's rows. A step's
    // centre is a column phase of the step before, whose rows it keeps and
    // extends by those it reads beyond them.
    HWY_ALIGN int32_t rows[3][DN_SUBPEL_ROWS][DN_MB];
    int slotVx[3] = {INT_MIN, INT_MIN, INT_MIN};
    int slotLo[3] = {0, 0, 0};
    int slotHi[3] = {0, 0, 0};
    const int top = lanes.TileTop();
    for (int step = DN_MV_FRAC / 2; step >= 1; step /= 2) {
        const int cx0 = px;
        const int cy0 = py;
        const int rlo = y0 + ((cy0 - step) >> DN_MV_LOG2) - 1;
        const int rhi = y1 + ((cy0 + step) >> DN_MV_LOG2) + 2;
        int slotOf[3] = {-1, -1, -1};
        bool taken[3] = {false, false, false};
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) {
                if (slotVx[k] == cx0 + (i - 1) * step) {
                    slotOf[i] = k;
                    taken[k] = true;
                }
            }
        }
        for (int i = 0; i < 3; ++i) {
            const int vx = cx0 + (i - 1) * step;
            int k = slotOf[i];
            if (k >= 0 && slotLo[k] <= rhi && rlo <= slotHi[k]) {
                if (rlo < slotLo[k]) {
                    lanes.Rows(vx, rlo, slotLo[k], rows[k] + (rlo - top));
                    slotLo[k] = rlo;
                }
                if (slotHi[k] < rhi) {
                    lanes.Rows(vx, slotHi[k], rhi, rows[k] + (slotHi[k] - top));
                    slotHi[k] = rhi;
                }
                continue;
            }
            // A new phase takes a slot no other phase of this step holds
            // (each holds one, so one is free).
            if (k < 0) {
                k = 0;
                while (k < 2 && taken[k]) {
                    ++k;
                }
            }
            taken[k] = true;
            slotOf[i] = k;
            slotVx[k] = vx;
            slotLo[k] = rlo;
            slotHi[k] = rhi;
            lanes.Rows(vx, rlo, rhi, rows[k] + (rlo - top));
        }
        for (int j = -1; j <= 1; ++j) {
            const int vy = cy0 + j * step;
            for (int i = -1; i <= 1; ++i) {
                const int vx = cx0 + i * step;
                if ((i != 0 || j != 0) && (vx != wx || vy != wy)) {
                    const uint32_t sadPart = lanes.Cost(vx, vy, top, rows[slotOf[i + 1]], part);
                    if (sadPart < part) {
                        part = sadPart;
                        px = vx;
                        py = vy;
                    }
                }
            }
        }
    }
    if (part + static_cast<uint32_t>(prm[DN_P_FRAC + fracAge]) >= whole) {
        px = wx;
        py = wy;
    }
    const uint32_t match = dn_camera_candidate(cur, prev, cvec, prm, x0, y0, x1, y1, fracAge, bestPenalty,
                                               whole, part, wx, wy, &px, &py);
    // Where the motion block has a column to its right, the texture in lanes.
    const uint32_t texture = x1 < bw ? lanes.Texture(cur) : dn_search_texture(cur, bw, x0, y0, x1, y1);
    p.mv[index] = DN_MV_PACK(px, py);
    const bool lost =
        match > static_cast<uint32_t>(prm[DN_P_LOST_SAD]) && (match >> 4) * 10 > (texture >> 4) * 9;
    p.lost[index] = lost ? 1 : 0;
}

}  // namespace

void MotionSearchRowTarget(const SearchPlanes& p, int mby) {
    const int bw = p.prm[DN_P_BW];
    const bool fits = BlockLanes::Fits();
    for (int x = 0; x < p.prm[DN_P_MBW]; ++x) {
        if (fits && (x + 1) * DN_MB <= bw) {
            MotionSearchBlock(p, x, mby);
            continue;
        }
        dn_motion_search(p.lumCur, p.lum, p.agePrev, p.coarse, p.mvPrev, p.prm, p.mv, p.lost, x, mby);
    }
}

void PyramidRowTarget(const uint16_t* lumCur, const uint16_t* lum, const int32_t* prm, uint16_t* coarseCur,
                      uint16_t* coarsePrev, int cy, uint32_t* scratch) {
    const int bw = prm[DN_P_BW];
    const int bh = prm[DN_P_BH];
    const int cbw = prm[DN_P_CBW];
    const size_t at = static_cast<size_t>(cy) * cbw;
    const uint16_t* const planes[2] = {lumCur, lum};
    uint16_t* const levels[2] = {coarseCur + at, coarsePrev + at};
    for (int k = 0; k < 2; ++k) {
        // The four rows' sums per column (the frame's last row repeated below it).
        uint32_t* __restrict sums = scratch;
        const uint16_t* __restrict r0 =
            planes[k] + static_cast<size_t>(dn_clamp(cy * DN_COARSE, 0, bh - 1)) * bw;
        const uint16_t* __restrict r1 =
            planes[k] + static_cast<size_t>(dn_clamp(cy * DN_COARSE + 1, 0, bh - 1)) * bw;
        const uint16_t* __restrict r2 =
            planes[k] + static_cast<size_t>(dn_clamp(cy * DN_COARSE + 2, 0, bh - 1)) * bw;
        const uint16_t* __restrict r3 =
            planes[k] + static_cast<size_t>(dn_clamp(cy * DN_COARSE + 3, 0, bh - 1)) * bw;
        for (int x = 0; x < bw; ++x) {
            sums[x] = static_cast<uint32_t>(r0[x]) + r1[x] + r2[x] + r3[x];
        }
        uint16_t* __restrict out = levels[k];
        const int inside = bw / DN_COARSE;
        for (int cx = 0; cx < inside; ++cx) {
            const uint32_t* c = sums + DN_COARSE * cx;
            out[cx] = static_cast<uint16_t>((c[0] + c[1] + c[2] + c[3] + DN_COARSE * DN_COARSE / 2) >>
                                            (2 * DN_COARSE_LOG2));
        }
        // The last coarse luma of a frame whose width is not a whole number of them.
        for (int cx = inside; cx < cbw; ++cx) {
            uint32_t t = 0;
            for (int i = 0; i < DN_COARSE; ++i) {
                t += sums[dn_clamp(cx * DN_COARSE + i, 0, bw - 1)];
            }
            out[cx] = static_cast<uint16_t>((t + DN_COARSE * DN_COARSE / 2) >> (2 * DN_COARSE_LOG2));
        }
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
    // The largest luma either frame's rows hold bounds every absolute
    // difference of the row's windows.
    uint16_t largest = 0;
    for (int j = 0; j < rows; ++j) {
        const uint16_t* src = cprev + static_cast<size_t>(dn_clamp(cy0 - radius + j, 0, cbh - 1)) * cbw;
        uint16_t* dst = scratch + static_cast<size_t>(j) * stride;
        for (int i = 0; i < radius; ++i) {
            dst[i] = src[0];
            dst[radius + cbw + i] = src[cbw - 1];
        }
        for (int i = 0; i < cbw; ++i) {
            dst[radius + i] = src[i];
            largest = src[i] > largest ? src[i] : largest;
        }
    }
    for (int y = cy0; y < cy1; ++y) {
        const uint16_t* c = ccur + static_cast<size_t>(y) * cbw;
        for (int i = 0; i < cbw; ++i) {
            largest = c[i] > largest ? c[i] : largest;
        }
    }
    const bool narrow = static_cast<uint32_t>(largest) * (DN_MB_COARSE + 2 * DN_COARSE_RING) <= 0xFFFFu;
    const int side = 2 * radius + 1;
    const int lanes = static_cast<int>(hn::Lanes(hn::ScalableTag<uint16_t>()));
    // Up to four vectors of candidates (DN_COARSE_SIDE at most).
    constexpr int kRowLanes = 4 * HWY_MAX_BYTES / sizeof(uint16_t);
    static_assert(kRowLanes >= DN_COARSE_SIDE, "a row of candidates fits the lanes");
    const int chunks = kHasVectors ? (side + lanes - 1) / lanes : 0;
    const int whole = side / lanes;
    // The candidates dx past the last whole vector of a row take a vector
    // of their own in every row; down a column of the copy's transpose, the
    // lanes are candidates dy, and those columns take fewer vectors.
    const int rest = side - whole * lanes;
    const bool down = chunks >= 1 && chunks <= 4 && whole >= 1 && rest > 0 && rest * chunks < side;
    uint16_t* transpose = scratch + CoarseCopyHalves(cbw);
    if (down) {
        for (int j = 0; j < rows; ++j) {
            const uint16_t* src = scratch + static_cast<size_t>(j) * stride;
            for (int i = 0; i < stride; ++i) {
                transpose[static_cast<size_t>(i) * rows + j] = src[i];
            }
        }
    }
    const CandidateRunFn across =
        chunks >= 1 && chunks <= 4 ? CandidateRunOf(down ? whole : chunks, narrow) : nullptr;
    const CandidateRunFn column = down ? CandidateRunOf(chunks, narrow) : nullptr;
    uint32_t cost[DN_COARSE_SIDE][kRowLanes] = {};
    uint32_t run[kRowLanes];
    // Each candidate's margin per coarse step along dx, and all ones past the
    // last candidate of a row, so that a row's least cost is a minimum over
    // whole vectors.
    const hn::ScalableTag<uint32_t> du32;
    const int n32 = static_cast<int>(hn::Lanes(du32));
    const int costVectors = (side + n32 - 1) / n32;
    HWY_ALIGN uint32_t margin[kRowLanes];
    HWY_ALIGN uint32_t past[kRowLanes];
    for (int k = 0; k < costVectors * n32; ++k) {
        margin[k] = k < side ? static_cast<uint32_t>(clambda * dn_abs(k - radius)) : 0;
        past[k] = k < side ? 0 : 0xFFFFFFFFu;
    }
    for (int mbx = 0; mbx < mbw; ++mbx) {
        const int cx0 = dn_clamp(mbx * DN_MB_COARSE - DN_COARSE_RING, 0, cbw);
        const int cx1 = dn_clamp((mbx + 1) * DN_MB_COARSE + DN_COARSE_RING, 0, cbw);
        for (int k = down ? whole * lanes : side; k < side; ++k) {
            // The history at (x + dx, y + dy) is transpose[(x + k) rows + y - cy0 + dy + radius].
            column(ccur, cbw, cy0, cy1, cx0, cx1, transpose + static_cast<size_t>(k) * rows, 1, rows, run);
            for (int j = 0; j < side; ++j) {
                cost[j][k] = run[j];
            }
        }
        uint32_t best = 0xFFFFFFFFu;
        int bx = 0;
        int by = 0;
        for (int dy = -radius; dy <= radius; ++dy) {
            uint32_t* row = cost[dy + radius];
            if (across != nullptr) {
                across(ccur, cbw, cy0, cy1, cx0, cx1, scratch + static_cast<size_t>(dy + radius) * stride,
                       stride, 1, row);
            }
            for (int k = 0; across == nullptr && k < side; ++k) {
                row[k] = 0;
            }
            for (int y = cy0; across == nullptr && y < cy1; ++y) {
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
            // The row's least cost first: only where it is below the best
            // so far does the row hold the next best, its first candidate
            // of that cost (the one the scan below keeps of a tie).
            if (kHasVectors) {
                const auto along = hn::Set(du32, static_cast<uint32_t>(clambda * dn_abs(dy)));
                auto least = hn::Set(du32, 0xFFFFFFFFu);
                for (int v = 0; v < costVectors; ++v) {
                    const auto s = hn::Add(
                        hn::Add(hn::LoadU(du32, row + v * n32), hn::Load(du32, margin + v * n32)), along);
                    least = hn::Min(least, hn::Or(s, hn::Load(du32, past + v * n32)));
                }
                if (hn::GetLane(hn::MinOfLanes(du32, least)) >= best) {
                    continue;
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
