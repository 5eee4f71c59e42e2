#include "plugins/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "absl/strings/str_cat.h"
#include "base/http_client.h"

namespace omra::plugins {
namespace {

constexpr mode_t kScriptMode = 0755;

std::string ErrnoText(int err) { return std::strerror(err); }

// Redirects a download follows before it gives up.
constexpr int kMaxRedirects = 10;

absl::StatusOr<std::string> Md5OfDescriptor(int fd, const std::string& path) {
  Md5 md5;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      md5.Update(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return Md5HexOf(md5.Finish());
    } else if (errno != EINTR) {
      return absl::DataLossError(absl::StrCat("read ", path, ": ", ErrnoText(errno)));
    }
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL a Location header points to, seen from `base`.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const std::size_t scheme_end = base.find("://");
  if (location.starts_with("//")) return base.substr(0, scheme_end + 1) + location;
  const std::size_t path_start = base.find('/', scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (location.starts_with("/")) return origin + location;
  // Relative to the directory of the current path (its query left out).
  std::string dir = path_start == std::string::npos ? "/" : base.substr(path_start);
  dir = dir.substr(0, dir.find_first_of("?#"));
  return origin + dir.substr(0, dir.rfind('/') + 1) + location;
}

// Where a download goes while it is written: a file of its own beside the
// target, so the rename into place stays within one file system. Only the
// body of a 200 answer is written; the body of a refusal ends the exchange
// with the refusal's error, that of a redirect is skipped.
class DownloadSink {
 public:
  DownloadSink(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}

  absl::Status operator()(const HttpResponse& head, std::string_view piece) {
    error_ = Take(head, piece);
    return error_;
  }

  // Why the sink ended the exchange, if it did.
  const absl::Status& error() const { return error_; }

  static absl::Status RefusedError(int status) {
    return absl::UnavailableError(absl::StrCat("download script failed, StatusCode:", status));
  }

 private:
  absl::Status TooLong() const {
    return absl::ResourceExhaustedError(
        absl::StrCat("download script failed, body larger than ", limit_, " bytes"));
  }

  absl::Status Take(const HttpResponse& head, std::string_view piece) {
    if (IsRedirect(head.status) && head.Header("Location") != nullptr) {
      skipped_ += piece.size();
      return skipped_ > limit_ ? TooLong() : absl::OkStatus();
    }
    if (head.status != 200) return RefusedError(head.status);
    if (piece.size() > limit_ - written_) return TooLong();
    while (!piece.empty()) {
      const ssize_t w = ::write(fd_, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return absl::InternalError(absl::StrCat("write script: ", ErrnoText(errno)));
      }
      piece.remove_prefix(static_cast<std::size_t>(w));
      written_ += static_cast<std::size_t>(w);
    }
    return absl::OkStatus();
  }

  const int fd_;
  const std::size_t limit_;
  std::size_t written_ = 0;
  std::size_t skipped_ = 0;  // bytes of redirect answers
  absl::Status error_;
};

}  // namespace

absl::Status CheckScriptName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    std::string shown;
    for (char c : name) {
      if (c == '\0') {
        shown += "\\0";
      } else {
        shown.push_back(c);
      }
    }
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid script file name \"", shown, "\": must name a file inside the plugin directory"));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> FileMd5Hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::NotFoundError(absl::StrCat("open ", path, ": ", ErrnoText(errno)));
  absl::StatusOr<std::string> sum = Md5OfDescriptor(fd, path);
  ::close(fd);
  return sum;
}

ScriptFetcher::ScriptFetcher(log::Log logger, std::string task_json, DownloadLimits limits)
    : logger_(std::move(logger)), task_json_(std::move(task_json)), limits_(limits) {}

