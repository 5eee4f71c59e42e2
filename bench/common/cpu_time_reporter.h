// A console reporter that keeps, for each benchmark function, the run its
// closing summary should read: the single run when the benchmark ran once, the
// "mean" aggregate when it was repeated (--benchmark_repetitions). Every other
// run of a repetition (each repetition, median, stddev, cv) is shown in the
// table as usual but never read for the summary. Benchmarks are keyed by
// function name, so "/min_time:..." and other suffixes do not matter.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"

namespace omra::bench {

class CpuTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (single || mean) runs_[run.run_name.function_name] = run;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // CPU time per iteration of the benchmark, in its display unit; 0 when it
  // did not run.
  double Cpu(const std::string& function_name) const {
    const auto it = runs_.find(function_name);
    return it == runs_.end() ? 0 : it->second.GetAdjustedCPUTime();
  }

  // The value of a user or rate counter (for a repeated benchmark, its mean);
  // 0 when absent.
  double Counter(const std::string& function_name, const std::string& counter) const {
    const auto it = runs_.find(function_name);
    if (it == runs_.end()) return 0;
    const auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? 0 : c->second.value;
  }

  // Function names of every benchmark that produced a run, in name order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [name, run] : runs_) out.push_back(name);
    return out;
  }

 private:
  std::map<std::string, Run> runs_;
};

// What a benchmark binary's main does: runs the benchmarks the command line
// selects with a CpuTimeReporter, then `summarize`, whose result is the exit
// status (1 as well for arguments the library does not know).
inline int RunAndSummarize(int argc, char** argv,
                           const std::function<int(const CpuTimeReporter&)>& summarize) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CpuTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const int status = summarize(reporter);
  benchmark::Shutdown();
  return status;
}

}  // namespace omra::bench
