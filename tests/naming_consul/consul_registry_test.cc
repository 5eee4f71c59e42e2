#include "naming/registry/consul/consul_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fake_consul_process.h"
#include "naming/naming.h"

namespace omra::naming {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::FakeConsulProcess;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

ConsulOptions FastOptions() {
  ConsulOptions o;
  o.request_timeout = std::chrono::seconds(5);
  o.wait = milliseconds(100);
  o.retry_base = milliseconds(10);
  o.retry_max = milliseconds(50);
  return o;
}

// One fake agent serves the whole suite; every test works on a service name of its own.
class ConsulTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new FakeConsulProcess(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  std::shared_ptr<Registry> Driver(Config c = {}) {
    if (c.Servers.empty()) c.Servers = {fake_.address()};
    c.Driver = "consul";
    absl::StatusOr<std::shared_ptr<Registry>> r = NewConsul(c, FastOptions());
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? *r : nullptr;
  }

  // Talks to the fake directly, as an operator or the agent's own checks would.
  long Put(const std::string& path, const FakeConsulProcess& fake) {
    HttpClient raw("http://" + fake.address(), {});
    absl::StatusOr<HttpResponse> r = raw.Do("PUT", path, "", std::chrono::seconds(5));
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? r->status : 0;
  }
  long Fail(const App& app) { return Put("/v1/agent/check/fail/service:" + app.ID, fake_); }

  static std::uint64_t Requests(const FakeConsulProcess& fake) { return RequestsOf(fake); }

 public:
  static std::uint64_t RequestsOf(const FakeConsulProcess& fake) {
    HttpClient raw("http://" + fake.address(), {});
    absl::StatusOr<HttpResponse> r = raw.Do("GET", "/fake/stats", "", std::chrono::seconds(5));
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? nlohmann::json::parse(r->body)["requests"].get<std::uint64_t>() : 0;
  }

 protected:
  void Register(Registry& driver, const App& app) {
    absl::StatusOr<NotifyStream> s = driver.Register(app);
    ASSERT_TRUE(s.ok()) << s.status();
    ASSERT_NE(*s, nullptr);
    EXPECT_EQ((*s)->Capacity(), 1u);
  }

  static std::optional<WatchResponse> Next(const WatchStream& stream) {
    return stream->ReceiveFor(std::chrono::seconds(3));
  }

  static FakeConsulProcess* shared_;
  const FakeConsulProcess& fake_ = *shared_;
  const std::string name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const App a_ = NewApp(name_, "127.0.0.1", 8001, {{"zone", "a"}});
  const App b_ = NewApp(name_, "127.0.0.2", 8002, {{"zone", "b"}});
  const App c_ = NewApp(name_, "127.0.0.3", 8003);
};

FakeConsulProcess* ConsulTest::shared_ = nullptr;

// The watch and the periodic re-read must agree, or the cache flips between
// them: both list passing instances only.
TEST_F(ConsulTest, DiscoverAndWatchBothListOnlyPassingInstances) {
  std::shared_ptr<Registry> driver = Driver();
  for (const App& app : {a_, b_, c_}) Register(*driver, app);
  ASSERT_EQ(Fail(c_), 200);

  absl::StatusOr<std::vector<App>> all = driver->Discover(name_);
  ASSERT_TRUE(all.ok()) << all.status();
  // Discovery carries no metadata; ID and Address are rebuilt from name, host and port.
  EXPECT_THAT(*all, ElementsAre(NewApp(name_, "127.0.0.1", 8001), NewApp(name_, "127.0.0.2", 8002)));

  absl::StatusOr<WatchStream> stream = driver->Watch(name_);
  ASSERT_TRUE(stream.ok()) << stream.status();
  std::optional<WatchResponse> resp = Next(*stream);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->AppName, name_);
  EXPECT_FALSE(resp->Canceled);
  EXPECT_TRUE(resp->Error.ok());
  EXPECT_THAT(resp->Apps, ElementsAre(a_, b_));  // with metadata
}

