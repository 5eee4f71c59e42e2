// A small HTTP/1.1 server for the agent's local API.
//
// One thread (the caller of Listen) accepts connections and multiplexes them
// with poll(): the listening socket, every open connection and a wake-up
// eventfd. It reads and parses requests, writes answers and enforces the
// limits and time-outs below; it never runs a handler. A complete request is
// handed to a worker thread: workers are started on demand up to
// `max_workers`, requests beyond that wait in a queue, and a worker that finds
// nothing to do for `worker_idle` exits, so an idle server holds one thread.
// A connection has at most one request with a handler at a time; pipelined
// requests are read only after the answer before them has been written, so
// they are answered in order.
//
// Every byte from the network is treated as hostile: a request line and
// headers larger than `max_header_bytes` answer 431 (414 for the request line
// alone), a body larger than `max_body_bytes` answers 413 (503 while the
// bodies of other requests hold `max_bodies_bytes`), a malformed request
// line, header or Content-Length answers 400, a Transfer-Encoding (chunked
// bodies are not supported) answers 411, a version other than HTTP/1.0 and
// HTTP/1.1 answers 505; each of them closes the connection after the answer.
// A connection waiting for a request is closed after `keep_alive` (a new one
// too); a request must arrive whole within `request_timeout` of its first
// byte (408, then closed); an answer must be taken within `write_timeout`. At
// most `max_connections` connections are open; further ones wait in the
// kernel's backlog. Buffers are bounded by these limits.
//
// HEAD is routed like GET and answered without the body. "Expect:
// 100-continue" is honoured. HTTP/1.0 connections close after one answer
// unless they ask for keep-alive; "Connection: close" is honoured.
//
// Thread safety: routes, filter and hooks are set before Listen and not
// changed after; Stop may be called from any thread at any time. Handlers run
// concurrently on the worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace omra::api {

// Header fields in arrival order; names compare without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A request as handlers see it.
struct HttpRequest {
  std::string method;       // e.g. "GET"
  std::string target;       // the request target as sent
  std::string path;         // the target before '?', percent-decoded
  std::string query;        // the target after '?', percent-decoded ('+' kept)
  std::string version;      // "HTTP/1.0" or "HTTP/1.1"
  HttpHeaders headers;
  std::string body;
  std::string remote_addr;  // the connection's peer address
  int remote_port = 0;

  bool HasHeader(std::string_view name) const;
  // The first value of the header, or "" when absent.
  std::string Header(std::string_view name) const;
};

// An answer as handlers build it. Content-Length and the connection headers
// are written by the server.
struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;
  // Replaces every header of that name with one of this value.
  void SetHeader(std::string_view name, std::string value);
  void RemoveHeader(std::string_view name);
  void SetContent(std::string body, std::string_view content_type);
};

struct HttpServerOptions {
  std::size_t max_workers = 3;
  std::chrono::milliseconds worker_idle{1500};
  std::chrono::milliseconds keep_alive{1000};
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  // How long a connection closed after an error keeps reading (and
  // discarding) what the client still sends, so that the client can read the
  // answer instead of a reset.
  std::chrono::milliseconds linger{1000};
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_headers = 100;
  std::size_t max_body_bytes = 1 << 20;
  // Bodies of all connections together, from their head until their answer
  // is ready; a request whose body does not fit answers 503.
  std::size_t max_bodies_bytes = 4 << 20;
  std::size_t max_connections = 32;
  // A descriptor that stops the server, as Stop does, once it is readable
  // (e.g. a signalfd of the stop signals, so that the thread that serves
  // also waits for them). The server never reads or closes it. -1: none.
  int stop_fd = -1;
  // After a stop, answers still being written get at most this long before
  // their connections are closed; handlers that run are waited for.
  std::chrono::milliseconds stop_timeout{5000};
};

// What ParseRequestHead found: a request without its body, or the status of
// the error answer.
struct ParsedHead {
  int error = 0;  // 0, or 400 / 411 / 413 / 505
  HttpRequest request;
  std::size_t content_length = 0;
  bool keep_alive = true;
  bool expect_continue = false;
};

