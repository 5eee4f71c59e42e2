// The metric reporter against the fake receiver on a loopback port, a real
// file queue in a temporary directory and the naming facade over an in-memory
// registry. Periods are shortened; the rules checked are those of production.
#include "reporter/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <map>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_receiver.h"
#include "hashring/hash_ring.h"
#include "selfmetrics/registry.h"

namespace omra::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::AnswerMode;
using tools::FakeReceiver;

constexpr char kToken[] = "s3cr3t-t0ken";
constexpr char kNamespace[] = "tenant-a";
constexpr char kReceiverName[] = "kivoreceiver-test";

// A registry whose instance list the test sets; watches never deliver.
class MemoryRegistry : public naming::Registry {
 public:
  void SetApps(std::vector<naming::App> apps) {
    std::lock_guard lock(mu_);
    apps_ = std::move(apps);
  }
  absl::Status Deregister(const naming::App&) override { return absl::OkStatus(); }
  absl::StatusOr<std::vector<naming::App>> Discover(const std::string&) override {
    std::lock_guard lock(mu_);
    return apps_;
  }
  absl::StatusOr<naming::NotifyStream> Register(const naming::App&) override {
    return absl::UnimplementedError("not used");
  }
  absl::StatusOr<naming::WatchStream> Watch(const std::string&) override { return stream_; }

 private:
  std::mutex mu_;
  std::vector<naming::App> apps_;
  naming::WatchStream stream_ = std::make_shared<Channel<naming::WatchResponse>>(0);
};

naming::App ReceiverApp(int port) {
  return naming::NewApp(kReceiverName, "127.0.0.1", port);
}

