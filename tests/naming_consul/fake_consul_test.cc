// The test double itself: bad requests get a clear refusal and change nothing,
// blocking queries wait for a change of their own service.
#include "fake_consul.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace omra::fakeconsul {
namespace {

using ::testing::HasSubstr;

class FakeConsulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    serving_ = std::thread([this] { server_.Serve(); });
  }
  void TearDown() override {
    server_.Stop();
    serving_.join();
  }

  httplib::Result Put(const std::string& path, const std::string& body) {
    return Client().Put(path, body, "application/json");
  }
  httplib::Result Get(const std::string& path) { return Client().Get(path); }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    return c;
  }
  std::string Index(const std::string& name) {
    httplib::Result r = Get("/v1/health/service/" + name);
    return r ? r->get_header_value("X-Consul-Index") : "";
  }

  FakeConsul server_{Options{}};
  int port_ = 0;
  std::thread serving_;
};

TEST_F(FakeConsulTest, BadRequestsAreRefusedClearlyAndChangeNothing) {
  ASSERT_EQ(Put("/v1/agent/service/register", R"({"Name":"s","ID":"s1","Port":80})")->status, 200);
  const std::string before = Index("s");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"PUT", "/v1/agent/service/register", "not json", 400, "Request decode failed"},
      {"PUT", "/v1/agent/service/register", R"({"ID":"s1"})", 400, "Missing service name"},
      {"PUT", "/v1/agent/service/register", R"({"Name":"s","ID":"s1","Port":"80"})", 400,
       "Request decode failed"},
      {"PUT", "/v1/agent/service/register", R"({"Name":"s","ID":"s1","Meta":{"k":1}})", 400,
       "Request decode failed"},
      {"PUT", "/v1/agent/service/register",
       R"({"Name":"s","ID":"s1","Check":{"Interval":"10s","Timeout":"5s"}})", 400, "missing TCP"},
      {"PUT", "/v1/agent/service/register",
       R"({"Name":"s","ID":"s1","Check":{"TCP":"h:1","Interval":"often","Timeout":"5s"}})", 400,
       "bad Interval"},
      {"PUT", "/v1/agent/service/deregister/nope", "", 404, "Unknown service ID"},
      {"PUT", "/v1/agent/check/fail/service:nope", "", 404, "Unknown check ID"},
      {"GET", "/v1/health/service/s?index=abc", "", 400, "Invalid index"},
      {"GET", "/v1/health/service/s?index=1&wait=5", "", 400, "Invalid wait time"},
  };
  for (const Case& c : cases) {
    httplib::Result r = std::string(c.method) == "PUT" ? Put(c.path, c.body) : Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    EXPECT_THAT(r->body, HasSubstr(c.text)) << c.path << " " << c.body;
  }
  EXPECT_EQ(Index("s"), before);
  nlohmann::json entries = nlohmann::json::parse(Get("/v1/health/service/s")->body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["Service"]["Port"], 80);
}

TEST_F(FakeConsulTest, BlockingQueryReturnsWhenItsServiceChanges) {
  ASSERT_EQ(Put("/v1/agent/service/register", R"({"Name":"s","ID":"s1"})")->status, 200);
  const std::string index = Index("s");
  auto waiting = std::async(
      std::launch::async, [&] { return Get("/v1/health/service/s?index=" + index + "&wait=10s"); });
  // Another service changing leaves the query waiting.
  ASSERT_EQ(Put("/v1/agent/service/register", R"({"Name":"other","ID":"o1"})")->status, 200);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(Put("/v1/agent/check/fail/service:s1", "")->status, 200);
  httplib::Result r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_GT(std::stoull(r->get_header_value("X-Consul-Index")), std::stoull(index));
  EXPECT_EQ(nlohmann::json::parse(r->body)[0]["Checks"][1]["Status"], "critical");
  // ?passing leaves the critical instance out.
  EXPECT_EQ(Get("/v1/health/service/s?passing")->body, "[]");
}

// A loopback listener for TCP checks to reach.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(FakeConsulChecksTest, RunsTcpChecksAndDropsLongCriticalServices) {
  Options options;
  options.run_checks = true;
  FakeConsul server(options);
  const int port = server.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.Serve(); });
  httplib::Client client("127.0.0.1", port);
  auto status = [&]() -> std::string {
    httplib::Result r = client.Get("/v1/health/service/s");
    if (!r) return "no answer";
    nlohmann::json entries = nlohmann::json::parse(r->body);
    return entries.empty() ? "gone" : entries[0]["Checks"][1]["Status"].get<std::string>();
  };
  auto eventually = [&](const std::string& want) {
    for (int i = 0; i < 300 && status() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status();
  };

  Listener target;
  const std::string body = R"({"Name":"s","ID":"s1","Check":{"TCP":"127.0.0.1:)" +
                           std::to_string(target.port()) +
                           R"(","Interval":"20ms","Timeout":"100ms",)"
                           R"("DeregisterCriticalServiceAfter":"200ms"}})";
  ASSERT_EQ(client.Put("/v1/agent/service/register", body, "application/json")->status, 200);
  EXPECT_EQ(eventually("passing"), "passing");
  target.Close();
  EXPECT_EQ(eventually("critical"), "critical");
  EXPECT_EQ(eventually("gone"), "gone");
  server.Stop();
  serving.join();
}

TEST(ParseDurationMsTest, ConsulDurations) {
  struct Case {
    const char* text;
    std::int64_t ms;
  } cases[] = {{"150ms", 150}, {"10s", 10000}, {"5m", 300000}, {"1h", 3600000}, {"5", -1},
               {"", -1},       {"s", -1},      {"1.5s", -1},   {"-1s", -1}};
  for (const Case& c : cases) EXPECT_EQ(ParseDurationMs(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace omra::fakeconsul
