// Size-rotated log file.
//
// Appends lines to `path`. When a write would take the file past max_bytes,
// the file is renamed to <stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext> (UTC time of the
// rotation) and a fresh file is started. At most max_backups rotated files
// are kept, and rotated files older than max_age are removed. The directory is
// created with mode 0755, a new file with mode 0600. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace omra::log {

struct RotationSettings {
  std::uint64_t max_bytes = 100ull * 1024 * 1024;
  int max_backups = 10;
  std::chrono::hours max_age = std::chrono::hours(24 * 7);
  // The clock used for rotated names and ages; injectable for tests.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The parts of a log path that rotated names are built from:
// dir/stem.ext rotates to dir/stem-YYYY-MM-DDTHH-MM-SS.mmm.ext.
struct RotatedName {
  std::string dir;
  std::string stem;
  std::string ext;  // with its dot; empty when the name has none
  // Full path of the backup rotated at t (UTC).
  std::string Backup(std::chrono::system_clock::time_point t) const;
  // The rotation time of a backup file name, nullopt when it is not one.
  std::optional<std::chrono::system_clock::time_point> ParseBackup(
      std::string_view file_name) const;
};
RotatedName SplitLogName(const std::string& path);

class RotatingFile : public Sink {
 public:
  explicit RotatingFile(std::string path, RotationSettings settings = {});
  ~RotatingFile() override;

  void Write(std::string_view line) override;
  void Sync() override;

  const std::string& path() const { return path_; }
  // Paths of the rotated files that exist now, newest first.
  std::vector<std::string> Backups() const;

 private:
  // Opens (creating) the file when it is not open; false when that fails.
  // A file that could not be opened is tried again on the next write.
  bool OpenLocked();
  void RotateLocked();
  void RemoveOldBackupsLocked();

  const std::string path_;
  const RotationSettings settings_;
  const RotatedName name_;
  std::mutex mu_;
  int fd_ = -1;                      // guarded by mu_
  std::uint64_t size_ = 0;           // guarded by mu_; bytes in the current file
  bool reported_open_error_ = false;  // guarded by mu_
};

// Writes each line to every sink in order (standard output first, then the file).
class FanOutSink : public Sink {
 public:
  explicit FanOutSink(std::vector<std::shared_ptr<Sink>> sinks);
  void Write(std::string_view line) override;
  void Sync() override;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
  std::mutex mu_;
};

class StdoutSink : public Sink {
 public:
  void Write(std::string_view line) override;
};

}  // namespace omra::log
