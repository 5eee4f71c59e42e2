// The built agent as a process, against a real etcd (the shared test fixture)
// and the fake receiver registered in it.
//
// The agent runs at debug level, where every flushed batch is logged in full
// ("sendOrCache metrics"); what it flushed is compared with what the receiver
// accepted. After a SIGKILL the queue directories are read directly (their
// file format is a contract) to know exactly which samples were cached.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "etcd_fixture/etcd_fixture.h"
#include "fake_receiver.h"
#include "filequeue/file_queue.h"
#include "metric/metric.h"
#include "test_util/agent_process.h"
#include "test_util/loopback.h"
#include "test_util/prometheus_text.h"
#include <httplib.h>

extern char** environ;

namespace {

using namespace omra;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kNamespace[] = "e2e";
constexpr char kToken[] = "e2e-token";
constexpr char kHostIp[] = "127.0.0.1";

// One sample's identity: metric, host, tags, timestamp and value.
using SampleKey = std::string;

SampleKey KeyOf(const std::string& metric, const std::string& uuid,
                const std::map<std::string, std::string>& tags, std::int64_t ts, double value) {
  std::ostringstream out;
  out << metric << '|' << uuid << '|';
  for (const auto& [k, v] : tags) out << k << '=' << v << ',';
  out.precision(17);
  out << '|' << ts << '|' << value;
  return out.str();
}

// A series: metric, host and tags, without the value.
std::string SeriesOf(const SampleKey& key) {
  auto cut = key.rfind('|');
  cut = key.rfind('|', cut - 1);
  return key.substr(0, cut);
}

std::int64_t TimestampOf(const SampleKey& key) {
  const auto last = key.rfind('|');
  const auto before = key.rfind('|', last - 1);
  return std::stoll(key.substr(before + 1, last - before - 1));
}

SampleKey KeyOf(const metric::MetricSample& s, const metric::Sample& v) {
  return KeyOf(s.Metric, s.UUID, s.Tags, v.Timestamp, v.Value);
}

using ::omra::test_util::Eventually;

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream endpoint_file(fs::path(OMRA_BINARY_DIR) / "etcd-fixture" / "endpoint");
    std::getline(endpoint_file, etcd_endpoint_);
    ASSERT_FALSE(etcd_endpoint_.empty()) << "the etcd fixture is not running";
    agent_bin_ = fs::path(OMRA_BINARY_DIR) / "omra-agent";
    ASSERT_TRUE(fs::exists(agent_bin_)) << agent_bin_;
    work_ = fs::temp_directory_path() / ("omra-e2e-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "log");
    register_name_ = "kivoreceiver-e2e-" + std::to_string(::getpid());

    tools::FakeReceiverOptions ro;
    ro.port = ::omra::test_util::FreeLoopbackPort();
    ro.expect_namespace = kNamespace;
    ro.expect_token = kToken;
    receiver_ = std::make_unique<tools::FakeReceiver>(ro);
    ASSERT_TRUE(receiver_->Start().ok());
    announcer_ = std::make_unique<tools::EtcdAnnouncer>(etcd_endpoint_, register_name_,
                                                        "127.0.0.1", receiver_->port());
    ASSERT_TRUE(announcer_->Start().ok());
    WriteConfig();
  }

  void TearDown() override {
    StopAgent(SIGTERM);
    if (announcer_) announcer_->Stop();
    if (receiver_) receiver_->Stop();
    if (!HasFailure()) fs::remove_all(work_);
  }

  void WriteConfig() {
    std::ofstream out(work_ / "config.toml");
    out << "[Service]\nIP = \"" << kHostIp << "\"\nPort = \"" << ::omra::test_util::FreeLoopbackPort() << "\"\n"
        << "AgentMasterRegisterName = \"kivoagentmaster-e2e\"\n"
        << "[Plugin]\nDir = \"" << (work_ / "plugins").string() << "/\"\n"
        << "[Log]\nDir = \"" << (work_ / "log").string() << "\"\nFile = \"agent.log\"\n"
        << "Level = \"" << log_level_ << "\"\nDebug = false\n"
        << "[Naming]\nDriver = \"etcd\"\nEndpoints = [\"" << etcd_endpoint_ << "\"]\n"
        << "[Collector]\nOsMetricScrapeEnable = true\nOsMetricScrapeInterval = 1\n"
        << "HardwareMetricScrapeEnable = false\n"
        << "[Receiver]\nDataDir = \"" << (work_ / "data").string() << "\"\n"
        << "Namespace = \"" << kNamespace << "\"\nRegisterName = \"" << register_name_ << "\"\n"
        << "Token = \"" << kToken << "\"\n";
  }

