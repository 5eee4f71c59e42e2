// The fake receiver itself: what it refuses, and how it is told to answer.
#include "fake_receiver.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace omra::tools {
namespace {

constexpr char kGoodBody[] =
    R"({"MetricSamples":[{"Metric":"m","UUID":"1.2.3.4","Tags":{},"Samples":[{"Timestamp":1,"Value":2}]}]})";

struct PostCase {
  std::string name;
  httplib::Headers headers;
  std::string content_type;
  std::string body;
  int status;
  std::string rejected;  // expected reason, empty for an accepted post
};

TEST(FakeReceiverTest, ChecksHeadersAndBodyOfEveryPost) {
  FakeReceiverOptions options;
  options.expect_namespace = "ns";
  options.expect_token = "tk";
  FakeReceiver receiver(options);
  ASSERT_TRUE(receiver.Start().ok());
  httplib::Client client("127.0.0.1", receiver.port());
  const httplib::Headers good = {{"Namespace", "ns"}, {"Token", "tk"}};
  const std::vector<PostCase> cases = {
      {"accepted", good, "application/json; charset=utf-8", kGoodBody, 200, ""},
      {"no namespace", {{"Token", "tk"}}, "application/json", kGoodBody, 400,
       "missing Namespace header"},
      {"wrong token", {{"Namespace", "ns"}, {"Token", "x"}}, "application/json", kGoodBody, 400,
       "wrong Token header"},
      {"text body", good, "text/plain", kGoodBody, 400,
       "content type is not application/json: text/plain"},
      {"not json", good, "application/json", "{", 400, "body is not JSON"},
      {"null tags", good, "application/json",
       R"({"MetricSamples":[{"Metric":"m","UUID":"u","Tags":null,"Samples":[]}]})", 400,
       "a MetricSample has no Tags object"},
      {"fractional timestamp", good, "application/json",
       R"({"MetricSamples":[{"Metric":"m","UUID":"u","Tags":{},"Samples":[{"Timestamp":1.5,"Value":1}]}]})",
       400, "a Sample lacks an integer Timestamp or a Value"},
  };
  for (const auto& c : cases) {
    auto res = client.Post("/kivoreceiver/thirdpart", c.headers, c.body, c.content_type.c_str());
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(receiver.Posts().back().rejected, c.rejected) << c.name;
  }
  EXPECT_EQ(receiver.AcceptedSampleCount(), 1u);
}

TEST(FakeReceiverTest, ControlEndpointSetsTheAnswerForTheNextPosts) {
  FakeReceiver receiver(FakeReceiverOptions{});
  ASSERT_TRUE(receiver.Start().ok());
  httplib::Client client("127.0.0.1", receiver.port());
  auto bad = client.Post("/control?mode=sometimes", "", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto set = client.Post("/control?mode=code&count=2", "", "text/plain");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  const httplib::Headers h = {{"Namespace", "n"}, {"Token", "t"}};
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post("/kivoreceiver/thirdpart", h, kGoodBody, "application/json");
    ASSERT_TRUE(res);
    answers.push_back(res->body);
  }
  EXPECT_NE(answers[0].find("\"Code\":1"), std::string::npos);
  EXPECT_NE(answers[1].find("\"Code\":1"), std::string::npos);
  EXPECT_EQ(answers[2], "{}");
  FakeReceiverOptions remote;
  remote.host = "10.0.0.1";
  EXPECT_FALSE(FakeReceiver(remote).Start().ok()) << "only loopback hosts are served";
}

TEST(FakeReceiverTest, StatusAndLongAnswerModesAnswerAsTold) {
  FakeReceiver receiver(FakeReceiverOptions{});
  ASSERT_TRUE(receiver.Start().ok());
  httplib::Client client("127.0.0.1", receiver.port());
  const httplib::Headers h = {{"Namespace", "n"}, {"Token", "t"}};
  auto post = [&] { return client.Post("/kivoreceiver/thirdpart", h, kGoodBody, "application/json"); };

  ASSERT_TRUE(client.Post("/control?mode=status&status=301&count=1", "", "text/plain"));
  auto moved = post();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->get_header_value("Location"), "/elsewhere");

  ASSERT_TRUE(client.Post("/control?mode=huge&body_bytes=300000&count=1", "", "text/plain"));
  auto huge = post();
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 200);
  EXPECT_EQ(huge->body.size(), 300000u);
  EXPECT_TRUE(huge->body.starts_with(R"({"Status":{"Message":"xxx)"));
  EXPECT_TRUE(huge->body.ends_with(R"(xxx"}})"));

  ASSERT_TRUE(client.Post("/control?mode=endless&count=1", "", "text/plain"));
  std::size_t received = 0;
  httplib::Request req;
  req.method = "POST";
  req.path = "/kivoreceiver/thirdpart";
  req.headers = h;
  req.set_header("Content-Type", "application/json");
  req.body = kGoodBody;
  req.content_receiver = [&](const char*, std::size_t n, std::uint64_t, std::uint64_t) {
    received += n;
    return received < (4u << 20);  // the client gives up
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  EXPECT_FALSE(client.send(req, res, error)) << "an endless answer has no end";
  EXPECT_GE(received, 4u << 20);
  auto after = post();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "{}");
}

}  // namespace
}  // namespace omra::tools
