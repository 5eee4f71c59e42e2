#include "collector/process_collector.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <thread>

#include "absl/status/status.h"
#include "base/str_util.h"
#include "collector/history.h"

namespace omra::collector {
namespace {

constexpr std::size_t kTruncatedNameLength = 15;

// Arguments of a joined command line: everything after the first space.
std::string Arguments(const std::string& cmdline) {
  const std::size_t sp = cmdline.find(' ');
  return sp == std::string::npos ? std::string() : cmdline.substr(sp + 1);
}

double ParseDoubleOrZero(std::string_view text) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size() ? v : 0;
}

double CpuSeconds(const hoststat::ProcStat& s) {
  return static_cast<double>(s.utime + s.stime + s.blkio) /
         static_cast<double>(hoststat::ClockTicks());
}

}  // namespace

std::string ProcessName(std::string_view status_name, std::string_view raw_cmdline) {
  if (status_name.size() < kTruncatedNameLength) return std::string(status_name);
  // The first argument: the first non-empty NUL-separated piece.
  std::string_view rest = raw_cmdline;
  std::string_view first;
  while (!rest.empty() && first.empty()) {
    const std::size_t nul = rest.find('\0');
    first = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  const std::size_t slash = first.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
  if (base.substr(0, status_name.size()) == status_name) return std::string(base);
  return std::string(status_name);
}

bool MatchesAnyTask(const std::vector<master::ProcessTask>& tasks, const ProcessIdentity& p) {
  for (const master::ProcessTask& task : tasks) {
    for (const auto& cond : task.conditions()) {
      const std::string& keyword = cond.keyword();
      switch (cond.mode()) {
        case kivoagentmaster::MatchName:
          if (p.name.find(keyword) != std::string::npos) return true;
          break;
        case kivoagentmaster::MatchArgv:
          if (p.cmdline.find(keyword) != std::string::npos) return true;
          break;
        default:
          break;
      }
    }
  }
  return false;
}

processCollector::processCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                                   const Options& options, ProcessOptions process_options)
    : PeriodicCollector("processCollector", logger, interval, std::move(ip), options),
      process_options_(process_options),
      reader_(options.root) {}

absl::StatusOr<Process> processCollector::ProcessPercentThread(
    const std::vector<std::int32_t>& pids, const absl::Status& listed) {
  absl::StatusOr<std::string> pid_max = reader_.PidMax();
  if (!pid_max.ok()) return pid_max.status();
  if (!listed.ok()) {
    logger.Error("read file /proc/ error", {log::Error(listed)});
    return listed;
  }
  std::vector<std::int32_t>& tids = tids_;
  tids.clear();
  // Only numeric entries exist among those that begin with a digit.
  for (const std::int32_t pid : pids) {
    if (absl::Status s = reader_.ThreadIds(pid, &tids); !s.ok()) {
      // A process that ended since the listing has no threads to count; on a
      // busy host that happens in most cycles and is no failure.
      if (absl::IsNotFound(s) && !reader_.Exists(pid)) continue;
      logger.Error("read file %s error", {log::String("path", Cat("/proc/", pid, "/task")),
                                          log::Error(s)});
      return s;
    }
  }
  std::sort(tids.begin(), tids.end());
  Process p;
  p.Count = static_cast<double>(std::unique(tids.begin(), tids.end()) - tids.begin());
  p.Max = ParseDoubleOrZero(*pid_max);
  p.UsedPercent = p.Max == 0 ? 0 : 100 * p.Count / p.Max;
  return p;
}

std::pair<std::vector<processStat>, std::map<std::string, int>> processCollector::filterProcess(
    const std::vector<std::int32_t>& pids) {
  const std::vector<master::ProcessTask> tasks = process_options_.registry->GetJobs();
  std::vector<processStat> matched;
  // Counted by letter first: a map lookup per process would cost more than
  // the parse of its status.
  std::array<int, 256> by_letter{};
  ProcessIdentity p;
  for (const std::int32_t pid : pids) {
    absl::StatusOr<hoststat::ProcStatus> st = reader_.Status(pid);
    if (!st.ok()) continue;  // parent, state and name all unreadable
    if (st->has_ppid && st->ppid == 2) continue;
    if (st->has_state) ++by_letter[static_cast<unsigned char>(st->state)];
    if (!st->has_name) continue;
    // Without tasks nothing can match: the command line is needed only for
    // a truncated name, which is then of no use either.
    if (tasks.empty()) continue;
    p.name.assign(st->name);  // the view dies with the next read
    absl::StatusOr<std::string_view> raw = reader_.RawCmdline(pid);
    if (!raw.ok()) continue;
    if (p.name.size() >= kTruncatedNameLength) p.name = ProcessName(p.name, *raw);
    hoststat::JoinCmdlineInto(*raw, &p.cmdline);
    if (!MatchesAnyTask(tasks, p)) continue;
    processStat entry;
    entry.Pid = pid;
    entry.Name = p.name;
    entry.Cmdline = Arguments(p.cmdline);
    matched.push_back(std::move(entry));
  }
  std::map<std::string, int> states;
  for (std::size_t letter = 0; letter < by_letter.size(); ++letter) {
    if (by_letter[letter] > 0) {
      states.emplace(std::string(1, static_cast<char>(letter)), by_letter[letter]);
    }
  }
  return {std::move(matched), std::move(states)};
}

