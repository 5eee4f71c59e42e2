// The fake agent master: its task-file parser, reloads, and call records, seen
// through the agent's own client over real gRPC.
#include "fake_master.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "master/client.h"
#include "master/conn_pool.h"
#include "master/requests.h"
#include "nlohmann/json.hpp"

namespace omra::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(ParseMasterTasks, ReadsEveryKindOfTask) {
  absl::StatusOr<MasterTasks> tasks = ParseMasterTasks(R"({
    "tasks": [{"ID": 4, "Name": "web", "Conditions": [{"Mode": "MatchArgv", "Keyword": "nginx",
               "Logic": "and"}]}],
    "ports": [22, 4294967295],
    "plugins": [{"ID": 9, "Name": "a.sh,b.sh", "MetricUuid": "m", "Timeout": 5, "Interval": 30,
                 "MD5": "aa,bb", "DownloadURL": "http://127.0.0.1:1/p/", "Type": "Gray"}],
    "rules": [{"ID": 3, "Name": "Out of memory", "Content": "c", "ShortName": "oom"}]})");
  ASSERT_TRUE(tasks.ok()) << tasks.status();
  const auto& host = tasks->host_tasks;
  ASSERT_EQ(host.processtaskset_size(), 1);
  EXPECT_EQ(host.processtaskset(0).conditions(0).mode(), kivoagentmaster::MatchArgv);
  EXPECT_THAT(host.porttaskset(), ElementsAre(22u, 4294967295u));
  ASSERT_EQ(host.plugintaskset_size(), 1);
  EXPECT_EQ(host.plugintaskset(0).md5(), "aa,bb");
  EXPECT_EQ(host.plugintaskset(0).type(), kivoagentmaster::Gray);
  ASSERT_EQ(tasks->rules.confs_size(), 1);
  EXPECT_EQ(tasks->rules.confs(0).shortname(), "oom");

  absl::StatusOr<MasterTasks> empty = ParseMasterTasks("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->host_tasks.ByteSizeLong(), 0u);
}

TEST(ParseMasterTasks, BadInputIsRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"{\"tasks\": [", "task file is not valid JSON"},
      {"[1]", "task file is not a JSON object"},
      {R"({"task": []})", "unknown key \"task\""},
      {R"({"tasks": {"ID": 1}})", "\"tasks\" is not a list"},
      {R"({"tasks": [{"ID": 1, "Nmae": "x"}]})", "\"tasks\"[0]"},
      {R"({"plugins": [{"Type": "Beta"}]})", "\"plugins\"[0]"},
      {R"({"ports": [22, -1]})", "\"ports\"[1] is not an unsigned 32-bit number: -1"},
      {R"({"ports": [4294967296]})", "\"ports\"[0] is not an unsigned 32-bit number"},
      {R"({"ports": ["80"]})", "\"ports\"[0] is not an unsigned 32-bit number: \"80\""},
      {R"({"rules": 3})", "\"rules\" is not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<MasterTasks> tasks = ParseMasterTasks(c.text);
    ASSERT_FALSE(tasks.ok());
    EXPECT_EQ(tasks.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(tasks.status().message()), HasSubstr(c.error));
  }
}

class FakeMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fake-master-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& text) {
    std::ofstream(dir_ / "t.tmp") << text;
    fs::rename(dir_ / "t.tmp", dir_ / "tasks.json");
  }

  std::unique_ptr<FakeMaster> StartMaster() {
    FakeMasterOptions o;
    o.task_file = (dir_ / "tasks.json").string();
    o.record_path = (dir_ / "calls.jsonl").string();
    o.expect_token = "secret";
    auto m = std::make_unique<FakeMaster>(o);
    absl::Status s = m->Start();
    EXPECT_TRUE(s.ok()) << s;
    return m;
  }

  std::vector<std::uint64_t> FetchIds(FakeMaster& m, const std::string& token = "secret") {
    master::AgentMasterClient client(*master::DialInsecure(m.address(), 1), std::chrono::seconds(5));
    absl::StatusOr<kivoagentmaster::GetHostTaskResp> resp =
        client.GetHostTask(master::NewGetHostTaskReq("10.0.0.9", token));
    EXPECT_TRUE(resp.ok()) << resp.status();
    std::vector<std::uint64_t> ids;
    if (resp.ok()) {
      for (const auto& t : resp->processtaskset()) ids.push_back(t.id());
    }
    return ids;
  }

  fs::path dir_;
};

