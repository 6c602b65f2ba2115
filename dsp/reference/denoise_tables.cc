#include "denoise_tables.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "pelorix/dsp_contract.h"

namespace pelorix::reference {

namespace {

// Largest VST scale: sixteenths of sigma are well below what a 16-bit
// accumulator needs to average 32 frames without a dead band.
constexpr double kMaxScale = 32.0;
// Floor of the noise deviation, raw units: a model that claims no noise (or
// a negative variance) still gives a finite, strictly increasing transform.
constexpr double kMinSigma = 0.25;
// Points of the true-value grid the expectation is taken on.
constexpr int kGrid = 1024;
// Gauss nodes of the expectation over the noise: -4 to 4 sigma in quarters.
constexpr int kNodes = 33;
// The phase test: the mean of four absolute differences of noise (its
// floor), and the span above it over which trust falls to 0 at strength 1,
// both in deviations of one sample.
constexpr double kPhaseFloor = 4.51;
constexpr double kPhaseSpan = 4.0;
// Spatial range threshold, in luma noise deviations, at strength 1.
constexpr double kRangeThreshold = 2.5;
// Spatial kernel: Gaussian of 1.5 blocks, peak 8.
constexpr double kSpatialSigma = 1.5;
constexpr double kSpatialPeak = 8.0;
// Fewest VST units the sample range maps onto: a model that claims more
// noise than the range holds (a huge k) would otherwise map every sample to
// one level, and the output to black.
constexpr double kMinSpan = 256.0;
// The motion cost margin, in deviations sd_1 of one luma difference against
// one-frame history. A SAD over the 128 lumas the search reads is a sum of
// terms |t + n|, t the texture's difference and n noise of deviation sd_1;
// the deviation of one term is sqrt(1 - 2/pi) sd_1 where t = 0 and sd_1 where
// |t| >> sd_1, so at most sd_1. The difference of two costs (taken as
// independent, an upper bound) has deviation at most sqrt(2 x 128) sd_1 =
// 16 sd_1, and a candidate wins over another only by two of them.
constexpr double kCostTerms = DN_MB * (DN_MB / 2);
constexpr double kMarginDeviations = 2.0;
// The coarse search's margin per coarse step, the same way: a coarse luma is
// the mean of 16 block lumas (a difference of two has deviation sd_1 / 4)
// and the search reads 6 x 6 of them: 2 x sqrt(2 x 36) x sd_1 / 4 = 4.24 sd_1.
constexpr double kCoarseTerms = (DN_MB_COARSE + 2 * DN_COARSE_RING) * (DN_MB_COARSE + 2 * DN_COARSE_RING);
constexpr double kCoarseNoise = 1.0 / DN_COARSE;
// What a vector of the window around a far candidate pays before its length
// from that candidate, in margins: the fine search compares the zero window
// with up to 7 candidate centres and the 25 vectors around the best, about
// 32 costs; the least of 32 differences of noise lies about sqrt(2 ln 32) =
// 2.6 deviations low, so leaving zero for one of them takes 2 + 2.6 = 4.6
// deviations of a cost difference. Three margins (6 deviations) hold that:
// it is what the zero window's own vectors pay one block beyond radius 2.
constexpr double kFarMargins = 3.0;
// The cubic at half a block on both axes: the sum of its squared weights
// (0.64 on each axis), and its weight on the sample the whole vector reads
// ((9/16)^2): the interpolated history's noise, and how much of it the two
// SADs share.
constexpr double kCubicPower = 0.64 * 0.64;
constexpr double kCubicSelf = (9.0 / 16.0) * (9.0 / 16.0);
// Sample units of a coarse step (4 blocks of 2 samples).
constexpr int kCoarseStepSamples = 2 * DN_COARSE;
// The coarse search reaches at most this share of the frame's smaller side
// in coarse lumas: a search over most of a small frame finds chance matches
// in another scene (and takes the cut for motion), and a camera that moves
// a quarter of the frame between two frames leaves little of it to average.
constexpr int kCoarseReachShare = 8;
// Mean absolute value of a unit Gaussian.
constexpr double kMeanAbs = 0.7978845608;

int32_t RoundToInt(double v, int32_t lo, int32_t hi) {
    if (!(v > lo)) {  // also NaN
        return lo;
    }
    if (v >= hi) {
        return hi;
    }
    return static_cast<int32_t>(std::floor(v + 0.5));
}

}  // namespace

NoiseModel NoiseModelOf(int32_t intK, int32_t intB, int noiseScaleExponent) {
    const DspNoiseVariance variance =
        DspNoiseVarianceOf(intK, intB, static_cast<uint32_t>(noiseScaleExponent));
    return NoiseModel{variance.k, variance.b};
}

bool DenoiseTables::Init(int width, int height, int bitDepth, const DenoiseSettings& settings) {
    mSettings = settings;
    mForward.reset(new (std::nothrow) uint16_t[kMaxSamples]());
    mInverse.reset(new (std::nothrow) uint16_t[kOutEntries]());
    mStabilised.reset(new (std::nothrow) float[kMaxSamples + 1]());
    mExpected.reset(new (std::nothrow) float[kGrid]());
    mExpectedLast.reset(new (std::nothrow) float[kGrid]());
    mRemap.reset(new (std::nothrow) uint16_t[DN_VST_MAX + 1]());
    mRecip.reset(new (std::nothrow) uint32_t[DN_RECIP_ENTRIES]);
    mIdentity.reset(new (std::nothrow) uint16_t[kOutEntries]);
    if (!mForward || !mInverse || !mStabilised || !mExpected || !mExpectedLast || !mRemap || !mRecip ||
        !mIdentity) {
        return false;
    }
    for (int q = 0; q < kOutEntries; ++q) {
        mIdentity[q] = static_cast<uint16_t>(q);
    }
    mRecip[0] = 0;  // never used: the centre tap keeps every sum above 0
    for (uint32_t n = 1; n < DN_RECIP_ENTRIES; ++n) {
        mRecip[n] = 0xFFFFFFFFu / n;
    }
    const int bw = width / 2;
    const int bh = height / 2;
    mParams[DN_P_WIDTH] = width;
    mParams[DN_P_HEIGHT] = height;
    mParams[DN_P_BW] = bw;
    mParams[DN_P_BH] = bh;
    mParams[DN_P_MBW] = (bw + DN_MB - 1) / DN_MB;
    mParams[DN_P_MBH] = (bh + DN_MB - 1) / DN_MB;
    mParams[DN_P_RADIUS] = std::clamp(settings.searchRadius, 0, DN_MAX_RADIUS);
    const int cbw = (bw + DN_COARSE - 1) / DN_COARSE;
    const int cbh = (bh + DN_COARSE - 1) / DN_COARSE;
    mParams[DN_P_CBW] = cbw;
    mParams[DN_P_CBH] = cbh;
    const int coarseRange = (std::max(settings.motionRange, 0) + kCoarseStepSamples - 1) / kCoarseStepSamples;
    mParams[DN_P_CRADIUS] =
        std::clamp(std::min(coarseRange, std::min(cbw, cbh) / kCoarseReachShare), 0, DN_MAX_COARSE_RADIUS);
    mParams[DN_P_FIELD] = 0;
    mParams[DN_P_PYRAMID] = std::clamp(settings.pyramidLevels, 0, 1);
    mParams[DN_P_PBW] = (bw + 1) / 2;
    mParams[DN_P_PBH] = (bh + 1) / 2;
    mParams[DN_P_WIENER] = std::clamp(settings.wienerStage, 0, 1);
    mParams[DN_P_WTX] = (bw + DN_WIENER_STEP - 1) / DN_WIENER_STEP + 1;
    mParams[DN_P_WTY] = (bh + DN_WIENER_STEP - 1) / DN_WIENER_STEP + 1;
    // The camera's lattice: the closest spacing that keeps it within
    // DN_CAM_BLOCKS motion blocks.
    int spacing = 1;
    while (((mParams[DN_P_MBW] + spacing - 1) / spacing) * ((mParams[DN_P_MBH] + spacing - 1) / spacing) >
           DN_CAM_BLOCKS) {
        ++spacing;
    }
    mParams[DN_P_CAM_SPACING] = spacing;
    mParams[DN_P_CAM_W] = (mParams[DN_P_MBW] + spacing - 1) / spacing;
    mParams[DN_P_CAM_H] = (mParams[DN_P_MBH] + spacing - 1) / spacing;
    mParams[DN_P_AGE_LIMIT] = std::clamp(settings.temporalDepth, 1, 31) * DN_AGE_ONE;
    mParams[DN_P_RESTART] = 1;
    for (int j = 0; j < 2 * DN_SPATIAL_RADIUS + 1; ++j) {
        for (int i = 0; i < 2 * DN_SPATIAL_RADIUS + 1; ++i) {
            const double d2 = (i - DN_SPATIAL_RADIUS) * (i - DN_SPATIAL_RADIUS) +
                              (j - DN_SPATIAL_RADIUS) * (j - DN_SPATIAL_RADIUS);
            mParams[DN_P_WS + j * (2 * DN_SPATIAL_RADIUS + 1) + i] =
                RoundToInt(kSpatialPeak * std::exp(-d2 / (2.0 * kSpatialSigma * kSpatialSigma)), 1, 8);
        }
    }
    // Catmull-Rom at t = f / 16: the taps at -1, 0, +1, +2, rounded to Q7 with
    // the centre tap taking what makes the row sum 128 (flat stays flat).
    for (int f = 0; f < DN_MV_FRAC; ++f) {
        const double t = static_cast<double>(f) / DN_MV_FRAC;
        const double w[4] = {0.5 * (-t + 2 * t * t - t * t * t), 0.5 * (2 - 5 * t * t + 3 * t * t * t),
                             0.5 * (t + 4 * t * t - 3 * t * t * t), 0.5 * (-t * t + t * t * t)};
        int32_t* row = mParams + DN_P_CUBIC + 4 * f;
        row[0] = static_cast<int32_t>(std::lround(128 * w[0]));
        row[2] = static_cast<int32_t>(std::lround(128 * w[2]));
        row[3] = static_cast<int32_t>(std::lround(128 * w[3]));
        row[1] = 128 - row[0] - row[2] - row[3];
    }
    mValid = false;
    Prepare(0, 0, bitDepth);
    return true;
}

bool DenoiseTables::Prepare(int32_t intK, int32_t intB, int bitDepth) {
    if (mValid && intK == mLastK && intB == mLastB && bitDepth == mLastDepth) {
        return false;
    }
    const int top = (1 << std::clamp(bitDepth, 1, 16)) - 1;
    const NoiseModel model = NoiseModelOf(intK, intB, mSettings.noiseScaleExponent);
    mCarried = mValid && bitDepth == mLastDepth;
    mExpected.swap(mExpectedLast);
    mParams[DN_P_MAX_SAMPLE] = top;
    BuildForward(model, top);
    BuildInverse(model, top);
    BuildAgeTables();
    if (mCarried) {
        BuildRemap();
    }
    mValid = true;
    mLastK = intK;
    mLastB = intB;
    mLastDepth = bitDepth;
    return true;
}

// f(x) = integral of 1 / sigma(t) from 0 to x, with the Anscombe term 3k^2/8
// added to the variance of a Poisson-Gaussian model: the generalised
// Anscombe transform, integrated numerically so that any (k, b) works.
void DenoiseTables::BuildForward(const NoiseModel& model, int top) {
    const double k = model.k;
    const double anscombe = k > 0.0 ? 0.375 * k * k : 0.0;
    float* f = mStabilised.get();
    double acc = 0.0;
    f[0] = 0.0f;
    for (int x = 0; x < top; ++x) {
        const double variance = k * (x + 0.5) + model.b + anscombe;
        const double sigma = std::sqrt(std::max(variance, kMinSigma * kMinSigma));
        acc += 1.0 / sigma;
        f[x + 1] = static_cast<float>(acc);
    }
    const double scale =
        acc > 0.0 ? std::min(std::max(kMaxScale, kMinSpan / acc), DN_VST_MAX / acc) : kMaxScale;
    mSigma = scale;
    for (int x = 0; x <= top; ++x) {
        mForward[x] = static_cast<uint16_t>(RoundToInt(scale * f[x], 0, DN_VST_MAX));
    }
    for (int x = top + 1; x < kMaxSamples; ++x) {
        mForward[x] = mForward[top];
    }
    mParams[DN_P_VST_TOP] = mForward[top];
}

// The exact unbiased inverse: a filtered VST value estimates E[f(z)] for
// the unknown true value y, not f(y). E is tabulated on a grid of y (z
// Gaussian with the model's variance, clipped to the sample range as the
// sensor clips it) and inverted by interpolation.
void DenoiseTables::BuildInverse(const NoiseModel& model, int top) {
    const float* f = mStabilised.get();
    const double scale = mSigma;
    auto stabilised = [&](double x) {
        x = std::clamp(x, 0.0, static_cast<double>(top));
        const int i = std::min(static_cast<int>(x), top - 1);
        const double t = x - i;
        return scale * (f[i] + t * (f[i + 1] - f[i]));
    };
    double weights[kNodes];
    double total = 0.0;
    for (int j = 0; j < kNodes; ++j) {
        const double t = -4.0 + 0.25 * j;
        weights[j] = std::exp(-0.5 * t * t);
        total += weights[j];
    }
    const int grid = std::min(kGrid, top + 1);
    const double step = static_cast<double>(top) / (grid - 1);
    for (int i = 0; i < grid; ++i) {
        const double y = i * step;
        const double variance = model.k * y + model.b;
        const double sigma = variance > 0.0 && std::isfinite(variance) ? std::sqrt(variance) : 0.0;
        double e = 0.0;
        if (sigma == 0.0) {
            e = stabilised(y);
        } else {
            for (int j = 0; j < kNodes; ++j) {
                e += weights[j] * stabilised(y + (-4.0 + 0.25 * j) * sigma);
            }
            e /= total;
        }
        mExpected[i] = static_cast<float>(i > 0 ? std::max<double>(e, mExpected[i - 1]) : e);
    }
    const int outTop = (mParams[DN_P_VST_TOP] << DN_OUT_FRAC_BITS) + (1 << DN_OUT_FRAC_BITS) - 1;
    mParams[DN_P_OUT_TOP] = outTop;
    int i = 0;
    for (int v = 0; v < kOutEntries; ++v) {
        const double u = std::ldexp(static_cast<double>(v), -DN_OUT_FRAC_BITS);
        while (i + 1 < grid && mExpected[i + 1] <= u) {
            ++i;
        }
        double y;
        if (u <= mExpected[0]) {
            y = 0.0;
        } else if (i + 1 >= grid) {
            y = top;
        } else {
            const double span = mExpected[i + 1] - mExpected[i];
            y = i * step + (span > 0.0 ? (u - mExpected[i]) / span * step : 0.0);
        }
        mInverse[v] = static_cast<uint16_t>(RoundToInt(y, 0, top));
    }
}

// A history value h of the last frame estimates E_last(y) of a true value y
// (the expectation the inverse table undoes); in this frame's units the same
// y reads E(y). Both are tabulated on the same grid of y (same bit depth), so
// h goes through E_last's inverse by interpolation and then through E. Below
// E_last(0) and above E_last(top) (noise beyond the range) the value moves by
// the ratio of the two curves' slopes at that end.
void DenoiseTables::BuildRemap() {
    const float* last = mExpectedLast.get();
    const float* now = mExpected.get();
    const int grid = std::min(kGrid, mParams[DN_P_MAX_SAMPLE] + 1);
    const int vstTop = mParams[DN_P_VST_TOP];
    auto slope = [&](int i) {
        const double d = static_cast<double>(last[i + 1]) - last[i];
        return d > 0.0 ? (static_cast<double>(now[i + 1]) - now[i]) / d : 1.0;
    };
    const double low = grid > 1 ? slope(0) : 1.0;
    const double high = grid > 1 ? slope(grid - 2) : 1.0;
    int i = 0;
    for (int h = 0; h <= DN_VST_MAX; ++h) {
        while (i + 1 < grid && last[i + 1] <= h) {
            ++i;
        }
        double v;
        if (h <= last[0] || grid < 2) {
            v = now[0] - (last[0] - h) * low;
        } else if (i + 1 >= grid) {
            v = now[grid - 1] + (h - last[grid - 1]) * high;
        } else {
            const double span = static_cast<double>(last[i + 1]) - last[i];
            const double t = span > 0.0 ? (h - last[i]) / span : 0.0;
            v = now[i] + t * (static_cast<double>(now[i + 1]) - now[i]);
        }
        mRemap[h] = static_cast<uint16_t>(RoundToInt(v, 0, vstTop));
    }
}

void DenoiseTables::BuildAgeTables() {
    const double s = mSigma;
    for (int a = 0; a < DN_AGE_TABLE; ++a) {
        const double n = std::max(a, DN_AGE_ONE) / static_cast<double>(DN_AGE_ONE);
        // One block luma of the frame has deviation 2s; history of n frames 2s / sqrt(n).
        mParams[DN_P_SD + a] =
            RoundToInt(2.0 * s * std::sqrt(1.0 + 1.0 / std::max(a, 1) * DN_AGE_ONE), 1, 1 << 20);
        mParams[DN_P_ALPHA + a] = RoundToInt(std::ldexp(1.0, DN_ALPHA_BITS) / n, 1, 1 << DN_ALPHA_BITS);
        // The phase test: four absolute differences of deviation sqrt(2) sigma
        // sum to 4.51 sigma on average (its floor), with a spread of 1.70 sigma.
        const double sigma = s / std::sqrt(n);
        mParams[DN_P_PLO + a] = RoundToInt(kPhaseFloor * sigma, 0, 1 << 20);
        const double phaseSpan = kPhaseSpan * mSettings.strength * sigma;
        if (phaseSpan < 1.0) {
            mParams[DN_P_PINV + a] = 256 * 4096;
            mParams[DN_P_PLIM + a] = 1;
        } else {
            mParams[DN_P_PINV + a] = RoundToInt(256.0 * 4096.0 / phaseSpan, 1, 256 * 4096);
            mParams[DN_P_PLIM + a] = RoundToInt(std::ceil(phaseSpan), 1, 1 << 20);
        }
        const double threshold = kRangeThreshold * mSettings.strength * 2.0 * s / std::sqrt(n);
        if (threshold < 1.0) {
            mParams[DN_P_RINV + a] = 256 * 4096;
            mParams[DN_P_RLIM + a] = 1;
        } else {
            mParams[DN_P_RINV + a] = RoundToInt(256.0 * 4096.0 / threshold, 1, 256 * 4096);
            mParams[DN_P_RLIM + a] = RoundToInt(std::ceil(threshold), 1, 1 << 20);
        }
    }
    for (int a = 0; a < DN_AGE_TABLE; ++a) {
        const int64_t sd = mParams[DN_P_SD + a];
        mParams[DN_P_Z1R + a] = static_cast<int32_t>((int64_t{1} << 20) / (3 * sd));
        mParams[DN_P_Z1L + a] = static_cast<int32_t>(std::min<int64_t>(12 * sd + 1, 1 << 24));
        mParams[DN_P_Z2R + a] = static_cast<int32_t>((int64_t{1} << 20) / sd);
        mParams[DN_P_Z2L + a] =
            static_cast<int32_t>(std::min<int64_t>((DN_Z2_END * sd + 15) / 16 + 1, 1 << 24));
        mParams[DN_P_Z3L + a] =
            static_cast<int32_t>(std::min<int64_t>((DN_Z3_END * sd + 15) / 16 + 1, 1 << 24));
    }
    const double fresh = mParams[DN_P_SD + DN_AGE_ONE];
    mParams[DN_P_LAMBDA] = RoundToInt(kMarginDeviations * std::sqrt(2.0 * kCostTerms) * fresh, 0, 1 << 20);
    mParams[DN_P_CLAMBDA] =
        RoundToInt(kMarginDeviations * std::sqrt(2.0 * kCoarseTerms) * kCoarseNoise * fresh, 0, 1 << 20);
    mParams[DN_P_FAR] = RoundToInt(kFarMargins * mParams[DN_P_LAMBDA], 0, 1 << 22);
    // A fraction against the whole vector, over the 128 lumas the search
    // reads, with history of n frames (luma noise sigma, history sigma /
    // sqrt(n)): the cubic lowers the SAD of noise by 0.798 sigma (sqrt(1 +
    // 1/n) - sqrt(1 + g/n)) a term, and the two SADs differ by noise of at
    // most sqrt((g - 2 w + 1) / n) sigma a term; the fraction stands where
    // it gains that bias and two deviations of the difference.
    //
    // The camera's margins, the same derivations over the lattice's N
    // blocks: a difference of two summed costs of noise has sqrt(N) times
    // the deviation of one block's, so the far margin (its deviations)
    // grows by sqrt(N), while the cubic's lower noise is a bias of every
    // term and grows by N. The caps only lower the noise of a sum.
    // Unlike one block's margin, the bias is not taken at its largest (half
    // a block on both axes) for every fraction: over the lattice it is many
    // deviations, and a fraction near a whole vector would never stand. Each
    // phase's is put back on its own sum instead (camfix below), from the
    // powers of the cubic's own Q7 weights.
    const double luma = 2.0 * mSigma;
    const double lattice = static_cast<double>(mParams[DN_P_CAM_W]) * mParams[DN_P_CAM_H];
    // What the cubic of power g takes off one term's noise against history of n frames.
    const auto bias = [](double g, double n) {
        return kMeanAbs * (std::sqrt(1.0 + 1.0 / n) - std::sqrt(1.0 + g / n));
    };
    mParams[DN_P_CAM_FAR] = RoundToInt(kFarMargins * mParams[DN_P_LAMBDA] * std::sqrt(lattice), 0, 1 << 30);
    for (int a = 0; a < DN_AGE_TABLE; ++a) {
        const double n = std::max(a, DN_AGE_ONE) / static_cast<double>(DN_AGE_ONE);
        const double spread = std::sqrt((kCubicPower - 2.0 * kCubicSelf + 1.0) / n);
        mParams[DN_P_FRAC + a] = RoundToInt(
            (kCostTerms * bias(kCubicPower, n) + kMarginDeviations * std::sqrt(kCostTerms) * spread) * luma,
            0, 1 << 22);
        mParams[DN_P_CAM_FRAC + a] =
            RoundToInt(kMarginDeviations * std::sqrt(lattice * kCostTerms) * spread * luma, 0, 1 << 30);
    }
    double power[DN_CAM_FOLDS];
    for (int f = 0; f < DN_CAM_FOLDS; ++f) {
        power[f] = 0.0;
        for (int t = 0; t < 4; ++t) {
            const double w = mParams[DN_P_CUBIC + 4 * f + t] / 128.0;
            power[f] += w * w;
        }
    }
    for (int n = 0; n < DN_CAM_AGES; ++n) {
        const double frames = std::max(n, 1);
        for (int fx = 0; fx < DN_CAM_FOLDS; ++fx) {
            for (int fy = 0; fy < DN_CAM_FOLDS; ++fy) {
                mParams[DN_P_CAM_FIX + (n * DN_CAM_FOLDS + fx) * DN_CAM_FOLDS + fy] =
                    RoundToInt(lattice * kCostTerms * bias(power[fx] * power[fy], frames) * luma, 0, 1 << 30);
            }
        }
    }
    BuildWienerTables();
    // The search reads every other row of a motion block.
    mNoiseSad = static_cast<uint32_t>(kMeanAbs * DN_MB * (DN_MB / 2) * fresh);
    mParams[DN_P_LOST_SAD] = static_cast<int32_t>(std::min<uint64_t>(2ull * mNoiseSad, INT32_MAX));
}

// The transform-domain stage's noise. A block of history of age a has
// variance s^2 8 / a per sample; a channel (a +-1 sum of four samples) four
// times that, and so has every coefficient of the orthonormal DCT of a tile
// of such noise. A tile's blocks differ in age: its coefficients are taken
// at the mean of their variances.
void DenoiseTables::BuildWienerTables() {
    for (int a = 0; a < DN_AGE_TABLE; ++a) {
        mParams[DN_P_WVAR + a] =
            RoundToInt(DN_WIENER_VAR_ONE * static_cast<double>(DN_AGE_ONE) / std::max(a, DN_AGE_ONE), 1,
                       DN_WIENER_VAR_ONE);
    }
    for (int m = 0; m <= DN_WIENER_LEVELS; ++m) {
        const double variance = std::max(m, 1) / static_cast<double>(DN_WIENER_LEVELS);
        const double sigma = 2.0 * mSigma * std::sqrt(variance);
        // min(|P|, lim) * inv stays within 2^29: 16 sigma (and one) times 2^24 / sigma.
        mParams[DN_P_WINV + m] = RoundToInt(std::ldexp(1.0, 24) / sigma, 1, 1 << 24);
        mParams[DN_P_WLIM + m] = RoundToInt(std::ceil(16.0 * sigma), 1, 1 << 20);
    }
    // Each step's gain at its middle; from 16 sigma on the coefficient is kept whole.
    for (int t = 0; t < DN_WIENER_GAIN_STEPS; ++t) {
        const double r = (t + 0.5) / 16.0;
        mParams[DN_P_WGAIN + t] = 256 - RoundToInt(256.0 * r * r / (r * r + 1.0), 0, 256);
    }
    mParams[DN_P_WGAIN + DN_WIENER_GAIN_STEPS] = 0;
}

}  // namespace pelorix::reference
