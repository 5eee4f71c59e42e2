#include "log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace omra::log {
namespace {

namespace fs = std::filesystem;

// Creates every missing directory of `dir` with mode 0755.
void MakeDirs(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  MakeDirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);  // not narrowed by umask
}

// "2026-01-02T03-04-05.678" for a UTC time.
std::string RotationStamp(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

constexpr std::size_t kStampLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm

// Parses a stamp written by RotationStamp; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kStampLength) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  const auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  const std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

}  // namespace

RotatedName SplitLogName(const std::string& path) {
  const fs::path p(path);
  RotatedName n;
  n.dir = p.parent_path().string();
  const std::string file = p.filename().string();
  const std::size_t dot = file.rfind('.');
  // A leading dot (".log") is part of the name, not an extension.
  if (dot == std::string::npos || dot == 0) {
    n.stem = file;
  } else {
    n.stem = file.substr(0, dot);
    n.ext = file.substr(dot);
  }
  return n;
}

std::string RotatedName::Backup(std::chrono::system_clock::time_point t) const {
  std::string name = stem + "-" + RotationStamp(t) + ext;
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

std::optional<std::chrono::system_clock::time_point> RotatedName::ParseBackup(
    std::string_view file_name) const {
  if (file_name.size() != stem.size() + 1 + kStampLength + ext.size()) return std::nullopt;
  if (file_name.substr(0, stem.size()) != stem || file_name[stem.size()] != '-' ||
      file_name.substr(file_name.size() - ext.size()) != ext) {
    return std::nullopt;
  }
  return ParseStamp(file_name.substr(stem.size() + 1, kStampLength));
}

RotatingFile::RotatingFile(std::string path, RotationSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)), name_(SplitLogName(path_)) {
  std::lock_guard lock(mu_);
  OpenLocked();
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFile::OpenLocked() {
  if (fd_ >= 0) return true;
  MakeDirs(fs::path(path_).parent_path());
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    if (!reported_open_error_) {
      // The logger cannot log its own failure; standard error is all there is.
      std::fprintf(stderr, "open log file %s: %s\n", path_.c_str(), std::strerror(errno));
      reported_open_error_ = true;
    }
    return false;
  }
  reported_open_error_ = false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!OpenLocked()) return;
  if (size_ > 0 && size_ + line.size() > settings_.max_bytes) RotateLocked();
  if (fd_ < 0 && !OpenLocked()) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void RotatingFile::RotateLocked() {
  ::close(fd_);
  fd_ = -1;
  // Two rotations within one millisecond must not overwrite each other.
  auto when = settings_.now();
  std::string backup = name_.Backup(when);
  struct stat st {};
  while (::lstat(backup.c_str(), &st) == 0) {
    when += std::chrono::milliseconds(1);
    backup = name_.Backup(when);
  }
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    std::fprintf(stderr, "rotate log file %s: %s\n", path_.c_str(), std::strerror(errno));
  }
  OpenLocked();
  RemoveOldBackupsLocked();
}

std::vector<std::string> RotatingFile::Backups() const {
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> found;
  const std::string dir = name_.dir.empty() ? "." : name_.dir;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (auto t = name_.ParseBackup(e->d_name)) {
        found.emplace_back(*t, (fs::path(dir) / e->d_name).string());
      }
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

void RotatingFile::RemoveOldBackupsLocked() {
  const auto now = settings_.now();
  std::size_t kept = 0;
  for (const std::string& path : Backups()) {  // newest first
    const auto t = name_.ParseBackup(fs::path(path).filename().string());
    const bool too_old = settings_.max_age.count() > 0 && t && now - *t > settings_.max_age;
    const bool too_many = settings_.max_backups > 0 &&
                          kept >= static_cast<std::size_t>(settings_.max_backups);
    if (too_old || too_many) {
      ::unlink(path.c_str());
    } else {
      ++kept;
    }
  }
}

void RotatingFile::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::fsync(fd_);
}

FanOutSink::FanOutSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}

void FanOutSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  for (auto& s : sinks_) s->Write(line);
}

void FanOutSink::Sync() {
  std::lock_guard lock(mu_);
  for (auto& s : sinks_) s->Sync();
}

void StdoutSink::Write(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace omra::log
