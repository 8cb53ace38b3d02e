#pragma once
// For the Google Benchmark benchmarks that print ratios of their runs: the console report as
// usual, then the ratios from each run's median CPU time (the machine may be shared).
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace vt::bench {

// Median CPU time per run name ("BM_tick/0"), in the benchmark's time unit.
using Medians = std::map<std::string, double>;

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  explicit MedianReporter(std::function<void(const Medians&)> ratios) : ratios_(std::move(ratios)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      medians_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratios_(medians_);
  }

 private:
  std::function<void(const Medians&)> ratios_;
  Medians medians_;
};

// Runs the registered benchmarks with the command line's flags, then prints the ratios.
inline int run_with_ratios(int argc, char** argv, std::function<void(const Medians&)> ratios) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vt::bench