metric::MetricSample Sample(int i, const std::string& metric = "sys_host_test") {
  return metric::MetricSample{metric, "10.0.0.7", {{"seq", std::to_string(i)}}, {{1700000000, double(i)}}};
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Sequence numbers ("seq" tag) of the samples a post carried.
std::vector<int> Seqs(const tools::ReceivedPost& post) {
  std::vector<int> out;
  for (const auto& s : post.samples) out.push_back(std::stoi(s.tags.at("seq")));
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Writes one frame (4-byte little-endian length, payload) to a data file, as
// the file queue stores entries.
void AppendFrame(const std::string& path, const std::string& payload) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const auto n = static_cast<std::uint32_t>(payload.size());
  const char len[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff),
                       char((n >> 24) & 0xff)};
  out.write(len, 4);
  out.write(payload.data(), payload.size());
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("omra-reporter-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    tools::FakeReceiverOptions ro;
    ro.expect_namespace = kNamespace;
    ro.expect_token = kToken;
    ro.hang_for = 1500ms;
    receiver_ = std::make_unique<FakeReceiver>(ro);
    ASSERT_TRUE(receiver_->Start().ok());
    registry_->SetApps({ReceiverApp(receiver_->port())});
    naming::Options no;
    naming_ = std::make_shared<naming::Naming>(registry_, std::make_shared<naming::Random>(), no);
    options_.flush_period = 300ms;
    options_.refresh_period = 1h;
    options_.http_timeout = 400ms;
    options_.queue_reader_period = 50ms;
    options_.queue_options.min_read_timer_duration = 1ms;
    options_.queue_options.retry_interval = 20ms;
    options_.queue_options.registry = &metrics_;
    options_.ring_key = "10.0.0.7";
    options_.logger = log::Log(sink_, log::Level::kDebug);
  }

  void TearDown() override {
    StopConsume();
    reporter_.reset();
    naming_.reset();
    receiver_->Stop();
    std::filesystem::remove_all(dir_);
  }

  void StartReporter() {
    auto r = TryNewMetricReporter(naming_, dir_.string(), "0", kToken, kNamespace, kReceiverName,
                                  options_);
    ASSERT_TRUE(r.ok()) << r.status();
    reporter_ = *std::move(r);
    consumer_ = std::thread([this] { reporter_->Consume(queue_); });
  }

  void StopConsume() {
    if (consumer_.joinable()) {
      queue_.Close();
      consumer_.join();
    }
  }

  void Produce(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(queue_.Send(Sample(i)));
  }

  std::size_t CountLog(const std::string& msg) const {
    std::size_t n = 0;
    for (const auto& line : sink_->Lines()) {
      n += line.find("\"msg\":\"" + msg + "\"") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::vector<int> AllAcceptedSeqs() const {
    std::vector<int> out;
    for (const auto& p : receiver_->AcceptedPosts()) {
      auto s = Seqs(p);
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::unique_ptr<FakeReceiver> receiver_;
  std::shared_ptr<MemoryRegistry> registry_ = std::make_shared<MemoryRegistry>();
  std::shared_ptr<naming::Naming> naming_;
  selfmetrics::Registry metrics_;
  Options options_;
  std::unique_ptr<MetricReporter> reporter_;
  metric::SampleQueue queue_{1000};
  std::thread consumer_;
};

TEST_F(ReporterTest, PartialBatchIsPostedOnTheTickWithHeadersAndPath) {
  options_.flush_period = 600ms;
  Produce(0, 999);  // waiting in the sample queue before the loop starts
  StartReporter();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(receiver_->Posts().size(), 0u) << "posted before the tick";
  ASSERT_TRUE(receiver_->WaitForPosts(1, 3s));
  std::this_thread::sleep_for(2 * options_.flush_period);  // empty ticks post nothing
  auto posts = receiver_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/kivoreceiver/thirdpart");
  EXPECT_EQ(posts[0].headers.at("Namespace"), kNamespace);
  EXPECT_EQ(posts[0].headers.at("Token"), kToken);
  EXPECT_EQ(posts[0].headers.at("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(posts[0].rejected, "");
  EXPECT_EQ(Seqs(posts[0]), Range(0, 999));
  EXPECT_EQ(CountLog("[reporter] prepare send metrics"), 1u);
  EXPECT_THAT(sink_->Text(), HasSubstr("\"length\":999"));
}

TEST_F(ReporterTest, FullBatchIsPostedAtOnceAndRestartsThePeriod) {
  options_.flush_period = 3000ms;
  StartReporter();
  std::this_thread::sleep_for(700ms);
  Produce(0, 1001);  // 1000 fill a batch; one more waits for the next tick
  ASSERT_TRUE(receiver_->WaitForPosts(1, 2s)) << "a full batch must not wait for the tick";
  EXPECT_EQ(Seqs(receiver_->Posts()[0]), Range(0, 1000));
  // Without the restart the tick would come 3000 ms after the start; with it,
  // 3000 ms after the full batch.
  std::this_thread::sleep_for(2600ms);
  EXPECT_EQ(receiver_->Posts().size(), 1u) << "the period was not restarted by the full batch";
  ASSERT_TRUE(receiver_->WaitForPosts(2, 3s));
  EXPECT_EQ(Seqs(receiver_->Posts()[1]), std::vector<int>{1000});
}

// Receiver answers that end a batch's life without caching it.
struct DropCase {
  AnswerMode mode;
  int status;  // for AnswerMode::kStatus
  std::string logged;
  std::string detail;
};

class ReporterDropTest : public ReporterTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ReporterDropTest, AnswerIsLoggedAndTheBatchIsNotCached) {
  receiver_->SetStatusCode(GetParam().status);
  receiver_->SetMode(GetParam().mode, 1);
  StartReporter();
  Produce(0, 10);
  ASSERT_TRUE(receiver_->WaitForPosts(1, 3s));
  Produce(10, 20);
  ASSERT_TRUE(receiver_->WaitForPosts(2, 3s));
  std::this_thread::sleep_for(300ms);  // a cached first batch would be replayed by now
  auto posts = receiver_->Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Seqs(posts[1]), Range(10, 20)) << "the second batch went to the queue";
  EXPECT_EQ(CountLog(GetParam().logged), 1u) << sink_->Text();
  EXPECT_THAT(sink_->Text(), HasSubstr(GetParam().detail));
  EXPECT_EQ(CountLog("write to cache queue"), 0u);
  EXPECT_TRUE(reporter_->Queue().ReadAndProcessOverFlag());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReporterDropTest,
    ::testing::Values(
        DropCase{AnswerMode::kStatus, 400, "report metric receiver return failed",
                 R"("msg":"report metric receiver return failed","status":400,"count":10})"},
        DropCase{AnswerMode::kStatus, 413, "report metric receiver return failed",
                 R"("status":413,"count":10)"},
        DropCase{AnswerMode::kNonZeroCode, 0, "receiver return err",
                 R"("status":{"Code":1,"Message":"rejected by fake receiver","InvalidMetrics":["all"]})"}));

// Answers that count as a failed post: the batch is cached and replayed, and
// every sample arrives once, in production order.
struct KeepCase {
  AnswerMode mode;
  int status;  // for AnswerMode::kStatus
  std::string name;
};

class ReporterCacheTest : public ReporterTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(ReporterCacheTest, FailedPostIsCachedAndLaterBatchesQueueBehindIt) {
  receiver_->SetStatusCode(GetParam().status);
  receiver_->SetMode(GetParam().mode, 1);
  StartReporter();
  Produce(0, 10);
  ASSERT_TRUE(receiver_->WaitForPosts(1, 3s));
  ASSERT_TRUE(Eventually([&] { return CountLog("write to cache queue") == 1; }));
  Produce(10, 20);
  Produce(20, 30);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(30, 5s)) << sink_->Text();
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 30));
  EXPECT_EQ(CountLog("report metric send failed"), 1u);
  // The reporter returns to direct posting once the backlog is replayed.
  ASSERT_TRUE(Eventually([&] { return reporter_->Queue().ReadAndProcessOverFlag(); }));
  Produce(30, 35);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(35, 3s));
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 35));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReporterCacheTest,
    ::testing::Values(KeepCase{AnswerMode::kNotJson, 0, "notjson"},
                      KeepCase{AnswerMode::kEmptyBody, 0, "empty"},
                      KeepCase{AnswerMode::kHang, 0, "hang"},
                      KeepCase{AnswerMode::kEndless, 0, "endless_body"},
                      KeepCase{AnswerMode::kServerError, 0, "status500"},
                      KeepCase{AnswerMode::kStatus, 503, "status503"},
                      KeepCase{AnswerMode::kStatus, 301, "redirect301"},
                      KeepCase{AnswerMode::kStatus, 408, "status408"},
                      KeepCase{AnswerMode::kStatus, 429, "status429"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ReporterTest, OutageKeepsEverySampleInProductionOrder) {
  StartReporter();
  Produce(0, 5);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(5, 3s));
  receiver_->Stop();  // connection refused from here on
  for (int i = 5; i < 50; i += 5) {
    Produce(i, i + 5);
    std::this_thread::sleep_for(options_.flush_period / 2);
  }
  std::this_thread::sleep_for(options_.flush_period);
  ASSERT_TRUE(receiver_->Start().ok());
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(50, 8s)) << AllAcceptedSeqs().size();
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 50));
  EXPECT_GE(CountLog("report metric send failed"), 1u);
}

