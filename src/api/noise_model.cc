#include "api/noise_model.h"

#include <cmath>

#include "common/log.h"

namespace pelorix {

namespace {

constexpr float kLuxBounds[] = {300.0f, 325.0f, 350.0f, 375.0f, 400.0f, 425.0f, 450.0f, 475.0f, 500.0f};
static_assert(sizeof(kLuxBounds) / sizeof(kLuxBounds[0]) + 1 == AlgoConfig::kLuxRows,
              "one bound per row above 0");

// 12 fraction bits.
constexpr float kFixedOne = 4096.0f;

}  // namespace

size_t LuxRow(float luxIndex) {
    size_t row = 0;
    for (float bound : kLuxBounds) {
        // A NaN fails the first comparison and stays in row 0.
        if (!(luxIndex >= bound)) {
            break;
        }
        ++row;
    }
    return row;
}

int32_t SaturatingToInt32(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (value <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

void SetKB(PelorixHandle* handle, uint32_t ISO, float luxIndex) {
    const size_t row = LuxRow(luxIndex);
    const float ratioK = handle->ratioK[row];
    const float ratioB = handle->ratioB[row];
    const float blc = handle->blc[row];
    PLOGD("ISO = %u, luxIndex = %f, ratioK = %f, ratioB = %f, blc = %f, nbm = %d", ISO,
          static_cast<double>(luxIndex), static_cast<double>(ratioK), static_cast<double>(ratioB),
          static_cast<double>(blc), handle->nbm);

    const float iso = static_cast<float>(ISO);
    const float k = std::fma(ratioK * iso, handle->KA, handle->KB);
    const float t = std::fma(-k, blc, handle->BC);
    const float b = std::fma(std::fma(ratioB * iso, handle->BA, handle->BB), iso, t);

    // The exponent wraps modulo 32 like the DSP side's shift, and 1 << 31 is
    // the int32 bit pattern of -2^31.
    const uint32_t shift =
        (static_cast<uint32_t>(handle->rawBitWidth) - static_cast<uint32_t>(handle->nbm)) & 31u;
    const float scale = static_cast<float>(static_cast<int32_t>(1u << shift));

    handle->intB = SaturatingToInt32(b * kFixedOne * scale);
    handle->intK = SaturatingToInt32(k * kFixedOne);
    PLOGD("intK: %d, intB:  %d", handle->intK, handle->intB);
}

}  // namespace pelorix
