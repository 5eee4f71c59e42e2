// The baseline read of the collector benchmarks: a whole file into a reused
// buffer with plain open(2)/read(2), nothing parsed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "benchmark/benchmark.h"

namespace omra::collector {

inline void ReadWhole(const char* path, std::vector<char>& buf) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  benchmark::DoNotOptimize(buf.data());
}

}  // namespace omra::collector
