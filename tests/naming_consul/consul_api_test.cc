#include "naming/registry/consul/consul_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "naming/registry/consul/http_client.h"

namespace omra::naming::consul {
namespace {

using ::testing::HasSubstr;

TEST(RegistrationBodyTest, CarriesServiceAndTcpCheck) {
  const App app = NewApp("receiver", "10.1.2.3", 8080, {{"zone", "a"}});
  EXPECT_EQ(nlohmann::json::parse(RegistrationBody(app)), nlohmann::json::parse(R"({
    "ID": "receiver:10.1.2.3:8080", "Name": "receiver", "Port": 8080, "Address": "10.1.2.3",
    "Meta": {"zone": "a"},
    "Check": {"TCP": "10.1.2.3:8080", "Timeout": "5s", "Interval": "10s",
              "DeregisterCriticalServiceAfter": "30s"}})"));
}

TEST(ParseHealthEntriesTest, ReadsServiceAndChecks) {
  absl::StatusOr<std::vector<HealthEntry>> entries = ParseHealthEntries(R"([
    {"Node": {"Node": "n1"},
     "Service": {"ID": "r1", "Service": "receiver", "Address": "10.0.0.1", "Port": 80,
                 "Meta": {"k": "v"}, "Tags": null, "Weights": {"Passing": 1}},
     "Checks": [{"CheckID": "serfHealth", "Status": "passing"},
                {"CheckID": "service:r1", "Status": "critical"}]},
    {"Service": {"Service": "receiver", "Port": 81, "Meta": null}, "Checks": null}])");
  ASSERT_TRUE(entries.ok()) << entries.status();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Address, "10.0.0.1");
  EXPECT_EQ((*entries)[0].Meta.at("k"), "v");
  EXPECT_EQ((*entries)[0].Checks.size(), 2u);
  EXPECT_EQ((*entries)[1].Address, "");
  EXPECT_EQ((*entries)[1].Port, 81);
  EXPECT_TRUE((*entries)[1].Meta.empty());
}

TEST(ParseHealthEntriesTest, MalformedAnswersAreClearErrors) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"", "not JSON"},
      {"[{", "not JSON"},
      {R"({"Service": {}})", "not a list"},
      {"[1]", "not an object"},
      {R"([{"Service": {"Meta": {"k": 1}}}])", "wrong type"},
      {R"([{"Checks": [{"Status": 3}]}])", "wrong type"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<HealthEntry>> r = ParseHealthEntries(c.body);
    EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument) << c.body;
    EXPECT_THAT(r.status().message(), HasSubstr(c.want)) << c.body;
  }
  EXPECT_TRUE(ParseHealthEntries("[]").ok());
}

// One instance with a bad port is skipped; it does not make the whole answer
// (and with it every other instance) unusable.
TEST(ParseHealthEntriesTest, OnlyIntegerPortsFrom0To65535AreUsable) {
  const std::pair<const char*, std::int64_t> good[] = {{"0", 0}, {"80", 80}, {"65535", 65535}};
  for (const auto& [port, want] : good) {
    auto r = ParseHealthEntries(std::string(R"([{"Service": {"Port": )") + port + "}}]");
    ASSERT_TRUE(r.ok()) << port;
    EXPECT_EQ((*r)[0].Port, want);
    EXPECT_EQ((*r)[0].Unusable, "") << port;
  }
  for (const char* port : {"80.5", "-1", "65536", "1e300", "\"eighty\"", "true", "[80]"}) {
    auto r = ParseHealthEntries(std::string(R"([{"Service": {"ID": "x", "Port": )") + port +
                                R"(}}, {"Service": {"ID": "y", "Port": 81}}])");
    ASSERT_TRUE(r.ok()) << port << ": " << r.status();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_THAT((*r)[0].Unusable, HasSubstr("is not an integer from 0 to 65535")) << port;
    EXPECT_EQ((*r)[0].Port, 0) << port;
    EXPECT_EQ((*r)[1].Unusable, "");
    EXPECT_EQ((*r)[1].Port, 81);
  }
}

TEST(AggregatedStatusTest, WorstStatusWinsAndMaintenanceAboveAll) {
  struct Case {
    std::vector<Check> checks;
    const char* want;
  } cases[] = {
      {{}, "passing"},
      {{{"serfHealth", "passing"}, {"service:x", "passing"}}, "passing"},
      {{{"serfHealth", "passing"}, {"service:x", "warning"}}, "warning"},
      {{{"serfHealth", "critical"}, {"service:x", "warning"}}, "critical"},
      {{{"service:x", "passing"}, {"_node_maintenance", "critical"}}, "maintenance"},
      {{{"_service_maintenance:x", "critical"}}, "maintenance"},
      // Only "passing" passes: an empty or unknown status is no health.
      {{{"serfHealth", "passing"}, {"service:x", ""}}, "critical"},
      {{{"serfHealth", "passing"}, {"service:x", "bogus"}}, "critical"},
      {{{"service:x", "Passing"}}, "critical"},
  };
  for (const Case& c : cases) EXPECT_EQ(AggregatedStatus(c.checks), c.want);
}

TEST(EscapeSegmentTest, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(EscapeSegment("receiver:10.0.0.1:80"), "receiver%3A10.0.0.1%3A80");
  EXPECT_EQ(EscapeSegment("a/../b?x=1#f y"), "a%2F..%2Fb%3Fx%3D1%23f%20y");
  EXPECT_EQ(EscapeSegment("Az09-._~"), "Az09-._~");
}

}  // namespace
}  // namespace omra::naming::consul