  void StartAgent() {
    // The host IP comes from the config, never from HOST.
    agent_pid_ = ::omra::test_util::SpawnProcess(
        agent_bin_.string(), {"-c", (work_ / "config.toml").string()},
        (work_ / "agent.out").string());
    ASSERT_GT(agent_pid_, 0);
  }

  void StopAgent(int sig) { ::omra::test_util::StopProcess(&agent_pid_, sig); }

  // Every sample the agent has flushed so far, in flush order, from its log.
  std::vector<SampleKey> FlushedSamples() const {
    std::vector<SampleKey> out;
    std::ifstream in(work_ / "log" / "agent.log");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"msg\":\"sendOrCache metrics\"") == std::string::npos) continue;
      json entry = json::parse(line, nullptr, false);
      if (entry.is_discarded()) continue;  // a line cut by SIGKILL
      for (const json& s : entry["metrics"]) {
        std::map<std::string, std::string> tags = s["Tags"].get<std::map<std::string, std::string>>();
        for (const json& v : s["Samples"]) {
          out.push_back(KeyOf(s["Metric"], s["UUID"], tags, v["Timestamp"], v["Value"]));
        }
      }
    }
    return out;
  }

  // Every sample the receiver accepted, in arrival order.
  std::vector<SampleKey> ReceivedSamples() const {
    std::vector<SampleKey> out;
    for (const auto& post : receiver_->AcceptedPosts()) {
      for (const auto& s : post.samples) {
        out.push_back(KeyOf(s.metric, s.uuid, s.tags, s.timestamp, s.value));
      }
    }
    return out;
  }

  // Samples stored in the reporters' queues behind their saved read positions.
  std::vector<SampleKey> CachedSamples() const {
    std::vector<SampleKey> out;
    const fs::path data = work_ / "data";
    if (!fs::exists(data)) return out;
    for (const auto& qdir : fs::directory_iterator(data)) {
      std::int64_t index = 0;
      std::int64_t offset = 0;
      std::ifstream record(qdir.path() / "record");
      std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
      if (!text.empty()) {
        auto pos = filequeue::ParseRecord(text);
        EXPECT_TRUE(pos.ok()) << pos.status();
        if (!pos.ok()) continue;
        index = pos->index;
        offset = pos->offset;
      }
      for (std::int64_t i = index;; ++i) {
        std::ifstream file(qdir.path() / std::to_string(i), std::ios::binary);
        if (!file) break;
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::size_t p = i == index ? static_cast<std::size_t>(offset) : 0;
        while (p + 4 <= bytes.size()) {
          std::uint32_t n = 0;
          for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(bytes[p + b]);
          if (p + 4 + n > bytes.size()) break;  // a frame cut by the kill is not cached
          auto samples = metric::DecodeSamples(std::string_view(bytes).substr(p + 4, n));
          EXPECT_TRUE(samples.ok()) << samples.status();
          if (samples.ok()) {
            for (const auto& s : *samples) {
              for (const auto& v : s.Samples) out.push_back(KeyOf(s, v));
            }
          }
          p += 4 + n;
        }
      }
    }
    return out;
  }

  // True when every sample in `wanted` has reached the receiver as often as it
  // occurs in `wanted`.
  bool AllReceived(const std::vector<SampleKey>& wanted) const {
    std::map<SampleKey, int> need;
    for (const auto& k : wanted) ++need[k];
    std::map<SampleKey, int> got;
    for (const auto& k : ReceivedSamples()) ++got[k];
    for (const auto& [k, n] : need) {
      if (got[k] < n) return false;
    }
    return true;
  }

  std::string etcd_endpoint_;
  fs::path agent_bin_;
  fs::path work_;
  std::string register_name_;
  std::unique_ptr<tools::FakeReceiver> receiver_;
  std::unique_ptr<tools::EtcdAnnouncer> announcer_;
  pid_t agent_pid_ = -1;
  std::string log_level_ = "debug";
};

