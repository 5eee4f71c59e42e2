// The etcd driver against a real etcd server on loopback.
#include "naming/registry/etcd/etcd_registry.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "etcd_fixture/etcd_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::naming {
// Readable failure messages.
void PrintTo(const App& app, std::ostream* os) { *os << app.String(); }
}  // namespace omra::naming

namespace omra::naming::etcd {
namespace {

using omra::testing::Etcdctl;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

std::vector<std::string> Addresses(const std::vector<App>& apps) {
  std::vector<std::string> out;
  for (const App& a : apps) out.push_back(a.Address);
  return out;
}

// Opens once, for the watch task that has taken its snapshot.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class EtcdRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = omra::testing::FixtureEndpoint();
    ASSERT_FALSE(endpoint_.empty()) << "no etcd fixture endpoint: run this test through ctest";
    service_ = std::string("svc-") + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::unique_ptr<EtcdRegistry> NewRegistry(EtcdOptions options = {}) {
    options.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(diag_mu_);
      diagnostics_.emplace_back(line);
    };
    auto registry = EtcdRegistry::New(Config{"etcd", {endpoint_}, "", ""}, std::move(options));
    EXPECT_TRUE(registry.ok()) << registry.status();
    return registry.ok() ? *std::move(registry) : nullptr;
  }

  std::string Key(const std::string& suffix) const { return "/naming/" + service_ + "/" + suffix; }

