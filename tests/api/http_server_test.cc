#include "api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace omra::api {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One answer as read off the wire.
struct Answer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

// A plain TCP client that writes exactly the bytes a test gives it.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed the connection under the write.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The next answer, framed by Content-Length (an answer to HEAD has no
  // body); nullopt on end of stream or when nothing complete arrives within
  // `wait`.
  std::optional<Answer> Read(std::chrono::milliseconds wait = 5s, bool head_only = false) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    Answer answer;
    answer.head = buffer_.substr(0, end + 2);
    answer.status = std::atoi(answer.head.c_str() + 9);
    std::size_t length = 0;
    if (const std::size_t at = answer.head.find("\r\nContent-Length: ");
        at != std::string::npos && !head_only) {
      length = std::strtoul(answer.head.c_str() + at + 18, nullptr, 10);
    }
    buffer_.erase(0, end + 4);
    while (buffer_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }
  // True when the server closes the connection within `wait` (whatever else
  // it sends first is dropped).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (!Fill(deadline)) return eof_;
    }
  }

 private:
  // Reads more; false at end of stream, on error or at the deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// Handlers held until the test opens the gate; counts how many run at once.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++running_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --running_;
  }
  bool WaitRunning(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return running_ == n; });
  }
  std::size_t running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::size_t most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::size_t most_ = 0;
  bool open_ = false;
};

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Time-outs in milliseconds so that the tests of them run fast.
HttpServerOptions FastOptions() {
  HttpServerOptions o;
  o.keep_alive = 300ms;
  o.request_timeout = 300ms;
  o.write_timeout = 2s;
  o.linger = 500ms;
  o.worker_idle = 100ms;
  return o;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.Open();
    StopServer();
  }

  void Start(HttpServerOptions options = FastOptions()) {
    server_ = std::make_unique<HttpServer>(options);
    server_->Get("/hello", [](const HttpRequest&, HttpResponse& res) {
      res.SetContent("hello", "text/plain");
    });
    server_->Post("/echo", [](const HttpRequest& req, HttpResponse& res) {
      res.SetContent(req.body, "application/octet-stream");
    });
    server_->Get("/show", [](const HttpRequest& req, HttpResponse& res) {
      res.SetContent(req.path + "|" + req.query + "|" + req.Header("x-thing"), "text/plain");
    });
    server_->Get("/slow", [](const HttpRequest&, HttpResponse& res) {
      std::this_thread::sleep_for(50ms);
      res.SetContent("slow", "text/plain");
    });
    server_->Get("/held", [this](const HttpRequest&, HttpResponse& res) {
      gate_.Pass();
      res.SetContent("held", "text/plain");
    });
    server_->Get("/big", [](const HttpRequest&, HttpResponse& res) {
      res.SetContent(std::string(32 << 20, 'b'), "application/octet-stream");
    });
    server_->Get("/boom", [](const HttpRequest&, HttpResponse&) {
      throw std::runtime_error("boom");
    });
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0).ok());
    port_ = server_->port();
    thread_ = std::thread([this] { listen_result_ = server_->Listen(); });
    for (int i = 0; i < 500 && !server_->IsRunning(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(server_->IsRunning());
  }
  void StopServer() {
    if (server_ == nullptr) return;
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  // The server still answers a fresh connection.
  void ExpectServing() {
    RawClient c(port_);
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::optional<Answer> a = c.Read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "hello");
  }

  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::atomic<bool> listen_result_{false};
  int port_ = 0;
  Gate gate_;
};

TEST(ParseRequestHeadTest, RulesOfTheRequestHead) {
  HttpServerOptions limits;
  limits.max_headers = 3;
  limits.max_body_bytes = 100;
  struct Case {
    std::string head;
    int error;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 0},
      {"GET / HTTP/1.1\n\n", 0},                          // bare LF line ends
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 0},
      {"GET /a HTTP/1.1\r\nA: 1\r\nB:2\r\nC:  3 \r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", 0},
      {"FOO / HTTP/1.1\r\n\r\n", 400},                    // unknown method
      {"get / HTTP/1.1\r\n\r\n", 400},                    // methods are case-sensitive
      {"GET /\r\n\r\n", 400},                             // no version
      {"GET  / HTTP/1.1\r\n\r\n", 400},                   // two blanks
      {"GET / HTTP/1.1 \r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\n\r\n", 400},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400},                // control byte in the target
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 400},            // raw non-ASCII target
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1x\r\n\r\n", 400},
      {"GET / http/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA : x\r\n\r\n", 400},           // blank before the colon
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},  // obsolete line folding
      {"GET / HTTP/1.1\r\nA: x\x00y\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nA: x\ry\r\n\r\n", 400},         // CR inside a line
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(ParseRequestHead(c.head, limits).error, c.error);
  }
  limits.max_header_bytes = 20;
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nA: 1234\r\n\r\n", limits).error, 431);
  EXPECT_EQ(ParseRequestHead("GET /123456789012345 HTTP/1.1\r\n\r\n", limits).error, 414);
}