TEST_F(ReporterTest, StoredEntriesAreReplayedAsOnePostInStorageOrder) {
  const auto qdir = dir_ / "0";
  std::filesystem::create_directories(qdir);
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(0), Sample(1)}));
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(2, "other_metric")}));
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(3), Sample(4)}));
  StartReporter();
  ASSERT_TRUE(receiver_->WaitForPosts(1, 3s));
  std::this_thread::sleep_for(200ms);
  auto posts = receiver_->Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Seqs(posts[0]), Range(0, 5));
  EXPECT_EQ(posts[0].samples[2].metric, "other_metric");
  EXPECT_EQ(posts[0].samples[4].tags, (std::map<std::string, std::string>{{"seq", "4"}}));
}

// Framing of the data and quarantine files.
std::string Framed(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
  return out + payload;
}

// Undecodable stored bytes are set aside once, in <data dir>/<key>.quarantine
// outside the queue directory (where a quarantine file of an earlier version
// is moved, unreported), and the replay goes on: an entry that is not even a
// JSON array is skipped by the file queue, one that is an array of something
// else by the reporter.
TEST_F(ReporterTest, UndecodableEntryIsMovedAsideOnceAndReplayGoesOn) {
  const auto qdir = dir_ / "0";
  std::filesystem::create_directories(qdir);
  const std::string bad = R"([{"Metric":"truncated)";
  const std::string not_samples = R"(["not a sample"])";
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(0)}));
  AppendFrame((qdir / "0").string(), bad);
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(1)}));
  AppendFrame((qdir / "0").string(), not_samples);
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(2)}));
  AppendFrame((qdir / "quarantine").string(), "kept from before");
  receiver_->SetMode(AnswerMode::kEmptyBody, 3);  // the replay fails three times first
  StartReporter();
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(3, 5s));
  EXPECT_EQ(AllAcceptedSeqs(), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(std::filesystem::exists(qdir / "quarantine"));
  std::ifstream in(dir_ / "0.quarantine", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, Framed("kept from before") + Framed(Framed(bad)) + Framed(not_samples))
      << "each moved aside exactly once";
  EXPECT_EQ(CountLog("abnormal data file exist in the directory"), 0u);
  EXPECT_EQ(CountLog("skip damaged data in the data file"), 1u);
  EXPECT_EQ(CountLog("[reporter] onQueue unmarshal failed "), 1u);
  EXPECT_EQ(CountLog("[reporter] undecodable cache entry moved to quarantine"), 1u);
  EXPECT_THAT(sink_->Text(), HasSubstr("\"size\":" + std::to_string(not_samples.size())));
}

// A queue directory that cannot be used stops only this reporter's queue:
// batches are posted directly, dropped with one counted Error while the
// receiver is away, and the queue is set up again once its place is fixed.
// Another reporter beside it is not affected.
TEST_F(ReporterTest, UnusableQueueDirectoryPostsDirectlyUntilItCanBeSetUp) {
  std::ofstream(dir_ / "0") << "a file where the queue directory belongs";
  options_.queue_retry_period = 100ms;
  options_.drop_log_interval = 1h;
  StartReporter();
  EXPECT_FALSE(reporter_->QueueReady());
  EXPECT_GE(CountLog("init new file queue %s failed"), 1u);
  EXPECT_THAT(sink_->Text(), HasSubstr("\"path\":\"" + (dir_ / "0").string() + "\""));
  auto other = TryNewMetricReporter(naming_, dir_.string(), "1", kToken, kNamespace,
                                    kReceiverName, options_);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE((*other)->QueueReady());

  Produce(0, 5);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(5, 3s));
  receiver_->Stop();
  Produce(5, 10);
  ASSERT_TRUE(Eventually([&] { return CountLog("[reporter] file queue unusable, metrics dropped") == 1; }));
  EXPECT_THAT(sink_->Text(), HasSubstr("\"count\":5"));
  Produce(10, 15);
  ASSERT_TRUE(Eventually([&] {
    return metrics_.Value("omra_agent_samples_dropped_total", {{"index", "0"}}) == 10;
  }));
  EXPECT_EQ(CountLog("[reporter] file queue unusable, metrics dropped"), 1u);

  std::filesystem::remove(dir_ / "0");
  ASSERT_TRUE(Eventually([&] { return reporter_->QueueReady(); }));
  EXPECT_EQ(CountLog("init new file queue succeeded"), 1u);
  Produce(15, 20);
  ASSERT_TRUE(Eventually([&] { return CountLog("write to cache queue") == 1; }));
  ASSERT_TRUE(receiver_->Start().ok());
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(10, 5s));
  EXPECT_EQ(AllAcceptedSeqs(), (std::vector<int>{0, 1, 2, 3, 4, 15, 16, 17, 18, 19}));
}

