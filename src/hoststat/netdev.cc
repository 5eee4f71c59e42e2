#include "hoststat/netdev.h"

namespace omra::hoststat {

absl::Status ParseNetDev(std::string_view content, std::vector<NetIOCounters>* out) {
  out->clear();
  NextLine(&content);
  NextLine(&content);
  absl::Status status;
  while (!content.empty()) {
    const std::string_view line = NextLine(&content);
    if (TrimSpace(line).empty()) continue;
    const std::size_t colon = line.rfind(':');
    std::uint64_t v[12] = {};
    bool ok = colon != std::string_view::npos;
    if (ok) {
      std::string_view rest = line.substr(colon + 1);
      for (std::uint64_t& value : v) ok = ok && ParseUint(NextField(&rest), &value);
    }
    const std::string_view name = ok ? TrimSpace(line.substr(0, colon)) : std::string_view();
    if (!ok || name.empty()) {
      if (status.ok()) {
        status = MalformedError("/proc/net/dev: malformed", line);
      }
      continue;
    }
    NetIOCounters& c = out->emplace_back();
    c.name.assign(name);
    c.bytes_recv = v[0];
    c.packets_recv = v[1];
    c.errin = v[2];
    c.dropin = v[3];
    c.bytes_sent = v[8];
    c.packets_sent = v[9];
    c.errout = v[10];
    c.dropout = v[11];
  }
  return status;
}

NetDevReader::NetDevReader(std::string root) : path_(JoinRoot(root, "/proc/net/dev")) {}

absl::Status NetDevReader::Read(std::vector<NetIOCounters>* out) {
  absl::StatusOr<std::string_view> content = buf_.Read(path_);
  if (!content.ok()) {
    out->clear();
    return content.status();
  }
  return ParseNetDev(*content, out);
}

}  // namespace omra::hoststat