TEST(ParseRequestHeadTest, FieldsOfASoundHead) {
  const ParsedHead h = ParseRequestHead(
      "POST /a%20b/%zz?x=%2B1+2 HTTP/1.1\r\nHost: h\r\nCONTENT-LENGTH: 7\r\nOrigin:  http://o \r\n"
      "Expect: 100-Continue\r\n\r\n",
      HttpServerOptions{});
  ASSERT_EQ(h.error, 0);
  EXPECT_EQ(h.request.method, "POST");
  EXPECT_EQ(h.request.target, "/a%20b/%zz?x=%2B1+2");
  EXPECT_EQ(h.request.path, "/a b/%zz");  // a malformed escape is kept
  EXPECT_EQ(h.request.query, "x=+1+2");
  EXPECT_EQ(h.request.Header("origin"), "http://o");
  EXPECT_FALSE(h.request.HasHeader("Referer"));
  EXPECT_EQ(h.content_length, 7u);
  EXPECT_TRUE(h.keep_alive);
  EXPECT_TRUE(h.expect_continue);

  struct Case {
    const char* head;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRequestHead(c.head, HttpServerOptions{}).keep_alive, c.keep_alive) << c.head;
  }
}

TEST_F(HttpServerTest, MalformedRequestsAnswerTheirErrorCloseAndServingGoesOn) {
  Start();
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, "400 bad request"},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400, "400 bad request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400, "400 bad request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411,
       "411 length required: send the body with a Content-Length"},
      {"GET /hello HTTP/3.0\r\n\r\n", 505, "505 http version not supported"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 414, "414 request line too long"},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "431 request header fields too large"},
      {"GET / HTTP/1.1\r\n" + [] {
         std::string many;
         for (int i = 0; i < 150; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
         return many;
       }() + "\r\n",
       431, "431 request header fields too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    RawClient client(port_);
    client.Send(c.request);
    std::optional<Answer> answer = client.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_THAT(answer->head, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(client.ClosedWithin(2s));
    ExpectServing();
  }
}

TEST_F(HttpServerTest, OversizedBodyIsRefusedAndTheClientStillReadsTheAnswer) {
  HttpServerOptions options = FastOptions();
  options.max_body_bytes = 1000;
  Start(options);
  // The client writes the whole body before it reads: the server must take
  // it in (and throw it away) rather than reset the connection.
  RawClient client(port_);
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nContent-Length: 400000\r\n\r\n"));
  ASSERT_TRUE(client.Send(std::string(400000, 'x')));
  std::optional<Answer> answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->body, "413 request body too large");
  EXPECT_TRUE(client.ClosedWithin(2s));

  // At the limit the body is served.
  RawClient fits(port_);
  ASSERT_TRUE(fits.Send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" +
                        std::string(1000, 'y')));
  answer = fits.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::string(1000, 'y'));
}

TEST_F(HttpServerTest, BodiesInProgressShareOneBudget) {
  HttpServerOptions options = FastOptions();
  options.max_body_bytes = 1000;
  options.max_bodies_bytes = 1500;
  options.request_timeout = 5s;
  Start(options);
  RawClient first(port_);  // holds 1000 bytes of the budget while its body trickles in
  ASSERT_TRUE(first.Send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc"));
  std::this_thread::sleep_for(50ms);
  RawClient refused(port_);
  ASSERT_TRUE(refused.Send("POST /echo HTTP/1.1\r\nContent-Length: 600\r\n\r\n"));
  std::optional<Answer> answer = refused.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
  EXPECT_TRUE(refused.ClosedWithin(2s));
  RawClient fits(port_);
  ASSERT_TRUE(fits.Send("POST /echo HTTP/1.1\r\nContent-Length: 500\r\n\r\n" +
                        std::string(500, 'f')));
  answer = fits.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);

  ASSERT_TRUE(first.Send(std::string(997, 'x')));
  answer = first.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "abc" + std::string(997, 'x'));
  // Answered: its part of the budget is free again.
  RawClient again(port_);
  ASSERT_TRUE(again.Send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" +
                         std::string(1000, 'a')));
  answer = again.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);

  // A client that goes away in the middle of its body frees its part too.
  for (int i = 0; i < 3; ++i) {
    {
      RawClient gone(port_);
      ASSERT_TRUE(gone.Send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc"));
      std::this_thread::sleep_for(20ms);
    }
    RawClient next(port_);
    ASSERT_TRUE(next.Send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" +
                          std::string(1000, 'n')));
    answer = next.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << i;
  }
}

