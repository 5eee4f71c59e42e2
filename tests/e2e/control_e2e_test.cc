// The built agent as a process, steered by the fake agent master: both found
// through the real etcd of the test fixture, with the fake receiver taking the
// samples. A task added to the master's file must show in the agent's process
// task list (its local API) by the second task fetch after the change.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_master.h"
#include "fake_receiver.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "nlohmann/json.hpp"
#include "test_util/loopback.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace tools = omra::tools;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kToken[] = "control-e2e-token";

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void WriteTasks(const fs::path& path, const json& tasks) {
  {
    std::ofstream out(path.string() + ".tmp");
    out << tasks.dump();
  }
  fs::rename(path.string() + ".tmp", path);
}

class ControlE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream endpoint_file(fs::path(OMRA_BINARY_DIR) / "etcd-fixture" / "endpoint");
    std::getline(endpoint_file, etcd_);
    ASSERT_FALSE(etcd_.empty()) << "the etcd fixture is not running";
    agent_bin_ = fs::path(OMRA_BINARY_DIR) / "omra-agent";
    ASSERT_TRUE(fs::exists(agent_bin_)) << agent_bin_;
    work_ = fs::temp_directory_path() / ("omra-control-e2e-" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "log");
    const std::string suffix = "-control-e2e-" + std::to_string(::getpid());

    tools::FakeReceiverOptions ro;
    receiver_ = std::make_unique<tools::FakeReceiver>(ro);
    ASSERT_TRUE(receiver_->Start().ok());
    receiver_announcer_ = std::make_unique<tools::EtcdAnnouncer>(etcd_, "kivoreceiver" + suffix,
                                                                 "127.0.0.1", receiver_->port());
    ASSERT_TRUE(receiver_announcer_->Start().ok());

    WriteTasks(work_ / "tasks.json", {{"tasks", {{{"ID", 1}, {"Name", "first"}}}}, {"ports", {22}}});
    tools::FakeMasterOptions mo;
    mo.task_file = (work_ / "tasks.json").string();
    mo.expect_token = kToken;
    master_ = std::make_unique<tools::FakeMaster>(mo);
    ASSERT_TRUE(master_->Start().ok());
    master_announcer_ = std::make_unique<tools::EtcdAnnouncer>(etcd_, "kivoagentmaster" + suffix,
                                                               "127.0.0.1", master_->port());
    ASSERT_TRUE(master_announcer_->Start().ok());

    api_port_ = omra::test_util::FreeLoopbackPort();
    std::ofstream out(work_ / "config.toml");
    out << "[Service]\nIP = \"127.0.0.1\"\nPort = \"" << api_port_ << "\"\n"
        << "AgentMasterRegisterName = \"kivoagentmaster" << suffix << "\"\n"
        << "[Plugin]\nDir = \"" << (work_ / "plugins").string() << "/\"\n"
        << "[Log]\nDir = \"" << (work_ / "log").string() << "\"\nFile = \"agent.log\"\n"
        << "Level = \"info\"\n"
        << "[Naming]\nDriver = \"etcd\"\nEndpoints = [\"" << etcd_ << "\"]\n"
        << "[Collector]\nOsMetricScrapeEnable = false\nHardwareMetricScrapeEnable = false\n"
        << "[Receiver]\nDataDir = \"" << (work_ / "data").string() << "\"\n"
        << "Namespace = \"e2e\"\nRegisterName = \"kivoreceiver" << suffix << "\"\n"
        << "Token = \"" << kToken << "\"\n";
  }

  void TearDown() override {
    if (agent_pid_ > 0) {
      ::kill(agent_pid_, SIGKILL);
      int status = 0;
      ::waitpid(agent_pid_, &status, 0);
    }
    if (master_announcer_) master_announcer_->Stop();
    if (master_) master_->Stop();
    if (receiver_announcer_) receiver_announcer_->Stop();
    if (receiver_) receiver_->Stop();
    if (!HasFailure()) fs::remove_all(work_);
  }

  void StartAgent(const std::string& heartbeat_ms) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (work_ / "agent.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HOST=")) env.emplace_back(*e);
    }
    env.push_back("OMRA_HEARTBEAT_PERIOD_MS=" + heartbeat_ms);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string bin = agent_bin_.string();
    const std::string cfg = (work_ / "config.toml").string();
    std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("-c"), const_cast<char*>(cfg.c_str()),
                               nullptr};
    ASSERT_EQ(posix_spawn(&agent_pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // IDs in the agent's process task list, read through its local API.
  std::vector<std::uint64_t> AgentJobIds() {
    httplib::Client client("127.0.0.1", api_port_);
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    auto res = client.Get("/api/jobs");
    std::vector<std::uint64_t> ids;
    if (!res || res->status != 200) return ids;
    json list = json::parse(res->body, nullptr, false);
    if (!list.is_array()) return ids;
    for (const json& task : list) {
      if (task.contains("ID") && task["ID"].is_number_unsigned()) ids.push_back(task["ID"]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string etcd_;
  fs::path agent_bin_;
  fs::path work_;
  int api_port_ = 0;
  std::unique_ptr<tools::FakeReceiver> receiver_;
  std::unique_ptr<tools::EtcdAnnouncer> receiver_announcer_;
  std::unique_ptr<tools::FakeMaster> master_;
  std::unique_ptr<tools::EtcdAnnouncer> master_announcer_;
  pid_t agent_pid_ = -1;
};

TEST_F(ControlE2ETest, TaskAddedAtTheMasterReachesTheAgentWithinTwoTicks) {
  StartAgent("300");
  ASSERT_TRUE(Eventually([&] { return AgentJobIds() == std::vector<std::uint64_t>{1}; }, 20s))
      << "the agent never listed the master's first task";

  json next = {{"tasks", {{{"ID", 1}, {"Name", "first"}}, {{"ID", 2}, {"Name", "added"}}}}};
  WriteTasks(work_ / "tasks.json", next);
  const std::size_t fetches_before = master_->CallCount("GetHostTask");
  ASSERT_TRUE(Eventually([&] { return AgentJobIds() == std::vector<std::uint64_t>{1, 2}; }, 20s));
  const std::size_t fetches = master_->CallCount("GetHostTask") - fetches_before;
  EXPECT_LE(fetches, 2u) << "the added task must arrive with the first or second fetch";
  EXPECT_GE(fetches, 1u);

  // What the agent sent: its host IP, version twice per tick, the token.
  for (const tools::RecordedCall& call : master_->Calls()) {
    const json record = json::parse(call.json);
    if (call.method == "Heartbeat") {
      EXPECT_EQ(record["request"]["ClientUuid"], "127.0.0.1");
      EXPECT_FALSE(record["request"].value("Version", "").empty());
    } else {
      EXPECT_EQ(record["token_ok"], true) << call.json;
    }
  }
  EXPECT_GE(master_->CallCount("Heartbeat"), 2 * master_->CallCount("KernalLogConf"));
}

}  // namespace
