#include "collector/file_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/str_util.h"

namespace omra::collector {
namespace {

constexpr std::uint32_t kDirMask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// While the directory itself is missing there is nothing to watch; it is
// looked for again at this pace.
constexpr int kMissingDirRetryMs = 1000;
constexpr std::size_t kReadChunk = 64 * 1024;

void Diagnose(const std::string& text) {
  const std::string line = Cat("[follower] ", text, "\n");
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

absl::Status ErrnoStatus(int err, std::string_view what) {
  return absl::ErrnoToStatus(err, Cat(what));
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// The file as currently open: its identity, how far it has been read, the
// unfinished last line and the number of the last line delivered.
struct FileFollower::Open {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no newline
  std::uint64_t number = 0;
  std::vector<char> chunk = std::vector<char>(kReadChunk);

  void Reset(int new_fd, const struct stat& st) {
    fd.reset(new_fd);
    dev = st.st_dev;
    ino = st.st_ino;
    offset = 0;
    pending.clear();
    scanned = 0;
    number = 0;
  }

  // Reads everything available and delivers the complete lines.
  // Stops early, between chunks, once *stop is set.
  absl::Status ReadAvailable(const std::string& path, const LineFn& on_line,
                             const std::atomic<bool>& stop) {
    while (!stop.load()) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus(errno, Cat("read ", path));
      }
      if (n == 0) return absl::OkStatus();
      offset += n;
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos;) {
        on_line(std::string_view(pending).substr(start, nl - start), ++number);
        start = nl + 1;
        scanned = start;
      }
      pending.erase(0, start);
      scanned = pending.size();
    }
    return absl::OkStatus();
  }

  // Delivers an unfinished last line; called when the file is left for good.
  void FlushPending(const LineFn& on_line) {
    if (!pending.empty()) on_line(pending, ++number);
    pending.clear();
    scanned = 0;
  }
};

FileFollower::FileFollower(std::string path)
    : path_(std::move(path)), dir_(SplitPath(path_).first), name_(SplitPath(path_).second) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FileFollower::~FileFollower() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void FileFollower::Stop() {
  if (stopped_.exchange(true)) return;
  const std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof(one));
}

absl::Status FileFollower::Run(const OpenFn& on_open, const LineFn& on_line) {
  if (stop_fd_ < 0) return absl::InternalError("eventfd failed");
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0) return ErrnoStatus(errno, "inotify_init1");

  int watch = -1;
  bool waiting_reported = false;
  Open file;
  bool have_file = false;
  bool opened_before = false;
  bool check = true;  // whether the last events may concern our file
  while (!stopped_.load()) {
    if (watch < 0) {
      watch = ::inotify_add_watch(inotify.get(), dir_.c_str(), kDirMask);
      if (watch < 0 && errno != ENOENT) {
        return ErrnoStatus(errno, Cat("inotify_add_watch ", dir_));
      }
    }
    if (!have_file) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st {};
        ::fstat(fd, &st);
        file.Reset(fd, st);
        have_file = true;
        waiting_reported = false;
        if (on_open) on_open(opened_before);
        opened_before = true;
      } else if (errno != ENOENT) {
        return ErrnoStatus(errno, Cat("open ", path_));
      } else if (!waiting_reported) {
        Diagnose(Cat("waiting for ", path_, " to appear"));
        waiting_reported = true;
      }
    }
    if (have_file && check) {
      if (absl::Status s = file.ReadAvailable(path_, on_line, stopped_); !s.ok()) return s;
      struct stat now {};
      const bool truncated = ::fstat(file.fd.get(), &now) == 0 && now.st_size < file.offset;
      struct stat named {};
      const bool replaced = ::stat(path_.c_str(), &named) != 0 || named.st_dev != file.dev ||
                            named.st_ino != file.ino;
      if (truncated || replaced) {
        // Lines appended to the old file before it was moved belong to it.
        if (!truncated) {
          if (absl::Status s = file.ReadAvailable(path_, on_line, stopped_); !s.ok()) return s;
        }
        file.FlushPending(on_line);
        file.fd.reset();
        have_file = false;
        Diagnose(Cat(path_, truncated ? " truncated" : " moved or deleted", ", reopening"));
        continue;  // open the new file right away
      }
    }
    int error = 0;
    if (!waitEvent(watch >= 0 ? inotify.get() : -1, &error)) break;
    if (error != 0) return ErrnoStatus(error, "inotify read");
    if (watch < 0) {
      check = true;
      continue;
    }
    // Drain the events. Only those naming our file (or an overflow, which
    // may hide one) call for a look at it; the directory itself moving or
    // going away ends its watch, which is then set up again by path.
    check = !have_file;
    bool dir_gone = false;
    alignas(inotify_event) char events[8192];
    for (;;) {
      const ssize_t n = ::read(inotify.get(), events, sizeof(events));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(events + i);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) dir_gone = true;
        if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && name_ == ev->name)) check = true;
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (dir_gone) {
      ::inotify_rm_watch(inotify.get(), watch);
      watch = -1;
      check = true;
    }
  }
  return absl::OkStatus();
}

bool FileFollower::waitEvent(int inotify_fd, int* error) {
  pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
  const nfds_t n = inotify_fd >= 0 ? 2 : 1;
  const int timeout = inotify_fd >= 0 ? -1 : kMissingDirRetryMs;
  for (;;) {
    const int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return true;
    }
    if (stopped_.load() || (fds[0].revents & POLLIN)) return false;
    return true;
  }
}

}  // namespace omra::collector
