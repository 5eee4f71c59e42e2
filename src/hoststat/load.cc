#include "hoststat/load.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <charconv>

#include "absl/status/status.h"

namespace omra::hoststat {
namespace {

bool ParseDouble(std::string_view text, double* out) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

absl::StatusOr<LoadAvg> ParseLoadAvg(std::string_view content) {
  std::string_view rest = NextLine(&content);
  const std::string_view line = rest;
  LoadAvg out;
  for (double* v : {&out.load1, &out.load5, &out.load15}) {
    if (!ParseDouble(NextField(&rest), v)) return MalformedError("malformed loadavg", line);
  }
  return out;
}

absl::StatusOr<LoadAvg> SysinfoLoadAvg() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return absl::ErrnoToStatus(errno, "sysinfo");
  constexpr double kScale = 65536.0;
  return LoadAvg{static_cast<double>(info.loads[0]) / kScale,
                 static_cast<double>(info.loads[1]) / kScale,
                 static_cast<double>(info.loads[2]) / kScale};
}

LoadAvgReader::LoadAvgReader(std::string root) : path_(JoinRoot(root, "/proc/loadavg")) {}

absl::StatusOr<LoadAvg> LoadAvgReader::Read() {
  absl::StatusOr<std::string_view> content = buf_.Read(path_);
  absl::StatusOr<LoadAvg> parsed =
      content.ok() ? ParseLoadAvg(*content) : absl::StatusOr<LoadAvg>(content.status());
  if (parsed.ok()) return parsed;
  absl::StatusOr<LoadAvg> fallback = SysinfoLoadAvg();
  if (fallback.ok()) return fallback;
  return parsed.status();
}

}  // namespace omra::hoststat
