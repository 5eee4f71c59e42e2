#include "hoststat/netconn.h"

namespace omra::hoststat {

std::string_view TcpStateName(int code) {
  static constexpr std::string_view kNames[kTcpStateCount] = {
      "NONE",      "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
      "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING"};
  return code > 0 && code < kTcpStateCount ? kNames[code] : kNames[0];
}

std::uint64_t ConnectionCounts::Total() const {
  std::uint64_t sum = stateless;
  for (std::uint64_t n : tcp) sum += n;
  return sum;
}

absl::Status CountInetSockets(std::string_view content, bool tcp, SocketKeys* seen,
                              ConnectionCounts* counts) {
  seen->clear();
  NextLine(&content);
  absl::Status status;
  while (!content.empty()) {
    const std::string_view line = NextLine(&content);
    std::string_view rest = line;
    std::string_view f[10];
    for (std::string_view& field : f) field = NextField(&rest);
    if (f[9].empty()) continue;
    // local address, remote address and state are adjacent: one view covers all three.
    const std::string_view key(f[1].data(),
                               static_cast<std::size_t>(f[3].data() + f[3].size() - f[1].data()));
    std::uint64_t code = 0;
    if (!ParseUint(f[3], &code, 16)) {
      if (status.ok()) status = MalformedError("bad socket state in", line);
      continue;
    }
    if (!seen->insert(key).second) continue;
    if (tcp && code > 0 && code < kTcpStateCount) {
      ++counts->tcp[code];
    } else {
      ++counts->stateless;
    }
  }
  return status;
}

absl::Status CountUnixSockets(std::string_view content, SocketKeys* seen,
                              ConnectionCounts* counts) {
  seen->clear();
  NextLine(&content);
  while (!content.empty()) {
    const std::string_view line = NextLine(&content);
    std::string_view rest = line;
    std::string_view f[8];
    for (std::string_view& field : f) field = NextField(&rest);
    if (f[6].empty()) continue;
    // Type, state and inode through the path: sockets without a path differ by inode.
    const std::string_view last = f[7].empty() ? f[6] : f[7];
    const std::string_view key(f[4].data(),
                               static_cast<std::size_t>(last.data() + last.size() - f[4].data()));
    if (seen->insert(key).second) ++counts->stateless;
  }
  return absl::OkStatus();
}

ConnectionReader::ConnectionReader(std::string root)
    : tcp_(JoinRoot(root, "/proc/net/tcp")),
      tcp6_(JoinRoot(root, "/proc/net/tcp6")),
      udp_(JoinRoot(root, "/proc/net/udp")),
      udp6_(JoinRoot(root, "/proc/net/udp6")),
      unix_(JoinRoot(root, "/proc/net/unix")),
      buf_(64 * 1024) {}

absl::Status ConnectionReader::ReadFile(const std::string& path, bool optional, int kind,
                                        ConnectionCounts* counts) {
  absl::StatusOr<std::string_view> content = buf_.Read(path);
  if (!content.ok()) {
    if (optional && absl::IsNotFound(content.status())) return absl::OkStatus();
    return content.status();
  }
  if (kind == kUnix) return CountUnixSockets(*content, &seen_, counts);
  return CountInetSockets(*content, kind == kTcp, &seen_, counts);
}

absl::Status ConnectionReader::Read(unsigned kinds, ConnectionCounts* counts) {
  counts->Clear();
  absl::Status status;
  auto read = [&](const std::string& path, bool optional, int kind) {
    absl::Status s = ReadFile(path, optional, kind, counts);
    if (status.ok()) status = std::move(s);
  };
  if (kinds & kTcp) {
    read(tcp_, false, kTcp);
    read(tcp6_, true, kTcp);
  }
  if (kinds & kUdp) {
    read(udp_, false, kUdp);
    read(udp6_, true, kUdp);
  }
  if (kinds & kUnix) read(unix_, false, kUnix);
  return status;
}

}  // namespace omra::hoststat
