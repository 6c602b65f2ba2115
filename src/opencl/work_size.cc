#include <algorithm>
#include <functional>
#include <map>
#include <new>

#include "common/log.h"
#include "opencl/opencl_handle.h"

namespace pelorix {

namespace {

// Built on the first hint that reaches it, once per process.
const std::map<int32_t, cl_perf_hint>& PerfHintLevels() {
    static const std::map<int32_t, cl_perf_hint> levels = {
        {0, CL_PERF_HINT_HIGH_QCOM},
        {1, CL_PERF_HINT_NORMAL_QCOM},
        {2, CL_PERF_HINT_LOW_QCOM},
    };
    return levels;
}

}  // namespace

std::unique_ptr<std::vector<size_t>> OpenCLHandle::getFactors(size_t n) {
    try {
        auto factors = std::make_unique<std::vector<size_t>>();
        // i <= n / i rather than i * i <= n: the square overflows for the
        // largest n and would never end the loop.
        for (size_t i = 1; n != 0 && i <= n / i; ++i) {
            if (n % i == 0) {
                factors->push_back(i);
                if (n / i != i) {
                    factors->push_back(n / i);
                }
            }
        }
        std::sort(factors->begin(), factors->end(), std::greater<size_t>());
        return factors;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<std::vector<size_t>> OpenCLHandle::GetMaxLocalWorkSizes(size_t n) {
    auto sizes = std::unique_ptr<std::vector<size_t>>(new (std::nothrow) std::vector<size_t>());
    std::unique_ptr<std::vector<size_t>> factors = getFactors(n);
    if (sizes == nullptr || factors == nullptr) {
        PLOGE("failed to getFactors");
        return nullptr;
    }
    // Deinit and a failed Init can leave the dimension count without its
    // limits: such a handle proposes nothing, as one never initialised.
    if (mMaxWorkItemSizes == nullptr) {
        return sizes;
    }
    try {
        for (uint64_t d = 0; d < mMaxWorkItemDimensions; ++d) {
            size_t chosen = 1;
            for (size_t factor : *factors) {
                if (factor <= mMaxWorkItemSizes[d]) {
                    chosen = factor;
                    break;
                }
            }
            sizes->push_back(chosen);
        }
    } catch (const std::bad_alloc&) {
        PLOGE("failed to getFactors");
        return nullptr;
    }
    return sizes;
}

Result OpenCLHandle::SetPerfHint(int32_t level) {
    if (mVendor != VENDOR_QCOM) {
        PLOGW("no implement");
        return RC_OK;
    }
    // A table that cannot be built now is built by a later call.
    const std::map<int32_t, cl_perf_hint>* levels = nullptr;
    try {
        levels = &PerfHintLevels();
    } catch (const std::bad_alloc&) {
        PLOGE("failed to alloc perf levels");
        return RC_Error;
    }
    const auto found = levels->find(level);
    if (found == levels->end()) {
        PLOGE("invalid perf level = %d", level);
        return RC_InvalidArgument;
    }
    const cl_int status = clSetPerfHintQCOM(mContext.get(), found->second);
    if (status != CL_SUCCESS) {
        PLOGE("clSetPerfHint failed, status = %s", GetClErrorName(status));
        return RC_Error;
    }
    return RC_OK;
}

}  // namespace pelorix
