// A small HTTP client for one server over libcurl. Each request has a
// whole-exchange deadline and can be abandoned through a cancel flag (noticed
// within about a second, or at once when data moves). Thread-safe: every
// request uses a handle of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace omra::naming {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class HttpClient {
 public:
  // base_url: "http://host:port" (no trailing slash). Extra headers are sent with
  // every request; their values are never written to errors or logs.
  HttpClient(std::string base_url, std::vector<std::pair<std::string, std::string>> headers);

  // Transport failures (refused, time-out, cancelled) are errors; any HTTP status
  // is a response. path_and_query starts with "/".
  [[nodiscard]] absl::StatusOr<HttpResponse> Do(const std::string& method,
                                                const std::string& path_and_query,
                                                const std::string& body,
                                                std::chrono::milliseconds timeout,
                                                const std::atomic<bool>* cancel = nullptr) const;

  const std::string& base_url() const { return base_url_; }

 private:
  const std::string base_url_;
  const std::vector<std::pair<std::string, std::string>> headers_;
};

// Percent-encodes everything but unreserved characters, for one path segment or
// query value.
std::string EscapeSegment(std::string_view text);

}  // namespace omra::naming
