#include "base/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_util/loopback.h"

namespace omra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A request as the raw server read it.
struct SeenRequest {
  std::string head;  // request line and headers, up to the empty line
  std::string body;  // Content-Length bytes
};

// One accepted connection of RawServer, for the handler to read and write.
class Conn {
 public:
  Conn(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}

  // The next request on the connection, or nothing once the client closed it
  // (or the server stops).
  std::optional<SeenRequest> ReadRequest() {
    SeenRequest req;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    req.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t length = 0;
    const auto pos = req.head.find("Content-Length: ");
    if (pos != std::string::npos) length = std::stoul(req.head.substr(pos + 16));
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    req.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return req;
  }

  // False when the client went away.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits until the server stops or the client closes the connection.
  void Hold() {
    while (Fill()) {
    }
  }

  bool stopping() const { return stop_->load(); }

 private:
  bool Fill() {
    char chunk[4096];
    for (;;) {
      if (stop_->load()) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  const int fd_;
  const std::atomic<bool>* stop_;
  std::string buf_;
};

// A loopback TCP server whose connections are served one after the other,
// on one thread, by a handler given the connection and its number (0, 1, ...).
// The connection closes when the handler returns. Counts connections and
// the requests the handler reports with Saw().
class RawServer {
 public:
  using Handler = std::function<void(Conn&, int connection)>;

  explicit RawServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    bool bound = false;
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      socklen_t len = sizeof(addr);
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin6_port);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      socklen_t len = sizeof(addr);
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    ok_ = bound && ::listen(listen_fd_, 16) == 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_.load(); }
  void Saw(const SeenRequest& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int n = connections_++;
      Conn conn(fd, &stop_);
      handler_(conn, n);
      ::close(fd);
    }
  }

  const Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

// n bytes of text that does not repeat with any short period, so that a
// piece read twice or skipped shows.
std::string Pattern(std::size_t n) {
  std::string out;
  out.reserve(n + 16);
  for (std::size_t i = 0; out.size() < n; ++i) out += std::to_string(i) + ' ';
  out.resize(n);
  return out;
}

HttpRequest Get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  return req;
}

HttpRequest Post(const std::string& url, std::string_view body) {
  HttpRequest req = Get(url);
  req.method = "POST";
  req.body = body;
  return req;
}

