// A console reporter that also keeps the items-per-second figure of every run, by
// benchmark function name, so that a benchmark's main can print ratios between runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace morvath::bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rates[run.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace morvath::bench
