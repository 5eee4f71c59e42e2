// The facade over the real etcd driver and a real etcd server (the shared
// CTest fixture): first read, watch updates after put and delete, registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "etcd_fixture/etcd_fixture.h"
#include "fake_registry.h"
#include "naming/naming.h"

namespace omra::naming {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class NamingEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = omra::testing::FixtureEndpoint();
    ASSERT_FALSE(endpoint_.empty()) << "run through ctest: the etcd fixture is missing";
    Options o;
    o.retry_base = std::chrono::milliseconds(10);
    o.logger = LineLogger([](std::string_view) {});
    o.stdout_writer = [](std::string_view) {};
    naming_ = New(Config{"etcd", {endpoint_}, "", ""}, std::move(o));
  }

  void Put(const App& app) {
    omra::testing::ProcessResult r =
        omra::testing::Etcdctl(endpoint_, {"put", Key(app), app.String()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  void Delete(const App& app) {
    omra::testing::ProcessResult r = omra::testing::Etcdctl(endpoint_, {"del", Key(app)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  std::string Get(const App& app) {
    return omra::testing::Etcdctl(endpoint_, {"get", "--print-value-only", Key(app)}).output;
  }
  static std::string Key(const App& app) {
    return "/naming/" + app.Name + "/" + app.Host + "_" + std::to_string(app.Port);
  }

  std::string endpoint_;
  std::unique_ptr<Naming> naming_;
  const std::string name_ =
      std::string("facade-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const App a_ = NewApp(name_, "127.0.0.1", 7001);
  const App b_ = NewApp(name_, "127.0.0.2", 7002);
};

TEST_F(NamingEtcdTest, WatchKeepsCacheCurrentAfterPutAndDelete) {
  Put(a_);
  EXPECT_THAT(*naming_->DiscoverAll(name_), ElementsAre(a_));
  // A put that lands before the watch has started is not seen by it: put again until one is.
  ASSERT_TRUE(Eventually([&] {
    Put(b_);
    return naming_->container().Get(name_).size() == 2;
  }));
  EXPECT_THAT(*naming_->DiscoverAll(name_), UnorderedElementsAre(a_, b_));
  Delete(a_);
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get(name_) == std::vector{b_}; }));
}

TEST_F(NamingEtcdTest, UnknownServiceIsEmptyWithoutError) {
  absl::StatusOr<std::vector<App>> apps = naming_->DiscoverAll(name_);
  ASSERT_TRUE(apps.ok()) << apps.status();
  EXPECT_THAT(*apps, IsEmpty());
  EXPECT_EQ(naming_->Discover(name_).status().message(), "no endpoints available");
}

TEST_F(NamingEtcdTest, RegisterWritesKeyAndDeregisterEndsIt) {
  absl::StatusOr<NotifyStream> stream = naming_->Register(a_);
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_THAT(Get(a_), HasSubstr(a_.ID));
  ASSERT_TRUE(naming_->Deregister(a_).ok());
  EXPECT_EQ(Get(a_), "");
  std::optional<NotifyMessage> msg = (*stream)->ReceiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(msg->Stopped);
  EXPECT_EQ(msg->StopReason, "app deregister");
}

// Both names are followed on the driver's one loop thread: a change of each
// reaches that name's cache, and the facade starts no task of its own.
TEST_F(NamingEtcdTest, ChangesOfTwoNamesReachEachNamesCacheThroughTheOneLoop) {
  const App m = NewApp(name_ + "-master", "127.0.0.9", 9001);
  Put(a_);
  EXPECT_THAT(*naming_->DiscoverAll(name_), ElementsAre(a_));
  EXPECT_THAT(*naming_->DiscoverAll(m.Name), IsEmpty());
  EXPECT_EQ(naming_->TaskCount(), 0u);
  // A put that lands before a watch has started is not seen by it: put again until one is.
  ASSERT_TRUE(Eventually([&] {
    Put(b_);
    Put(m);
    return naming_->container().Get(name_).size() == 2 &&
           naming_->container().Get(m.Name) == std::vector{m};
  }));
  Delete(a_);
  Delete(m);
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get(name_) == std::vector{b_}; }));
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get(m.Name).empty(); }));
  // Destroying the facade and its driver wakes the loop at once.
  const auto start = std::chrono::steady_clock::now();
  naming_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// etcd away for a long time, then back: with production periods the facade
// sees a deletion made right after the return within 10 s whatever the
// outage's length (reconnect back-off capped at 5 s, a restarted watch waits
// for the connection and hands over its snapshot first).
// OMRA_ETCD_OUTAGE_SECONDS sets the outage (default 20 s; 60 reproduces a long one).
TEST(NamingEtcdOutageTest, DeletionAfterALongOutageReachesTheCacheWithinTenSeconds) {
  omra::testing::LocalEtcd etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.start_output();
  const std::string name = "outage-svc";
  const App a = NewApp(name, "127.0.0.1", 7101);
  const App b = NewApp(name, "127.0.0.2", 7102);
  for (const App& app : {a, b}) {
    auto r = omra::testing::Etcdctl(etcd.endpoint(),
                                    {"put", "/naming/" + name + "/" + app.Host + "_" +
                                                std::to_string(app.Port),
                                     app.String()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  Options o;  // production periods, quiet outputs
  if (!std::getenv("OMRA_NAMING_VERBOSE")) o.logger = LineLogger([](std::string_view) {});
  o.stdout_writer = [](std::string_view) {};
  std::unique_ptr<Naming> naming = New(Config{"etcd", {etcd.endpoint()}, "", ""}, std::move(o));
  EXPECT_THAT(*naming->DiscoverAll(name), UnorderedElementsAre(a, b));

  int outage_seconds = 20;
  if (const char* env = std::getenv("OMRA_ETCD_OUTAGE_SECONDS")) outage_seconds = std::atoi(env);
  etcd.Halt();
  std::this_thread::sleep_for(std::chrono::seconds(outage_seconds));
  ASSERT_TRUE(etcd.Restart()) << etcd.start_output();
  auto r = omra::testing::Etcdctl(etcd.endpoint(), {"del", "/naming/" + name + "/127.0.0.1_7101"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const auto deleted = std::chrono::steady_clock::now();
  while (naming->container().Get(name) != std::vector{b} &&
         std::chrono::steady_clock::now() - deleted < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto took = std::chrono::steady_clock::now() - deleted;
  EXPECT_EQ(naming->container().Get(name), std::vector{b});
  // Bounded by the capped back-off (5 s, plus gRPC's 20 % jitter) and one
  // snapshot read; without the cap the bound grows with the outage (up to 120 s).
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("deletion_seen_after_ms", static_cast<int>(ms));
  std::printf("deletion seen %lld ms after it was made\n", static_cast<long long>(ms));
  EXPECT_LT(took, std::chrono::seconds(10)) << "took " << ms << " ms";
}

}  // namespace
}  // namespace omra::naming
