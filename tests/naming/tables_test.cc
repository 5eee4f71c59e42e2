#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fake_registry.h"
#include "naming/driver_table.h"
#include "naming/naming.h"

namespace omra::naming {
namespace {

using ::testing::IsEmpty;

// The tables live for the whole process; a fresh name per use keeps the tests
// repeatable within one run (--gtest_repeat).
std::string Fresh(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(++n);
}

RegistryFactory FakeFactory() {
  return [](const Config&) -> absl::StatusOr<std::shared_ptr<Registry>> {
    return std::make_shared<testing::FakeRegistry>();
  };
}

TEST(DriverTableTest, MisuseMessages) {
  EXPECT_EQ(TrySetRegistry(Fresh("nil"), nullptr).message(), "set Registry is nil");
  const std::string once = Fresh("once");
  ASSERT_TRUE(TrySetRegistry(once, FakeFactory()).ok());
  EXPECT_EQ(TrySetRegistry(once, FakeFactory()).message(), "set called twice for Registry " + once);
  EXPECT_EQ(TryGetRegistry("t-absent", {}).status().message(),
            "Registry t-absent is not available");

  auto random = [] { return std::make_shared<Random>(); };
  EXPECT_EQ(TrySetBalancer(Fresh("nil"), nullptr).message(), "register Balancer is nil");
  ASSERT_TRUE(TrySetBalancer(once, random).ok());
  EXPECT_EQ(TrySetBalancer(once, random).message(), "register called twice for Balancer " + once);
  EXPECT_EQ(TryGetBalancer("t-absent").status().message(), "Balancer t-absent is not available");
}

TEST(DriverTableTest, GetHandsConfigToFactory) {
  Config seen;
  const std::string name = Fresh("config");
  ASSERT_TRUE(
      TrySetRegistry(name, [&](const Config& c) -> absl::StatusOr<std::shared_ptr<Registry>> {
        seen = c;
        return std::make_shared<testing::FakeRegistry>();
      }).ok());
  Config c{name, {"127.0.0.1:1", "127.0.0.1:2"}, "u", "p"};
  ASSERT_TRUE(TryGetRegistry(name, c).ok());
  EXPECT_EQ(seen.Servers, c.Servers);
  EXPECT_EQ(seen.Password, "p");
}

TEST(DriverTableTest, BuiltinsAreEnteredOnceWhateverTheNumberOfCalls) {
  RegisterBuiltinDrivers();
  RegisterBuiltinDrivers();
  EXPECT_TRUE(TryGetRegistry("zookeeper", {}).ok());
  EXPECT_TRUE(TryGetBalancer("random").ok());
  EXPECT_EQ(TryGetRegistry("consul", {}).status().message(), "consul: no endpoint configured");
}

using DriverTableDeathTest = ::testing::Test;

TEST_F(DriverTableDeathTest, StartupMisuseEndsProcessWithMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each statement runs in a fresh child, so the built-ins are entered there first.
  EXPECT_EXIT(GetRegistry("nope", {}), ::testing::ExitedWithCode(1),
              "Registry nope is not available");
  EXPECT_EXIT(
      {
        RegisterBuiltinDrivers();
        SetBalancer("random", [] { return std::make_shared<Random>(); });
      },
      ::testing::ExitedWithCode(1), "register called twice for Balancer random");
  // A driver that cannot be built ends the process with its own error.
  EXPECT_EXIT(New(Config{"consul", {}, "", ""}), ::testing::ExitedWithCode(1),
              "consul: no endpoint configured");
}

TEST(NewTest, ZookeeperFacadeDiscoversNothingAndKeepsRetryingItsWatch) {
  Options o;
  o.retry_base = std::chrono::milliseconds(1);
  o.retry_max = std::chrono::milliseconds(2);
  o.logger = LineLogger([](std::string_view) {});
  std::unique_ptr<Naming> naming = New(Config{"zookeeper", {}, "", ""}, std::move(o));
  absl::StatusOr<std::vector<App>> apps = naming->DiscoverAll("receiver");
  ASSERT_TRUE(apps.ok());
  EXPECT_THAT(*apps, IsEmpty());
  EXPECT_EQ(naming->Register(NewApp("a", "127.0.0.1", 1)).status().message(), "implement me");
  EXPECT_EQ(naming->Deregister(NewApp("a", "127.0.0.1", 1)).message(), "implement me");
}

}  // namespace
}  // namespace omra::naming