TEST_F(ReporterTest, NoReceiverAtStartCachesUntilARefreshFindsOne) {
  registry_->SetApps({});
  options_.refresh_period = 400ms;
  StartReporter();
  EXPECT_EQ(reporter_->ReceiverAddress(), "");
  EXPECT_EQ(CountLog("discover receiver service from naming get empty"), 1u);
  Produce(0, 10);
  ASSERT_TRUE(Eventually([&] { return CountLog("write to cache queue") == 1; }));
  Produce(10, 20);
  registry_->SetApps({ReceiverApp(receiver_->port())});
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(20, 5s));
  EXPECT_EQ(reporter_->ReceiverAddress(), receiver_->address());
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 20));
  EXPECT_THAT(sink_->Text(), HasSubstr("no receiver address"));
}

TEST_F(ReporterTest, ReceiverIsPickedByTheHashRingOfTheConfiguredIp) {
  // Two registered instances; only the one the ring picks for the key is live.
  FakeReceiver other(tools::FakeReceiverOptions{});
  ASSERT_TRUE(other.Start().ok());
  registry_->SetApps({ReceiverApp(receiver_->port()), ReceiverApp(other.port())});
  auto ring = hashring::NewHash();
  ring->Set({receiver_->address(), other.address()});
  const std::string expected = *ring->Get(options_.ring_key);
  StartReporter();
  EXPECT_EQ(reporter_->ReceiverAddress(), expected);
  Produce(0, 3);
  FakeReceiver& chosen = expected == receiver_->address() ? *receiver_ : other;
  FakeReceiver& idle = expected == receiver_->address() ? other : *receiver_;
  ASSERT_TRUE(chosen.WaitForPosts(1, 3s));
  EXPECT_EQ(idle.Posts().size(), 0u);
}

TEST_F(ReporterTest, NonFiniteSamplesAreDroppedWithOneWarning) {
  StartReporter();
  ASSERT_TRUE(queue_.Send(Sample(0)));
  auto nan = Sample(1);
  nan.Samples[0].Value = std::nan("");
  ASSERT_TRUE(queue_.Send(nan));
  auto inf = Sample(2);
  inf.Samples[0].Value = -INFINITY;
  ASSERT_TRUE(queue_.Send(inf));
  ASSERT_TRUE(queue_.Send(Sample(3)));
  ASSERT_TRUE(receiver_->WaitForPosts(1, 3s));
  EXPECT_EQ(Seqs(receiver_->Posts()[0]), (std::vector<int>{0, 3}));
  EXPECT_EQ(CountLog("[reporter] drop metrics with non-finite values"), 1u);
  EXPECT_THAT(sink_->Text(), HasSubstr("\"count\":2"));
  // A batch of nothing but non-finite samples is neither posted nor stored.
  ASSERT_TRUE(queue_.Send(nan));
  std::this_thread::sleep_for(3 * options_.flush_period);
  EXPECT_EQ(receiver_->Posts().size(), 1u);
  EXPECT_TRUE(reporter_->Queue().ReadAndProcessOverFlag());
}

TEST_F(ReporterTest, PipelineCountersFollowEverySample) {
  const auto value = [&](const std::string& name) {
    return metrics_.Value(name, {{"index", "0"}}).value_or(-1);
  };
  receiver_->SetMode(AnswerMode::kNotJson, 1);  // the first post fails: cached, then replayed
  StartReporter();
  Produce(0, 10);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(10, 5s));
  ASSERT_TRUE(Eventually([&] { return reporter_->Queue().ReadAndProcessOverFlag(); }));
  receiver_->SetStatusCode(400);
  receiver_->SetMode(AnswerMode::kStatus, 1);  // refused: given up
  Produce(10, 14);
  ASSERT_TRUE(receiver_->WaitForPosts(3, 3s));
  auto nan = Sample(14);
  nan.Samples[0].Value = std::nan("");
  ASSERT_TRUE(queue_.Send(nan));
  Produce(15, 20);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(15, 3s));
  ASSERT_TRUE(Eventually([&] { return value("omra_agent_samples_posted_total") == 15; }));
  EXPECT_EQ(value("omra_agent_samples_collected_total"), 20);
  EXPECT_EQ(value("omra_agent_samples_queued_total"), 10);
  EXPECT_EQ(value("omra_agent_samples_dropped_total"), 5);  // 4 refused, 1 not encodable
  EXPECT_EQ(value("omra_agent_posts_failed_total"), 2);
  EXPECT_GT(value("omra_agent_last_post_duration_seconds"), 0);
  EXPECT_LT(value("omra_agent_last_post_duration_seconds"), 5);
}

