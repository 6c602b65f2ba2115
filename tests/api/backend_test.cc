#include "api/backend.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "host/log_capture.h"

namespace pelorix {
namespace {

using host::LogCapture;
using host::LogLine;

struct Step {
    const char* name;
    std::function<Result(IPelorix&)> call;
};

const Step kInit{"Init", [](IPelorix& b) { return b.Init(nullptr); }};
const Step kProcess{"Process", [](IPelorix& b) { return b.Process(nullptr); }};
const Step kDeinit{"Deinit", [](IPelorix& b) { return b.Deinit(); }};

// Any order, any number of times: the same line and the same code each call.
void ExpectUnsupported(IPelorix& backend, const std::string& bodyPrefix, bool namedBody) {
    const std::vector<Step> sequence = {kDeinit, kInit, kProcess, kProcess, kDeinit};
    LogCapture log;
    for (const Step& step : sequence) {
        EXPECT_EQ(step.call(backend), RC_NoImplementation) << step.name;
    }
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), sequence.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].priority, kLogError);
        EXPECT_EQ(lines[i].tag, kTagAlgo);
        EXPECT_EQ(lines[i].name, sequence[i].name);
        const std::string body =
            namedBody ? bodyPrefix + sequence[i].name + " unsupport for now" : std::string("unsupport");
        EXPECT_EQ(lines[i].body, body);
    }
}

TEST(Backend, CpuReportsEveryOperationUnsupported) {
    PelorixCPU cpu;
    ExpectUnsupported(cpu, "", false);
}

TEST(Backend, HexagonReportsEveryOperationUnsupported) {
    PelorixHexagon hexagon;
    ExpectUnsupported(hexagon, "PelorixHexagon::", true);
}

// Deleting through the own class releases the text member; the sanitizer
// build reports a leak or a second release.
TEST(Backend, DeletedThroughItsOwnClass) {
    const std::string name(64, 'n');
    auto cpu = std::make_unique<PelorixCPU>(1, name);
    auto hexagon = std::make_unique<PelorixHexagon>(2, name);
    EXPECT_EQ(cpu->Name(), name);
    EXPECT_EQ(hexagon->Name(), name);
    cpu.reset();
    hexagon.reset();
}

}  // namespace
}  // namespace pelorix
