// Network interface counters from <root>/proc/net/dev.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "hoststat/proc_file.h"

namespace omra::hoststat {

struct NetIOCounters {
  std::string name;
  std::uint64_t bytes_recv = 0;
  std::uint64_t packets_recv = 0;
  std::uint64_t errin = 0;
  std::uint64_t dropin = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t errout = 0;
  std::uint64_t dropout = 0;

  bool operator==(const NetIOCounters&) const = default;
};

// Clears *out and appends one record per interface, in file order, the two
// header lines skipped. The name is the trimmed text before the last ":".
// Every interface is kept, loopback and virtual ones too. A line without ":"
// or with fewer than 12 counters, or with a counter that is not a number, is
// skipped and reported in the error.
absl::Status ParseNetDev(std::string_view content, std::vector<NetIOCounters>* out);

// Thread-compatible.
class NetDevReader {
 public:
  explicit NetDevReader(std::string root = "/");
  absl::Status Read(std::vector<NetIOCounters>* out);

 private:
  const std::string path_;
  FileBuffer buf_;
};

}  // namespace omra::hoststat
