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
#include "master/task_json.h"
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
      // A wrong value inside a task is named by key, index and field.
      {R"({"tasks": [{"ID": 1}, {"Nmae": "x"}]})",
       R"("tasks"[1] has an unknown field "Nmae" (expected ID, Name, Conditions))"},
      {R"({"tasks": [{"ID": -1}]})", R"("tasks"[0].ID is not an unsigned 64-bit integer: -1)"},
      {R"({"tasks": [{"ID": 18446744073709551616}]})",
       R"("tasks"[0].ID is not an unsigned 64-bit integer)"},
      {R"({"tasks": [{"ID": 1.5}]})", R"("tasks"[0].ID is not an unsigned 64-bit integer: 1.5)"},
      {R"({"tasks": [{"ID": "1e2"}]})",
       R"("tasks"[0].ID is not an unsigned 64-bit integer: "1e2")"},
      {R"({"tasks": [{"ID": " 1"}]})", R"("tasks"[0].ID is not an unsigned 64-bit integer: " 1")"},
      {R"({"tasks": [{"ID": true}]})", R"("tasks"[0].ID is not an unsigned 64-bit integer: true)"},
      {R"({"tasks": [{"Name": 5}]})", R"("tasks"[0].Name is not a string: 5)"},
      {R"({"tasks": [{"Name": ["x"]}]})", R"("tasks"[0].Name is not a string: ["x"])"},
      {R"({"tasks": [{"Conditions": [{"Keyword": "k"}, 5]}]})",
       R"("tasks"[0].Conditions[1] is not an object: 5)"},
      {R"({"tasks": [{"Conditions": {"Mode": 1}}]})", R"("tasks"[0].Conditions is not a list)"},
      {R"({"tasks": [{"Conditions": [{"Keyword": "k", "Extra": 1}]}]})",
       R"("tasks"[0].Conditions[0] has an unknown field "Extra" (expected Mode, Keyword, Logic))"},
      {R"({"tasks": [{"Conditions": [{"Mode": "matchargv"}]}]})",
       R"("tasks"[0].Conditions[0].Mode is not a ProcessTaskMode (MatchName, MatchArgv or a number): "matchargv")"},
      {R"({"tasks": [{"Conditions": [{"Mode": 2147483648}]}]})",
       R"("tasks"[0].Conditions[0].Mode is not a ProcessTaskMode)"},
      {R"({"plugins": [{"Type": "Beta"}]})",
       R"("plugins"[0].Type is not a PluginType (Prod, Gray or a number): "Beta")"},
      {R"({"plugins": [{"Timeout": 9223372036854775808}]})",
       R"("plugins"[0].Timeout is not a signed 64-bit integer: 9223372036854775808)"},
      {R"({"plugins": [{"Md5": "x"}]})", R"("plugins"[0] has an unknown field "Md5")"},
      {R"({"rules": [{"ShortName": {}}]})", R"("rules"[0].ShortName is not a string: {})"},
      {R"({"rules": [{"Shortname": "x"}]})",
       R"("rules"[0] has an unknown field "Shortname" (expected ID, Name, Content, ModifyTime, ShortName))"},
      {R"({"rules": [[]]})", R"("rules"[0] is not an object: [])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<MasterTasks> tasks = ParseMasterTasks(c.text);
    ASSERT_FALSE(tasks.ok());
    EXPECT_EQ(tasks.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(tasks.status().message()), HasSubstr(c.error));
  }
}