TEST(HttpClientTest, AnswerFramings) {
  struct Case {
    std::string name;
    std::string answer;
    bool server_closes;  // the server ends the connection after the answer
    int status;
    std::string body;
  } cases[] = {
      // Longer than one read: the read buffer grows, moves what is left to its
      // front, and the shorter answers after it reuse it.
      {"content-length, several reads", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + Pattern(200000),
       false, 200, Pattern(200000)},
      {"chunked, chunks across reads",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + Pattern(70000) +
           "\r\n7\r\n, tail.\r\n0\r\n\r\n",
       false, 200, Pattern(70000) + ", tail."},
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\nA ; x=\"y\"\r\n, world!!!\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, 200, "hello, world!!!"},
      {"chunked, bare line feeds",
       "HTTP/1.1 200 OK\nTransfer-Encoding: gzip, chunked\n\n3\nabc\n0\n\n", false, 200, "abc"},
      {"until close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", true, 200,
       "all of it"},
      {"empty 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204, ""},
      {"304 without body", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 304, ""},
      {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       false, 201, "ok"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", true, 200, "old"},
      {"redirect returned as is", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
       false, 302, ""},
      {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 1\r\n\r\nx", false, 404, "x"},
  };
  std::atomic<int> current{0};
  RawServer server([&](Conn& conn, int) {
    while (auto req = conn.ReadRequest()) {
      const Case& c = cases[current.load()];
      conn.Write(c.answer);
      if (c.server_closes) return;
    }
  });
  ASSERT_TRUE(server.ok());
  HttpClient client;  // one client throughout: each answer leaves it ready for the next
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    current = static_cast<int>(i);
    absl::StatusOr<HttpResponse> resp = client.Do(Get(server.Url()));
    ASSERT_TRUE(resp.ok()) << cases[i].name << ": " << resp.status();
    EXPECT_EQ(resp->status, cases[i].status) << cases[i].name;
    EXPECT_EQ(resp->body, cases[i].body) << cases[i].name;
  }
}

TEST(HttpClientTest, HeadersAreFoundWithoutRegardToCase) {
  RawServer server([](Conn& conn, int) {
    while (conn.ReadRequest()) {
      conn.Write("HTTP/1.1 200 OK\r\nX-Consul-Index:  42 \r\ncontent-type: application/json\r\n"
                 "Content-Length: 2\r\n\r\n{}");
    }
  });
  HttpClient client;
  absl::StatusOr<HttpResponse> resp = client.Do(Get(server.Url()));
  ASSERT_TRUE(resp.ok()) << resp.status();
  ASSERT_NE(resp->Header("x-consul-index"), nullptr);
  EXPECT_EQ(*resp->Header("x-consul-index"), "42");
  EXPECT_EQ(*resp->Header("Content-Type"), "application/json");
  EXPECT_EQ(resp->Header("X-Missing"), nullptr);
}

TEST(HttpClientTest, RequestCarriesHostLengthAndHeadersButNoExpect) {
  RawServer server([&](Conn& conn, int) {
    while (auto req = conn.ReadRequest()) {
      server.Saw(*req);
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  HttpClient client;
  const std::string body(200000, 'b');  // large enough that a client might ask to continue
  HttpRequest post = Post(server.Url("/kivoreceiver/thirdpart?x=1#frag"), body);
  post.headers = {{"Namespace", "ns"}, {"Token", "secret"}};
  ASSERT_TRUE(client.Do(post).ok());
  HttpRequest put = Get(server.Url("/v1/a b"));
  put.method = "PUT";
  ASSERT_TRUE(client.Do(put).ok());

  const std::vector<SeenRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_THAT(seen[0].head, ::testing::StartsWith("POST /kivoreceiver/thirdpart?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr(host));
  EXPECT_THAT(seen[0].head, HasSubstr("Namespace: ns\r\nToken: secret\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr("Content-Length: 200000\r\n"));
  EXPECT_THAT(seen[0].head, Not(HasSubstr("Expect")));
  EXPECT_EQ(seen[0].body, body);
  EXPECT_THAT(seen[1].head, ::testing::StartsWith("PUT /v1/a%20b HTTP/1.1\r\n"));
  EXPECT_THAT(seen[1].head, HasSubstr("Content-Length: 0\r\n"));
}

TEST(HttpClientTest, BadRequestsAreRefusedBeforeAnythingIsSent) {
  RawServer server([](Conn& conn, int) { conn.Hold(); });
  HttpClient client;
  HttpRequest req = Get(server.Url());
  req.headers = {{"Token", "sec\r\nret"}};
  absl::Status s = client.Do(req).status();
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(s.message(), HasSubstr("Token"));
  EXPECT_THAT(s.message(), Not(HasSubstr("sec")));

  for (const char* url : {"https://127.0.0.1:1/x", "ftp://127.0.0.1/x", "127.0.0.1:80/x",
                          "http://user:pw@127.0.0.1/", "http://127.0.0.1:0/", "http://:80/",
                          "http://127.0.0.1:99999/", "http://[::1/"}) {
    const absl::Status bad = client.Do(Get(url)).status();
    EXPECT_EQ(bad.code(), absl::StatusCode::kInvalidArgument) << url;
    EXPECT_THAT(bad.message(), Not(HasSubstr("pw"))) << url;
  }
  EXPECT_THAT(client.Do(Get("https://127.0.0.1:1/x")).status().message(),
              HasSubstr("unsupported URL scheme \"https\""));
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClientTest, UrlParts) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string authority;
    std::string target;
  } cases[] = {
      {"http://127.0.0.1:8500/v1/x?index=3", "127.0.0.1", 8500, "127.0.0.1:8500", "/v1/x?index=3"},
      {"HTTP://example.test", "example.test", 80, "example.test", "/"},
      {"http://[::1]:9/a#b", "::1", 9, "[::1]:9", "/a"},
      {"http://h:/?q", "h", 80, "h", "/?q"},
      {"http://h/s\x01 \xc3\xa9", "h", 80, "h", "/s%01%20%C3%A9"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<HttpUrl> url = ParseHttpUrl(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.status();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->authority, c.authority) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
}

TEST(HttpClientTest, MalformedAnswersFailClearlyAndTheClientCarriesOn) {
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 2OO OK\r\n\r\n", "bad status line \"HTTP/1.1 2OO OK\""},
      {"ICY 200 OK\r\n\r\n", "bad status line"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "bad header line 2"},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n folded\r\n\r\n", "bad header line 3"},
      {"HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n", "bad header line 2"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk size \"zz\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
       "chunk data longer than its size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "closed the connection in the middle of the answer body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "closed the connection in the middle of the answer body"},
      {"HTTP/1.1 200 OK\r\nContent-", "closed the connection in the middle of the answer headers"},
      {"", "closed the connection without answering"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "unexpected 101"},
  };
  std::atomic<int> current{0};
  RawServer server([&](Conn& conn, int) {
    if (conn.ReadRequest()) {
      const int i = current.load();
      conn.Write(i < 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : cases[i].answer);
    }
  });
  HttpClient client;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    current = static_cast<int>(i);
    const absl::Status s = client.Do(Get(server.Url())).status();
    EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable) << cases[i].answer << ": " << s;
    EXPECT_THAT(s.message(), HasSubstr(cases[i].error)) << cases[i].answer;
    EXPECT_THAT(s.message(), HasSubstr("127.0.0.1:" + std::to_string(server.port())));
  }
  current = -1;
  absl::StatusOr<HttpResponse> after = client.Do(Get(server.Url()));
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_EQ(after->body, "ok");
}

TEST(HttpClientTest, OversizeAnswersFailTheExchange) {
  const std::string big(3000, 'x');
  struct Case {
    std::string name;
    std::string answer;
  } cases[] = {
      {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + big},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" "400\r\n" +
                      big.substr(0, 1024) + "\r\n400\r\n" + big.substr(0, 1024) + "\r\n0\r\n\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + big},
  };
  std::atomic<int> current{0};
  RawServer server([&](Conn& conn, int) {
    if (conn.ReadRequest()) conn.Write(cases[current.load()].answer);
  });
  HttpClient client;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    current = static_cast<int>(i);
    HttpRequest req = Get(server.Url());
    req.max_answer_bytes = 1500;
    const absl::Status s = client.Do(req).status();
    EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted) << cases[i].name;
    EXPECT_EQ(s.message(), "answer body longer than 1500 bytes") << cases[i].name;
  }

  RawServer headers([](Conn& conn, int) {
    if (conn.ReadRequest()) {
      conn.Write("HTTP/1.1 200 OK\r\n");
      for (int i = 0; i < 10000 && conn.Write("X-Filler: " + std::string(100, 'f') + "\r\n"); ++i) {
      }
    }
  });
  const absl::Status s = client.Do(Get(headers.Url())).status();
  EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_THAT(s.message(), HasSubstr("answer headers from 127.0.0.1:"));
}

TEST(HttpClientTest, BodySinkGetsThePiecesAndCanEndTheExchange) {
  RawServer server([](Conn& conn, int) {
    while (auto req = conn.ReadRequest()) {
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
      conn.Write("4\r\ndefg\r\n0\r\n\r\n");
    }
  });
  HttpClient client;
  std::string got;
  HttpRequest req = Get(server.Url());
  req.body_sink = [&](const HttpResponse& head, std::string_view piece) {
    EXPECT_EQ(head.status, 200);
    got.append(piece);
    return absl::OkStatus();
  };
  absl::StatusOr<HttpResponse> resp = client.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.status();
  EXPECT_EQ(got, "abcdefg");
  EXPECT_EQ(resp->body, "");

  req.body_sink = [](const HttpResponse&, std::string_view) {
    return absl::AbortedError("not wanted");
  };
  EXPECT_EQ(client.Do(req).status(), absl::AbortedError("not wanted"));
}

TEST(HttpClientTest, DeadlineCoversTheWholeExchange) {
  // The answer comes one byte every 100 ms: every read succeeds, only the
  // whole exchange is too slow.
  RawServer server([](Conn& conn, int) {
    if (!conn.ReadRequest()) return;
    if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
    for (int i = 0; i < 1000 && !conn.stopping(); ++i) {
      if (!conn.Write("x")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  HttpClient client;
  const auto start = std::chrono::steady_clock::now();
  const absl::Status s = client.Do(Get(server.Url(), 700ms)).status();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.code(), absl::StatusCode::kDeadlineExceeded) << s;
  EXPECT_THAT(s.message(), HasSubstr("timed out after 700 ms while reading the answer"));
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1500ms);
}

TEST(HttpClientTest, CancelEndsALongPollPromptly) {
  RawServer server([](Conn& conn, int) {
    if (conn.ReadRequest()) conn.Hold();  // a blocking query that never answers
  });
  HttpClient client;
  std::atomic<bool> cancel{false};
  HttpRequest req = Get(server.Url("/v1/health/service/x?index=5&wait=300000ms"), 60s);
  req.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const absl::Status s = client.Do(req).status();
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(s.code(), absl::StatusCode::kCancelled) << s;
  EXPECT_LT(took, 1500ms);
}

TEST(HttpClientTest, OneConnectionCarriesManyRequestsUntilTheServerSaysClose) {
  std::atomic<bool> say_close{false};
  RawServer server([&](Conn& conn, int) {
    while (auto req = conn.ReadRequest()) {
      server.Saw(*req);
      const bool closing = say_close.load();
      conn.Write(closing ? "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc"
                         : "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk");
      if (closing) return;
    }
  });
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    const std::string body = "post " + std::to_string(i);
    absl::StatusOr<HttpResponse> resp = client.Do(Post(server.Url(), body));
    ASSERT_TRUE(resp.ok()) << resp.status();
  }
  EXPECT_EQ(server.connections(), 1);
  say_close = true;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Get(server.Url())).ok());
  EXPECT_EQ(server.connections(), 3);  // the kept one ends with the first "close"
  EXPECT_EQ(server.requests().size(), 8u);
}

TEST(HttpClientTest, IdleConnectionClosedByTheServerIsReplaced) {
  // The server answers one request per connection and then closes it,
  // without saying so: the client notices before sending.
  RawServer server([&](Conn& conn, int) {
    if (auto req = conn.ReadRequest()) {
      server.Saw(*req);
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<HttpResponse> resp = client.Do(Post(server.Url(), "p" + std::to_string(i)));
    ASSERT_TRUE(resp.ok()) << i << ": " << resp.status();
    std::this_thread::sleep_for(50ms);  // the close reaches the client
  }
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClientTest, RequestIsSentAgainOnlyWhenAReusedConnectionGaveNoAnswer) {
  // Connection 0 answers its first request, then closes on the second one as
  // a server does whose idle time-out strikes just as the request arrives.
  // Later connections answer normally. The second request comes from the
  // same client, or from another client that borrowed the connection from
  // their shared pool.
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "two clients of one pool" : "one client");
    RawServer server([&](Conn& conn, int connection) {
      int n = 0;
      while (auto req = conn.ReadRequest()) {
        server.Saw(*req);
        if (connection == 0 && n++ == 1) return;
        conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    });
    auto pool = std::make_shared<HttpConnectionPool>();
    HttpClientOptions options;
    if (pooled) options.pool = pool;
    HttpClient first(options);
    HttpClient other(options);
    HttpClient& next = pooled ? other : first;
    ASSERT_TRUE(first.Do(Post(server.Url(), "first")).ok());
    absl::StatusOr<HttpResponse> second = next.Do(Post(server.Url(), "second"));
    ASSERT_TRUE(second.ok()) << second.status();
    EXPECT_EQ(server.connections(), 2);
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2].body, "second");
    EXPECT_EQ(pool->Idle(), pooled ? 1u : 0u);
  }
}

TEST(HttpClientTest, PostIsNotSentTwiceWhenTheServerDiesWhileAnswering) {
  struct Case {
    std::string name;
    int warm_up;         // requests answered on the connection before
    std::string answer;  // what the server writes before it closes
  } cases[] = {
      {"fresh connection, no answer", 0, ""},
      {"reused connection, part of the answer", 1, "HTTP/1.1 200 OK\r\nContent-Le"},
      {"reused connection, part of the body", 1, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"},
  };
  for (const Case& c : cases) {
    RawServer server([&](Conn& conn, int) {
      for (int n = 0; auto req = conn.ReadRequest(); ++n) {
        server.Saw(*req);
        if (n == c.warm_up) {
          conn.Write(c.answer);
          return;
        }
        conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      }
    });
    HttpClient client;
    for (int i = 0; i < c.warm_up; ++i) ASSERT_TRUE(client.Do(Post(server.Url(), "warm")).ok());
    const absl::Status s = client.Do(Post(server.Url(), "once")).status();
    EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable) << c.name;
    EXPECT_THAT(s.message(), HasSubstr("closed the connection")) << c.name;
    EXPECT_EQ(server.connections(), 1) << c.name;
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.warm_up + 1)) << c.name;
  }
}

