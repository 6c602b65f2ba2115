#include "pelorix-run/model_probe.h"

#include <new>

#include "api/handle.h"
#include "host/host_allocator.h"
#include "host/log_capture.h"
#include "host/records.h"

namespace pelorix::tools {

ModelProbe ProbeModel(const std::string& configPath) {
    ModelProbe probe;
    pelorix::host::LogCapture log;
    pelorix::host::HostAllocator allocator;
    const PelorixInitParam param = host::InitRecord(host::Geometry{}, configPath.c_str(), allocator.Table());
    probe.handle.reset(new PelorixHandle());
    HandleSetup(probe.handle.get(), &param);
    GetModelConfig(probe.handle.get());
    for (const pelorix::host::LogLine& line : log.Lines()) {
        if (line.priority >= 5) {
            probe.complaints.push_back(line.message);
        }
    }
    return probe;
}

}  // namespace pelorix::tools