TEST_F(ReporterTest, TokenNeverAppearsInTheLog) {
  receiver_->SetMode(AnswerMode::kNotJson, 1);
  StartReporter();
  Produce(0, 10);
  ASSERT_TRUE(receiver_->WaitForPosts(1, 3s));
  Produce(10, 20);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(20, 5s));
  receiver_->SetMode(AnswerMode::kServerError, 1);
  Produce(20, 21);
  ASSERT_TRUE(receiver_->WaitForPosts(receiver_->Posts().size() + 1, 3s));
  StopConsume();
  EXPECT_GT(sink_->Lines().size(), 5u);
  EXPECT_THAT(sink_->Text(), Not(HasSubstr(kToken)));
}

// Resident memory of this process in bytes.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Copies of each sequence number over every post the receiver saw, whatever it answered.
std::map<int, int> CopiesPerSeq(const std::vector<tools::ReceivedPost>& posts) {
  std::map<int, int> copies;
  for (const auto& p : posts) {
    for (int seq : Seqs(p)) ++copies[seq];
  }
  return copies;
}

TEST_F(ReporterTest, SlowReceiverGetsEachSampleAtMostTwice) {
  // Answers take longer than a direct post may wait, but less than a replay
  // post may: every direct post is given up (and kept), every replay delivers.
  options_.http_timeout = 300ms;
  options_.replay_http_timeout = 3s;
  receiver_->SetHangFor(900ms);
  receiver_->SetMode(AnswerMode::kHang);
  StartReporter();
  for (int i = 0; i < 60; i += 10) {
    Produce(i, i + 10);
    std::this_thread::sleep_for(options_.flush_period);
  }
  receiver_->SetMode(AnswerMode::kOk);
  Produce(60, 70);
  ASSERT_TRUE(Eventually(
      [&] {
        return CopiesPerSeq(receiver_->Posts()).size() == 70 &&
               reporter_->Queue().ReadAndProcessOverFlag();
      },
      15s));
  std::this_thread::sleep_for(3 * options_.flush_period);
  for (const auto& [seq, n] : CopiesPerSeq(receiver_->Posts())) {
    EXPECT_LE(n, 2) << "sample " << seq << " was posted " << n << " times";
  }
}

TEST_F(ReporterTest, RefusedReplayIsRetriedWithGrowingPauses) {
  options_.replay_backoff_initial = 60ms;
  options_.replay_backoff_max = 2s;
  receiver_->SetMode(AnswerMode::kNotJson, 6);  // the direct post and five replays
  StartReporter();
  Produce(0, 10);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(10, 10s)) << sink_->Text();
  const auto posts = receiver_->Posts();
  ASSERT_EQ(posts.size(), 7u);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 2; i < posts.size(); ++i) gaps.push_back(posts[i].time_ms - posts[i - 1].time_ms);
  // Pauses are drawn from the upper half of 60, 120, 240, 480, 960 ms.
  EXPECT_GE(gaps.back(), 480) << ::testing::PrintToString(gaps);
  EXPECT_GE(gaps.back(), 3 * gaps.front()) << ::testing::PrintToString(gaps);
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 10));
}

TEST_F(ReporterTest, HugeAnswerFailsTheExchangeAndItsMemoryIsGivenBack) {
  StartReporter();
  Produce(0, 10);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(10, 3s));  // warm: connection, buffers
  const std::size_t before = ResidentBytes();
  receiver_->SetBodyBytes(50u << 20);
  receiver_->SetMode(AnswerMode::kHuge, 1);
  Produce(10, 20);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(20, 5s)) << sink_->Text();
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 20));
  EXPECT_THAT(sink_->Text(), HasSubstr("answer body longer than 1048576 bytes"));
  const std::size_t after = ResidentBytes();
  EXPECT_LT(after, before + (6u << 20)) << "before " << before << " after " << after;
}

TEST_F(ReporterTest, RepeatedFailuresAreLoggedOnceAndThenWithTheirCount) {
  options_.failure_log_interval = 800ms;
  options_.replay_backoff_max = 100ms;
  StartReporter();
  receiver_->Stop();  // connection refused from here on
  const auto outage_end = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; std::chrono::steady_clock::now() < outage_end; i += 2) {
    Produce(i, i + 2);
    std::this_thread::sleep_for(options_.flush_period / 3);
  }
  // Some twenty failed posts (direct and replayed) in two seconds; one entry
  // at first, then one per interval.
  const std::size_t logged = CountLog("report metric send failed");
  EXPECT_GE(logged, 2u);
  EXPECT_LE(logged, 4u) << sink_->Text();
  EXPECT_THAT(sink_->Text(), ::testing::ContainsRegex("\"repeats\":[1-9]"));
  ASSERT_TRUE(receiver_->Start().ok());
  ASSERT_TRUE(Eventually([&] { return CountLog("[reporter] receiver accepts metrics again") == 1; }));
}

