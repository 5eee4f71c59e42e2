#include "hoststat/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "absl/status/status.h"

namespace omra::hoststat {

FileBuffer::FileBuffer(std::size_t initial_capacity)
    : buf_(initial_capacity == 0 ? 4096 : initial_capacity) {}

absl::StatusOr<std::string_view> FileBuffer::Read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, "open " + path);
  absl::StatusOr<std::string_view> content = ReadToEnd(fd, path);
  ::close(fd);
  return content;
}

absl::StatusOr<std::string_view> FileBuffer::ReadOpen(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return absl::ErrnoToStatus(errno, "read " + path);
  return ReadToEnd(fd, path);
}

absl::StatusOr<std::string_view> FileBuffer::ReadToEnd(int fd, const std::string& path) {
  std::size_t used = 0;
  for (;;) {
    if (used == buf_.size()) buf_.resize(buf_.size() * 2);
    const ssize_t n = ::read(fd, buf_.data() + used, buf_.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return absl::ErrnoToStatus(errno, "read " + path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return std::string_view(buf_.data(), used);
}

std::string JoinRoot(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string out;
  out.reserve(root.size() + path.size());
  out.append(root);
  out.append(path);
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsFieldSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsFieldSpace(text.back())) text.remove_suffix(1);
  return text;
}

absl::Status MalformedError(std::string_view what, std::string_view text) {
  std::string message(what);
  message += " \"";
  message += text;
  message += '"';
  return absl::InvalidArgumentError(message);
}

std::string UnescapeOctal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace omra::hoststat
