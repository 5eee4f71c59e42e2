// A stand-in for the central metric receiver: an HTTP server on a loopback
// port that takes the agent's sample posts, checks their headers and body,
// records every request, and answers the way it is told to.
//
// Answer modes (set at construction, by SetMode, or over HTTP with
// POST or GET /control?mode=<name>[&count=<n>][&hang_ms=<ms>][&status=<code>]
// [&body_bytes=<n>]):
//   ok        200 with {} (accepted)
//   500       500 with a short JSON error
//   code      200 with {"Status":{"Code":1,"Message":...}} (receiver reports a problem)
//   notjson   200 with a body that is not JSON
//   empty     200 with an empty body
//   hang      waits hang_ms (default 3000) before answering 200 {} (a slow receiver)
//   status    answers the status code set by status (default 503) with a short
//             JSON body; a 3xx also carries a Location header
//   huge      200 with a valid JSON answer of body_bytes bytes (default 50 MiB),
//             streamed so the fake itself holds little memory
//   endless   200 with a chunked body that never ends (until the client goes
//             away or the receiver stops)
// With count=n the mode applies to the next n sample posts and then reverts to ok.
//
// A sample post is POST /kivoreceiver/thirdpart. It is answered 400 (and
// recorded as rejected) when the "Namespace" or "Token" header is missing or
// differs from the expected value, when the content type is not JSON, or when
// the body is not a MetricSamplesReportRequest; the answer mode is not applied
// then. GET /stats returns {"posts":n,"accepted":n,"samples":n}. Every request
// to the sample path is appended to the record file as one JSON line:
//   {"seq":1,"time_ms":...,"path":...,"headers":{...},"body":"<raw text>",
//    "status":200,"answer":"ok","samples":12,"rejected":""}
//
// Thread-safe. Only loopback hosts are accepted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace httplib {
class Server;
}

namespace omra::tools {

enum class AnswerMode {
  kOk,
  kServerError,
  kNonZeroCode,
  kNotJson,
  kEmptyBody,
  kHang,
  kStatus,
  kHuge,
  kEndless
};

// "ok", "500", "code", "notjson", "empty", "hang", "status", "huge", "endless".
[[nodiscard]] absl::StatusOr<AnswerMode> ParseAnswerMode(std::string_view name);
std::string_view AnswerModeName(AnswerMode mode);

struct FakeReceiverOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // JSON-lines record of every sample request; empty keeps records in memory only.
  std::string record_path;
  // Expected header values; an empty expectation only requires the header to be present.
  std::string expect_namespace;
  std::string expect_token;
  AnswerMode mode = AnswerMode::kOk;
  std::chrono::milliseconds hang_for{3000};
  int status_code = 503;                  // for mode status
  std::size_t body_bytes = 50u << 20;     // for mode huge
  // An idle kept-alive connection is closed after this many seconds.
  int keep_alive_s = 1;
  // Prints one summary line per sample post on standard output.
  bool verbose = false;
};

// One request to the sample path, as recorded.
struct ReceivedPost {
  std::uint64_t seq = 0;
  std::int64_t time_ms = 0;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  int status = 0;
  std::string answer;    // the answer mode applied, or "rejected"
  std::string rejected;  // why the request was answered 400; empty otherwise
  // Decoded samples of an accepted-format body: metric, UUID, tags, timestamp, value.
  struct SampleView {
    std::string metric;
    std::string uuid;
    std::map<std::string, std::string> tags;
    std::int64_t timestamp = 0;
    double value = 0;
  };
  std::vector<SampleView> samples;
};

class FakeReceiver {
 public:
  explicit FakeReceiver(FakeReceiverOptions options);
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  // Binds and starts serving. Fails for a non-loopback host or a busy port.
  [[nodiscard]] absl::Status Start();
  // Stops serving and closes every connection; requests that hang are released.
  // Start may be called again afterwards (same port when options.port was set,
  // otherwise the last bound port is reused).
  void Stop();