TEST_F(ReporterTest, ReplayGoesOutAsBoundedPostsInOrderAndResumesAfterAFailure) {
  options_.replay_max_samples = 4;
  const auto qdir = dir_ / "0";
  std::filesystem::create_directories(qdir);
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(0), Sample(1), Sample(2)}));
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(3), Sample(4), Sample(5)}));
  AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(6), Sample(7), Sample(8)}));
  // Nine stored samples in one replay batch: three posts of at most four.
  StartReporter();
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(9, 5s));
  auto posts = receiver_->Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(Seqs(posts[0]), Range(0, 4));
  EXPECT_EQ(Seqs(posts[1]), Range(4, 8));
  EXPECT_EQ(Seqs(posts[2]), Range(8, 9));
}

TEST_F(ReporterTest, ReplayThatFailsHalfWayDoesNotRepeatTheDeliveredPosts) {
  options_.replay_max_samples = 3;
  const auto qdir = dir_ / "0";
  std::filesystem::create_directories(qdir);
  for (int i = 0; i < 9; i += 3) {
    AppendFrame((qdir / "0").string(), metric::EncodeSamples({Sample(i), Sample(i + 1), Sample(i + 2)}));
  }
  // The first replay post is accepted; the receiver then fails twice.
  receiver_->SetHangFor(0ms);
  receiver_->SetMode(AnswerMode::kOk, 1);
  std::thread fail_next([&] {
    receiver_->WaitForPosts(1, 5s);
    receiver_->SetMode(AnswerMode::kServerError, 2);
  });
  StartReporter();
  fail_next.join();
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(9, 5s)) << sink_->Text();
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 9));
}

TEST_F(ReporterTest, StopWritesWhatIsInMemoryToTheQueueWithoutPosting) {
  options_.flush_period = 1h;  // nothing is flushed by the tick during the test
  options_.http_timeout = 5s;   // the full batch is delivered once even on a busy machine
  StartReporter();
  Produce(0, 1500);  // one full batch is posted, 500 wait in memory
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(1000, 3s));
  Produce(1500, 1700);
  reporter_->RequestStop();
  ASSERT_TRUE(reporter_->WaitStopped(std::chrono::steady_clock::now() + 2s));
  consumer_.join();
  EXPECT_EQ(receiver_->Posts().size(), 1u) << "stopping posted";
  EXPECT_FALSE(queue_.Send(Sample(9999))) << "the drained queue is closed";

  // The next run delivers the kept samples, in order, after those already posted.
  reporter_.reset();
  StartReporter();
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(1700, 5s));
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 1700));
}

TEST_F(ReporterTest, PersistAllStopsEveryLiveReporter) {
  options_.flush_period = 1h;
  StartReporter();
  Produce(0, 10);
  // Short of a batch, the samples wait in the sample queue until the tick:
  // held in memory all the same.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(receiver_->Posts().size(), 0u);
  EXPECT_TRUE(PersistAll(std::chrono::steady_clock::now() + 2s));
  consumer_.join();
  EXPECT_EQ(receiver_->Posts().size(), 0u);
  reporter_.reset();
  StartReporter();
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(10, 5s));
  EXPECT_EQ(AllAcceptedSeqs(), Range(0, 10));
}

// Several reporters on the process-wide send and refresh tasks, each with its
// own queue key, sample queue and (through its ring key) its own receiver.
class SharedSendTest : public ReporterTest {
 protected:
  struct Member {
    std::unique_ptr<MetricReporter> reporter;
    std::shared_ptr<metric::SampleQueue> queue;
  };

  // A ring key that the hash ring over the registered instances maps to address.
  std::string RingKeyFor(const std::string& address, const std::vector<std::string>& all) {
    auto ring = hashring::NewHash();
    ring->Set(all);
    for (int i = 0;; ++i) {
      const std::string key = "10.0.1." + std::to_string(i);
      if (*ring->Get(key) == address) return key;
    }
  }

  Member& Add(const std::string& key, const std::string& ring_key = "") {
    Options o = options_;
    if (!ring_key.empty()) o.ring_key = ring_key;
    auto r = TryNewMetricReporter(naming_, dir_.string(), key, kToken, kNamespace, kReceiverName, o);
    EXPECT_TRUE(r.ok()) << r.status();
    members_.push_back(Member{*std::move(r), std::make_shared<metric::SampleQueue>(1000)});
    members_.back().reporter->Attach(members_.back().queue);
    return members_.back();
  }

  static void Produce(Member& m, const std::string& metric, int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(m.queue->Send(Sample(i, metric)));
  }

