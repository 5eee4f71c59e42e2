#include "hoststat/netconn.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace omra::hoststat {
namespace {

// A guess at the number of lines of a socket table from its size: TCP lines
// are 150 bytes long (178 for IPv6). A low guess only costs the table a
// rebuild.
std::size_t ExpectedLines(std::string_view content) { return content.size() / 150 + 1; }

}  // namespace

void SocketKeys::Reset(std::size_t expected) {
  keys_.clear();
  Rebuild(std::bit_ceil(std::max<std::size_t>(expected * 2, 16)));
}

std::uint64_t SocketKeys::Hash(std::string_view key) {
  // Eight bytes at a time, multiplied and folded; keys are short texts of
  // hexadecimal digits, so this spreads them well enough for linear probing.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = key.size() * kMul;
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
  }
  h ^= h >> 29;
  h *= kMul;
  return h ^ (h >> 32);
}

void SocketKeys::Rebuild(std::size_t capacity) {
  if (slots_.size() < capacity) slots_.resize(capacity);
  std::memset(slots_.data(), 0, capacity * sizeof(std::uint64_t));
  mask_ = capacity - 1;
  for (std::size_t index = 0; index < keys_.size(); ++index) {
    const std::uint64_t h = Hash(keys_[index]);
    std::size_t i = h & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = ((h >> 32) | 0x80000000u) << 32 | index;
  }
}

bool SocketKeys::Insert(std::string_view key) {
  // At most half full, so that probes stay short.
  if ((keys_.size() + 1) * 2 > mask_ + 1) Rebuild((mask_ + 1) * 2);
  const std::uint64_t h = Hash(key);
  const std::uint64_t tag = (h >> 32) | 0x80000000u;
  for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t slot = slots_[i];
    if (slot == 0) {
      slots_[i] = tag << 32 | keys_.size();
      keys_.push_back(key);
      return true;
    }
    if (slot >> 32 == tag && keys_[slot & 0xFFFFFFFFu] == key) return false;
  }
}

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
  seen->Reset(ExpectedLines(content));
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
    if (!seen->Insert(key)) continue;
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
  seen->Reset(ExpectedLines(content));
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
    if (seen->Insert(key)) ++counts->stateless;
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