  int port() const;
  std::string address() const;  // host:port

  // count < 0: until changed; count = n: for the next n sample posts, then ok.
  void SetMode(AnswerMode mode, int count = -1);
  void SetHangFor(std::chrono::milliseconds hang_for);
  void SetStatusCode(int status);
  void SetBodyBytes(std::size_t bytes);

  std::vector<ReceivedPost> Posts() const;
  // Posts answered 200 with an accepting answer (mode ok).
  std::vector<ReceivedPost> AcceptedPosts() const;
  // Waits until at least n sample requests have arrived; false on time-out.
  bool WaitForPosts(std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForAcceptedSamples(std::size_t n, std::chrono::milliseconds timeout) const;
  std::size_t AcceptedSampleCount() const;

 private:
  struct Answer {
    int status;
    std::string body;
    std::string mode_name;
    // Streamed answers: a body of this many bytes (kEndlessBody: no end).
    std::size_t stream_bytes = 0;
  };
  static constexpr std::size_t kEndlessBody = static_cast<std::size_t>(-1);
  Answer NextAnswer(std::chrono::milliseconds* hang);
  void HandleSamples(const std::string& path, const std::map<std::string, std::string>& headers,
                     const std::string& body, const std::string& content_type, Answer* out);
  void Record(ReceivedPost post);
  std::string HandleControl(const std::map<std::string, std::string>& params, int* status);

  FakeReceiverOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int bound_port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  AnswerMode mode_;                      // guarded by mu_
  int mode_count_ = -1;                  // guarded by mu_
  std::chrono::milliseconds hang_for_;   // guarded by mu_
  int status_code_;                      // guarded by mu_
  std::size_t body_bytes_;               // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  std::uint64_t seq_ = 0;                // guarded by mu_
  std::vector<ReceivedPost> posts_;      // guarded by mu_
  std::size_t accepted_samples_ = 0;     // guarded by mu_
};

// Keeps a service instance registered in etcd through its v3 JSON gateway, the
// way the agent's etcd driver stores instances: key "/naming/<name>/<host>_<port>",
// value the App JSON, bound to a 10-second lease that is renewed every 3 seconds.
class EtcdAnnouncer {
 public:
  // endpoint: "127.0.0.1:2379" (loopback only).
  EtcdAnnouncer(std::string endpoint, std::string service_name, std::string host, int port,
                std::chrono::seconds ttl = std::chrono::seconds(10));
  ~EtcdAnnouncer();
  EtcdAnnouncer(const EtcdAnnouncer&) = delete;
  EtcdAnnouncer& operator=(const EtcdAnnouncer&) = delete;

  // Grants the lease, writes the key and starts the renewal thread.
  [[nodiscard]] absl::Status Start();
  // Stops renewing and revokes the lease, which deletes the key.
  void Stop();

  std::string key() const;
  std::string value() const;

 private:
  absl::StatusOr<std::string> Post(const std::string& path, const std::string& body) const;

  const std::string endpoint_;
  const std::string service_name_;
  const std::string host_;
  const int port_;
  const std::chrono::seconds ttl_;
  std::string lease_id_;
  std::thread renewer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
};

// What a stand-in server program does once it serves: registers host:port in
// etcd under `register_name` when `etcd` is non-empty (printing "registered
// <key> = <value>"), prints "listening on host:port", and writes the port to
// `port_file` when that is non-empty, through a temporary name and a rename so
// a reader never sees half a number. Returns the announcer (null without etcd)
// or the registration error.
absl::StatusOr<std::unique_ptr<EtcdAnnouncer>> Announce(const std::string& etcd,
                                                        const std::string& register_name,
                                                        const std::string& host, int port,
                                                        const std::string& port_file);

std::string Base64Encode(std::string_view data);
// True for 127.0.0.0/8, "localhost" and "::1".
bool IsLoopbackHost(std::string_view host);

}  // namespace omra::tools