// Only the status "passing" passes: an empty or unknown check status is not
// health, in the watch nor in the re-read.
TEST_F(ConsulTest, EmptyOrUnknownCheckStatusIsNotPassing) {
  std::shared_ptr<Registry> driver = Driver();
  for (const App& app : {a_, b_, c_}) Register(*driver, app);
  HttpClient raw("http://" + fake_.address(), {});
  for (const auto& [app, status] : {std::pair{b_, ""}, std::pair{c_, "bogus"}}) {
    absl::StatusOr<HttpResponse> r =
        raw.Do("PUT", "/fake/status/" + app.ID, status, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok() && r->status == 200) << app.ID;
  }
  EXPECT_THAT(*driver->Discover(name_), ElementsAre(NewApp(name_, "127.0.0.1", 8001)));
  std::optional<WatchResponse> resp = Next(*driver->Watch(name_));
  ASSERT_TRUE(resp.has_value());
  EXPECT_THAT(resp->Apps, ElementsAre(a_));
}

// A port must be an integer from 0 to 65535; other instances are logged and skipped.
TEST_F(ConsulTest, InstancesWithBadPortsAreSkippedWithALogLine) {
  auto lines = std::make_shared<Channel<std::string>>(100);
  ConsulOptions options = FastOptions();
  options.logger = LineLogger([lines](std::string_view l) { lines->TrySend(std::string(l)); });
  std::shared_ptr<Registry> driver = *NewConsul(Config{"consul", {fake_.address()}, "", ""}, options);
  Register(*driver, a_);
  HttpClient raw("http://" + fake_.address(), {});
  for (const char* port : {"80.5", "-1", "1e300", "65536"}) {
    const std::string body = R"({"ID":"bad-)" + std::string(port) + R"(","Name":")" + name_ +
                             R"(","Address":"127.0.0.9","Port":)" + port + "}";
    absl::StatusOr<HttpResponse> r =
        raw.Do("PUT", "/v1/agent/service/register", body, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok() && r->status == 200) << port << " " << (r.ok() ? r->body : "");
  }
  EXPECT_THAT(*driver->Discover(name_), ElementsAre(NewApp(name_, "127.0.0.1", 8001)));
  std::optional<WatchResponse> resp = Next(*driver->Watch(name_));
  ASSERT_TRUE(resp.has_value());
  EXPECT_THAT(resp->Apps, ElementsAre(a_));
  std::optional<std::string> line = lines->ReceiveFor(std::chrono::seconds(1));
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr("consul: skip instance bad-"));
  EXPECT_THAT(*line, HasSubstr("is not an integer from 0 to 65535"));
}

// A server that answers blocking queries at once (index unchanged, or 0) must
// not make the watch spin: at most about one query a second.
TEST(ConsulMisbehavingServerTest, InstantAnswersToBlockingQueriesAreRateLimited) {
  for (const char* mode : {"at-once", "zero-index"}) {
    FakeConsulProcess fake({"--blocking", mode});
    ConsulOptions options = FastOptions();
    options.logger = LineLogger([](std::string_view) {});
    std::shared_ptr<Registry> driver =
        *NewConsul(Config{"consul", {fake.address()}, "", ""}, options);
    const App app = NewApp("spin", "127.0.0.1", 8001);
    ASSERT_TRUE(driver->Register(app).ok());
    WatchStream stream = *driver->Watch("spin");
    std::optional<WatchResponse> first = stream->ReceiveFor(std::chrono::seconds(3));
    ASSERT_TRUE(first.has_value()) << mode;
    EXPECT_THAT(first->Apps, ElementsAre(app)) << mode;
    const std::uint64_t before = ConsulTest::RequestsOf(fake);
    std::this_thread::sleep_for(milliseconds(2500));
    const std::uint64_t queries = ConsulTest::RequestsOf(fake) - before;
    // Unchanged answers are not delivered again, and the plan pauses a second
    // between them: 2.5 s allow three queries (the fake answered thousands).
    EXPECT_LE(queries, 4u) << mode;
    EXPECT_GE(queries, 1u) << mode;
    EXPECT_FALSE(stream->ReceiveFor(milliseconds(10)).has_value()) << mode;
  }
}

