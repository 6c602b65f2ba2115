#pragma once

// The per-frame tables of the reference denoiser: the forward and inverse
// variance-stabilising tables for the frame's noise model and the parameter
// block of integers the filters read. They are computed on the CPU, once for
// every new (k, b), into memory owned by the stream, so that the pool path
// and the GPU path run on the same integers.

#include <cstdint>
#include <memory>

#include "denoise_fixed.h"

namespace pelorix::reference {

// What the model file sets; the defaults are the shipped ones.
struct DenoiseSettings {
    double strength = 1.5;       // scales the spatial range thresholds
    int temporalDepth = 16;      // frames the recursive average reaches at most
    int noiseScaleExponent = 2;  // n of b = intB / 2^(12 + n)
    int searchRadius = 2;        // motion search radius around zero, blocks
    int motionRange = 64;        // reach of the coarse search, samples
    int pyramidLevels = 1;       // coarse levels of the spatial pyramid: 0 or 1
    int wienerStage = 1;         // 1: the transform-domain stage follows the bilateral
};

// The noise model in raw units: variance k * x + b, never below 0.
struct NoiseModel {
    double k;
    double b;
};

// k and b as the contract reads intK and intB (DspNoiseVarianceOf); any
// int32 gives finite values.
NoiseModel NoiseModelOf(int32_t intK, int32_t intB, int noiseScaleExponent);

class DenoiseTables {
  public:
    static constexpr int kMaxSamples = 1 << 16;
    static constexpr int kOutEntries = (DN_VST_MAX + 1) << DN_OUT_FRAC_BITS;

    // Geometry in samples (even, at least 2 x 2) and bit depth (1 to 16).
    // False when the memory cannot be had; nothing is allocated after this.
    bool Init(int width, int height, int bitDepth, const DenoiseSettings& settings);

    // Rebuilds the tables for a frame when its noise model or bit depth
    // differs from the last frame's; true when anything changed. When only
    // the noise model changed, Remap() then carries a history value of the
    // last frame's units into this frame's (HistoryCarried()); a new bit
    // depth leaves nothing to carry.
    bool Prepare(int32_t intK, int32_t intB, int bitDepth);
    bool HistoryCarried() const { return mCarried; }

    // The restart flag of the parameter block (first frame, scene cut).
    void SetRestart(bool restart) { mParams[DN_P_RESTART] = restart ? 1 : 0; }
    // Whether the previous field holds the last frame's vectors (it searched).
    void SetField(bool searched) { mParams[DN_P_FIELD] = searched ? 1 : 0; }

    const uint16_t* Forward() const { return mForward.get(); }
    const uint16_t* Inverse() const { return mInverse.get(); }
    // kOutEntries entries: each index itself. Given to the bilateral in place
    // of the inverse when the transform-domain stage follows it, so that the
    // bilateral leaves its result in quarter VST units.
    const uint16_t* Identity() const { return mIdentity.get(); }
    // floor((2^32 - 1) / n) for every sum n of spatial weights; the same for every frame.
    const uint32_t* Recip() const { return mRecip.get(); }
    // DN_VST_MAX + 1 entries: the last frame's VST value to this frame's.
    const uint16_t* Remap() const { return mRemap.get(); }
    const int32_t* Params() const { return mParams; }
    int ForwardEntries() const { return kMaxSamples; }
    // Sigma of one VST sample, in VST units, of the tables built last.
    double Sigma() const { return mSigma; }
    // Expected SAD of a motion block of pure noise against fresh history.
    uint32_t NoiseSad() const { return mNoiseSad; }

  private:
    void BuildForward(const NoiseModel& model, int top);
    void BuildInverse(const NoiseModel& model, int top);
    void BuildAgeTables();
    void BuildWienerTables();
    void BuildRemap();

    DenoiseSettings mSettings;
    std::unique_ptr<uint16_t[]> mForward;
    std::unique_ptr<uint16_t[]> mInverse;
    std::unique_ptr<uint16_t[]> mIdentity;
    std::unique_ptr<uint32_t[]> mRecip;
    std::unique_ptr<float[]> mStabilised;    // continuous forward transform, one entry per sample value + 1
    std::unique_ptr<float[]> mExpected;      // E[forward(noisy)] on the grid of true values
    std::unique_ptr<float[]> mExpectedLast;  // the same for the last frame's noise model
    std::unique_ptr<uint16_t[]> mRemap;
    bool mCarried = false;
    int32_t mParams[DN_P_COUNT] = {};
    double mSigma = 1.0;
    uint32_t mNoiseSad = 0;
    bool mValid = false;
    int32_t mLastK = 0;
    int32_t mLastB = 0;
    int mLastDepth = 0;
};

}  // namespace pelorix::reference
