#include "metric/metric.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace omra::metric {
namespace {

using ::testing::HasSubstr;

MetricSample Fixed(std::string name, double value, TagMap tags = {}) {
  MetricSample m;
  m.Metric = std::move(name);
  m.UUID = "10.0.0.1";
  m.Tags = std::move(tags);
  m.Samples.push_back(Sample{1700000000, value});
  return m;
}

std::string Number(double v) {
  std::string out;
  AppendJsonNumber(out, v);
  return out;
}

TEST(MetricJsonTest, SampleIsWrittenByteForByte) {
  const MetricSample m =
      Fixed("sys_host_cpu_usage", 12.5, {{"cpu", "cpu0"}, {"Zeta", "z"}, {"alpha", "a\"b"}});
  std::string out;
  AppendMetricSampleJson(out, m);
  // Tags in ascending byte order: upper case sorts before lower case.
  EXPECT_EQ(out,
            R"({"Metric":"sys_host_cpu_usage","UUID":"10.0.0.1","Tags":{"Zeta":"z","alpha":"a\"b","cpu":"cpu0"},)"
            R"("Samples":[{"Timestamp":1700000000,"Value":12.5}]})");
}

TEST(MetricJsonTest, AbsentTagsAreAnEmptyObjectAndZeroValueIsKept) {
  const std::string json = EncodeSamples({NewMetric("m", "1.2.3.4", 0)});
  EXPECT_THAT(json, HasSubstr(R"("Tags":{})"));
  EXPECT_THAT(json, HasSubstr(R"("Value":0})"));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("null")));
}

TEST(MetricJsonTest, NumbersUseShortestFormWithExponentOnlyAtTheEnds) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {5, "5"},
      {-5, "-5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123.456, "123.456"},
      {4194304, "4194304"},
  };
  for (const auto& c : cases) EXPECT_EQ(Number(c.value), c.text) << c.text;
}

TEST(MetricJsonTest, NumbersReadBackToTheSameDouble) {
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-9, 6.02214076e23, 9007199254740993.0, 1e-300}) {
    const std::string text = Number(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(MetricJsonTest, EveryFiniteValueTheEncoderWritesDecodesToTheSameDouble) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const double values[] = {
      0, -0.0, 5e-324, -5e-324, std::numeric_limits<double>::min(), 1e-7, 0.1,
      9007199254740992.0,       // 2^53
      9007199254740994.0,       // 2^53 + 2
      9223372036854775807.0,    // rounds to 2^63
      -9223372036854775808.0,   // -2^63
      -9223372036854777856.0,   // the double below -2^63
      18446744073709551616.0,   // 2^64
      -18446744073709551616.0,  // -2^64
      184467440737095516160.0,  // a wrapped counter over a 10 s period
      -184467440737095516160.0,
      999999999999999868928.0,  // the largest double below 1e21
      -999999999999999868928.0,
      1e21, -1e21, kMax, -kMax, std::nextafter(kMax, 0.0),
  };
  std::vector<MetricSample> batch;
  for (double v : values) batch.push_back(Fixed("m", v));
  // The stored form and the request form both read back exactly.
  absl::StatusOr<std::vector<MetricSample>> stored = DecodeSamples(EncodeSamples(batch));
  ASSERT_TRUE(stored.ok()) << stored.status();
  absl::StatusOr<MetricSamplesReportRequest> request =
      DecodeReportRequest(EncodeReportRequest(batch));
  ASSERT_TRUE(request.ok()) << request.status();
  ASSERT_EQ(stored->size(), batch.size());
  ASSERT_EQ(request->MetricSamples.size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const double want = batch[i].Samples[0].Value;
    for (const auto* got : {&(*stored)[i], &request->MetricSamples[i]}) {
      EXPECT_EQ(got->Samples[0].Value, want) << Number(want);  // -0 reads back as 0, equal
    }
  }
}

TEST(MetricJsonTest, LargeIntegersInTextsAndTagsAreLeftAlone) {
  // Only numbers are read as doubles; digits inside strings stay text.
  MetricSample m = Fixed("m_184467440737095516160", 184467440737095516160.0,
                         {{"serial", "184467440737095516160"}});
  absl::StatusOr<std::vector<MetricSample>> back = DecodeSamples(EncodeSamples({m}));
  ASSERT_TRUE(back.ok()) << back.status();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], m);
  // A large Timestamp is out of range, not silently rounded.
  EXPECT_FALSE(DecodeSamples(R"([{"Metric":"m","UUID":"u","Tags":{},)"
                             R"("Samples":[{"Timestamp":184467440737095516160,"Value":1}]}])")
                   .ok());
}

TEST(MetricJsonTest, NonFiniteSamplesAreDroppedAndCounted) {
  const std::vector<MetricSample> batch = {
      Fixed("a", 1), Fixed("nan", std::nan("")), Fixed("b", 2),
      Fixed("inf", std::numeric_limits<double>::infinity()),
      Fixed("ninf", -std::numeric_limits<double>::infinity())};
  std::size_t dropped = 0;
  const std::string json = EncodeReportRequest(batch, &dropped);
  EXPECT_EQ(dropped, 3u);
  absl::StatusOr<MetricSamplesReportRequest> back = DecodeReportRequest(json);
  ASSERT_TRUE(back.ok()) << back.status() << json;
  ASSERT_EQ(back->MetricSamples.size(), 2u);
  EXPECT_EQ(back->MetricSamples[0].Metric, "a");
  EXPECT_EQ(back->MetricSamples[1].Metric, "b");

  dropped = 0;
  EXPECT_EQ(EncodeSamples({Fixed("nan", std::nan(""))}, &dropped), "[]");
  EXPECT_EQ(dropped, 1u);
}

