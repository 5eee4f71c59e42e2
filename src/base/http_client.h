// A small blocking HTTP/1.1 client over plain TCP, for the agent's few peers
// (the receiver, the Consul agent, the script download server).
//
// Each exchange has one deadline for all of it: connecting, sending the
// request and reading the whole answer, measured on the monotonic clock. A
// cancel flag ends an exchange within about 200 ms. Answers are framed by
// Content-Length, by the chunked transfer coding or by the end of the
// connection; redirects are not followed (the 3xx answer is returned).
//
// One client keeps one connection open between exchanges and reuses it for
// the next request to the same host and port; clients given one connection
// pool share their idle connections instead. A reused connection that the
// server closed while it was idle is replaced transparently: the request is
// sent again on a new connection only when the old one failed before any byte
// of the answer arrived (the server closed it, it did not answer).
//
// Only "http://" URLs are accepted: there is no TLS here, and an "https://"
// URL is refused instead of being sent in plain text. Names are resolved with
// the system resolver, which its own time-outs bound, not the deadline.
//
// Header values are never written into errors. Thread-compatible: one
// exchange at a time per client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace omra {

namespace http_internal {
class RecvBuffer;
}  // namespace http_internal

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The parts of an "http://host[:port][/path][?query]" URL that an exchange needs.
struct HttpUrl {
  std::string host;       // name or address; an IPv6 address without its brackets
  std::uint16_t port = 80;
  std::string authority;  // host and port as the Host header carries them
  std::string target;     // path and query, starting with "/"; fragment left out
};

// Fails with InvalidArgument for another scheme (naming it), user information
// in the URL, an empty host or a bad port. Spaces, control and non-ASCII bytes
// in the path and query are percent-encoded.
[[nodiscard]] absl::StatusOr<HttpUrl> ParseHttpUrl(std::string_view url);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in answer order, names as the server wrote them
  std::string body;     // empty when the request had a body_sink

  // The first header of that name (compared without regard to case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given after Host. Host, Content-Length and Transfer-Encoding are
  // the client's own; a header holding a line break is refused.
  HttpHeaders headers;
  // Sent with a Content-Length; POST, PUT and PATCH always carry one.
  std::string_view body;
  std::chrono::milliseconds timeout{10000};  // the whole exchange
  const std::atomic<bool>* cancel = nullptr;  // ends the exchange when it turns true
  // A longer answer body fails the exchange with ResourceExhausted.
  std::size_t max_answer_bytes = std::numeric_limits<std::size_t>::max();
  // When set, the body goes here piece by piece, with the answer's status and
  // headers, instead of into HttpResponse::body; the sink sets its own limit
  // (max_answer_bytes does not apply). An error it returns ends the exchange
  // (and the connection) and is what the exchange returns.
  std::function<absl::Status(const HttpResponse& head, std::string_view piece)> body_sink;
};

// Idle connections that several clients share. A client given a pool keeps
// no connection of its own between exchanges: it borrows an idle connection
// to its peer from the pool and gives it back after an exchange that left it
// reusable. Clients that send one after another to the same server (the
// reporters of a process, each in its turn) so go over one connection instead
// of opening one each. At most max_idle connections wait; putting one more
// back closes the one idle longest. Thread-safe.
class HttpConnectionPool {
 public:
  explicit HttpConnectionPool(std::size_t max_idle = 8);
  ~HttpConnectionPool();  // closes the idle connections
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  // Connections waiting to be borrowed.
  std::size_t Idle() const;

 private:
  friend class HttpClient;
  struct Connection {
    std::string peer;  // "host:port"
    int fd;
    std::chrono::steady_clock::time_point idle_since;
  };
  // The connection to peer given back last that is still usable: idle for
  // less than max_idle and not closed by the server (see HttpClient). The
  // unusable ones to peer met on the way are closed. -1 when there is none.
  int Borrow(const std::string& peer, std::chrono::milliseconds max_idle,
             std::chrono::steady_clock::time_point* idle_since);
  void GiveBack(std::string peer, int fd, std::chrono::steady_clock::time_point idle_since);

  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<Connection> idle_;  // guarded by mu_; in the order given back
};

struct HttpClientOptions {
  // An idle connection older than this is not reused (servers close idle
  // connections after a few seconds; reusing one just as it closes costs a
  // retry).
  std::chrono::milliseconds max_idle{4000};
  // Status line and headers together, and the trailers of a chunked body.
  std::size_t max_header_bytes = 64 << 10;
  // Where idle connections wait, shared with other clients; none: the client
  // keeps its one connection itself.
  std::shared_ptr<HttpConnectionPool> pool;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a response. Errors: InvalidArgument (URL, method,
  // header), Unavailable (name lookup, connect, connection lost, malformed
  // answer), DeadlineExceeded, Cancelled, ResourceExhausted (answer too long),
  // or what the body sink returned. Messages name the peer but not the URL's
  // path; callers add the request to them.
  [[nodiscard]] absl::StatusOr<HttpResponse> Do(const HttpRequest& request);

  // Closes the kept connection, if any.
  void Close();

 private:
  enum class Loss { kNone, kClosed };  // how an attempt failed, for the retry rule
  // One exchange on fd_. On failure tells whether the peer closed or reset
  // the connection, and how many bytes of the answer had arrived.
  absl::StatusOr<HttpResponse> Attempt(const HttpRequest& request, std::string_view head,
                                       std::chrono::steady_clock::time_point deadline,
                                       Loss* loss, std::size_t* answer_bytes);
  absl::Status Connect(const HttpUrl& url, std::chrono::steady_clock::time_point deadline,
                       const HttpRequest& request);
  bool IdleConnectionUsable(const std::string& peer) const;
  // With a pool: borrows an idle connection to peer as the kept one; false
  // when the pool has none.
  bool BorrowFromPool(const std::string& peer);
  // With a pool: the kept connection goes back to it.
  void GiveBackToPool();

  const HttpClientOptions options_;
  // Read buffer of the exchanges, kept between them.
  const std::unique_ptr<http_internal::RecvBuffer> recv_;
  int fd_ = -1;               // the kept connection, or -1
  std::string peer_;          // "host:port" of fd_
  std::chrono::steady_clock::time_point idle_since_;
};

}  // namespace omra