TEST_F(HttpServerTest, SilentClientsAreCutOffWithoutHoldingOthersUp) {
  HttpServerOptions options = FastOptions();
  options.request_timeout = 1s;
  options.keep_alive = 1s;
  Start(options);
  RawClient half(port_);
  ASSERT_TRUE(half.Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));  // and nothing more
  RawClient trickle(port_);
  ASSERT_TRUE(trickle.Send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  RawClient idle(port_);  // connects and never sends

  const auto begin = std::chrono::steady_clock::now();
  ExpectServing();  // while the three hold their connections
  EXPECT_FALSE(half.Read(0ms).has_value());

  std::optional<Answer> answer = half.Read(3s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 408);
  EXPECT_TRUE(half.ClosedWithin(1s));
  answer = trickle.Read(3s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 408);
  EXPECT_TRUE(idle.ClosedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
  ExpectServing();
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Start();
  RawClient client(port_);
  // The first is slow: answers written as handlers finish would come out of
  // order.
  ASSERT_TRUE(client.Send(
      "GET /slow HTTP/1.1\r\n\r\n"
      "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst"
      "\r\n"  // a stray line end between requests is ignored
      "GET /show?q=1 HTTP/1.1\r\nX-Thing: t\r\n\r\n"
      "POST /echo HTTP/1.1\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond"));
  std::vector<std::string> bodies;
  while (std::optional<Answer> answer = client.Read(2s)) bodies.push_back(answer->body);
  EXPECT_THAT(bodies, ::testing::ElementsAre("slow", "first", "/show|q=1|t", "second"));
  EXPECT_TRUE(client.ClosedWithin(1s));
}

TEST_F(HttpServerTest, KeepAliveReusesTheConnectionAndCloseEndsIt) {
  Start();
  RawClient client(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\n\r\n"));
    std::optional<Answer> answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->body, "hello");
    EXPECT_THAT(answer->head, HasSubstr("\r\nKeep-Alive: timeout=1\r\n"));
  }
  struct Case {
    const char* request;
    bool stays_open;
  } cases[] = {
      {"GET /hello HTTP/1.0\r\n\r\n", false},
      {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient one(port_);
    ASSERT_TRUE(one.Send(c.request));
    std::optional<Answer> answer = one.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "hello");
    EXPECT_EQ(one.ClosedWithin(100ms), !c.stays_open);
  }
  // An idle keep-alive connection is closed after the keep-alive time.
  EXPECT_TRUE(client.ClosedWithin(2s));
}

