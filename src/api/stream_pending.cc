// The stream path is not built yet: outside algorithm bypass every call fails.

#include "api/stream.h"
#include "common/log.h"

namespace pelorix {

Result StreamSetup(void** /*handle*/, const PelorixInitParam* /*param*/) {
    PLOGE("stream set-up is not available in this build");
    return RC_Error;
}

Result StreamTeardown(void* /*handle*/) {
    PLOGE("stream teardown is not available in this build");
    return RC_Error;
}

Result ProcessFrame(void* /*handle*/, const PelorixProcessParam* /*param*/) {
    PLOGE("frame processing is not available in this build");
    return RC_Error;
}

}  // namespace pelorix
