// Socket counts by TCP state from <root>/proc/net/{tcp,tcp6,udp,udp6,unix}.
//
// Only the state of each socket is looked at: owners and user ids are not,
// and nothing is allocated per socket beyond the de-duplication set, whose
// keys point into the read buffer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "hoststat/proc_file.h"

namespace omra::hoststat {

// TCP state codes of the kernel: 1 ESTABLISHED ... 11 CLOSING.
inline constexpr int kTcpStateCount = 12;
// "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
// "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING"; "NONE" for any other code.
std::string_view TcpStateName(int code);

struct ConnectionCounts {
  std::array<std::uint64_t, kTcpStateCount> tcp{};  // indexed by state code; [0] unused
  std::uint64_t stateless = 0;  // UDP and Unix sockets, and TCP lines with an unknown code

  std::uint64_t Total() const;
  void Clear() { *this = ConnectionCounts{}; }
};

// Keys of the sockets already counted in one file: views into that file's
// text. An open-addressing table of 8-byte slots that keeps its memory from
// file to file: clearing it at the start of a file also brings it into the
// cache, so a host with thousands of sockets costs one probe per line into
// a table a fraction of the size of a general-purpose set's, and no
// allocation once it has grown.
class SocketKeys {
 public:
  // Forgets every key; `expected` is a hint of how many keys will follow.
  void Reset(std::size_t expected);
  // Adds key; false when it is present already.
  bool Insert(std::string_view key);
  std::size_t size() const { return keys_.size(); }

 private:
  static std::uint64_t Hash(std::string_view key);
  // Empties the first `capacity` slots (a power of two) and makes them the
  // table, then enters every key again.
  void Rebuild(std::size_t capacity);

  // 0 when empty, else the high half of the key's hash with its top bit set
  // (upper 32 bits) and the key's index in keys_ (lower 32 bits).
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;                // slots of the current table, minus one
  std::vector<std::string_view> keys_;  // in the order they were added
};

// Adds the sockets of one /proc/net/tcp, tcp6, udp or udp6 text to *counts:
// the header line skipped, lines with fewer than 10 fields ignored, sockets
// with the same local and remote address and port and state counted once.
// `tcp` selects whether field 4 is read as a TCP state. A state that is not
// hexadecimal skips its line and is reported in the error.
absl::Status CountInetSockets(std::string_view content, bool tcp, SocketKeys* seen,
                              ConnectionCounts* counts);

// Adds the sockets of /proc/net/unix (no TCP state; same type and path counted
// once). Lines with fewer than 7 fields are ignored: unnamed Unix sockets have 7.
absl::Status CountUnixSockets(std::string_view content, SocketKeys* seen, ConnectionCounts* counts);

// Thread-compatible.
class ConnectionReader {
 public:
  enum Kinds : unsigned { kTcp = 1, kUdp = 2, kUnix = 4, kAll = 7 };

  explicit ConnectionReader(std::string root = "/");
  // Replaces *counts with the sockets of the selected kinds. The IPv6 files are
  // skipped when absent; any other failure is returned after the remaining
  // files are counted.
  absl::Status Read(unsigned kinds, ConnectionCounts* counts);

 private:
  absl::Status ReadFile(const std::string& path, bool optional, int kind, ConnectionCounts* counts);

  const std::string tcp_, tcp6_, udp_, udp6_, unix_;
  FileBuffer buf_;
  SocketKeys seen_;  // reused between files to keep its capacity
};

}  // namespace omra::hoststat