TEST_F(ConsulTest, WatchAnswersOnlyWhenServiceChanges) {
  std::shared_ptr<Registry> driver = Driver();
  Register(*driver, a_);
  WatchStream stream = *driver->Watch(name_);
  ASSERT_THAT(Next(stream)->Apps, ElementsAre(a_));
  // Several blocking waits run out unchanged: nothing is delivered.
  EXPECT_FALSE(stream->ReceiveFor(milliseconds(350)).has_value());
  // Another service changing does not wake this one either.
  Register(*driver, NewApp(name_ + "-other", "127.0.0.1", 9000));
  EXPECT_FALSE(stream->ReceiveFor(milliseconds(250)).has_value());
  Register(*driver, b_);
  EXPECT_THAT(Next(stream)->Apps, ElementsAre(a_, b_));
  ASSERT_TRUE(driver->Deregister(a_).ok());
  EXPECT_THAT(Next(stream)->Apps, ElementsAre(b_));
}

// With nothing passing the response still names the service, so the cache
// entry empties instead of keeping dead instances until the next re-read.
TEST_F(ConsulTest, NoPassingInstanceGivesTheServiceWithAnEmptyList) {
  std::shared_ptr<Registry> driver = Driver();
  Register(*driver, a_);
  ASSERT_EQ(Fail(a_), 200);
  std::optional<WatchResponse> resp = Next(*driver->Watch(name_));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->AppName, name_);
  EXPECT_THAT(resp->Apps, IsEmpty());
}

TEST_F(ConsulTest, ServiceWithoutAddressHasEmptyHostAndPortOnlyAddress) {
  std::shared_ptr<Registry> driver = Driver();
  Register(*driver, NewApp(name_, "", 7000));
  absl::StatusOr<std::vector<App>> apps = driver->Discover(name_);
  ASSERT_TRUE(apps.ok()) << apps.status();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].Host, "");
  EXPECT_EQ((*apps)[0].Address, ":7000");
  EXPECT_EQ((*apps)[0].ID, name_ + "::7000");
}

TEST_F(ConsulTest, DeregisterRemovesAndUnknownIdIsNoError) {
  std::shared_ptr<Registry> driver = Driver();
  Register(*driver, a_);
  EXPECT_TRUE(driver->Deregister(a_).ok());
  EXPECT_THAT(*driver->Discover(name_), IsEmpty());
  EXPECT_TRUE(driver->Deregister(a_).ok());
  EXPECT_TRUE(driver->Deregister(NewApp("never", "127.0.0.1", 1)).ok());
  // An ID with characters that mean something in a URL stays one path segment.
  EXPECT_TRUE(driver->Deregister(NewApp("a/../b?x=1#", "127.0.0.1", 1)).ok());
}

TEST_F(ConsulTest, OnlyFirstEndpointIsContacted) {
  FakeConsulProcess second;
  std::shared_ptr<Registry> driver =
      Driver(Config{"", {fake_.address(), second.address()}, "", ""});
  Register(*driver, a_);
  ASSERT_TRUE(driver->Discover(name_).ok());
  ASSERT_TRUE(Next(*driver->Watch(name_)).has_value());
  ASSERT_TRUE(driver->Deregister(a_).ok());
  EXPECT_GE(Requests(fake_), 4u);
  EXPECT_EQ(Requests(second), 0u);
}

