#pragma once

#include <cstdint>
#include <string>

#include "api/dsp_contract.h"
#include "api/pelorix_algo.h"
#include "config/algo_config.h"

namespace pelorix {

// The per-stream state behind the handle that init returns outside algorithm
// bypass. A plain record: HandleSetup is its set-up step and HandleTeardown
// its teardown; it is allocated without throwing.
struct PelorixHandle {
    int32_t perfLevel;
    int32_t inWidth;
    int32_t inHeight;
    int32_t rawBitWidth;

    // Binding to the DSP algorithm library.
    void* dspLibrary;
    int (*dspLibraryRelease)(void* library);
    void* dspContext;
    QnnDspAlgoInitFn dspInit;
    QnnDspAlgoProcessFn dspProcess;
    QnnDspAlgoDeinitFn dspDeinit;

    // The 39 noise-model values, in the order of their configuration entries.
    int32_t nbm;
    float KA;
    float KB;
    float BA;
    float BB;
    float BC;
    float ratioInUseK;
    float ratioK[AlgoConfig::kLuxRows];
    float ratioInUseB;
    float ratioB[AlgoConfig::kLuxRows];
    float inUseBlc;
    float blc[AlgoConfig::kLuxRows];

    // Fixed-point noise parameters of the current frame.
    int32_t intB;
    int32_t intK;

    mova_algo_mem_allocator_t allocator;
    AlgoConfig algoConfig;
    std::string configPath;
    std::string modelName;
    std::string modelPath;

    struct {
        int32_t inWidth;
        int32_t inHeight;
        int32_t outWidth;
        int32_t outHeight;
    } initGeometry;

    int32_t modelWidth;
    int32_t modelHeight;
    int32_t modelInCh;
    int32_t modelOutCh;
    int32_t overlap;
};

}  // namespace pelorix