  // Sequence numbers of one metric's samples, in the order accepted.
  static std::vector<int> SeqsOf(const FakeReceiver& receiver, const std::string& metric) {
    std::vector<int> out;
    for (const auto& post : receiver.AcceptedPosts()) {
      for (const auto& s : post.samples) {
        if (s.metric == metric) out.push_back(std::stoi(s.tags.at("seq")));
      }
    }
    return out;
  }

  void TearDown() override {
    for (Member& m : members_) m.queue->Close();
    for (Member& m : members_) m.reporter->WaitStopped(std::chrono::steady_clock::now() + 5s);
    members_.clear();
    ReporterTest::TearDown();
  }

  std::deque<Member> members_;
};

// Threads of this process.
std::size_t Threads() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST_F(SharedSendTest, ReceiverThatHangsForOneReporterDoesNotHoldUpAnother) {
  // Reporter "0" posts to a receiver that answers only after 1.5 s (its posts
  // give up after 0.4 s), reporter "1" to a sound one.
  FakeReceiver sound(tools::FakeReceiverOptions{});
  ASSERT_TRUE(sound.Start().ok());
  const std::vector<std::string> all = {receiver_->address(), sound.address()};
  registry_->SetApps({ReceiverApp(receiver_->port()), ReceiverApp(sound.port())});
  receiver_->SetMode(AnswerMode::kHang);
  Member& hung = Add("0", RingKeyFor(receiver_->address(), all));
  Member& ok = Add("1", RingKeyFor(sound.address(), all));
  ASSERT_EQ(ok.reporter->ReceiverAddress(), sound.address());
  for (int round = 0; round < 6; ++round) {
    Produce(hung, "hung", round * 10, round * 10 + 10);
    Produce(ok, "ok", round * 10, round * 10 + 10);
    // One period, at most one given-up post of the other reporter, and slack
    // for a loaded machine.
    ASSERT_TRUE(sound.WaitForAcceptedSamples(std::size_t(round + 1) * 10, 2500ms))
        << "round " << round;
  }
  EXPECT_EQ(SeqsOf(sound, "ok"), Range(0, 60));
  // The other reporter's samples wait in its file queue and arrive, each
  // once and in order, when its receiver answers again.
  EXPECT_GE(CountLog("write to cache queue"), 1u);
  receiver_->SetMode(AnswerMode::kOk);
  // A post given up on may still have reached the receiver: first arrivals count.
  const auto first_arrivals = [&] {
    std::vector<int> seqs;
    for (const auto& post : receiver_->Posts()) {
      for (const auto& sample : post.samples) {
        const int seq = std::stoi(sample.tags.at("seq"));
        if (std::find(seqs.begin(), seqs.end(), seq) == seqs.end()) seqs.push_back(seq);
      }
    }
    return seqs;
  };
  ASSERT_TRUE(Eventually([&] { return first_arrivals().size() == 60; }, 15s));
  EXPECT_EQ(first_arrivals(), Range(0, 60));
  for (const auto& [seq, n] : CopiesPerSeq(receiver_->Posts())) EXPECT_LE(n, 2) << seq;
}

TEST_F(SharedSendTest, FullBatchesGoOutAtOnceWithoutATickAndOnlyOneSharedThread) {
  options_.batch_size = 5;
  options_.flush_period = 1h;
  // The naming facade's own tasks for the name start with its first lookup.
  Member& a = Add("0");
  Member& b = Add("1");
  Produce(a, "a", 0, 12);
  Produce(b, "b", 0, 7);
  ASSERT_TRUE(Eventually([&] { return SeqsOf(*receiver_, "a").size() == 10; }, 3s));
  ASSERT_TRUE(Eventually([&] { return SeqsOf(*receiver_, "b").size() == 5; }, 3s));
  EXPECT_EQ(SeqsOf(*receiver_, "a"), Range(0, 10));
  EXPECT_EQ(SeqsOf(*receiver_, "b"), Range(0, 5));
  EXPECT_EQ(receiver_->Posts().size(), 3u);
  for (const auto& post : receiver_->Posts()) EXPECT_EQ(post.samples.size(), 5u);
  // No backlog: one task sends and refreshes for both reporters, and no file
  // queue keeps a reader.
  EXPECT_FALSE(a.reporter->Queue().ReaderRunning());
  EXPECT_FALSE(b.reporter->Queue().ReaderRunning());
  EXPECT_TRUE(a.reporter->Refreshing());
  // The samples short of a batch wait for the tick (an hour away).
  std::this_thread::sleep_for(3 * options_.queue_reader_period);
  EXPECT_EQ(receiver_->Posts().size(), 3u);
  // The shared task ends with its last reporter: one thread fewer.
  const std::size_t with = Threads();
  for (Member& m : members_) m.queue->Close();
  ASSERT_TRUE(PersistAll(std::chrono::steady_clock::now() + 2s));
  members_.clear();
  EXPECT_FALSE(Eventually([&] { return Threads() < with - 1; }, 300ms));
  EXPECT_TRUE(Eventually([&] { return Threads() == with - 1; }));
}

