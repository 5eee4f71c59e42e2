// Plugin script files: the file-name rule, MD5 sums, download and the
// check-or-download step that makes a script present with its expected sum.
//
// A script path is the plugin directory with the file name appended directly
// (the directory is a prefix, normally ending in "/"). A download goes to a
// temporary file beside the script and is renamed into place only once its
// MD5 matches, so a half-written or mismatching download never replaces a
// good script and is never run.
// Thread-safe: every call works on its own connections and files; two calls for
// the same file may race, and the last rename wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/md5.h"
#include "log/log.h"

namespace omra::plugins {

// A file name handed out by the agent master may only name a file inside the
// plugin directory: empty, ".", "..", and names holding "/" or a NUL byte are
// refused with InvalidArgument.
[[nodiscard]] absl::Status CheckScriptName(std::string_view name);

// Lower-case hexadecimal MD5 of a whole file (Md5Hex, of bytes, is in base/md5.h).
[[nodiscard]] absl::StatusOr<std::string> FileMd5Hex(const std::string& path);

struct DownloadLimits {
  // Whole exchange: connect, request, headers and body.
  std::chrono::milliseconds timeout{5000};
  // A larger body fails the download.
  std::size_t max_body = std::size_t{16} << 20;
};

// Fetches and checks the script files of one plugin. Every entry goes to
// `logger` (which carries the plugin's key) with field "script" = the plugin's
// task record as JSON.
class ScriptFetcher {
 public:
  ScriptFetcher(log::Log logger, std::string task_json, DownloadLimits limits = {});

  // GETs prefix + name (plain http only; up to 10 redirects followed, all
  // within the one time limit). The body is
  // written to a new temporary file beside dir + name, whose path is returned;
  // the caller renames or removes it. Fails with "download script failed,
  // StatusCode:<n>" unless the answer is 200, on transport errors, on a body
  // over the limit and on write errors; no file is left behind on failure.
  [[nodiscard]] absl::StatusOr<std::string> downloadScript(const std::string& prefix,
                                                           const std::string& dir,
                                                           const std::string& name) const;

  // Makes dir + name present with MD5 `expected` (exact, case-sensitive),
  // downloading it when it is missing or its sum differs, and gives it mode
  // 0755. A download whose sum differs from `expected` is removed and the
  // existing file, if any, is left as it was.
  [[nodiscard]] absl::Status checkScript(const std::string& prefix, const std::string& dir,
                                         const std::string& name,
                                         const std::string& expected) const;

 private:
  // Checks the sum of a finished download and renames it into place.
  absl::Status install(const std::string& temp, const std::string& path,
                       const std::string& expected) const;

  log::Log logger_;
  std::string task_json_;
  DownloadLimits limits_;
};

}  // namespace omra::plugins
