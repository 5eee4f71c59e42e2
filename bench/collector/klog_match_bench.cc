// Kernel-log rule matching: kernel messages per second against 50 rules, with
// the rule set compiled once (what the collector does) beside compiling every
// pattern anew for each message until one matches (the baseline). Both count
// their matches per rule; the run fails when the counts differ.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/cpu_time_reporter.h"
#include "benchmark/benchmark.h"
#include "collector/klog_collector.h"
#include "re2/re2.h"

namespace omra::collector {
namespace {

std::shared_ptr<const std::vector<config::KlogConf>> FiftyRules() {
  static const char* kPatterns[] = {
      "EXT4-fs error",          "XFS \\(\\w+\\): Corruption",  "Out of memory: Killed process \\d+",
      "I/O error, dev sd[a-z]+", "blk_update_request: I/O error", "Hardware Error",
      "Machine check events logged", "soft lockup - CPU#\\d+ stuck", "hung_task_timeout_secs",
      "NETDEV WATCHDOG: \\w+",  "segfault at [0-9a-f]+",       "general protection fault",
      "Call Trace:",            "BUG: unable to handle",       "nf_conntrack: table full",
      "link is not ready",      "NIC Link is Down",            "mce: \\[Hardware Error\\]",
      "EDAC MC\\d+: \\d+ CE",   "EDAC MC\\d+: \\d+ UE",        "watchdog: BUG: soft lockup",
      "RAID1 conf printout",    "md/raid:md\\d+: Disk failure", "sd \\d+:\\d+:\\d+:\\d+: \\[sd[a-z]+\\] tag#",
      "megaraid_sas .*FW",      "mpt3sas_cm\\d+: log_info",   "nvme nvme\\d+: I/O \\d+ QID \\d+ timeout",
      "nvme nvme\\d+: controller is down", "ata\\d+: hard resetting link", "ata\\d+\\.\\d+: failed command",
      "Buffer I/O error on dev", "journal commit I/O error",   "Remounting filesystem read-only",
      "invoked oom-killer",     "page allocation failure",     "TCP: out of memory",
      "possible SYN flooding on port \\d+", "Dropping request", "rcu_sched self-detected stall",
      "kernel BUG at",          "Kernel panic - not syncing",  "thermal throttl",
      "CPU\\d+: Core temperature above threshold", "Memory failure: \\w+", "bad page state",
      "task \\S+:\\d+ blocked for more than \\d+ seconds", "ixgbe .*: Detected Tx Unit Hang",
      "i40e .*: TX driver issue detected", "bnxt_en .*: Resp cmpl intr err", "scsi_io_completion_action",
  };
  auto rules = std::make_shared<std::vector<config::KlogConf>>();
  std::int64_t id = 1;
  for (const char* p : kPatterns) {
    rules->push_back({id, p, "", "rule" + std::to_string(id)});
    ++id;
  }
  return rules;
}

// Kernel messages as they come: mostly routine, a few that rules look for.
std::vector<std::string> Messages() {
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    switch (i % 20) {
      case 3: out.push_back("EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2: comm ls"); break;
      case 11: out.push_back("Out of memory: Killed process " + std::to_string(1000 + i) + " (java)"); break;
      case 17: out.push_back("nvme nvme0: I/O 123 QID 4 timeout, aborting"); break;
      default:
        out.push_back("IPv6: ADDRCONF(NETDEV_CHANGE): eth" + std::to_string(i % 4) +
                      ": link becomes ready after " + std::to_string(i) + " ms");
    }
  }
  return out;
}

// What the collector did before rule sets were compiled once.
const config::KlogConf* MatchCompilingEachTime(const std::vector<config::KlogConf>& rules,
                                               const std::string& message) {
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const config::KlogConf& rule : rules) {
    RE2 re(rule.Name, opts);
    if (re.ok() && RE2::PartialMatch(message, re)) return &rule;
  }
  return nullptr;
}

std::map<std::string, int> g_counts[2];

void BM_Baseline_CompilePerLine(benchmark::State& state) {
  const auto rules = FiftyRules();
  const auto messages = Messages();
  std::map<std::string, int> counts;
  std::size_t i = 0;
  for (auto _ : state) {
    const config::KlogConf* m = MatchCompilingEachTime(*rules, messages[i]);
    if (m != nullptr) ++counts[m->ShortName];
    benchmark::DoNotOptimize(m);
    if (++i == messages.size()) {
      i = 0;
      g_counts[0] = counts;
      counts.clear();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CompiledOncePerRuleSet(benchmark::State& state) {
  const auto rules = FiftyRules();
  const auto messages = Messages();
  const KlogRules compiled(rules);
  std::map<std::string, int> counts;
  std::size_t i = 0;
  for (auto _ : state) {
    const config::KlogConf* m = compiled.Match(messages[i]);
    if (m != nullptr) ++counts[m->ShortName];
    benchmark::DoNotOptimize(m);
    if (++i == messages.size()) {
      i = 0;
      g_counts[1] = counts;
      counts.clear();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_Baseline_CompilePerLine)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_CompiledOncePerRuleSet)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// The closing summary (CPU times are the means when repeated); false when the
// two ways matched differently.
bool PrintSummary(const bench::CpuTimeReporter& reporter) {
  const double base = reporter.Cpu("BM_Baseline_CompilePerLine");
  const double fast = reporter.Cpu("BM_CompiledOncePerRuleSet");
  if (base <= 0 || fast <= 0) return true;
  std::printf("lines per second: compiled once %.0f, compiled per line %.0f\n", 1e6 / fast,
              1e6 / base);
  std::printf("compiled once is %.1f x faster (goal >= 10)\n", base / fast);
  const bool same = g_counts[0] == g_counts[1] && !g_counts[0].empty();
  std::printf("matches per 200 lines %s:", same ? "identical" : "DIFFER");
  for (const auto& [name, n] : g_counts[1]) std::printf(" %s=%d", name.c_str(), n);
  std::printf("\n");
  return same;
}

}  // namespace
}  // namespace omra::collector

int main(int argc, char** argv) {
  return omra::bench::RunAndSummarize(argc, argv, [](const omra::bench::CpuTimeReporter& reporter) {
    return omra::collector::PrintSummary(reporter) ? 0 : 1;
  });
}