TEST_F(AgentE2ETest, SamplesSurviveAnOutageAndAKillWithoutLossOrReordering) {
  StartAgent();

  // Phase 1: every OS collector reports, under the configured host IP.
  const std::vector<std::string> collectors = {"sys_host_cpu_",     "sys_host_memory_",
                                               "sys_host_disk_io_", "sys_host_disk_df_",
                                               "sys_host_net_in_",  "sys_host_net_establish_count"};
  auto seen_all = [&] {
    std::set<std::string> seen;
    for (const auto& post : receiver_->AcceptedPosts()) {
      for (const auto& s : post.samples) {
        for (const auto& prefix : collectors) {
          if (s.metric.starts_with(prefix)) seen.insert(prefix);
        }
      }
    }
    return seen.size() == collectors.size();
  };
  ASSERT_TRUE(Eventually(seen_all, 20s)) << "not every OS collector reported";
  for (const auto& post : receiver_->AcceptedPosts()) {
    for (const auto& s : post.samples) ASSERT_EQ(s.uuid, kHostIp) << s.metric;
  }

  // Phase 2: the receiver goes away for a while and comes back on the same address.
  const std::size_t flushed_before_outage = FlushedSamples().size();
  receiver_->Stop();
  std::this_thread::sleep_for(4s);
  const std::size_t flushed_before_return = FlushedSamples().size();
  ASSERT_GT(flushed_before_outage, 0u) << "no flushed batch found in the agent's debug log";
  ASSERT_GT(flushed_before_return, flushed_before_outage) << "nothing was flushed during the outage";
  ASSERT_TRUE(receiver_->Start().ok());
  std::vector<SampleKey> flushed;
  ASSERT_TRUE(Eventually(
      [&] {
        flushed = FlushedSamples();
        flushed.resize(std::min(flushed.size(), flushed_before_return));
        return AllReceived(flushed);
      },
      20s))
      << "samples flushed during the outage did not arrive";

  // Each sample arrives once (a replayed batch may repeat once), and per
  // series the timestamps never go back.
  const std::vector<SampleKey> received = ReceivedSamples();
  RecordProperty("flushed_during_outage",
                 static_cast<int>(flushed_before_return - flushed_before_outage));
  std::map<SampleKey, int> copies;
  for (const auto& k : received) ++copies[k];
  std::size_t extra = 0;
  for (const auto& [k, n] : copies) {
    EXPECT_LE(n, 2) << k;
    extra += n - 1;
  }
  EXPECT_LE(extra, 6000u) << "more than one duplicated batch per reporter";
  std::map<std::string, std::int64_t> last_ts;
  std::set<SampleKey> first_seen;
  for (const auto& k : received) {
    if (!first_seen.insert(k).second) continue;  // a repeated copy of an earlier sample
    const std::string series = SeriesOf(k);
    auto it = last_ts.find(series);
    if (it != last_ts.end()) {
      EXPECT_GE(TimestampOf(k), it->second) << series;
    }
    last_ts[series] = TimestampOf(k);
  }

  // Phase 3: another outage; the agent is killed while it holds cached batches
  // and started again; everything it had cached arrives.
  receiver_->Stop();
  ASSERT_TRUE(Eventually([&] { return !CachedSamples().empty(); }, 15s)) << "nothing was cached";
  std::this_thread::sleep_for(1s);
  StopAgent(SIGKILL);
  const std::vector<SampleKey> cached = CachedSamples();
  ASSERT_FALSE(cached.empty());
  RecordProperty("cached_at_kill", static_cast<int>(cached.size()));
  StartAgent();
  ASSERT_TRUE(receiver_->Start().ok());
  ASSERT_TRUE(Eventually([&] { return AllReceived(cached); }, 20s))
      << cached.size() << " cached samples did not all arrive after the restart";
}

