#include "pelorix-run/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pelorix::tools {

Spread SpreadOf(std::vector<double> values) {
    Spread spread;
    spread.count = values.size();
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    spread.min = values.front();
    spread.max = values.back();
    spread.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    // Rank ceil(0.95 n), counted from 1; integer arithmetic so that 20 values
    // give rank 19, not 20 through a rounding of 0.95 * 20.
    const size_t rank = (95 * n + 99) / 100;
    spread.p95 = values[std::max<size_t>(rank, 1) - 1];
    return spread;
}

bool ParseAlgotime(std::string_view body, std::string* section, double* milliseconds) {
    constexpr std::string_view kMarker = "[ALGOTIME]";
    constexpr std::string_view kCost = " cost:";
    if (body.substr(0, kMarker.size()) != kMarker) {
        return false;
    }
    // The name is padded on the left and may itself hold blanks: it runs
    // up to the last " cost:".
    const size_t cost = body.rfind(kCost);
    if (cost == std::string_view::npos || cost < kMarker.size()) {
        return false;
    }
    std::string_view name = body.substr(kMarker.size(), cost - kMarker.size());
    while (!name.empty() && name.front() == ' ') {
        name.remove_prefix(1);
    }
    while (!name.empty() && name.back() == ' ') {
        name.remove_suffix(1);
    }
    const std::string number(body.substr(cost + kCost.size()));
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (name.empty() || end == number.c_str() || !std::isfinite(value)) {
        return false;
    }
    while (*end == ' ') {
        ++end;
    }
    if (std::string_view(end).substr(0, 2) != "ms") {
        return false;
    }
    *section = std::string(name);
    *milliseconds = value;
    return true;
}

bool AlgotimeTable::Add(std::string_view body) {
    std::string section;
    double milliseconds = 0;
    if (!ParseAlgotime(body, &section, &milliseconds)) {
        return false;
    }
    mSections[section].push_back(milliseconds);
    return true;
}

std::map<std::string, Spread> AlgotimeTable::Sections() const {
    std::map<std::string, Spread> sections;
    for (const auto& [name, values] : mSections) {
        sections[name] = SpreadOf(values);
    }
    return sections;
}

}  // namespace pelorix::tools
