#include "plugins/script.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "absl/strings/str_cat.h"

namespace omra::plugins {
namespace {

constexpr mode_t kScriptMode = 0755;

std::string ErrnoText(int err) { return std::strerror(err); }

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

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

// Where a download goes while it is written: a file of its own beside the
// target, so the rename into place stays within one file system.
struct DownloadSink {
  int fd = -1;
  std::size_t written = 0;
  std::size_t limit = 0;
  CURL* handle = nullptr;
  absl::Status error;  // why the transfer was cut short by us, if it was
};

size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const std::size_t n = size * nmemb;
  long code = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return 0;  // the body of a refusal is not wanted
  if (sink->written + n > sink->limit) {
    sink->error = absl::ResourceExhaustedError(
        absl::StrCat("download script failed, body larger than ", sink->limit, " bytes"));
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->error = absl::InternalError(absl::StrCat("write script: ", ErrnoText(errno)));
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  sink->written += n;
  return n;
}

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

  GlobalCurlInit();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (handle == nullptr) return fail(absl::InternalError("download script: no curl handle"));
  CURL* c = handle.get();
  DownloadSink sink{fd, 0, limits_.max_body, c, absl::OkStatus()};
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Scripts come over HTTP only; a prefix naming a local file or another
  // protocol is refused, and so is a redirect to one.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 0 && code != 200) {
    return fail(absl::UnavailableError(absl::StrCat("download script failed, StatusCode:", code)));
  }
  if (!sink.error.ok()) return fail(sink.error);
  if (rc != CURLE_OK) {
    const char* text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return fail(absl::UnavailableError(absl::StrCat("Get \"", url, "\": ", text)));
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
