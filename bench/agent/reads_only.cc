// The floor for the whole-agent benchmark: a process that makes, once per
// interval, the same /proc and /sys reads as the agent's OS collectors and
// nothing else. Files are read whole into one reused buffer with read(2),
// directories are listed with getdents64, nothing is parsed beyond what is
// needed to know what to read next (the mount points to statfs, the process
// ids to visit). One thread, one absolute timer.
//
// usage: agent-reads-only [--interval-ms N] [--cycles N]
//   runs until SIGTERM/SIGINT, or for N cycles; prints the cycle count on exit.
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

class Reader {
 public:
  // The file's contents, valid until the next call.
  std::string_view ReadWhole(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::size_t used = 0;
    for (;;) {
      if (used == buf_.size()) buf_.resize(buf_.size() * 2);
      const ssize_t n = ::read(fd, buf_.data() + used, buf_.size() - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {buf_.data(), used};
  }

  // Calls fn(name) for every entry of dir whose name begins with a digit.
  template <typename Fn>
  void ForEachNumeric(const char* dir, Fn&& fn) {
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, dents_.data(), dents_.size());
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        const auto* d = reinterpret_cast<const LinuxDirent64*>(dents_.data() + off);
        if (d->d_name[0] >= '0' && d->d_name[0] <= '9') fn(std::string_view(d->d_name));
        off += d->d_reclen;
      }
    }
    ::close(fd);
  }

 private:
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  std::vector<char> dents_ = std::vector<char>(32 * 1024);
};

bool Skipped(std::string_view mountpoint) {
  for (std::string_view prefix : {"/dev", "/proc", "/sys", "/run"}) {
    if (mountpoint.starts_with(prefix)) return true;
  }
  return false;
}

// Mount points of /proc/1/mountinfo (field 5) that the disk usage collector
// measures, in file order.
void MountPoints(std::string_view info, std::vector<std::string>& out) {
  out.clear();
  while (!info.empty()) {
    const std::size_t nl = info.find('\n');
    std::string_view line = info.substr(0, nl);
    info = nl == std::string_view::npos ? std::string_view() : info.substr(nl + 1);
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const std::size_t sp = line.find(' ');
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    const std::string_view mp = line.substr(0, line.find(' '));
    if (!mp.empty() && !Skipped(mp)) out.emplace_back(mp);
  }
}

void Cycle(Reader& r, std::vector<std::string>& mounts, std::string& path,
           std::uint64_t& sink) {
  sink += r.ReadWhole("/proc/loadavg").size();
  sink += r.ReadWhole("/proc/stat").size();
  sink += r.ReadWhole("/proc/meminfo").size();
  sink += r.ReadWhole("/proc/diskstats").size();
  std::string_view info = r.ReadWhole("/proc/1/mountinfo");
  if (info.empty()) info = r.ReadWhole("/proc/self/mountinfo");
  MountPoints(info, mounts);
  for (const std::string& m : mounts) {
    struct statfs s {};
    if (::statfs(m.c_str(), &s) == 0) sink += s.f_blocks;
  }
  sink += r.ReadWhole("/proc/net/dev").size();
  const std::size_t tcp = r.ReadWhole("/proc/net/tcp").size();
  const std::size_t tcp6 = r.ReadWhole("/proc/net/tcp6").size();
  sink += tcp + tcp6;
  // Process scan: the process table once, pid_max, every process's task
  // directory and status file.
  // Listed into a vector first: the task directories are read with the same
  // getdents buffer.
  std::vector<std::int32_t> pids;
  r.ForEachNumeric("/proc", [&](std::string_view name) { pids.push_back(std::atoi(name.data())); });
  sink += r.ReadWhole("/proc/sys/kernel/pid_max").size();
  std::uint64_t tasks = 0;
  for (const std::int32_t pid : pids) {
    path.assign("/proc/").append(std::to_string(pid)).append("/task");
    r.ForEachNumeric(path.c_str(), [&](std::string_view) { ++tasks; });
  }
  sink += tasks;
  for (const std::int32_t pid : pids) {
    path.assign("/proc/").append(std::to_string(pid)).append("/status");
    sink += r.ReadWhole(path.c_str()).size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  long interval_ms = 1000;
  long cycles = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--interval-ms" && i + 1 < argc) {
      interval_ms = std::atol(argv[++i]);
    } else if (a == "--cycles" && i + 1 < argc) {
      cycles = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--interval-ms N] [--cycles N]\n", argv[0]);
      return 2;
    }
  }
  if (interval_ms <= 0) interval_ms = 1000;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  Reader reader;
  std::vector<std::string> mounts;
  std::string path;
  std::uint64_t sink = 0;
  long done = 0;
  timespec next {};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  while (g_stop == 0 && (cycles < 0 || done < cycles)) {
    Cycle(reader, mounts, path, sink);
    ++done;
    next.tv_nsec += (interval_ms % 1000) * 1000000L;
    next.tv_sec += interval_ms / 1000 + next.tv_nsec / 1000000000L;
    next.tv_nsec %= 1000000000L;
    while (g_stop == 0 && ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  std::printf("cycles %ld bytes %llu\n", done, static_cast<unsigned long long>(sink));
  return 0;
}