// Values the full protobuf runtime's JsonStringToMessage accepted, and the
// task it made of them (printed by its MessageToJsonString).
TEST(ParseMasterTasks, ValuesAreReadAsTheJsonMappingReadThem) {
  struct Case {
    std::string key;  // "tasks" or "plugins"
    const char* text;
    const char* task;
  };
  const std::vector<Case> cases = {
      {"tasks", R"({"ID": "18446744073709551615"})",
       R"({"ID":"18446744073709551615","Name":"","Conditions":[]})"},
      {"tasks", R"({"ID": 18446744073709551615})",
       R"({"ID":"18446744073709551615","Name":"","Conditions":[]})"},
      {"tasks", R"({"ID": 1.0, "Name": "\u00e9\ud83d\ude00"})",
       "{\"ID\":\"1\",\"Name\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"Conditions\":[]}"},
      {"tasks", R"({"ID": 1e2})", R"({"ID":"100","Name":"","Conditions":[]})"},
      {"tasks", R"({"ID": null, "Name": null, "Conditions": null})",
       R"({"ID":"0","Name":"","Conditions":[]})"},
      {"tasks", R"({"ID": 1, "ID": 2})", R"({"ID":"2","Name":"","Conditions":[]})"},
      {"tasks", R"({"Conditions": [{"Mode": 1}, {"Mode": "MatchName"}, {"Mode": 9}, {"Mode": null},
                          {"Mode": "1"}, {"Mode": -1, "Keyword": "k", "Logic": "or"}]})",
       R"({"ID":"0","Name":"","Conditions":[{"Mode":"MatchArgv","Keyword":"","Logic":""},)"
       R"({"Mode":"MatchName","Keyword":"","Logic":""},{"Mode":9,"Keyword":"","Logic":""},)"
       R"({"Mode":"MatchName","Keyword":"","Logic":""},{"Mode":"MatchArgv","Keyword":"","Logic":""},)"
       R"({"Mode":-1,"Keyword":"k","Logic":"or"}]})"},
      {"plugins", R"({"ID": 9, "Name": "a.sh,b.sh", "MetricUuid": "m", "Timeout": 5, "Interval": 30,
           "MD5": "aa,bb", "DownloadURL": "http://127.0.0.1:1/p/", "Type": "Gray"})",
       R"({"ID":"9","Name":"a.sh,b.sh","MetricUuid":"m","Timeout":"5","Interval":"30","MD5":"aa,bb",)"
       R"("DownloadURL":"http://127.0.0.1:1/p/","Type":"Gray"})"},
      {"plugins", R"({"Timeout": -5, "Interval": "-9223372036854775808", "Type": 1})",
       R"({"ID":"0","Name":"","MetricUuid":"","Timeout":"-5","Interval":"-9223372036854775808",)"
       R"("MD5":"","DownloadURL":"","Type":"Gray"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<MasterTasks> parsed = ParseMasterTasks("{\"" + c.key + "\": [" + c.text + "]}");
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(c.key == "tasks" ? master::ToJsonArray(parsed->host_tasks.processtaskset())
                               : master::ToJsonArray(parsed->host_tasks.plugintaskset()),
              std::string("[") + c.task + "]");
  }
  absl::StatusOr<MasterTasks> rules = ParseMasterTasks(
      R"({"rules": [{"ID": -3, "ModifyTime": "1700000000"}, {"ID": 2147483648, "Content": "c"}]})");
  ASSERT_TRUE(rules.ok()) << rules.status();
  ASSERT_EQ(rules->rules.confs_size(), 2);
  EXPECT_EQ(rules->rules.confs(0).id(), -3);
  EXPECT_EQ(rules->rules.confs(0).modifytime(), 1700000000);
  EXPECT_EQ(rules->rules.confs(1).id(), 2147483648);
  EXPECT_EQ(rules->rules.confs(1).content(), "c");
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

// Every field of the requests, as the full protobuf runtime's
// MessageToJsonString printed them (preserve_proto_field_names).
TEST_F(FakeMasterTest, RecordedRequestsCarryEveryFieldInTheJsonMapping) {
  Write("{}");
  std::unique_ptr<FakeMaster> m = StartMaster();
  master::AgentMasterClient client(*master::DialInsecure(m->address(), 1), std::chrono::seconds(5));
  kivoagentmaster::HeartbeatReq heartbeat = master::NewHeartbeatReq("10.0.0.9", "1.2.3");
  heartbeat.set_type(kivoagentmaster::HostAgentController);
  ASSERT_TRUE(client.Heartbeat(heartbeat).ok());
  heartbeat.set_type(static_cast<kivoagentmaster::HeartbeatClientType>(5));
  ASSERT_TRUE(client.Heartbeat(heartbeat).ok());
  kivoagentmaster::KernalLogConfRequest rules =
      master::NewKernalLogConfRequest("10.0.0.9", "secret");
  rules.set_sessionid("s1");
  rules.set_timestamp(1700000000123);
  ASSERT_TRUE(client.KernalLogConf(rules).ok());
  rules.set_timestamp(-1);
  ASSERT_TRUE(client.KernalLogConf(rules).ok());
  ASSERT_TRUE(client.GetHostTask(kivoagentmaster::GetHostTaskReq()).ok());

  const std::vector<std::string> expected = {
      R"({"ClientUuid":"10.0.0.9","Version":"1.2.3","Type":"HostAgentController"})",
      R"({"ClientUuid":"10.0.0.9","Version":"1.2.3","Type":5})",
      R"({"SessionID":"s1","IP":"10.0.0.9","Timestamp":"1700000000123","Token":"<redacted>"})",
      R"({"SessionID":"s1","IP":"10.0.0.9","Timestamp":"-1","Token":"<redacted>"})",
      R"({})",
  };
  const std::vector<RecordedCall> calls = m->Calls();
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].json);
    EXPECT_EQ(json::parse(calls[i].json)["request"], json::parse(expected[i]));
  }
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