TEST_F(FakeMasterTest, UnreadableOrBrokenTaskFileFailsStart) {
  FakeMasterOptions o;
  o.task_file = (dir_ / "missing.json").string();
  EXPECT_EQ(FakeMaster(o).Start().code(), absl::StatusCode::kNotFound);
  Write("{\"tasks\": 1}");
  o.task_file = (dir_ / "tasks.json").string();
  const absl::Status s = FakeMaster(o).Start();
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(s.message()), HasSubstr("\"tasks\" is not a list"));
  o.host = "10.0.0.1";
  EXPECT_THAT(std::string(FakeMaster(o).Start().message()), HasSubstr("loopback only"));
}

TEST_F(FakeMasterTest, EditedFileIsServedAndABrokenEditKeepsTheLastTasks) {
  Write(R"({"tasks": [{"ID": 1}]})");
  std::unique_ptr<FakeMaster> m = StartMaster();
  EXPECT_THAT(FetchIds(*m), ElementsAre(1));
  Write(R"({"tasks": [{"ID": 1}, {"ID": 2}]})");
  EXPECT_THAT(FetchIds(*m), ElementsAre(1, 2));
  Write(R"({"tasks": [{"ID": 3}, )");  // half written
  EXPECT_THAT(FetchIds(*m), ElementsAre(1, 2));
  Write(R"({"tasks": [{"ID": 3}]})");
  EXPECT_THAT(FetchIds(*m), ElementsAre(3));
}

TEST_F(FakeMasterTest, EveryCallIsRecordedWithTheTokenRedacted) {
  Write(R"({"rules": [{"ID": 1, "Name": "oops"}]})");
  std::unique_ptr<FakeMaster> m = StartMaster();
  master::AgentMasterClient client(*master::DialInsecure(m->address(), 1), std::chrono::seconds(5));
  ASSERT_TRUE(client.Heartbeat(master::NewHeartbeatReq("10.0.0.9", "1.2.3")).ok());
  absl::StatusOr<kivoagentmaster::KernalLogConfResponse> rules =
      client.KernalLogConf(master::NewKernalLogConfRequest("10.0.0.9", "secret"));
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->confs_size(), 1);
  FetchIds(*m, "wrong");

  std::ifstream in(dir_ / "calls.jsonl");
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], json({{"method", "Heartbeat"},
                            {"request", {{"ClientUuid", "10.0.0.9"}, {"Version", "1.2.3"}}}}));
  EXPECT_EQ(lines[1], json({{"method", "KernalLogConf"},
                            {"token_ok", true},
                            {"request", {{"IP", "10.0.0.9"}, {"Token", "<redacted>"}}}}));
  EXPECT_EQ(lines[2]["token_ok"], false);
  EXPECT_EQ(lines[2]["request"]["Token"], "<redacted>");
  EXPECT_EQ(m->CallCount("GetHostTask"), 1u);
  EXPECT_EQ(m->Calls().size(), 3u);
}

TEST_F(FakeMasterTest, DelayedAnswerMeetsTheClientDeadline) {
  Write("{}");
  std::unique_ptr<FakeMaster> m = StartMaster();
  m->SetDelay(std::chrono::seconds(30));
  master::AgentMasterClient client(*master::DialInsecure(m->address(), 1),
                                   std::chrono::milliseconds(200));
  const absl::StatusOr<kivoagentmaster::HeartbeatResp> resp =
      client.Heartbeat(master::NewHeartbeatReq("10.0.0.9", "1"));
  EXPECT_EQ(resp.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_THAT(std::string(resp.status().message()),
              HasSubstr("Heartbeat: rpc error: code = DeadlineExceeded"));
}

}  // namespace
}  // namespace omra::tools
