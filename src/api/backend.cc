#include "api/backend.h"

#include "common/log.h"

namespace pelorix {

PelorixCPU::~PelorixCPU() = default;

Result PelorixCPU::Init(const PelorixInitParam* /*param*/) {
    PLOGE("unsupport");
    return RC_NoImplementation;
}

Result PelorixCPU::Process(const PelorixProcessParam* /*param*/) {
    PLOGE("unsupport");
    return RC_NoImplementation;
}

Result PelorixCPU::Deinit() {
    PLOGE("unsupport");
    return RC_NoImplementation;
}

PelorixHexagon::~PelorixHexagon() = default;

Result PelorixHexagon::Init(const PelorixInitParam* /*param*/) {
    PLOGE("PelorixHexagon::Init unsupport for now");
    return RC_NoImplementation;
}

Result PelorixHexagon::Process(const PelorixProcessParam* /*param*/) {
    PLOGE("PelorixHexagon::Process unsupport for now");
    return RC_NoImplementation;
}

Result PelorixHexagon::Deinit() {
    PLOGE("PelorixHexagon::Deinit unsupport for now");
    return RC_NoImplementation;
}

}  // namespace pelorix