TEST_F(HttpServerTest, HeadExpectContinueAndHandlerFailures) {
  Start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send("HEAD /hello HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n\r\n"));
  std::optional<Answer> head = client.Read(5s, /*head_only=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_THAT(head->head, HasSubstr("\r\nContent-Length: 5\r\n"));
  // No body came with the HEAD answer: the next bytes are the GET's answer.
  std::optional<Answer> get = client.Read();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hello");

  RawClient cont(port_);
  ASSERT_TRUE(cont.Send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::optional<Answer> go_on = cont.Read();
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(cont.Send("data"));
  std::optional<Answer> echoed = cont.Read();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->body, "data");

  httplib::Client http("127.0.0.1", port_);
  auto res = http.Get("/boom");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(res->body, IsEmpty());
  res = http.Get("/nowhere");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  ExpectServing();
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsAndLetsRequestsInFlightFinish) {
  Start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.Read().has_value());  // now an idle keep-alive connection
  RawClient busy(port_);
  ASSERT_TRUE(busy.Send("GET /held HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitRunning(1));

  server_->Stop();
  EXPECT_TRUE(idle.ClosedWithin(1s));
  EXPECT_FALSE(RawClient(port_).connected());  // the listening socket is gone
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server_->IsRunning());           // waiting for the held request
  gate_.Open();
  std::optional<Answer> answer = busy.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "held");
  EXPECT_THAT(answer->head, HasSubstr("\r\nConnection: close\r\n"));
  thread_.join();
  EXPECT_TRUE(listen_result_);
  EXPECT_FALSE(server_->IsRunning());
}

// A readable stop descriptor stops the server as Stop does; an answer the
// client does not take is cut off after the stop time-out, long before its
// write time-out, so the stop does not wait on a stalled client. The server
// leaves the descriptor's data for its owner.
TEST_F(HttpServerTest, StopDescriptorStopsAndAStalledAnswerIsCutAtTheStopTimeout) {
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  HttpServerOptions options = FastOptions();
  options.write_timeout = 10min;
  options.stop_timeout = 100ms;
  options.stop_fd = stop[0];
  Start(options);
  RawClient stalled(port_);
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\n\r\n"));  // and never reads
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.Read().has_value());

  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  EXPECT_TRUE(idle.ClosedWithin(5s));
  thread_.join();  // without the stop time-out this would wait 10 minutes
  EXPECT_TRUE(listen_result_);
  EXPECT_FALSE(RawClient(port_).connected());
  pollfd p{stop[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST_F(HttpServerTest, StopBeforeListenEndsListenAtOnce) {
  server_ = std::make_unique<HttpServer>(FastOptions());
  ASSERT_TRUE(server_->Bind("127.0.0.1", 0).ok());
  server_->Stop();
  EXPECT_TRUE(server_->Listen());
}

TEST_F(HttpServerTest, BindFailureNamesTheCause) {
  Start();
  HttpServer second;
  const absl::Status status = second.Bind("127.0.0.1", port_);
  EXPECT_EQ(status.message(), "Address already in use");
  EXPECT_FALSE(second.Listen());  // nothing to serve on
}

TEST_F(HttpServerTest, HandlersRunOnAtMostMaxWorkersAndTheRestQueue) {
  HttpServerOptions options = FastOptions();
  options.max_workers = 2;
  Start(options);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send("GET /held HTTP/1.1\r\n\r\n"));
  }
  ASSERT_TRUE(gate_.WaitRunning(2));
  std::this_thread::sleep_for(100ms);  // room to overrun the cap
  EXPECT_EQ(gate_.running(), 2u);
  gate_.Open();
  for (auto& c : clients) {
    std::optional<Answer> answer = c->Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "held");
  }
  EXPECT_EQ(gate_.most(), 2u);
}

TEST_F(HttpServerTest, AnIdleServerHoldsOneThread) {
  const std::size_t before = ThreadCount();
  Start();
  EXPECT_EQ(ThreadCount(), before + 1);  // no worker before the first request
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send("GET /held HTTP/1.1\r\n\r\n"));
  }
  ASSERT_TRUE(gate_.WaitRunning(3));
  EXPECT_EQ(ThreadCount(), before + 4);
  gate_.Open();
  for (auto& c : clients) ASSERT_TRUE(c->Read().has_value());
  // Workers end after their idle time (100 ms here).
  for (int i = 0; i < 250 && ThreadCount() != before + 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ThreadCount(), before + 1);
  ExpectServing();  // and come back on demand
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitWaitForARoom) {
  HttpServerOptions options = FastOptions();
  options.max_connections = 2;
  options.keep_alive = 400ms;
  Start(options);
  RawClient a(port_);
  RawClient b(port_);
  ASSERT_TRUE(a.Send("GET /hello HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /hello HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(a.Read().has_value());
  ASSERT_TRUE(b.Read().has_value());
  RawClient c(port_);  // accepted by the kernel, not yet by the server
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(c.Read(150ms).has_value());
  std::optional<Answer> answer = c.Read(3s);  // once a and b have timed out
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "hello");
}

// Random bytes, and sound requests with bytes flipped, never crash the
// server nor stop it serving.
TEST_F(HttpServerTest, ArbitraryBytesNeverStopTheServer) {
  Start();
  std::mt19937 rng(20261216);
  const std::string sound =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
  for (int i = 0; i < 1000; ++i) {
    std::string bytes;
    if (i % 2 == 0) {
      bytes = sound;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        bytes[rng() % bytes.size()] = static_cast<char>(rng() % 256);
      }
    } else {
      bytes.resize(rng() % 200);
      for (char& c : bytes) c = static_cast<char>(rng() % 256);
    }
    RawClient client(port_);
    client.Send(bytes);
    client.ClosedWithin(1ms);
  }
  ExpectServing();
}

}  // namespace
}  // namespace omra::api