// Parses a request line and header fields, up to and including the empty
// line that ends them (lines end with CRLF or a bare LF). Pure function.
ParsedHead ParseRequestHead(std::string_view head, const HttpServerOptions& limits);

// Decodes %XX escapes; malformed escapes are kept as they are.
std::string PercentDecode(std::string_view text);

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // Runs before routing; returns true when it has answered the request.
  using Filter = std::function<bool(const HttpRequest&, HttpResponse&)>;
  // Called once per answered request, `latency` from the complete request to
  // the answer ready to send.
  using Logger = std::function<void(const HttpRequest&, const HttpResponse&,
                                    std::chrono::microseconds latency)>;
  // Called when a handler (or the filter) throws; it is expected to turn the
  // answer into a failure answer. Without one, the answer is 500 with an
  // empty body.
  using FailureHandler =
      std::function<void(const HttpRequest&, HttpResponse&, std::string_view what)>;

  explicit HttpServer(HttpServerOptions options = {});
  // Stops serving and waits for Listen to return.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes are exact paths. A HEAD request is routed to the GET handler.
  void Get(std::string path, Handler handler);
  void Post(std::string path, Handler handler);
  void Handle(std::string method, std::string path, Handler handler);
  void SetFilter(Filter filter) { filter_ = std::move(filter); }
  void SetNotFound(Handler handler) { not_found_ = std::move(handler); }
  void SetLogger(Logger logger) { logger_ = std::move(logger); }
  void SetFailureHandler(FailureHandler handler) { on_failure_ = std::move(handler); }

  // Binds and listens on host (an address or a name) and port (0: any free
  // port). Fails with the system's error text, e.g. "address already in use".
  absl::Status Bind(const std::string& host, int port);
  // The bound port, or 0.
  int port() const { return port_; }

  // Serves on the calling thread until Stop. Returns true when it ended by
  // Stop, false when it could not serve (not bound, poll failed). On return
  // the listening socket and every connection are closed and every worker has
  // ended; requests whose handler was running got their answer if the client
  // took it within `write_timeout`.
  bool Listen();
  // Ends Listen (also when called before Listen starts); a stopped server
  // does not serve again. Does not wait.
  void Stop();
  // True while Listen runs.
  bool IsRunning() const { return running_.load(); }

  const HttpServerOptions& options() const { return options_; }

 private:
  struct Connection;
  struct Job {
    Connection* conn;
    HttpRequest request;
    bool keep_alive;
    std::chrono::steady_clock::time_point received;
  };
  struct Done {
    Connection* conn;
    std::string bytes;
    bool keep_alive;
  };
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  // The I/O thread's steps. Accept returns false when accepting must pause
  // (the process is out of descriptors).
  bool Accept(std::vector<std::unique_ptr<Connection>>& conns);
  void OnReadable(Connection& conn);
  void Advance(Connection& conn);
  void Reject(Connection& conn, const HttpRequest& request, int status);
  void LogOwnAnswer(const HttpRequest& request, int status);
  void Dispatch(Connection& conn);
  void Finish(Connection& conn, Done done);
  void OnWritable(Connection& conn);
  void AfterAnswer(Connection& conn);
  void Wake();

  // Worker side.
  void RunWorker(Worker* self);
  Done Answer(Job& job);
  void RouteRequest(const HttpRequest& request, HttpResponse& response);
  void Fail(const HttpRequest& request, HttpResponse& response, std::string_view what);
  void StopWorkers();
  void ReapWorkers();  // requires mu_

  const HttpServerOptions options_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Filter filter_;
  Handler not_found_;
  Logger logger_;
  FailureHandler on_failure_;

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::size_t bodies_bytes_ = 0;  // I/O thread only; see max_bodies_bytes
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<Job> jobs_;                // guarded by mu_
  std::vector<Done> done_;              // guarded by mu_
  std::list<Worker> workers_;           // guarded by mu_
  std::size_t idle_workers_ = 0;        // guarded by mu_
  bool workers_stop_ = false;           // guarded by mu_
  std::condition_variable listen_cv_;
  bool listening_ = false;              // guarded by mu_; Listen in progress
};

}  // namespace omra::api