TEST_F(SharedSendTest, StopPersistsEverySampleEveryReporterHolds) {
  options_.flush_period = 1h;
  options_.http_timeout = 5s;  // the full batches are delivered once even on a busy machine
  const std::vector<std::string> keys = {"0", "1", "2"};
  for (const std::string& key : keys) Add(key);
  for (std::size_t i = 0; i < keys.size(); ++i) Produce(members_[i], "m" + keys[i], 0, 1500);
  ASSERT_TRUE(receiver_->WaitForAcceptedSamples(3000, 5s));
  // 500 of each in the pending batch, 200 more in each sample queue.
  for (std::size_t i = 0; i < keys.size(); ++i) Produce(members_[i], "m" + keys[i], 1500, 1700);
  ASSERT_TRUE(PersistAll(std::chrono::steady_clock::now() + 2s));
  EXPECT_EQ(receiver_->Posts().size(), 3u) << "stopping posted";
  for (Member& m : members_) EXPECT_FALSE(m.queue->Send(Sample(9999))) << "not closed";
  members_.clear();
  // A new run over the same queues delivers every kept sample, in order.
  for (const std::string& key : keys) Add(key);
  for (const std::string& key : keys) {
    ASSERT_TRUE(Eventually([&] { return SeqsOf(*receiver_, "m" + key).size() >= 1700; }, 10s));
    EXPECT_EQ(SeqsOf(*receiver_, "m" + key), Range(0, 1700)) << key;
  }
}

TEST_F(SharedSendTest, PostsOfOneRoundGoOverOneConnection) {
  auto pool = std::make_shared<HttpConnectionPool>();
  options_.connection_pool = pool;
  options_.http_timeout = 5s;  // no post given up on a busy machine
  const std::vector<std::string> keys = {"0", "1", "2"};
  for (const std::string& key : keys) Add(key);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      Produce(members_[i], "m" + keys[i], round * 5, round * 5 + 5);
    }
    ASSERT_TRUE(receiver_->WaitForAcceptedSamples(std::size_t(round + 1) * 15, 5s));
  }
  for (const std::string& key : keys) EXPECT_EQ(SeqsOf(*receiver_, "m" + key), Range(0, 10)) << key;
  // Each post borrowed the connection the one before it gave back: one waits
  // (once the last answer is read), not one per reporter.
  EXPECT_TRUE(Eventually([&] { return pool->Idle() == 1; })) << pool->Idle() << " idle";
}

TEST(ReporterOutcomeTest, StatusDecidesWhetherTheBatchIsKept) {
  for (long delivered : {200L, 201L, 202L, 204L, 299L}) {
    EXPECT_EQ(OutcomeOfStatus(delivered), PostOutcome::kDelivered) << delivered;
  }
  for (long kept : {100L, 301L, 302L, 304L, 307L, 308L, 408L, 429L, 500L, 502L, 503L, 504L}) {
    EXPECT_EQ(OutcomeOfStatus(kept), PostOutcome::kNotDelivered) << kept;
  }
  for (long dropped : {400L, 401L, 403L, 404L, 405L, 413L, 415L, 422L}) {
    EXPECT_EQ(OutcomeOfStatus(dropped), PostOutcome::kRejected) << dropped;
  }
}

// One unusable queue never ends the agent: NewMetricReporter returns a
// reporter and the log names the directory.
TEST(ReporterSetupTest, QueueThatCannotBeInitialisedDoesNotEndTheProcess) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("omra-reporter-setup-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  std::ofstream(base / "7") << "a file where the queue directory belongs";
  auto registry = std::make_shared<MemoryRegistry>();
  auto naming_facade =
      std::make_shared<naming::Naming>(registry, std::make_shared<naming::Random>());
  selfmetrics::Registry metrics;
  auto sink = std::make_shared<log::MemorySink>();
  Options options;
  options.queue_options.registry = &metrics;
  options.logger = log::Log(sink, log::Level::kDebug);
  auto r = NewMetricReporter(naming_facade, base.string(), "7", kToken, kNamespace,
                             kReceiverName, options);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->QueueReady());
  EXPECT_THAT(sink->Text(), HasSubstr("\"msg\":\"init new file queue %s failed\",\"path\":\"" +
                                      (base / "7").string() + "\""));
  r.reset();
  auto bad_token = TryNewMetricReporter(naming_facade, base.string(), "8", "tok\r\nX-Evil: 1",
                                        kNamespace, kReceiverName, options);
  EXPECT_FALSE(bad_token.ok());
  EXPECT_THAT(std::string(bad_token.status().message()), HasSubstr("line breaks"));
  std::filesystem::remove_all(base);
}

TEST(ReporterHelpersTest, StatusJsonLeavesOutEmptyMembers) {
  metric::Status s;
  s.Code = 3;
  s.InvalidMetrics = {"a", "b"};
  EXPECT_EQ(StatusJson(s), R"({"Code":3,"InvalidMetrics":["a","b"]})");
  EXPECT_EQ(StatusJson(metric::Status{}), "{}");
}

}  // namespace
}  // namespace omra::reporter