// Sum of every sample of one metric in Prometheus text (label sets added up).
double SumOf(const std::string& text, const std::string& name) {
  double sum = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "{", 0) != 0 && line.rfind(name + " ", 0) != 0) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

// The local API of the running agent: its own metrics parse as Prometheus text
// and move while samples flow; no route shows the token.
TEST_F(AgentE2ETest, LocalApiMetricsMoveWithTheSamplesAndSecretsStayHidden) {
  std::ifstream cfg(work_ / "config.toml");
  std::string cfg_text((std::istreambuf_iterator<char>(cfg)), std::istreambuf_iterator<char>());
  const auto port_at = cfg_text.find("Port = \"") + 8;
  const int port = std::stoi(cfg_text.substr(port_at));
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return receiver_->AcceptedPosts().size() >= 2; }, 20s));
  httplib::Client api(kHostIp, port);
  const auto scrape = [&] {
    auto res = api.Get("/metrics");
    return res && res->status == 200 ? res->body : std::string();
  };
  const std::string first = scrape();
  const std::string parsed = test_util::ParsePrometheusText(work_.string(), first);
  EXPECT_THAT(parsed, ::testing::Not(::testing::StartsWith("parser failed")));
  EXPECT_THAT(parsed, ::testing::HasSubstr("counter omra_agent_samples_collected_total [('index', '1')] "));
  EXPECT_THAT(parsed, ::testing::HasSubstr("gauge local_cache_read_over [('index', '1')] "));
  const double posted = SumOf(first, "omra_agent_samples_posted_total");
  EXPECT_GT(posted, 0);
  EXPECT_TRUE(Eventually([&] { return SumOf(scrape(), "omra_agent_samples_posted_total") > posted; },
                         10s));
  EXPECT_GE(SumOf(scrape(), "omra_agent_samples_collected_total"), posted);

  auto config = api.Get("/api/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  EXPECT_THAT(config->body, ::testing::Not(::testing::HasSubstr(kToken)));
  EXPECT_EQ(json::parse(config->body)["Receiver"]["Token"], "******");
  auto version = api.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, "\"0.0.10\"");
}

// The series of the OS collectors whose set of series is fixed on a host
// (CPU, memory, disk I/O and usage, network I/O and connection states): each
// of them has a value for every second the agent samples.
bool FixedSeriesMetric(const std::string& metric) {
  for (const char* prefix : {"sys_host_cpu_", "sys_host_memory_", "sys_host_disk_io_",
                             "sys_host_disk_df_", "sys_host_disk_inodes_", "sys_host_disk_fs_ro",
                             "sys_host_net_in_", "sys_host_net_out_", "sys_host_net_closewait",
                             "sys_host_net_establish", "sys_host_net_timewait"}) {
    if (metric.starts_with(prefix)) return true;
  }
  return false;
}

// The collector a metric comes from, by name.
std::string CollectorOf(const std::string& metric) {
  for (const char* prefix : {"sys_host_cpu_", "sys_host_memory_", "sys_host_disk_io_",
                             "sys_host_net_in_", "sys_host_net_out_"}) {
    if (metric.starts_with(prefix)) return prefix;
  }
  if (metric.starts_with("sys_host_disk_")) return "sys_host_disk_df";
  return "sys_host_net_stat";
}

std::int64_t NowSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AgentOutageTest : public AgentE2ETest, public ::testing::WithParamInterface<int> {};