absl::StatusOr<std::string> ScriptFetcher::downloadScript(const std::string& prefix,
                                                          const std::string& dir,
                                                          const std::string& name) const {
  if (absl::Status s = CheckScriptName(name); !s.ok()) return s;
  const std::string url = prefix + name;
  const std::string path = dir + name;

  std::string temp = path + ".download-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return absl::InternalError(absl::StrCat("create ", temp, ": ", ErrnoText(errno)));
  }
  auto fail = [&](absl::Status status) -> absl::StatusOr<std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return status;
  };

  // Scripts come over plain HTTP only: a prefix naming a local file or
  // another protocol is refused, and so is a redirect to one.
  DownloadSink sink(fd, limits_.max_body);
  HttpRequest request;
  request.url = url;
  request.timeout = limits_.timeout;
  request.body_sink = std::ref(sink);
  const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
  HttpClient client;  // keeps its connection across redirects to the same server
  for (int redirects = 0;; ++redirects) {
    absl::StatusOr<HttpResponse> answer = client.Do(request);
    if (!answer.ok()) {
      if (!sink.error().ok()) return fail(sink.error());
      return fail(absl::UnavailableError(
          absl::StrCat("Get \"", request.url, "\": ", answer.status().message())));
    }
    const std::string* location = answer->Header("Location");
    if (IsRedirect(answer->status) && location != nullptr) {
      if (redirects == kMaxRedirects) {
        return fail(absl::UnavailableError(
            absl::StrCat("Get \"", url, "\": stopped after ", kMaxRedirects, " redirects")));
      }
      request.url = ResolveLocation(request.url, *location);
      request.timeout = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
      continue;
    }
    if (answer->status != 200) return fail(DownloadSink::RefusedError(answer->status));
    break;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return absl::InternalError(absl::StrCat("write ", temp, ": ", ErrnoText(err)));
  }
  return temp;
}

absl::Status ScriptFetcher::install(const std::string& temp, const std::string& path,
                                    const std::string& expected) const {
  absl::StatusOr<std::string> sum = FileMd5Hex(temp);
  if (!sum.ok() || *sum != expected) {
    ::unlink(temp.c_str());
    if (!sum.ok()) return sum.status();
    return absl::FailedPreconditionError(
        absl::StrCat("md5sum of downloaded script ", path, " is ", *sum, ", expected ", expected));
  }
  if (::chmod(temp.c_str(), kScriptMode) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return absl::InternalError(absl::StrCat("install ", path, ": ", ErrnoText(err)));
  }
  return absl::OkStatus();
}

absl::Status ScriptFetcher::checkScript(const std::string& prefix, const std::string& dir,
                                        const std::string& name,
                                        const std::string& expected) const {
  if (absl::Status s = CheckScriptName(name); !s.ok()) return s;
  const std::string path = dir + name;
  const log::Field script = log::Any("script", task_json_);

  // Non-blocking, so that a FIFO planted at the path cannot hang the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  absl::StatusOr<std::string> temp;
  if (fd < 0) {
    const int err = errno;
    const absl::Status open_error =
        absl::NotFoundError(absl::StrCat("open ", path, ": ", ErrnoText(err)));
    if (err != ENOENT) {
      logger_.Error("open script failed",
                    {log::Error(open_error), script, log::String("path", path)});
      return open_error;
    }
    logger_.Error("script not exists,downloading, downloadDomainName",
                  {script, log::String("path", path)});
    temp = downloadScript(prefix, dir, name);
    if (!temp.ok()) {
      logger_.Error("script download failed",
                    {log::Error(temp.status()), script, log::String("path", path)});
      return temp.status();
    }
  } else {
    struct stat st {};
    absl::StatusOr<std::string> sum =
        ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)
            ? absl::FailedPreconditionError(absl::StrCat(path, " is not a regular file"))
            : Md5OfDescriptor(fd, path);
    ::close(fd);
    if (!sum.ok()) {
      logger_.Error("open script failed",
                    {log::Error(sum.status()), script, log::String("path", path)});
      return sum.status();
    }
    if (*sum == expected) {
      ::chmod(path.c_str(), kScriptMode);  // best effort: a script we cannot chmod may still run
      return absl::OkStatus();
    }
    logger_.Info("expected md5sum not equal, redownload", {script, log::String("path", path)});
    temp = downloadScript(prefix, dir, name);
    if (!temp.ok()) {
      logger_.Info("download script failed",
                   {log::Error(temp.status()), script, log::String("path", path)});
      return temp.status();
    }
    logger_.Info("download script succeed", {script, log::String("path", path)});
  }
  return install(*temp, path, expected);
}

}  // namespace omra::plugins