TEST(MetricJsonTest, StringsStayValidJsonWhateverTheBytes) {
  const MetricSample m = Fixed(std::string("bad\xff\xc0name\x01\n\0", 12), 1,
                               {{"process", "caf\xc3\xa9 \xe2\x82\xac"}});
  const std::string json = EncodeSamples({m});
  EXPECT_THAT(json, HasSubstr(R"("Metric":"bad\ufffd\ufffdname\u0001\n\u0000")"));
  absl::StatusOr<std::vector<MetricSample>> back = DecodeSamples(json);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ((*back)[0].Tags.at("process"), "caf\xc3\xa9 \xe2\x82\xac");
}

TEST(MetricJsonTest, StoredBatchRoundTrips) {
  std::vector<MetricSample> batch = {Fixed("a", 1e-7, {{"disk", "sda"}}), Fixed("b", -3)};
  batch[1].Samples.push_back(Sample{-1, 1e300});
  batch.push_back(MetricSample{"empty", "", {}, {}});
  absl::StatusOr<std::vector<MetricSample>> back = DecodeSamples(EncodeSamples(batch));
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(*back, batch);
}

TEST(MetricJsonTest, DecoderAcceptsNullsAndOtherKeyCase) {
  absl::StatusOr<std::vector<MetricSample>> back = DecodeSamples(
      R"([{"metric":"m","uuid":"u","Tags":null,"Samples":[{"timestamp":7,"value":2}],"Extra":1}])");
  ASSERT_TRUE(back.ok()) << back.status();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Metric, "m");
  EXPECT_EQ((*back)[0].UUID, "u");
  EXPECT_TRUE((*back)[0].Tags.empty());
  EXPECT_EQ((*back)[0].Samples[0].Timestamp, 7);
  EXPECT_EQ((*back)[0].Samples[0].Value, 2);
}

TEST(MetricJsonTest, MalformedBatchesAreRejectedWithTheirPlace) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"", "decode samples: invalid JSON"},
      {"[{\"Metric\":\"a\"", "decode samples: invalid JSON"},
      {"null", "decode samples: not a JSON array"},
      {R"({"Metric":"a"})", "not a JSON array"},
      {"[1]", "decode samples[0]: not an object"},
      {R"([{"Metric":"a"},{"Metric":5}])", "decode samples[1].Metric: not a string"},
      {R"([{"Tags":{"cpu":1}}])", "decode samples[0].Tags.cpu: not a string"},
      {R"([{"Samples":{}}])", "decode samples[0].Samples: not an array"},
      {R"([{"Samples":[{"Timestamp":1.5}]}])", "Samples[0].Timestamp: not an integer"},
      {R"([{"Samples":[{"Timestamp":18446744073709551615}]}])", "integer out of range"},
      {R"([{"Samples":[{"Value":"1"}]}])", "Samples[0].Value: not a number"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::vector<MetricSample>> got = DecodeSamples(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.error)) << c.json;
  }
}

TEST(MetricJsonTest, ResponseStatusRules) {
  struct Case {
    const char* json;
    bool has_status;
    int code;
  } cases[] = {
      {"{}", false, 0},
      {R"({"Status":null})", false, 0},
      {R"({"Status":{}})", true, 0},
      {R"({"Status":{"Code":0,"Message":"ok"}})", true, 0},
      {R"({"Status":{"Code":3,"InvalidMetrics":["a","b"]}})", true, 3},
  };
  for (const auto& c : cases) {
    absl::StatusOr<MetricSamplesReportResponse> r = DecodeResponse(c.json);
    ASSERT_TRUE(r.ok()) << r.status() << c.json;
    EXPECT_EQ(r->Status.has_value(), c.has_status) << c.json;
    if (r->Status) {
      EXPECT_EQ(r->Status->Code, c.code) << c.json;
    }
  }
  absl::StatusOr<MetricSamplesReportResponse> bad = DecodeResponse(R"({"Status":{"Code":"x"}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(std::string(bad.status().message()), HasSubstr("Status.Code: not a number"));
  EXPECT_FALSE(DecodeResponse(R"({"Status":{"Code":4294967296}})").ok());
  EXPECT_FALSE(DecodeResponse("<html>").ok());
}

TEST(MetricJsonTest, ResponseEncodingLeavesOutZeroFields) {
  EXPECT_EQ(EncodeResponse({}), "{}");
  EXPECT_EQ(EncodeResponse({Status{}}), R"({"Status":{}})");
  EXPECT_EQ(EncodeResponse({Status{2, "bad", "", {"m1"}}}),
            R"({"Status":{"Code":2,"Message":"bad","InvalidMetrics":["m1"]}})");
}

TEST(NewMetricTest, StampsTheCurrentSecondWithOneSample) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const MetricSample a = NewMetric("m", "ip", 1.5, {{"k", "v"}});
  const MetricSample b = NewMetric("m", "ip", 2.5);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_EQ(a.Samples.size(), 1u);
  EXPECT_GE(a.Samples[0].Timestamp, before);
  EXPECT_LE(b.Samples[0].Timestamp, after);
  if (before == after) {
    EXPECT_EQ(a.Samples[0].Timestamp, b.Samples[0].Timestamp);
  }
  EXPECT_EQ(a.Metric, "m");
  EXPECT_EQ(a.UUID, "ip");
  EXPECT_EQ(a.Tags.at("k"), "v");
  EXPECT_EQ(b.Samples[0].Value, 2.5);
}

}  // namespace
}  // namespace omra::metric