// At a 1 s interval the receiver is away for 30 s; half-way through the agent
// is stopped (SIGKILL, or SIGTERM) and started again. What the receiver ends
// up with is compared, series by series and second by second, with what the
// agent sampled: every second once, in order, one value per second.
TEST_P(AgentOutageTest, EverySampledSecondOfEverySeriesArrivesOnceInOrder) {
  const int sig = GetParam();
  log_level_ = "info";
  WriteConfig();
  StartAgent();
  auto series_seen = [&] {
    std::set<std::string> collectors;
    for (const auto& post : receiver_->AcceptedPosts()) {
      for (const auto& s : post.samples) {
        if (FixedSeriesMetric(s.metric)) collectors.insert(CollectorOf(s.metric));
      }
    }
    return collectors.size();
  };
  ASSERT_TRUE(Eventually([&] { return series_seen() == 7; }, 20s)) << "not every collector reported";

  // The outage. The log written meanwhile is measured up to the stop.
  const fs::path log_path = work_ / "log" / "agent.log";
  const auto outage_begins = std::chrono::steady_clock::now();
  const std::uintmax_t log_before = fs::file_size(log_path);
  receiver_->Stop();
  std::this_thread::sleep_for(14s);
  const std::uintmax_t log_at_stop = fs::file_size(log_path);
  const std::int64_t stop_second = NowSecond();
  StopAgent(sig);
  // A gracefully stopping agent may still take a reading or two before it
  // exits; the restarted one takes its first a period after its initial wait.
  // Continuity after the restart is counted from the new process's readings.
  const std::int64_t exited_second = NowSecond();
  StartAgent();
  const std::int64_t restart_second = std::max(NowSecond(), exited_second + 2);
  std::this_thread::sleep_until(outage_begins + 30s);
  ASSERT_TRUE(receiver_->Start().ok());
  const std::int64_t back_second = NowSecond();

  // Everything arrives: every series reaches seconds after the receiver's return.
  using Seconds = std::map<std::int64_t, std::set<double>>;  // second -> values
  std::map<std::string, Seconds> by_series;
  std::map<std::string, std::size_t> copies_by_collector;
  std::map<std::string, std::vector<std::int64_t>> arrival;  // first arrivals, in order
  auto collect = [&] {
    by_series.clear();
    copies_by_collector.clear();
    arrival.clear();
    std::set<std::pair<std::string, std::int64_t>> seen;
    for (const auto& post : receiver_->AcceptedPosts()) {
      for (const auto& s : post.samples) {
        if (!FixedSeriesMetric(s.metric)) continue;
        const std::string series = SeriesOf(KeyOf(s.metric, s.uuid, s.tags, 0, 0));
        by_series[series][s.timestamp].insert(s.value);
        if (seen.insert({series, s.timestamp}).second) {
          arrival[series].push_back(s.timestamp);
        } else {
          ++copies_by_collector[CollectorOf(s.metric)];
        }
      }
    }
    for (const auto& [series, seconds] : by_series) {
      if (seconds.rbegin()->first < back_second + 2) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(collect, 60s)) << "the backlog did not arrive";

  // Samples taken before the stop: all of them after SIGTERM; after SIGKILL
  // all but the last batching period (2 s) and the cycle in hand.
  const std::int64_t kept_until = sig == SIGTERM ? stop_second - 1 : stop_second - 4;
  std::size_t series_count = 0;
  std::map<std::string, std::size_t> series_per_collector;
  for (const auto& [series, seconds] : by_series) {
    ++series_count;
    ++series_per_collector[CollectorOf(series.substr(0, series.find('|')))];
    for (const auto& [second, values] : seconds) {
      EXPECT_EQ(values.size(), 1u) << series << " has " << values.size() << " values at " << second;
    }
    const auto& order = arrival[series];
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
                std::adjacent_find(order.begin(), order.end()) == order.end())
        << series << " arrived out of order";
    // Before the stop: every second from the series' first to kept_until.
    const std::int64_t first = seconds.begin()->first;
    for (std::int64_t t = first; t <= kept_until; ++t) {
      EXPECT_TRUE(seconds.contains(t)) << series << ": second " << t - stop_second
                                       << " (relative to the stop) is missing";
    }
    // After the restart: every second from its first reading on.
    const auto after = seconds.lower_bound(restart_second);
    ASSERT_NE(after, seconds.end()) << series << " has nothing after the restart";
    EXPECT_LE(after->first, restart_second + 6) << series << " came back late";
    for (std::int64_t t = after->first; t <= seconds.rbegin()->first; ++t) {
      EXPECT_TRUE(seconds.contains(t)) << series << ": second " << t - restart_second
                                       << " (relative to the restart) is missing";
    }
  }
  EXPECT_GT(series_count, 20u);
  // A replayed batch may arrive twice, at most one per collector: a batch
  // holds at most three seconds of the collector's series.
  for (const auto& [collector, copies] : copies_by_collector) {
    EXPECT_LE(copies, 3 * series_per_collector[collector]) << collector;
  }

  // The log written during 14 s of outage: a few entries per reporter, not
  // one per retry.
  std::ifstream in(log_path);
  in.seekg(static_cast<std::streamoff>(log_before));
  std::string line;
  std::map<std::string, int> lines_by_level;
  std::uintmax_t pos = log_before;
  while (pos < log_at_stop && std::getline(in, line)) {
    pos += line.size() + 1;
    const json entry = json::parse(line, nullptr, false);
    if (!entry.is_discarded()) ++lines_by_level[entry.value("level", "")];
  }
  RecordProperty("outage_log_error_lines", lines_by_level["error"]);
  RecordProperty("outage_log_warn_lines", lines_by_level["warn"]);
  RecordProperty("outage_log_info_lines", lines_by_level["info"]);
  std::cout << "log during 14 s of outage: " << lines_by_level["error"] << " error, "
            << lines_by_level["warn"] << " warn, " << lines_by_level["info"] << " info lines"
            << std::endl;
  EXPECT_LE(lines_by_level["error"] + lines_by_level["warn"], 3 * 10);
}

