// CPU cost of the process collector's scan of the real /proc, per process,
// with 2000 extra idle processes started by the benchmark itself, beside a
// baseline that only opens and reads the same files into a reused buffer and
// lists the same directories. The collector has one process task that
// matches nothing, so every process's status and command line are read and
// matched, and no CPU window is waited for. Goal: scan <= 1.1 x baseline.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "collector/process_collector.h"
#include "log/log.h"
#include "master/task_registry.h"
#include "read_whole.h"

extern char** environ;

namespace omra::collector {
namespace {

constexpr int kExtraProcesses = 2000;

// The idle processes, alive for the whole run.
class IdleProcesses {
 public:
  explicit IdleProcesses(int n) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("86400"), nullptr};
    for (int i = 0; i < n; ++i) {
      pid_t pid = -1;
      if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~IdleProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

IdleProcesses* g_idle = nullptr;

std::size_t CountProcesses() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
  }
  ::closedir(d);
  return n;
}

// The same reads as one scan and nothing else: pid_max, the /proc listing,
// and per process its task directory, status and command line.
void BM_Baseline_OpenAndRead(benchmark::State& state) {
  std::vector<char> buf(4096);
  std::vector<std::string> names;
  std::size_t processes = 0;
  for (auto _ : state) {
    ReadWhole("/proc/sys/kernel/pid_max", buf);
    names.clear();
    DIR* d = ::opendir("/proc");
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string dir = "/proc/" + name;
      DIR* t = ::opendir((dir + "/task").c_str());
      if (t != nullptr) {
        while (const dirent* e = ::readdir(t)) benchmark::DoNotOptimize(e);
        ::closedir(t);
      }
      ReadWhole((dir + "/status").c_str(), buf);
      ReadWhole((dir + "/cmdline").c_str(), buf);
    }
    processes = names.size();
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["cpu_per_process_us"] = benchmark::Counter(
      static_cast<double>(processes), benchmark::Counter::kIsIterationInvariantRate |
                                          benchmark::Counter::kInvert);
}

// One sampling cycle of the process collector.
void BM_ProcessCollector_Scan(benchmark::State& state) {
  master::TaskRegistry registry;
  master::ProcessTask task;
  task.set_id(1);
  auto* cond = task.add_conditions();
  cond->set_mode(kivoagentmaster::MatchArgv);
  cond->set_keyword("no process has this in its command line 8c1e0f");
  registry.UpdateJobs(std::vector<master::ProcessTask>{task});
  Options o;
  o.start = false;
  ProcessOptions p;
  p.registry = &registry;
  auto c = NewProcessCollector(log::Log(), 10, "10.0.0.1", o, p);
  for (auto _ : state) c->SampleCycle();
  const double processes = static_cast<double>(CountProcesses());
  state.counters["processes"] = processes;
  state.counters["cpu_per_process_us"] = benchmark::Counter(
      processes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Baseline_OpenAndRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProcessCollector_Scan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        cpu_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Print() const {
    const auto base = cpu_.find("BM_Baseline_OpenAndRead");
    const auto scan = cpu_.find("BM_ProcessCollector_Scan");
    if (base == cpu_.end() || scan == cpu_.end() || base->second <= 0) return;
    const double n = static_cast<double>(CountProcesses());
    std::printf("processes on /proc: %.0f (%zu started by the benchmark)\n", n, g_idle->size());
    std::printf("CPU per process: scan %.1f us, baseline %.1f us\n", scan->second * 1e3 / n,
                base->second * 1e3 / n);
    std::printf("scan is %.2f x the baseline CPU time (goal <= 1.10)\n",
                scan->second / base->second);
  }

 private:
  std::map<std::string, double> cpu_;  // per benchmark, milliseconds per iteration
};

}  // namespace
}  // namespace omra::collector

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  omra::collector::IdleProcesses idle(omra::collector::kExtraProcesses);
  omra::collector::g_idle = &idle;
  omra::collector::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
