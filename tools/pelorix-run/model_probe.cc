#include "pelorix-run/model_probe.h"

#include <cstring>
#include <new>

#include "config/model_config.h"
#include "fixtures/host_allocator.h"
#include "fixtures/log_capture.h"

namespace pelorix::tools {

ModelProbe ProbeModel(const std::string& configPath) {
    ModelProbe probe;
    pelorix::test::LogCapture log;
    pelorix::test::HostAllocator allocator;
    PelorixInitParam param;
    std::memset(&param, 0, sizeof(param));
    param.configPath = configPath.c_str();
    param.allocator = allocator.Table();
    probe.handle.reset(new PelorixHandle());
    HandleSetup(probe.handle.get(), &param);
    GetModelConfig(probe.handle.get());
    for (const pelorix::test::LogLine& line : log.Lines()) {
        if (line.priority >= 5) {
            probe.complaints.push_back(line.message);
        }
    }
    return probe;
}

}  // namespace pelorix::tools