  void Put(const std::string& key, const std::string& value) {
    auto r = Etcdctl(endpoint_, {"put", "--", key, value});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  void Delete(const std::string& key) {
    auto r = Etcdctl(endpoint_, {"del", "--", key});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // The key's record as etcdctl shows it: {} when absent.
  nlohmann::json Record(const std::string& key) {
    auto r = Etcdctl(endpoint_, {"get", "-w", "json", "--", key});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    if (j.is_discarded() || !j.contains("kvs") || j["kvs"].empty()) return nlohmann::json::object();
    return j["kvs"][0];
  }
  std::string Value(const std::string& key) {
    auto r = Etcdctl(endpoint_, {"get", "--print-value-only", "--", key});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }

  // Reads watch responses until one about `name` satisfies `done`; fails after 10 s.
  WatchResponse AwaitResponse(const WatchStream& stream,
                              const std::function<bool(const WatchResponse&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    WatchResponse last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = stream->ReceiveUntil(deadline);
      if (!r) break;
      last = *r;
      if (done(last)) return last;
    }
    ADD_FAILURE() << "no matching watch response; last had " << last.Apps.size() << " apps, error "
                  << last.Error;
    return last;
  }

  NotifyMessage AwaitNotify(const NotifyStream& stream) {
    auto m = stream->ReceiveFor(10s);
    EXPECT_TRUE(m.has_value()) << "no notify message within 10 s";
    return m.value_or(NotifyMessage{});
  }

  std::vector<std::string> Diagnostics() {
    std::lock_guard lock(diag_mu_);
    return diagnostics_;
  }

  std::string endpoint_;
  std::string service_;
  std::mutex diag_mu_;
  std::vector<std::string> diagnostics_;
};

TEST(EtcdKeysTest, KeyLayout) {
  const App app = NewApp("receiver", "10.1.2.3", 8080);
  EXPECT_EQ(AppRegisterKey(app), "/naming/receiver/10.1.2.3_8080");
  EXPECT_EQ(AppRegisterPrefix("receiver"), "/naming/receiver/");
  EXPECT_EQ(PrefixRangeEnd("/naming/receiver/"), "/naming/receiver0");
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff\xff", 3)), "b");
}

TEST(EtcdConstructionTest, UnusableConfigurationsFailWithTheirReason) {
  struct Case {
    std::vector<std::string> servers;
    std::string error;
  } cases[] = {
      {{}, "no endpoints"},
      {{"https://127.0.0.1:2379"}, "only plain http endpoints are supported"},
      {{"127.0.0.1:2379", "unix:///tmp/x/y"}, "only plain http endpoints"},
      {{"  "}, "is not host:port"},
  };
  for (const Case& c : cases) {
    auto registry = EtcdRegistry::New(Config{"etcd", c.servers, "", ""});
    ASSERT_FALSE(registry.ok());
    EXPECT_THAT(std::string(registry.status().message()), HasSubstr(c.error));
  }
  // Without credentials nothing waits for a server: an unreachable one is accepted.
  const auto start = std::chrono::steady_clock::now();
  auto lazy = EtcdRegistry::New(Config{"etcd", {"http://127.0.0.1:1"}, "", ""});
  EXPECT_TRUE(lazy.ok()) << lazy.status();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(EtcdRegistryTest, DiscoverSkipsUndecodableValuesAndKeepsKeyOrder) {
  const App a = NewApp(service_, "10.0.0.1", 80);
  const App b = NewApp(service_, "10.0.0.2", 80);
  Put(Key("10.0.0.2_80"), b.String());
  Put(Key("10.0.0.15_80"), "not json {");
  Put(Key("10.0.0.1_80"), a.String());
  // A longer service name that begins with the same text is another service.
  Put("/naming/" + service_ + "x/10.9.9.9_80", NewApp(service_ + "x", "10.9.9.9", 80).String());

  auto registry = NewRegistry();
  auto apps = registry->Discover(service_);
  ASSERT_TRUE(apps.ok()) << apps.status();
  EXPECT_THAT(*apps, ElementsAre(a, b));
  EXPECT_THAT(Diagnostics(),
              ElementsAre(HasSubstr("skip undecodable app, key: " + Key("10.0.0.15_80"))));

  auto none = registry->Discover(service_ + "-nobody");
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(EtcdRegistryTest, DiscoverFailsWhenNoServerAnswersAndTriesTheNextEndpoint) {
  EtcdOptions options;
  options.request_timeout = 2s;
  auto down = EtcdRegistry::New(Config{"etcd", {"127.0.0.1:1"}, "", ""}, options);
  ASSERT_TRUE(down.ok());
  auto apps = (*down)->Discover(service_);
  ASSERT_FALSE(apps.ok());
  EXPECT_EQ(apps.status().code(), absl::StatusCode::kUnavailable) << apps.status();

  // The watch of an unreachable registry ends with a cancellation once its
  // wait for a connection (one request time-out) is over.
  auto stream = (*down)->Watch(service_);
  ASSERT_TRUE(stream.ok());
  auto response = (*stream)->ReceiveFor(10s);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->Canceled);
  EXPECT_FALSE(response->Error.ok());
  EXPECT_EQ(response->AppName, service_) << "a cancellation names the watch that ended";

  Put(Key("10.0.0.1_80"), NewApp(service_, "10.0.0.1", 80).String());
  auto failover = EtcdRegistry::New(Config{"etcd", {"127.0.0.1:1", endpoint_}, "", ""}, options);
  ASSERT_TRUE(failover.ok());
  auto found = (*failover)->Discover(service_);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(Addresses(*found), ElementsAre("10.0.0.1:80"));
}

TEST_F(EtcdRegistryTest, WatchSendsTheWholeListAfterPutAndDelete) {
  Latch snapshot_taken;
  EtcdOptions options;
  options.after_snapshot = [&](const std::string&) { snapshot_taken.Open(); };
  const App existing = NewApp(service_, "10.0.0.1", 80);
  Put(Key("10.0.0.1_80"), existing.String());
  auto registry = NewRegistry(options);
  auto stream = registry->Watch(service_);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(snapshot_taken.WaitFor(10s));

  const App added = NewApp(service_, "10.0.0.2", 80);
  Put(Key("10.0.0.2_80"), added.String());
  WatchResponse r =
      AwaitResponse(*stream, [](const WatchResponse& r) { return r.Apps.size() == 2; });
  EXPECT_EQ(r.AppName, service_);
  EXPECT_FALSE(r.Canceled);
  EXPECT_TRUE(r.Error.ok());
  EXPECT_THAT(r.Apps, UnorderedElementsAre(existing, added));

  Delete(Key("10.0.0.1_80"));
  r = AwaitResponse(*stream, [](const WatchResponse& r) { return r.Apps.size() == 1; });
  EXPECT_THAT(r.Apps, ElementsAre(added));

  // A value that no longer decodes takes its key's instance out of the list.
  Put(Key("10.0.0.2_80"), "garbage");
  r = AwaitResponse(*stream, [](const WatchResponse& r) { return r.Apps.empty(); });
  EXPECT_EQ(r.AppName, service_);
}

// A new or repeated watch hands its snapshot to the stream first, without
// waiting for a change or a progress notification.
TEST_F(EtcdRegistryTest, EveryWatchDeliversItsSnapshotFirst) {
  const App a = NewApp(service_, "127.0.0.1", 7301);
  Put(Key("127.0.0.1_7301"), a.String());
  auto registry = NewRegistry();
  ASSERT_NE(registry, nullptr);
  for (int round = 0; round < 2; ++round) {
    auto stream = registry->Watch(service_);
    ASSERT_TRUE(stream.ok());
    auto first = (*stream)->ReceiveFor(3s);
    ASSERT_TRUE(first.has_value()) << "round " << round;
    EXPECT_FALSE(first->Canceled);
    EXPECT_EQ(first->AppName, service_);
    EXPECT_THAT(first->Apps, ElementsAre(a)) << "round " << round;
  }
}

TEST_F(EtcdRegistryTest, ChangeBetweenSnapshotAndWatchStartIsNotLost) {
  EtcdOptions options;
  const App late = NewApp(service_, "10.0.0.7", 80);
  // Written after the snapshot read, before the watch starts.
  options.after_snapshot = [&](const std::string&) { Put(Key("10.0.0.7_80"), late.String()); };
  auto registry = NewRegistry(options);
  auto stream = registry->Watch(service_);
  ASSERT_TRUE(stream.ok());
  WatchResponse r = AwaitResponse(*stream, [](const WatchResponse& r) { return !r.Apps.empty(); });
  EXPECT_THAT(r.Apps, ElementsAre(late));
}

TEST_F(EtcdRegistryTest, SameAddressIsListedOnceAndStaysWhileOneInstanceHasIt) {
  Latch snapshot_taken;
  EtcdOptions options;
  options.after_snapshot = [&](const std::string&) { snapshot_taken.Open(); };
  auto registry = NewRegistry(options);
  auto stream = registry->Watch(service_);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(snapshot_taken.WaitFor(10s));

  App first = NewApp(service_, "10.0.0.9", 80, {{"instance", "first"}});
  App second = NewApp(service_, "10.0.0.9", 80, {{"instance", "second"}});
  second.ID = service_ + ":second";
  const App other = NewApp(service_, "10.0.0.10", 80);
  Put(Key("a"), first.String());
  Put(Key("b"), second.String());
  Put(Key("c"), other.String());
  WatchResponse r =
      AwaitResponse(*stream, [](const WatchResponse& r) { return r.Apps.size() >= 2; });
  EXPECT_THAT(Addresses(r.Apps), UnorderedElementsAre("10.0.0.9:80", "10.0.0.10:80"));

  Delete(Key("a"));
  r = AwaitResponse(*stream, [](const WatchResponse&) { return true; });
  EXPECT_THAT(Addresses(r.Apps), UnorderedElementsAre("10.0.0.9:80", "10.0.0.10:80"));
  EXPECT_THAT(r.Apps, ::testing::Contains(second));
}

TEST_F(EtcdRegistryTest, RegisterWritesTheKeyOnceWithALeaseAndReturnsTheSameStreamTwice) {
  auto registry = NewRegistry();
  const App app = NewApp(service_, "127.0.0.1", 8080, {{"zone", "a"}});
  auto first = registry->Register(app);
  ASSERT_TRUE(first.ok()) << first.status();
  const std::string key = Key("127.0.0.1_8080");
  EXPECT_EQ(Value(key), app.String());
  const nlohmann::json record = Record(key);
  ASSERT_TRUE(record.contains("lease")) << record.dump();
  EXPECT_NE(record["lease"].get<std::int64_t>(), 0);
  auto lease = Etcdctl(endpoint_, {"lease", "timetolive", [&] {
                                     std::stringstream hex;
                                     hex << std::hex << record["lease"].get<std::int64_t>();
                                     return hex.str();
                                   }()});
  EXPECT_THAT(lease.output, HasSubstr("granted with TTL(10s)"));

  auto second = registry->Register(app);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(Record(key)["mod_revision"], record["mod_revision"]);
  EXPECT_FALSE((*first)->TryReceive().has_value());

  auto apps = registry->Discover(service_);
  ASSERT_TRUE(apps.ok());
  EXPECT_THAT(*apps, ElementsAre(app));
}

TEST_F(EtcdRegistryTest, LeaseIsRenewedPastItsTimeToLive) {
  EtcdOptions options;
  options.lease_ttl_seconds = 2;
  auto registry = NewRegistry(options);
  const App app = NewApp(service_, "127.0.0.1", 8081);
  auto notify = registry->Register(app);
  ASSERT_TRUE(notify.ok()) << notify.status();
  std::this_thread::sleep_for(3s);  // longer than the lease: only renewals keep the key
  EXPECT_EQ(Value(Key("127.0.0.1_8081")), app.String());
  EXPECT_FALSE((*notify)->TryReceive().has_value());
}

TEST_F(EtcdRegistryTest, HandDeletedKeyEndsTheRegistrationWithAppKeyDeleted) {
  auto registry = NewRegistry();
  const App app = NewApp(service_, "127.0.0.1", 8082);
  auto notify = registry->Register(app);
  ASSERT_TRUE(notify.ok()) << notify.status();
  Delete(Key("127.0.0.1_8082"));
  const NotifyMessage m = AwaitNotify(*notify);
  EXPECT_TRUE(m.Stopped);
  EXPECT_EQ(m.StopReason, "app key deleted");
  EXPECT_FALSE((*notify)->ReceiveFor(1s).has_value()) << "the stream is closed after its message";

  // The registration is gone: registering again starts over with a new stream.
  auto again = registry->Register(app);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_NE(again->get(), notify->get());
  EXPECT_EQ(Value(Key("127.0.0.1_8082")), app.String());
}

TEST_F(EtcdRegistryTest, DeregisterDeletesTheKeyAndEndsWithAppDeregister) {
  auto registry = NewRegistry();
  const App app = NewApp(service_, "127.0.0.1", 8083);
  auto notify = registry->Register(app);
  ASSERT_TRUE(notify.ok()) << notify.status();
  ASSERT_TRUE(registry->Deregister(app).ok());
  const NotifyMessage m = AwaitNotify(*notify);
  EXPECT_TRUE(m.Stopped);
  EXPECT_EQ(m.StopReason, "app deregister");
  EXPECT_EQ(Record(Key("127.0.0.1_8083")), nlohmann::json::object());

  // Deregistering what is not registered only deletes (nothing).
  EXPECT_TRUE(registry->Deregister(NewApp(service_, "127.0.0.1", 9999)).ok());
}

TEST_F(EtcdRegistryTest, DestroyingTheDriverEndsItsRegistrationsAndWatches) {
  auto registry = NewRegistry();
  auto notify = registry->Register(NewApp(service_, "127.0.0.1", 8084));
  ASSERT_TRUE(notify.ok()) << notify.status();
  auto stream = registry->Watch(service_);
  ASSERT_TRUE(stream.ok());
  registry.reset();  // must not hang
  auto m = (*notify)->TryReceive();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Stopped);
}

TEST(EtcdServerGoneTest, ProgressResendsTheListAndTheServerStoppingEndsEverything) {
  // Progress notifications every 300 ms instead of every 10 minutes.
  omra::testing::LocalEtcd etcd("--experimental-watch-progress-notify-interval=300ms");
  ASSERT_TRUE(etcd.ok()) << etcd.start_output();
  auto registry = EtcdRegistry::New(Config{"etcd", {etcd.endpoint()}, "", ""});
  ASSERT_TRUE(registry.ok()) << registry.status();
  const App app = NewApp("gone", "127.0.0.1", 7100);
  auto notify = (*registry)->Register(app);
  ASSERT_TRUE(notify.ok()) << notify.status();

  // The watch hands over its snapshot first; nothing changes after it, so the
  // next response is a progress notification that re-sends the list.
  auto stream = (*registry)->Watch("gone");
  ASSERT_TRUE(stream.ok());
  auto snapshot = (*stream)->ReceiveFor(10s);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_THAT(snapshot->Apps, ElementsAre(app));
  auto progress = (*stream)->ReceiveFor(10s);
  ASSERT_TRUE(progress.has_value());
  EXPECT_FALSE(progress->Canceled);
  EXPECT_EQ(progress->AppName, "gone");
  EXPECT_THAT(progress->Apps, ElementsAre(app));

  etcd.Stop();
  auto m = (*notify)->ReceiveFor(15s);
  ASSERT_TRUE(m.has_value()) << "the registrant must learn that its registration is gone";
  EXPECT_TRUE(m->Stopped);
  EXPECT_THAT(m->StopReason, ::testing::AnyOf("keep alive error", "watch app key error"));
  // Progress responses may still be queued; the watch ends with a cancellation.
  std::optional<WatchResponse> r;
  do {
    r = (*stream)->ReceiveFor(15s);
  } while (r.has_value() && !r->Canceled);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Error.ok());
}

TEST(EtcdServerHangsTest, TransportKeepAliveNoticesAServerThatStoppedAnswering) {
  omra::testing::LocalEtcd etcd("--grpc-keepalive-min-time=100ms");
  ASSERT_TRUE(etcd.ok()) << etcd.start_output();
  EtcdOptions options;
  options.keepalive_time = 300ms;
  options.keepalive_timeout = 300ms;
  auto registry = EtcdRegistry::New(Config{"etcd", {etcd.endpoint()}, "", ""}, options);
  ASSERT_TRUE(registry.ok()) << registry.status();
  auto notify = (*registry)->Register(NewApp("hang", "127.0.0.1", 7200));
  ASSERT_TRUE(notify.ok()) << notify.status();

  // The server keeps its connections open but answers nothing. The lease (10 s)
  // would only run out later; the transport's pings notice it first.
  ASSERT_TRUE(etcd.Signal(SIGSTOP));
  auto m = (*notify)->ReceiveFor(7s);
  etcd.Signal(SIGCONT);
  ASSERT_TRUE(m.has_value()) << "a hung server went unnoticed";
  EXPECT_TRUE(m->Stopped);
  EXPECT_THAT(m->StopReason, ::testing::AnyOf("keep alive error", "watch app key error"));
}

// A private server with authentication enabled; tokens live one second so that
// renewing an expired token is exercised too.
class EtcdAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    etcd_ = new omra::testing::LocalEtcd("--auth-token-ttl=1");
    if (!etcd_->ok()) return;
    const std::string ep = etcd_->endpoint();
    auto add =
        Etcdctl(ep, {"user", "add", "root:" + std::string(kPassword), "--interactive=false"});
    auto enable = Etcdctl(ep, {"auth", "enable"});
    setup_output_ = add.output + enable.output;
    setup_ok_ = add.exit_code == 0 && enable.exit_code == 0;
  }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(etcd_->ok()) << etcd_->start_output();
    ASSERT_TRUE(setup_ok_) << setup_output_;
  }

  static constexpr const char* kPassword = "s3cret-Pa55";
  static omra::testing::LocalEtcd* etcd_;
  static bool setup_ok_;
  static std::string setup_output_;
};
omra::testing::LocalEtcd* EtcdAuthTest::etcd_ = nullptr;
bool EtcdAuthTest::setup_ok_ = false;
std::string EtcdAuthTest::setup_output_;

