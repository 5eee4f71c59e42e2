#include "naming/registry/consul/http_client.h"

#include <cctype>

namespace omra::naming {

namespace {

// Answers larger than this are refused rather than held in memory.
constexpr std::size_t kMaxBody = 32 << 20;
// Kept connections beyond this many are closed after use.
constexpr std::size_t kMaxIdle = 4;

}  // namespace

std::string EscapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

HttpClient::HttpClient(std::string base_url,
                       std::vector<std::pair<std::string, std::string>> headers)
    : base_url_(std::move(base_url)), headers_(std::move(headers)) {}

HttpClient::~HttpClient() = default;

absl::StatusOr<HttpResponse> HttpClient::Do(const std::string& method,
                                            const std::string& path_and_query,
                                            const std::string& body,
                                            std::chrono::milliseconds timeout,
                                            const std::atomic<bool>* cancel) const {
  HttpRequest request;
  request.method = method;
  request.url = base_url_ + path_and_query;
  request.headers = headers_;
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.timeout = timeout;
  request.cancel = cancel;
  request.max_answer_bytes = kMaxBody;

  std::unique_ptr<omra::HttpClient> client;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (client == nullptr) client = std::make_unique<omra::HttpClient>();
  absl::StatusOr<HttpResponse> resp = client->Do(request);
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(client));
  }
  if (!resp.ok()) {
    return absl::Status(resp.status().code(),
                        method + " " + request.url + ": " + std::string(resp.status().message()));
  }
  return resp;
}

}  // namespace omra::naming
