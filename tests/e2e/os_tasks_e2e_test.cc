// The built agent as a process with the fake agent master and the fake
// receiver, both registered in the etcd fixture: the port, process and
// kernel-log tasks the master hands out come back as samples.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_master.h"
#include "fake_receiver.h"
#include "test_util/agent_process.h"
#include "test_util/loopback.h"

namespace {

using namespace omra;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kNamespace[] = "e2e";
constexpr char kToken[] = "e2e-token";
constexpr char kHostIp[] = "127.0.0.1";
constexpr char kKernelLine[] =
    "Mar 13 10:00:01 host1 kernel: [12345.678901] EXT4-fs error (device sda1): bad block";

using ::omra::test_util::Eventually;
using ::omra::test_util::SpawnProcess;
using ::omra::test_util::StopProcess;

class OsTasksE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream endpoint_file(fs::path(OMRA_BINARY_DIR) / "etcd-fixture" / "endpoint");
    std::getline(endpoint_file, etcd_endpoint_);
    ASSERT_FALSE(etcd_endpoint_.empty()) << "the etcd fixture is not running";
    agent_bin_ = (fs::path(OMRA_BINARY_DIR) / "omra-agent").string();
    ASSERT_TRUE(fs::exists(agent_bin_)) << agent_bin_;
    work_ = fs::temp_directory_path() / ("omra-e2e-tasks-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "log");
    std::ofstream(work_ / "messages").flush();  // the kernel log starts empty
    const std::string suffix = std::to_string(::getpid());

    tools::FakeReceiverOptions ro;
    ro.port = ::omra::test_util::FreeLoopbackPort();
    ro.expect_namespace = kNamespace;
    ro.expect_token = kToken;
    receiver_ = std::make_unique<tools::FakeReceiver>(ro);
    ASSERT_TRUE(receiver_->Start().ok());
    receiver_name_ = "kivoreceiver-tasks-" + suffix;
    receiver_ad_ = std::make_unique<tools::EtcdAnnouncer>(etcd_endpoint_, receiver_name_,
                                                          "127.0.0.1", receiver_->port());
    ASSERT_TRUE(receiver_ad_->Start().ok());

    // What the master hands out: a port that is listening, a process the
    // test starts, and one kernel-log rule.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not in the children
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    token_ = "4242" + suffix;
    sleeper_ = SpawnProcess("sleep", {token_}, "/dev/null");
    ASSERT_GT(sleeper_, 0);
    const json tasks = {
        {"tasks",
         {{{"ID", 1},
           {"Name", "sleeper"},
           {"Conditions", {{{"Mode", "MatchArgv"}, {"Keyword", "sleep " + token_}}}}}}},
        {"ports", {port_}},
        {"rules", {{{"ID", 1}, {"Name", "EXT4-fs error"}, {"Content", "disk"}, {"ShortName", "ext4"}}}},
    };
    std::ofstream(work_ / "tasks.json") << tasks.dump();
    tools::FakeMasterOptions mo;
    mo.task_file = (work_ / "tasks.json").string();
    mo.expect_token = kToken;
    master_ = std::make_unique<tools::FakeMaster>(mo);
    ASSERT_TRUE(master_->Start().ok());
    master_name_ = "kivoagentmaster-tasks-" + suffix;
    master_ad_ = std::make_unique<tools::EtcdAnnouncer>(etcd_endpoint_, master_name_, "127.0.0.1",
                                                        master_->port());
    ASSERT_TRUE(master_ad_->Start().ok());

    std::ofstream out(work_ / "config.toml");
    out << "[Service]\nIP = \"" << kHostIp << "\"\nPort = \""
        << ::omra::test_util::FreeLoopbackPort() << "\"\n"
        << "AgentMasterRegisterName = \"" << master_name_ << "\"\n"
        << "[Plugin]\nDir = \"" << (work_ / "plugins").string() << "/\"\n"
        << "[Log]\nDir = \"" << (work_ / "log").string() << "\"\nFile = \"agent.log\"\n"
        << "Level = \"debug\"\n"
        << "[Naming]\nDriver = \"etcd\"\nEndpoints = [\"" << etcd_endpoint_ << "\"]\n"
        << "[Collector]\nOsMetricScrapeEnable = true\nOsMetricScrapeInterval = 1\n"
        << "[Receiver]\nDataDir = \"" << (work_ / "data").string() << "\"\n"
        << "Namespace = \"" << kNamespace << "\"\nRegisterName = \"" << receiver_name_ << "\"\n"
        << "Token = \"" << kToken << "\"\n";
  }