TEST_F(EtcdAuthTest, WrongPasswordFailsConstructionWithoutShowingThePassword) {
  auto registry = EtcdRegistry::New(Config{"etcd", {etcd_->endpoint()}, "root", "not-the-Pa55"});
  ASSERT_FALSE(registry.ok());
  const std::string message(registry.status().message());
  EXPECT_THAT(message, HasSubstr("authentication"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("not-the-Pa55")));
}

TEST_F(EtcdAuthTest, CredentialsAreRequiredAndAcceptedAndAnExpiredTokenIsRenewed) {
  const std::string service = "auth-svc-" + std::to_string(getpid());
  auto anonymous = EtcdRegistry::New(Config{"etcd", {etcd_->endpoint()}, "", ""});
  ASSERT_TRUE(anonymous.ok());
  EXPECT_FALSE((*anonymous)->Discover(service).ok());

  auto registry = EtcdRegistry::New(Config{"etcd", {etcd_->endpoint()}, "root", kPassword});
  ASSERT_TRUE(registry.ok()) << registry.status();
  const App app = NewApp(service, "127.0.0.1", 7000);
  auto notify = (*registry)->Register(app);
  ASSERT_TRUE(notify.ok()) << notify.status();
  auto apps = (*registry)->Discover(service);
  ASSERT_TRUE(apps.ok()) << apps.status();
  EXPECT_THAT(*apps, ElementsAre(app));

  std::this_thread::sleep_for(2500ms);  // the one-second token has expired by now
  auto later = (*registry)->Discover(service);
  ASSERT_TRUE(later.ok()) << later.status();
  EXPECT_THAT(*later, ElementsAre(app));
  EXPECT_TRUE(
      Etcdctl(etcd_->endpoint(), {"get", "--prefix", "/naming/"}, "root:" + std::string(kPassword))
          .output.find(app.String()) != std::string::npos);
}