TEST(HttpClientTest, RefusedConnectionIsAnError) {
  const int port = test_util::FreeLoopbackPort();
  HttpClient client;
  const absl::Status s =
      client.Do(Get("http://127.0.0.1:" + std::to_string(port) + "/x")).status();
  EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(s.message(), "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(HttpClientTest, HostNamesAndBracketedIpv6Addresses) {
  auto answer = [](Conn& conn, int) {
    while (conn.ReadRequest()) conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  RawServer v4(answer);
  HttpClient client;
  // "localhost" may resolve to ::1 first; the client goes on to 127.0.0.1.
  absl::StatusOr<HttpResponse> by_name =
      client.Do(Get("http://localhost:" + std::to_string(v4.port()) + "/"));
  ASSERT_TRUE(by_name.ok()) << by_name.status();
  EXPECT_EQ(by_name->body, "ok");

  RawServer v6(answer, /*ipv6=*/true);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  absl::StatusOr<HttpResponse> by_address =
      client.Do(Get("http://[::1]:" + std::to_string(v6.port()) + "/"));
  ASSERT_TRUE(by_address.ok()) << by_address.status();
  EXPECT_EQ(by_address->body, "ok");
}


// Answers every request on a connection until the client closes it.
void AnswerAll(RawServer& server, Conn& conn) {
  while (auto req = conn.ReadRequest()) {
    server.Saw(*req);
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
}

HttpClientOptions Pooled(std::shared_ptr<HttpConnectionPool> pool) {
  HttpClientOptions o;
  o.pool = std::move(pool);
  return o;
}

TEST(HttpConnectionPoolTest, ClientsOfOnePoolTakeTurnsOnOneConnection) {
  RawServer server([&](Conn& conn, int) { AnswerAll(server, conn); });
  auto pool = std::make_shared<HttpConnectionPool>();
  HttpClient a(Pooled(pool));
  HttpClient b(Pooled(pool));
  for (int i = 0; i < 6; ++i) {
    HttpClient& client = i % 2 == 0 ? a : b;
    absl::StatusOr<HttpResponse> resp = client.Do(Post(server.Url(), "post " + std::to_string(i)));
    ASSERT_TRUE(resp.ok()) << i << ": " << resp.status();
    EXPECT_EQ(resp->body, "ok");
    EXPECT_EQ(pool->Idle(), 1u) << "given back after post " << i;
  }
  EXPECT_EQ(server.connections(), 1);
  ASSERT_EQ(server.requests().size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(server.requests()[i].body, "post " + std::to_string(i));
}

TEST(HttpConnectionPoolTest, OnlyUsableConnectionsToTheSamePeerAreLent) {
  struct Case {
    std::string name;
    std::size_t pool_size;
    std::chrono::milliseconds max_idle;
    bool server_closes_idle;  // the first server ends a connection after one answer
    int first_server_connections;  // after two posts to it with one post to the other between
  } cases[] = {
      {"kept and lent", 8, 4000ms, false, 1},
      {"idle too long", 8, 0ms, false, 2},
      {"closed by the server while idle", 8, 4000ms, true, 2},
      {"pushed out by a newer idle connection", 1, 4000ms, false, 2},
      {"pool holds none", 0, 4000ms, false, 2},
  };
  for (const Case& c : cases) {
    RawServer first([&](Conn& conn, int) {
      if (!c.server_closes_idle) return AnswerAll(first, conn);
      if (auto req = conn.ReadRequest()) {
        first.Saw(*req);
        conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      }
    });
    RawServer second([&](Conn& conn, int) { AnswerAll(second, conn); });
    auto pool = std::make_shared<HttpConnectionPool>(c.pool_size);
    HttpClientOptions o = Pooled(pool);
    o.max_idle = c.max_idle;
    HttpClient a(o);
    HttpClient b(o);
    ASSERT_TRUE(a.Do(Post(first.Url(), "1")).ok()) << c.name;
    ASSERT_TRUE(b.Do(Post(second.Url(), "2")).ok()) << c.name;
    if (c.server_closes_idle) std::this_thread::sleep_for(50ms);  // the close reaches the client
    absl::StatusOr<HttpResponse> again = b.Do(Post(first.Url(), "3"));
    ASSERT_TRUE(again.ok()) << c.name << ": " << again.status();
    EXPECT_EQ(first.connections(), c.first_server_connections) << c.name;
    EXPECT_EQ(second.connections(), 1) << c.name;
    EXPECT_EQ(first.requests().size(), 2u) << c.name;  // nothing was sent twice
    EXPECT_LE(pool->Idle(), c.pool_size) << c.name;
  }
}

TEST(HttpConnectionPoolTest, ConnectionsThatCannotCarryAnotherRequestAreNotGivenBack) {
  struct Case {
    std::string name;
    std::string answer;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"server says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc",
       5s},
      {"answer framed by the close", "HTTP/1.1 200 OK\r\n\r\nbody", 5s},
      {"no answer in time", "", 200ms},
  };
  for (const Case& c : cases) {
    RawServer server([&](Conn& conn, int) {
      if (!conn.ReadRequest()) return;
      if (c.answer.empty()) return conn.Hold();
      conn.Write(c.answer);
    });
    auto pool = std::make_shared<HttpConnectionPool>();
    HttpClient client(Pooled(pool));
    (void)client.Do(Get(server.Url(), c.timeout));
    EXPECT_EQ(pool->Idle(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace omra