INSTANTIATE_TEST_SUITE_P(Stops, AgentOutageTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGKILL ? "SIGKILL" : "SIGTERM");
                         });

// Registry credentials set and etcd down when the agent starts: the agent
// does not exit; OS samples are collected and queued on disk at once, and they
// reach the receiver once etcd is back and lists it.
TEST_F(AgentE2ETest, WithCredentialsAndEtcdDownAtStartSamplesQueueThenArrive) {
  constexpr char kPassword[] = "e2e-Pa55";
  omra::testing::LocalEtcd etcd;
  ASSERT_TRUE(etcd.ok()) << etcd.start_output();
  const std::string root = std::string("root:") + kPassword;
  ASSERT_EQ(omra::testing::Etcdctl(etcd.endpoint(), {"user", "add", root, "--interactive=false"})
                .exit_code,
            0);
  ASSERT_EQ(omra::testing::Etcdctl(etcd.endpoint(), {"auth", "enable"}).exit_code, 0);
  etcd.Halt();

  std::string config;
  {
    std::ifstream in(work_ / "config.toml");
    config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string shared = "Endpoints = [\"" + etcd_endpoint_ + "\"]\n";
  const auto at = config.find(shared);
  ASSERT_NE(at, std::string::npos);
  config.replace(at, shared.size(),
                 "Endpoints = [\"" + etcd.endpoint() + "\"]\nUsername = \"root\"\nPassword = \"" +
                     kPassword + "\"\n");
  std::ofstream(work_ / "config.toml") << config;

  StartAgent();
  ASSERT_TRUE(Eventually([&] { return CachedSamples().size() >= 20; }, 20s))
      << "no OS sample was queued on disk while etcd was down";
  ASSERT_TRUE(::kill(agent_pid_, 0) == 0) << "the agent ended while etcd was down";
  EXPECT_TRUE(receiver_->AcceptedPosts().empty());
  const std::vector<SampleKey> queued = CachedSamples();

  ASSERT_TRUE(etcd.Restart()) << etcd.start_output();
  const std::string app = "{\"id\":\"" + register_name_ + ":127.0.0.1:" +
                          std::to_string(receiver_->port()) + "\",\"name\":\"" + register_name_ +
                          "\",\"host\":\"127.0.0.1\",\"port\":" +
                          std::to_string(receiver_->port()) + ",\"address\":\"127.0.0.1:" +
                          std::to_string(receiver_->port()) + "\"}";
  auto put = omra::testing::Etcdctl(
      etcd.endpoint(),
      {"put", "/naming/" + register_name_ + "/127.0.0.1_" + std::to_string(receiver_->port()), app},
      root);
  ASSERT_EQ(put.exit_code, 0) << put.output;
  EXPECT_TRUE(Eventually([&] { return AllReceived(queued); }, 40s))
      << "samples queued while etcd was down did not arrive";
  std::ifstream err(work_ / "agent.out");
  const std::string out((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_THAT(out, ::testing::HasSubstr("retrying in the background"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(kPassword)));
}

}  // namespace