// Credentials set and no server at start: construction does not wait or fail,
// requests fail as unavailable, and the driver authenticates in the background
// once the server is back.
TEST(EtcdAuthLaterTest, AuthenticationIsRetriedInTheBackgroundUntilTheServerAnswers) {
  constexpr const char* kPassword = "later-Pa55";
  omra::testing::LocalEtcd etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.start_output();
  auto add = Etcdctl(etcd.endpoint(),
                     {"user", "add", "root:" + std::string(kPassword), "--interactive=false"});
  ASSERT_EQ(add.exit_code, 0) << add.output;
  auto enable = Etcdctl(etcd.endpoint(), {"auth", "enable"});
  ASSERT_EQ(enable.exit_code, 0) << enable.output;
  const App app = NewApp("auth-later", "127.0.0.1", 7401);
  auto put = Etcdctl(etcd.endpoint(), {"put", "/naming/auth-later/127.0.0.1_7401", app.String()},
                     "root:" + std::string(kPassword));
  ASSERT_EQ(put.exit_code, 0) << put.output;
  etcd.Halt();

  std::mutex mu;
  std::vector<std::string> lines;
  EtcdOptions options;
  options.diagnostics = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  const auto started = std::chrono::steady_clock::now();
  auto registry =
      EtcdRegistry::New(Config{"etcd", {etcd.endpoint()}, "root", kPassword}, options);
  ASSERT_TRUE(registry.ok()) << registry.status();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "construction waited for the server";
  auto early = (*registry)->Discover("auth-later");
  EXPECT_EQ(early.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(early.status().message(), ::testing::Not(HasSubstr(kPassword)));

  ASSERT_TRUE(etcd.Restart()) << etcd.start_output();
  absl::StatusOr<std::vector<App>> apps;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  do {
    std::this_thread::sleep_for(100ms);
    apps = (*registry)->Discover("auth-later");
  } while (!apps.ok() && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(apps.ok()) << apps.status();
  EXPECT_THAT(*apps, ElementsAre(app));
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), HasSubstr("retrying in the background"));
  EXPECT_THAT(lines.back(), HasSubstr("naming: etcd authenticated as \"root\""));
  for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(kPassword)));
}