TEST_F(ConsulTest, PasswordIsSentAsAclToken) {
  FakeConsulProcess guarded({"--token", "s3cret-token"});
  std::shared_ptr<Registry> with =
      Driver(Config{"", {guarded.address()}, "ignored-user", "s3cret-token"});
  Register(*with, a_);
  EXPECT_THAT(*with->Discover(name_), ElementsAre(NewApp(name_, "127.0.0.1", 8001)));

  std::shared_ptr<Registry> wrong = Driver(Config{"", {guarded.address()}, "", "other"});
  absl::StatusOr<std::vector<App>> refused = wrong->Discover(name_);
  EXPECT_THAT(refused.status().message(), HasSubstr("403"));
  EXPECT_THAT(refused.status().message(), Not(HasSubstr("other")));
  EXPECT_FALSE(Driver(Config{"", {guarded.address()}, "", ""})->Register(b_).ok());
}

TEST(ConsulNewTest, EndpointForms) {
  EXPECT_EQ(NewConsul(Config{"consul", {}, "", ""}).status().message(),
            "consul: no endpoint configured");
  EXPECT_EQ(NewConsul(Config{"consul", {""}, "", ""}).status().message(),
            "consul: no endpoint configured");
  EXPECT_TRUE(NewConsul(Config{"consul", {"http://127.0.0.1:8500/"}, "", ""}).ok());
  EXPECT_TRUE(NewConsul(Config{"consul", {"[::1]:8500"}, "", ""}).ok());
  // No TLS here: an https endpoint is refused rather than spoken to in clear.
  const absl::Status https = NewConsul(Config{"consul", {"https://127.0.0.1:8501"}, "", ""}).status();
  EXPECT_EQ(https.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(https.message(), HasSubstr("unsupported URL scheme \"https\""));
}

TEST(ConsulNewTest, UnreachableAgentIsAnErrorOfTheQueryNotOfConstruction) {
  // A loopback port that nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto lines = std::make_shared<Channel<std::string>>(100);
  ConsulOptions options = FastOptions();
  options.logger = LineLogger([lines](std::string_view l) { lines->TrySend(std::string(l)); });
  absl::StatusOr<std::shared_ptr<Registry>> driver =
      NewConsul(Config{"consul", {endpoint}, "", "token-value"}, options);
  ASSERT_TRUE(driver.ok());
  absl::StatusOr<std::vector<App>> apps = (*driver)->Discover("receiver");
  EXPECT_EQ(apps.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(apps.status().message(), HasSubstr(endpoint));
  // The watch keeps retrying inside its plan and delivers nothing.
  WatchStream stream = *(*driver)->Watch("receiver");
  EXPECT_FALSE(stream->ReceiveFor(milliseconds(100)).has_value());
  std::optional<std::string> line = lines->ReceiveFor(std::chrono::seconds(3));
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr("consul: watch of service receiver failed: GET http://" + endpoint +
                               "/v1/health/service/receiver: "));
  EXPECT_THAT(*line, Not(HasSubstr("token-value")));
}

TEST_F(ConsulTest, FacadeOverConsulKeepsPassingInstancesFromWatch) {
  absl::StatusOr<std::shared_ptr<Registry>> driver =
      NewConsul(Config{"consul", {fake_.address()}, "", ""}, FastOptions());
  ASSERT_TRUE(driver.ok());
  for (const App& app : {a_, b_, c_}) Register(**driver, app);
  ASSERT_EQ(Fail(c_), 200);
  Options o;
  o.logger = LineLogger([](std::string_view) {});
  o.stdout_writer = [](std::string_view) {};
  Naming naming(*driver, std::make_shared<Random>(), std::move(o));
  // The first read lists the passing instances, as the watch does.
  absl::StatusOr<std::vector<App>> first = naming.DiscoverAll(name_);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 2u);
  // The watch files passing instances only. Its first answer may come before or
  // after that read, so a later change decides what the cache ends with.
  const App d = NewApp(name_, "127.0.0.4", 8004, {{"zone", "d"}});
  Register(**driver, d);
  const auto passing = UnorderedElementsAre(a_, b_, d);  // with metadata: from the watch
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!::testing::Matches(passing)(naming.container().Get(name_)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_THAT(*naming.DiscoverAll(name_), UnorderedElementsAre(a_, b_, d));
}

}  // namespace
}  // namespace omra::naming
