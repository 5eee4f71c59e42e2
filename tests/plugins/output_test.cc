#include "plugins/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace omra::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(PluginOutputTest, TwoRecordsOfThreeSamplesGiveSixSamplesStampedNow) {
  const std::string out = R"([
    {"Metric":"ignored","UUID":"ignored","Tags":{"disk":"sda"},
     "Samples":[{"Timestamp":1,"Value":1},{"Timestamp":2,"Value":2.5},{"Timestamp":3,"Value":-3}]},
    {"Tags":{"disk":"sdb","mode":"ro"},
     "Samples":[{"Timestamp":1,"Value":4},{"Timestamp":2,"Value":5},{"Timestamp":3,"Value":6e3}]}
  ])";
  absl::StatusOr<std::vector<PluginRecord>> records = ParsePluginOutput(out);
  ASSERT_TRUE(records.ok()) << records.status();
  const std::int64_t before = std::time(nullptr);
  const auto samples = PluginSamples(*records, "plugin.disk.check", "10.0.0.7");
  const std::int64_t after = std::time(nullptr);
  ASSERT_EQ(samples.size(), 6u);
  std::vector<double> values;
  for (const auto& s : samples) {
    EXPECT_EQ(s.Metric, "plugin.disk.check");
    EXPECT_EQ(s.UUID, "10.0.0.7");
    ASSERT_EQ(s.Samples.size(), 1u);
    EXPECT_GE(s.Samples[0].Timestamp, before);
    EXPECT_LE(s.Samples[0].Timestamp, after);
    values.push_back(s.Samples[0].Value);
  }
  EXPECT_THAT(values, ElementsAre(1, 2.5, -3, 4, 5, 6000));
  EXPECT_EQ(samples[0].Tags, (metric::TagMap{{"disk", "sda"}}));
  EXPECT_EQ(samples[5].Tags, (metric::TagMap{{"disk", "sdb"}, {"mode", "ro"}}));
}

TEST(PluginOutputTest, KeysMatchInAnyCaseAndAbsentOrNullPartsReadAsEmpty) {
  struct Case {
    std::string json;
    std::vector<double> values;  // over all records, in order
    metric::TagMap first_tags;
  } cases[] = {
      {"[]", {}, {}},
      {"null", {}, {}},
      {R"([{"tags":{"a":"1"},"samples":[{"value":7}]}])", {7}, {{"a", "1"}}},
      {R"([{"TAGS":{"a":null},"SAMPLES":[{"VALUE":8,"timestamp":null}]}])", {8}, {{"a", ""}}},
      {R"([null,{"Samples":[null,{"Value":1},{}]},{"Extra":[1,2]}])", {1, 0}, {}},
      {R"([{"Tags":null,"Samples":null}])", {}, {}},
      {R"([{"Samples":[{"Value":1}],"samples":[{"Value":2}]}])", {2}, {}},
      {R"([{"Samples":[{"Timestamp":9223372036854775807,"Value":18446744073709551615}]}])",
       {18446744073709551615.0},
       {}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<PluginRecord>> records = ParsePluginOutput(c.json);
    ASSERT_TRUE(records.ok()) << c.json << ": " << records.status();
    std::vector<double> values;
    for (const PluginRecord& r : *records)
      values.insert(values.end(), r.values.begin(), r.values.end());
    EXPECT_EQ(values, c.values) << c.json;
    if (!records->empty()) {
      EXPECT_EQ(records->front().tags, c.first_tags) << c.json;
    }
  }
}

TEST(PluginOutputTest, MalformedOutputIsRefusedWithAClearError) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"", "plugin output is empty"},
      {" \n", "plugin output is empty"},
      {"not json", "plugin output is not valid JSON"},
      {"[{\"Samples\":[{\"Value\":1}]}", "plugin output is not valid JSON"},
      {R"({"Samples":[]})", "the output cannot be a JSON object"},
      {"[1]", "a record cannot be a JSON number"},
      {R"([{"Tags":{"a":1}}])", "tag a cannot be a JSON number"},
      {R"([{"Tags":[]}])", "Tags cannot be a JSON array"},
      {R"([{"Metric":5}])", "Metric cannot be a JSON number"},
      {R"([{"Samples":{}}])", "Samples cannot be a JSON object"},
      {R"([{"Samples":[{"Value":"1"}]}])", "Value cannot be a JSON string"},
      {R"([{"Samples":[{"Timestamp":1.5,"Value":1}]}])", "Timestamp cannot be a JSON number"},
      {R"([{"Samples":[{"Timestamp":9223372036854775808}]}])", "Timestamp cannot be a JSON number"},
      {R"([{"Samples":[{"Value":1e400}]}])", "plugin output is not valid JSON"},
      {std::string(100, '[') + std::string(100, ']'), "nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<PluginRecord>> records = ParsePluginOutput(c.json);
    ASSERT_FALSE(records.ok()) << c.json;
    EXPECT_EQ(records.status().code(), absl::StatusCode::kInvalidArgument) << c.json;
    EXPECT_THAT(records.status().message(), HasSubstr(c.error)) << c.json;
  }
}

TEST(PluginOutputTest, DeepNestingInsideStringsIsNotCounted) {
  const std::string brackets(200, '[');
  absl::StatusOr<std::vector<PluginRecord>> records =
      ParsePluginOutput(R"([{"Tags":{"t":")" + brackets + R"(\"x"}}])");
  ASSERT_TRUE(records.ok()) << records.status();
  EXPECT_EQ(records->at(0).tags.at("t"), brackets + "\"x");
}

TEST(PluginOutputTest, RunStatusSampleIsTaggedWithThePluginName) {
  const metric::MetricSample s = RunStatusSample("a.sh,lib.sh", "10.0.0.7", 0);
  EXPECT_EQ(s.Metric, "sys.host.plugin.timeout");
  EXPECT_EQ(s.UUID, "10.0.0.7");
  EXPECT_EQ(s.Tags, (metric::TagMap{{"plugin", "a.sh,lib.sh"}}));
  ASSERT_EQ(s.Samples.size(), 1u);
  EXPECT_EQ(s.Samples[0].Value, 0);
  EXPECT_THAT(PluginSamples({}, "m", "ip"), IsEmpty());
}

}  // namespace
}  // namespace omra::plugins
