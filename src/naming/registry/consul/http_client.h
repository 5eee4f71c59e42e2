// The Consul driver's HTTP client for one server, over the base HTTP client.
// Each request has a whole-exchange deadline and can be abandoned through a
// cancel flag (noticed within about 200 ms). Thread-safe: concurrent requests
// (a long poll per watched service, a registration) each use a connection of
// their own; connections are kept for later requests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "base/http_client.h"

namespace omra::naming {

class HttpClient {
 public:
  // base_url: "http://host:port" (no trailing slash). Extra headers are sent with
  // every request; their values are never written to errors or logs.
  HttpClient(std::string base_url, std::vector<std::pair<std::string, std::string>> headers);
  ~HttpClient();

  // Transport failures (refused, time-out, cancelled) are errors whose text
  // starts with the method and URL; any HTTP status is a response (header
  // names are looked up without regard to case). path_and_query starts with "/".
  [[nodiscard]] absl::StatusOr<HttpResponse> Do(const std::string& method,
                                                const std::string& path_and_query,
                                                const std::string& body,
                                                std::chrono::milliseconds timeout,
                                                const std::atomic<bool>* cancel = nullptr) const;

  const std::string& base_url() const { return base_url_; }

 private:
  const std::string base_url_;
  const HttpHeaders headers_;
  mutable std::mutex mu_;
  // Clients (each with its kept connection) not in use now.
  mutable std::vector<std::unique_ptr<omra::HttpClient>> idle_;  // guarded by mu_
};

// Percent-encodes everything but unreserved characters, for one path segment or
// query value.
std::string EscapeSegment(std::string_view text);

}  // namespace omra::naming