  void TearDown() override {
    StopProcess(&agent_, SIGTERM);
    StopProcess(&sleeper_, SIGKILL);
    if (listener_ >= 0) ::close(listener_);
    if (master_ad_) master_ad_->Stop();
    if (master_) master_->Stop();
    if (receiver_ad_) receiver_ad_->Stop();
    if (receiver_) receiver_->Stop();
    if (!HasFailure()) fs::remove_all(work_);
  }

  // The latest value received for this metric and these exact tags.
  std::optional<double> Latest(const std::string& metric,
                               const std::map<std::string, std::string>& tags) const {
    std::optional<double> v;
    for (const auto& post : receiver_->AcceptedPosts()) {
      for (const auto& s : post.samples) {
        if (s.metric == metric && s.tags == tags && s.uuid == kHostIp) v = s.value;
      }
    }
    return v;
  }
  // Whether this value was ever received for the metric and tags.
  bool Ever(const std::string& metric, const std::map<std::string, std::string>& tags,
            double value) const {
    for (const auto& post : receiver_->AcceptedPosts()) {
      for (const auto& s : post.samples) {
        if (s.metric == metric && s.tags == tags && s.uuid == kHostIp && s.value == value) {
          return true;
        }
      }
    }
    return false;
  }
  bool AgentLogHas(const std::string& msg) const {
    std::ifstream in(work_ / "log" / "agent.log");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) return true;
    }
    return false;
  }

  std::string etcd_endpoint_, agent_bin_, receiver_name_, master_name_, token_;
  fs::path work_;
  std::unique_ptr<tools::FakeReceiver> receiver_;
  std::unique_ptr<tools::EtcdAnnouncer> receiver_ad_, master_ad_;
  std::unique_ptr<tools::FakeMaster> master_;
  int listener_ = -1;
  int port_ = 0;
  pid_t sleeper_ = -1;
  pid_t agent_ = -1;
};

TEST_F(OsTasksE2ETest, PortProcessAndKernelLogTasksOfTheMasterComeBackAsSamples) {
  agent_ = SpawnProcess(agent_bin_, {"-c", (work_ / "config.toml").string()},
                        (work_ / "agent.out").string(),
                        {std::string("OMRA_KLOG_FILE=") + (work_ / "messages").string(),
                         "OMRA_HEARTBEAT_PERIOD_MS=1000"});
  ASSERT_GT(agent_, 0);

  // Tasks arrive with the first heartbeat, one (shortened) period after start.
  const std::map<std::string, std::string> port_tags = {{"port", std::to_string(port_)}};
  ASSERT_TRUE(Eventually([&] { return Ever("sys_host_port_alive", port_tags, 1); }, 30s))
      << "no live sample for the listening port";

  const std::map<std::string, std::string> proc_tags = {
      {"process", "sleep"}, {"pid", std::to_string(sleeper_)}, {"process_arg", token_}};
  ASSERT_TRUE(Eventually([&] { return Ever("sys_host_process_alive", proc_tags, 1); }, 20s))
      << "the started process was not reported";
  EXPECT_GT(Latest("sys_host_process_rss", proc_tags).value_or(0), 0);
  EXPECT_TRUE(Latest("sys_host_process_open_file", proc_tags).has_value());
  EXPECT_TRUE(Latest("sys_host_process_cpu_usage", proc_tags).has_value());

  // The rule is reported as 0 every period until a matching line arrives.
  const std::map<std::string, std::string> rule_tags = {{"type", "ext4"}};
  ASSERT_TRUE(Eventually([&] { return Ever("sys_host_kernal_log", rule_tags, 0); }, 20s));
  // The follower opens the file once the rules have arrived (first start:
  // no position file yet); a line written after that is analysed.
  ASSERT_TRUE(Eventually([&] { return AgentLogHas("[sys][CollectKernelLog] Read kernel.record failed"); },
                         20s));
  std::ofstream(work_ / "messages", std::ios::app) << kKernelLine << "\n";
  ASSERT_TRUE(Eventually([&] { return Ever("sys_host_kernal_log", rule_tags, 1); }, 20s))
      << "the matching kernel line was not reported";
  std::ifstream record(work_ / "log" / "kernel.record");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), kKernelLine);

  // Once the port closes, the next check reports it dead.
  ::close(listener_);
  listener_ = -1;
  EXPECT_TRUE(Eventually([&] { return Latest("sys_host_port_alive", port_tags) == 0.0; }, 20s));
}

}  // namespace
