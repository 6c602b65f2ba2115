#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/result_code.h"
#include "pelorix/pelorix_algo.h"

namespace pelorix {

// The places the algorithm could run. No backend implements anything yet:
// every operation reports itself unsupported. The frame path reaches the DSP
// through the DSP library binding, not through a backend.
class IPelorix {
  public:
    virtual Result Init(const PelorixInitParam* param) = 0;
    virtual Result Process(const PelorixProcessParam* param) = 0;
    virtual Result Deinit() = 0;

  protected:
    // A backend is owned and deleted through its own class; deleting through
    // the interface, which has no virtual destructor, must not compile.
    ~IPelorix() = default;
};

class PelorixCPU : public IPelorix {
  public:
    PelorixCPU() = default;
    PelorixCPU(int32_t deviceId, std::string name) : mDeviceId(deviceId), mName(std::move(name)) {}
    virtual ~PelorixCPU();

    Result Init(const PelorixInitParam* param) override;
    Result Process(const PelorixProcessParam* param) override;
    Result Deinit() override;

    const std::string& Name() const { return mName; }

  private:
    [[maybe_unused]] int32_t mDeviceId = 0;
    std::string mName;
};

class PelorixHexagon : public IPelorix {
  public:
    PelorixHexagon() = default;
    PelorixHexagon(int32_t deviceId, std::string name) : mDeviceId(deviceId), mName(std::move(name)) {}
    virtual ~PelorixHexagon();

    Result Init(const PelorixInitParam* param) override;
    Result Process(const PelorixProcessParam* param) override;
    Result Deinit() override;

    const std::string& Name() const { return mName; }

  private:
    [[maybe_unused]] int32_t mDeviceId = 0;
    std::string mName;
};

}  // namespace pelorix
