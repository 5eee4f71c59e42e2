#include "collector/host_collector.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>

#include "absl/strings/ascii.h"
#include "base/command.h"
#include "base/str_util.h"
#include "collector/history.h"

namespace omra::collector {

std::string PortCommandText(std::uint32_t port) {
  return Cat("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:", port, "$/'|wc -l");
}

ShellResult RunShell(const std::string& text, std::chrono::milliseconds timeout) {
  ShellResult result;
  // The output goes to an anonymous file rather than a pipe: nobody has to
  // drain it while the command runs, and what was written before a kill
  // stays readable.
  const int out = ::memfd_create("omra-port-check", MFD_CLOEXEC);
  if (out < 0) {
    result.error = absl::ErrnoToStatus(errno, "exec: not started: sh: memfd_create");
    return result;
  }
  absl::StatusOr<pid_t> pid = StartInOwnGroup("sh", {"-c", text}, out, -1);
  if (!pid.ok()) {
    ::close(out);
    result.error = pid.status();
    return result;
  }
  static std::atomic<int> job{0};
  auto [error, timed_out] = CmdRunWithTimeout(*pid, timeout, job.fetch_add(1) % 1000);
  result.error = std::move(error);
  result.timed_out = timed_out;
  struct stat st {};
  if (::fstat(out, &st) == 0 && st.st_size > 0) {
    result.output.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::pread(out, result.output.data(), result.output.size(), 0);
    result.output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(out);
  return result;
}

hostCollector::hostCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                             const Options& options, HostOptions host_options)
    : PeriodicCollector("hostCollector", logger, interval, std::move(ip), options,
                        CollectorShape{.read_before_attach = true, .name_in_log = false}),
      host_options_(std::move(host_options)),
      reader_(options.root) {}

std::vector<metric::MetricSample> hostCollector::PortMetrics() {
  const std::shared_ptr<const master::PortList> ports = host_options_.registry->Ports();
  std::vector<metric::MetricSample> samples;
  for (const std::uint32_t port : *ports) {
    const std::string text = PortCommandText(port);
    ShellResult r = host_options_.shell(text, host_options_.port_timeout);
    if (r.timed_out) {
      logger.Error("[sys][PortMetrics] exec cmd timeout, killed", {log::String("cmd", text)});
    }
    if (!r.error.ok()) {
      logger.Error("[sys][PortMetrics] exec cmd failed",
                   {log::Error(r.error), log::String("cmd", text)});
      return samples;
    }
    std::string_view count = r.output;
    while (!count.empty() && absl::ascii_isspace(static_cast<unsigned char>(count.front()))) {
      count.remove_prefix(1);
    }
    while (!count.empty() && absl::ascii_isspace(static_cast<unsigned char>(count.back()))) {
      count.remove_suffix(1);
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (ec != std::errc() || end != count.data() + count.size()) n = 0;
    samples.push_back(
        metric::NewMetric("sys_host_port_alive", ip, n != 0 ? 1 : 0, {{"port", Cat(port)}}));
  }
  return samples;
}

void hostCollector::sample() {
  absl::StatusOr<hoststat::LoadAvg> load = reader_.Read();
  if (!load.ok()) logger.Error("read load avg info failed", {log::Error(load.status())});
  std::vector<metric::MetricSample> ports = PortMetrics();
  auto write = BeginStore();
  if (load.ok()) loadAvg = *load;
  portMetrics = std::move(ports);
}

bool hostCollector::prepared() const { return loadAvg.has_value(); }

void hostCollector::emit(Emitter& out) const {
  out("sys_host_load_avg_1", loadAvg->load1);
  out("sys_host_load_avg_5", loadAvg->load5);
  out("sys_host_load_avg_15", loadAvg->load15);
  for (const metric::MetricSample& s : portMetrics) out.Put(s);
}

std::shared_ptr<hostCollector> NewHostCollector(const log::Log& logger, std::int64_t interval,
                                                const std::string& ip, const Options& options,
                                                HostOptions host_options) {
  return StartCollector(
      std::make_shared<hostCollector>(logger, interval, ip, options, std::move(host_options)));
}

}  // namespace omra::collector
