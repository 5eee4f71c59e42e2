// Follows a text file by name, line by line, across rotation.
//
// Reading starts at the beginning of the file. New lines are picked up as
// they are appended; the follower learns about changes through inotify on the
// file's directory, not by polling. When the file is moved away, deleted or
// truncated, whatever is still unread in the old file is delivered first,
// then the file is reopened by its name (waiting for it to reappear) and line
// numbers start again at 1. Lines have no length limit; a last line without a
// newline is delivered once the file is rotated away, never while it may
// still be growing. Diagnostics go to standard error.
//
// Run blocks the calling thread; Stop may be called from any other thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace omra::collector {

class FileFollower {
 public:
  // Receives each line without its newline and its 1-based number in the
  // current open of the file.
  using LineFn = std::function<void(std::string_view line, std::uint64_t number)>;
  // Called after every open of the file, before its first line is read;
  // `reopen` is false for the first open of a Run.
  using OpenFn = std::function<void(bool reopen)>;

  explicit FileFollower(std::string path);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Delivers lines until Stop (returns OK) or until the follower cannot go on
  // (an inotify or read error, returned). An exception thrown by on_line
  // leaves Run unchanged and may be retried by calling Run again; the file is
  // then opened anew.
  absl::Status Run(const OpenFn& on_open, const LineFn& on_line);

  // Ends Run soon after; idempotent. The follower cannot be restarted after.
  void Stop();

  const std::string& path() const { return path_; }

 private:
  struct Open;
  // Waits until an inotify event or Stop; false on Stop.
  bool waitEvent(int inotify_fd, int* error);

  const std::string path_;
  const std::string dir_;   // watched for changes to name_
  const std::string name_;
  int stop_fd_ = -1;  // eventfd written by Stop
  std::atomic<bool> stopped_{false};
};

}  // namespace omra::collector
