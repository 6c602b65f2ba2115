#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::tools {

// How a set of durations spreads: the figures the summary prints.
struct Spread {
    size_t count = 0;
    double min = 0;
    double median = 0;
    double p95 = 0;  // nearest rank: the smallest value that at least 95 % of all are at or below
    double max = 0;
};

Spread SpreadOf(std::vector<double> values);

// Reads the section name and the milliseconds out of the body of an
// [ALGOTIME] line ("[ALGOTIME] <name right-aligned> cost: <ms> ms"); false for
// any other line.
bool ParseAlgotime(std::string_view body, std::string* section, double* milliseconds);

// [ALGOTIME] lines collected per section name, in name order.
class AlgotimeTable {
  public:
    // Adds the line when it is an [ALGOTIME] line; returns whether it was.
    bool Add(std::string_view body);
    std::map<std::string, Spread> Sections() const;
    bool Empty() const { return mSections.empty(); }

  private:
    std::map<std::string, std::vector<double>> mSections;
};

}  // namespace pelorix::tools