void processCollector::fillProcesses(std::vector<processStat>& entries) {
  if (entries.empty()) return;
  using Clock = std::chrono::steady_clock;
  const absl::StatusOr<std::uint64_t> mem_total = reader_.MemTotal();
  const absl::StatusOr<std::uint64_t> boot = reader_.BootTime();
  struct CpuStart {
    bool ok = false;
    double seconds = 0;
    Clock::time_point at;
  };
  std::vector<CpuStart> starts(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    processStat& e = entries[i];
    const log::Field pid = log::Int("pid", e.Pid);
    absl::StatusOr<std::uint64_t> rss = reader_.RssBytes(e.Pid);
    if (rss.ok() && mem_total.ok() && *mem_total > 0) {
      e.MemPercent = static_cast<float>(100.0 * static_cast<double>(*rss) /
                                        static_cast<double>(*mem_total));
    } else {
      const absl::Status why = !rss.ok() ? rss.status()
                               : !mem_total.ok() ? mem_total.status()
                                                 : absl::FailedPreconditionError("MemTotal is 0");
      logger.Error("get process memory percent failed", {log::Error(why), pid});
    }
    if (rss.ok()) {
      e.MemUsedBytes = static_cast<double>(*rss);
    } else {
      logger.Error("get process memory info failed", {log::Error(rss.status()), pid});
    }
    absl::StatusOr<hoststat::ProcStat> stat = reader_.Stat(e.Pid);
    if (stat.ok() && boot.ok()) {
      e.CreatedTime = static_cast<std::int64_t>(
          (*boot + stat->starttime / hoststat::ClockTicks()) * 1000);
    } else {
      logger.Error("get process create time failed",
                   {log::Error(!stat.ok() ? stat.status() : boot.status()), pid});
    }
    absl::StatusOr<std::int32_t> fds = reader_.FdCount(e.Pid);
    if (fds.ok()) {
      e.FDNum = *fds;
    } else {
      logger.Error("get process fd num failed", {log::Error(fds.status()), pid});
    }
    if (stat.ok()) starts[i] = {true, CpuSeconds(*stat), Clock::now()};
  }
  std::this_thread::sleep_for(process_options_.cpu_window);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    processStat& e = entries[i];
    absl::StatusOr<hoststat::ProcStat> stat = reader_.Stat(e.Pid);
    const Clock::time_point now = Clock::now();
    if (!starts[i].ok || !stat.ok()) {
      logger.Error("get process cpu percent failed",
                   {log::Error(stat.ok() ? absl::NotFoundError("no first CPU reading")
                                         : stat.status()),
                    log::Int("pid", e.Pid)});
      continue;
    }
    const double elapsed = std::chrono::duration<double>(now - starts[i].at).count();
    e.CpuPercent = elapsed > 0 ? 100 * (CpuSeconds(*stat) - starts[i].seconds) / elapsed : 0;
  }
}

void processCollector::sample() {
  // One listing of /proc serves the thread totals and the status scan.
  std::vector<std::int32_t>& pids = pids_;
  const absl::Status listed = reader_.Pids(&pids);
  if (!listed.ok()) logger.Error("[collect]get processes failed", {log::Error(listed)});
  absl::StatusOr<Process> threads = ProcessPercentThread(pids, listed);
  if (!listed.ok()) pids.clear();
  auto [matched, states] = filterProcess(pids);
  logger.Debug("fitered process num:", {log::Int("count", static_cast<std::int64_t>(matched.size()))});
  fillProcesses(matched);
  auto write = BeginStore();
  current = std::move(matched);
  process = threads.ok() ? std::optional<Process>(*threads) : std::nullopt;
  status = std::move(states);
}

bool processCollector::prepared() const { return !current.empty() || process.has_value(); }

void processCollector::emit(Emitter& out) const {
  if (process) {
    out("sys_host_process_count", process->Count);
    out("sys_host_process_count_percent", process->UsedPercent);
    out("sys_host_process_max", process->Max);
  }
  if (!status.empty()) {
    const auto count = [this](const char* letter) {
      const auto it = status.find(letter);
      return it == status.end() ? 0.0 : static_cast<double>(it->second);
    };
    out("sys_host_process_count_status_r", count("R"));
    out("sys_host_process_count_status_s", count("S"));
    out("sys_host_process_count_status_d", count("D"));
    out("sys_host_process_count_status_z", count("Z"));
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const processStat& e : current) {
    const metric::TagMap tags = {
        {"process", e.Name}, {"pid", Cat(e.Pid)}, {"process_arg", e.Cmdline}};
    if (e.CpuPercent >= 0) out("sys_host_process_cpu_usage", e.CpuPercent, tags);
    if (e.MemPercent >= 0) out("sys_host_process_memory_usage", e.MemPercent, tags);
    if (e.MemUsedBytes >= 0) out("sys_host_process_rss", e.MemUsedBytes, tags);
    if (e.CreatedTime >= 0) {
      out("sys_host_process_etime", static_cast<double>(now - e.CreatedTime / 1000), tags);
    }
    out("sys_host_process_alive", 1, tags);
    if (e.FDNum >= 0) out("sys_host_process_open_file", e.FDNum, tags);
  }
}

std::shared_ptr<processCollector> NewProcessCollector(const log::Log& logger,
                                                      std::int64_t interval, const std::string& ip,
                                                      const Options& options,
                                                      ProcessOptions process_options) {
  return StartCollector(
      std::make_shared<processCollector>(logger, interval, ip, options, process_options));
}

}  // namespace omra::collector
