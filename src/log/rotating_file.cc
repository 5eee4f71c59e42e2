#include "log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace omra::log {

// Minimal first version: appends without rotating yet.
RotatingFile::RotatingFile(std::string path, RotationSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {
  std::error_code ec;
  std::filesystem::path p(path_);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n > 0) size_ += static_cast<std::uint64_t>(n);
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
