#include "selfmetrics/registry.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::selfmetrics {
namespace {

using ::testing::HasSubstr;

TEST(RegistryTest, RendersTypeLinesOncePerNameAndSortsSamples) {
  Registry registry;
  auto c1 = registry.NewCounter("local_cache_process_count", {{"index", "1"}}, "accepted batches");
  auto c0 = registry.NewCounter("local_cache_process_count", {{"index", "0"}});
  ASSERT_TRUE(c0.ok() && c1.ok());
  (*c0)->Add(41);
  (*c0)->Inc();
  double offset = 1234;
  ASSERT_TRUE(registry.NewGaugeFunc("local_cache_read_file_offset", {{"index", "0"}},
                                    [&] { return offset; })
                  .ok());
  auto plain = registry.NewGauge("agent_up", {});
  ASSERT_TRUE(plain.ok());
  (*plain)->Set(0.5);

  EXPECT_EQ(registry.Render(),
            "# TYPE agent_up gauge\n"
            "agent_up 0.5\n"
            "# HELP local_cache_process_count accepted batches\n"
            "# TYPE local_cache_process_count counter\n"
            "local_cache_process_count{index=\"0\"} 42\n"
            "local_cache_process_count{index=\"1\"} 0\n"
            "# TYPE local_cache_read_file_offset gauge\n"
            "local_cache_read_file_offset{index=\"0\"} 1234\n");
  offset = 99;  // gauge functions are read at render time
  EXPECT_THAT(registry.Render(), HasSubstr("local_cache_read_file_offset{index=\"0\"} 99\n"));
  EXPECT_EQ(registry.Value("local_cache_read_file_offset", {{"index", "0"}}), 99);
}

TEST(RegistryTest, EscapesLabelValuesAndHelp) {
  Registry registry;
  ASSERT_TRUE(registry.NewCounter("x_total", {{"path", "a\\b\"c\nd"}}, "line\none \\ two").ok());
  EXPECT_EQ(registry.Render(),
            "# HELP x_total line\\none \\\\ two\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\\b\\\"c\\nd\"} 0\n");
}

TEST(RegistryTest, SameNameAndLabelsCannotBeRegisteredTwice) {
  Registry registry;
  ASSERT_TRUE(registry.NewCounter("local_cache_read_count", {{"index", "0"}}).ok());
  auto again = registry.NewCounter("local_cache_read_count", {{"index", "0"}});
  EXPECT_EQ(again.status().code(), absl::StatusCode::kAlreadyExists);
  EXPECT_THAT(std::string(again.status().message()), HasSubstr("local_cache_read_count{index=\"0\"}"));
  // Another kind under the same name is refused too; another label set is fine.
  EXPECT_EQ(registry.NewGauge("local_cache_read_count", {{"index", "1"}}).status().code(),
            absl::StatusCode::kAlreadyExists);
  EXPECT_TRUE(registry.NewCounter("local_cache_read_count", {{"index", "1"}}).ok());
}

TEST(RegistryTest, RejectsNamesTheFormatCannotCarry) {
  Registry registry;
  struct Case {
    std::string name;
    Labels labels;
  };
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {"1abc", {}},
                                         {"a-b", {}},
                                         {"ok", {{"bad-label", "v"}}},
                                         {"ok", {{"__reserved", "v"}}},
                                         {"ok", {{"a", "1"}, {"a", "2"}}}}) {
    EXPECT_EQ(registry.NewGauge(c.name, c.labels).status().code(),
              absl::StatusCode::kInvalidArgument)
        << c.name;
  }
  EXPECT_TRUE(registry.NewGauge("ns:metric_1", {{"_ok1", ""}}).ok());
  EXPECT_FALSE(registry.NewGaugeFunc("f", {}, nullptr).ok());
}

TEST(RegistryTest, UnregisteredGaugeFunctionIsNoLongerCalled) {
  Registry registry;
  int calls = 0;
  ASSERT_TRUE(registry.NewGaugeFunc("g", {{"index", "0"}}, [&] { return ++calls; }).ok());
  registry.Render();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(registry.Unregister("g", {{"index", "0"}}));
  EXPECT_FALSE(registry.Unregister("g", {{"index", "0"}}));
  EXPECT_EQ(registry.Render(), "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(registry.Value("g", {{"index", "0"}}), std::nullopt);
  // The name is free again.
  EXPECT_TRUE(registry.NewCounter("g", {{"index", "0"}}).ok());
}

TEST(RegistryTest, CountersAreExactUnderConcurrentUpdates) {
  Registry registry;
  auto counter = *registry.NewCounter("c", {});
  auto gauge = *registry.NewGauge("g", {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter->Inc();
        gauge->Add(1);
        if (i % 1000 == 0) registry.Render();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter->Value(), 40000u);
  EXPECT_EQ(gauge->Value(), 40000);
}

TEST(FormatValueTest, WritesExpositionNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, "0"},
                                         {-3, "-3"},
                                         {1073741824, "1073741824"},
                                         {0.25, "0.25"},
                                         {1e300, "1e+300"},
                                         {std::numeric_limits<double>::infinity(), "+Inf"},
                                         {-std::numeric_limits<double>::infinity(), "-Inf"},
                                         {std::nan(""), "NaN"}}) {
    EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
  }
}

}  // namespace
}  // namespace omra::selfmetrics