TEST_F(EtcdRegistryTest, CredentialsForAClusterWithoutAuthenticationAreAccepted) {
  auto registry = EtcdRegistry::New(Config{"etcd", {endpoint_}, "root", "anything"});
  ASSERT_TRUE(registry.ok()) << registry.status();
  EXPECT_TRUE((*registry)->Discover(service_).ok());
}

}  // namespace
}  // namespace omra::naming::etcd

namespace omra::naming::etcd {
namespace {

// What the loop hands to the sinks of WatchOn, with the thread it ran on.
class LoopResponses {
 public:
  WatchSink SinkFor(const std::string& name) {
    return [this, name](WatchResponse r) {
      std::lock_guard lock(mu_);
      seen_.push_back(Seen{name, std::move(r), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // Waits for a response to the sink of `name` that satisfies `done`.
  std::optional<WatchResponse> Await(const std::string& name,
                                     const std::function<bool(const WatchResponse&)>& done,
                                     std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::optional<WatchResponse> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const Seen& s : seen_) {
        if (s.sink == name && done(s.response)) {
          found = s.response;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    std::set<std::thread::id> ids;
    for (const Seen& s : seen_) ids.insert(s.thread);
    return ids;
  }

 private:
  struct Seen {
    std::string sink;
    WatchResponse response;
    std::thread::id thread;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // guarded by mu_
};

bool HasAddresses(const WatchResponse& r, std::vector<std::string> want) {
  if (r.Canceled || !r.Error.ok()) return false;
  std::vector<std::string> got = Addresses(r.Apps);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  return got == want;
}

// Two names watched on the loop share its one thread and one stream; each
// name's changes reach that name's sink, and only it.
TEST_F(EtcdRegistryTest, LoopFollowsSeveralNamesOnOneThread) {
  LoopResponses responses;  // outlives the driver, whose loop calls it
  auto registry = NewRegistry();
  const std::string a = service_ + "-a";
  const std::string b = service_ + "-b";
  const auto now = std::chrono::steady_clock::now();
  registry->Loop()->Post(now, [&] { registry->WatchOn(a, responses.SinkFor(a)); });
  registry->Loop()->Post(now, [&] { registry->WatchOn(b, responses.SinkFor(b)); });
  // The snapshots (empty) come first.
  ASSERT_TRUE(responses.Await(a, [](const WatchResponse& r) { return HasAddresses(r, {}); }));
  ASSERT_TRUE(responses.Await(b, [](const WatchResponse& r) { return HasAddresses(r, {}); }));
  Put("/naming/" + a + "/127.0.0.1_1", NewApp(a, "127.0.0.1", 1).String());
  Put("/naming/" + b + "/127.0.0.2_2", NewApp(b, "127.0.0.2", 2).String());
  EXPECT_TRUE(responses.Await(a, [](const WatchResponse& r) {
    return HasAddresses(r, {"127.0.0.1:1"});
  }));
  EXPECT_TRUE(responses.Await(b, [](const WatchResponse& r) {
    return HasAddresses(r, {"127.0.0.2:2"});
  }));
  Delete("/naming/" + a + "/127.0.0.1_1");
  EXPECT_TRUE(responses.Await(a, [](const WatchResponse& r) { return HasAddresses(r, {}); }));
  // Nothing of one name ever reached the other's sink.
  EXPECT_FALSE(responses.Await(
      a, [](const WatchResponse& r) { return HasAddresses(r, {"127.0.0.2:2"}); }, 0ms));
  EXPECT_FALSE(responses.Await(
      b, [](const WatchResponse& r) { return HasAddresses(r, {"127.0.0.1:1"}); }, 0ms));
  EXPECT_EQ(responses.Threads().size(), 1u);
  EXPECT_FALSE(responses.Threads().contains(std::this_thread::get_id()));
}

// Work falls due in time order, and destroying the driver wakes an idle loop
// at once (work not yet due never runs).
TEST_F(EtcdRegistryTest, LoopRunsWorkInTimeOrderAndStopsAtOnce) {
  auto registry = NewRegistry();
  std::mutex mu;
  std::vector<int> order;
  const auto now = std::chrono::steady_clock::now();
  auto record = [&](int i) {
    return [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    };
  };
  registry->Loop()->Post(now + 60ms, record(3));
  registry->Loop()->Post(now + 20ms, record(1));
  registry->Loop()->Post(now + 20ms, record(2));
  registry->Loop()->Post(now + 1h, record(4));
  LoopResponses responses;  // the driver is destroyed below, before it
  registry->Loop()->Post(now, [&] { registry->WatchOn(service_, responses.SinkFor(service_)); });
  ASSERT_TRUE(responses.Await(service_, [](const WatchResponse& r) { return !r.Canceled; }));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(mu);
    if (order.size() == 3) break;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(order, ElementsAre(1, 2, 3));
  }
  const auto start = std::chrono::steady_clock::now();
  registry.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::lock_guard lock(mu);
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
}

// The server going away ends the shared stream: every name's watch on it is
// cancelled with the reason, so that each can be started again.
TEST(EtcdLoopServerGoneTest, StreamEndCancelsTheWatchOfEveryName) {
  omra::testing::LocalEtcd etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.start_output();
  LoopResponses responses;  // outlives the driver, whose loop calls it
  auto registry = EtcdRegistry::New(Config{"etcd", {etcd.endpoint()}, "", ""});
  ASSERT_TRUE(registry.ok()) << registry.status();
  const auto now = std::chrono::steady_clock::now();
  for (const char* name : {"x", "y"}) {
    (*registry)->Loop()->Post(now, [&, name] {
      (*registry)->WatchOn(name, responses.SinkFor(name));
    });
  }
  for (const char* name : {"x", "y"}) {
    ASSERT_TRUE(responses.Await(name, [](const WatchResponse& r) { return !r.Canceled; }));
  }
  etcd.Stop();
  for (const char* name : {"x", "y"}) {
    auto cancel = responses.Await(name, [](const WatchResponse& r) { return r.Canceled; }, 20s);
    ASSERT_TRUE(cancel.has_value()) << name;
    EXPECT_EQ(cancel->AppName, name);
    EXPECT_FALSE(cancel->Error.ok());
  }
}

// A token that expired (and was renewed by a read) is not sent again: a watch
// started afterwards goes on a new stream that carries the renewed token, and
// its changes arrive.
TEST_F(EtcdAuthTest, LoopWatchStartedAfterTheTokenWasRenewedWorks) {
  const std::string first = "auth-loop-a-" + std::to_string(getpid());
  const std::string second = "auth-loop-b-" + std::to_string(getpid());
  LoopResponses responses;  // outlives the driver, whose loop calls it
  auto registry = EtcdRegistry::New(Config{"etcd", {etcd_->endpoint()}, "root", kPassword});
  ASSERT_TRUE(registry.ok()) << registry.status();
  (*registry)->Loop()->Post(std::chrono::steady_clock::now(), [&] {
    (*registry)->WatchOn(first, responses.SinkFor(first));
  });
  ASSERT_TRUE(responses.Await(first, [](const WatchResponse& r) { return !r.Canceled; }));
  std::this_thread::sleep_for(2500ms);  // the one-second token has expired by now
  (*registry)->Loop()->Post(std::chrono::steady_clock::now(), [&] {
    (*registry)->WatchOn(second, responses.SinkFor(second));
  });
  ASSERT_TRUE(responses.Await(second, [](const WatchResponse& r) { return !r.Canceled; }));
  const App app = NewApp(second, "127.0.0.1", 7002);
  auto put = Etcdctl(etcd_->endpoint(),
                     {"put", "/naming/" + second + "/127.0.0.1_7002", app.String()},
                     "root:" + std::string(kPassword));
  ASSERT_EQ(put.exit_code, 0) << put.output;
  EXPECT_TRUE(responses.Await(second, [](const WatchResponse& r) {
    return HasAddresses(r, {"127.0.0.1:7002"});
  }));
  EXPECT_FALSE(responses.Await(second, [](const WatchResponse& r) { return r.Canceled; }, 0ms));
}

}  // namespace
}  // namespace omra::naming::etcd
