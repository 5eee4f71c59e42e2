// One plugin run against real scripts served over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>

#include "plugin_testing.h"
#include "plugins/scheduler.h"

namespace omra::plugins {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kHostIp[] = "10.1.2.3";

// Prints two records of three samples each; the plugin's own timestamps are
// old and must not reach the samples.
constexpr char kSixSamples[] = R"(#!/bin/sh
cat <<'EOF'
[{"Metric":"m","UUID":"u","Tags":{"disk":"sda"},
  "Samples":[{"Timestamp":100,"Value":1},{"Timestamp":100,"Value":2},{"Timestamp":100,"Value":3}]},
 {"Tags":{"disk":"sdb"},
  "Samples":[{"Timestamp":100,"Value":4},{"Timestamp":100,"Value":5},{"Timestamp":100,"Value":6}]}]
EOF
)";

class PluginRunTest : public ::testing::Test {
 protected:
  PluginRunTest() : root_(testing::FreshDir("run")), dir_(root_ + "/scripts/") {}

  PluginEnv Env() const {
    PluginEnv env;
    env.dir = dir_;
    env.host_ip = kHostIp;
    env.timeout_unit = std::chrono::milliseconds(500);
    return env;
  }

  PluginTask Task(const std::string& name, const std::string& md5, std::int64_t timeout = 10) {
    PluginTask task;
    task.set_id(7);
    task.set_name(name);
    task.set_metricuuid("plugin.test.metric");
    task.set_timeout(timeout);
    task.set_md5(md5);
    task.set_downloadurl(server_.Prefix());
    return task;
  }

  // Serves a script and returns its MD5.
  std::string Serve(const std::string& name, const std::string& body) {
    server_.Serve(name, body);
    return Md5Hex(body);
  }

  void Run(const PluginTask& task, PluginEnv env) {
    auto scheduler =
        NewPluginScheduler(std::make_shared<PluginTask>(task), queue_, log_.logger(), env);
    scheduler->PluginRun();
  }
  void Run(const PluginTask& task) { Run(task, Env()); }

  std::vector<metric::MetricSample> Drain() {
    std::vector<metric::MetricSample> out;
    while (auto s = queue_.TryReceive()) out.push_back(*std::move(s));
    return out;
  }

  // The run-status values among the samples, and the count of the others.
  static std::vector<double> RunStatus(const std::vector<metric::MetricSample>& samples) {
    std::vector<double> values;
    for (const auto& s : samples) {
      if (s.Metric == "sys.host.plugin.timeout") values.push_back(s.Samples.at(0).Value);
    }
    return values;
  }

  std::string Marker() const { return root_ + "/ran"; }
  // A script that leaves a mark when it runs and prints an empty array.
  std::string MarkingScript() const { return "#!/bin/sh\ntouch '" + Marker() + "'\necho '[]'\n"; }

  testing::ScriptServer server_;
  testing::LogCapture log_;
  metric::SampleQueue queue_{1000};
  const std::string root_;
  const std::string dir_;
};

TEST_F(PluginRunTest, MissingScriptIsDownloadedRunAndItsOutputBecomesSamples) {
  const PluginTask task = Task("disk.sh", Serve("disk.sh", kSixSamples));
  const std::int64_t before = std::time(nullptr);
  Run(task);
  const auto samples = Drain();

  ASSERT_EQ(samples.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(samples[i].Metric, "plugin.test.metric");
    EXPECT_EQ(samples[i].UUID, kHostIp);
    EXPECT_EQ(samples[i].Samples.at(0).Value, static_cast<double>(i + 1));
    EXPECT_GE(samples[i].Samples.at(0).Timestamp, before);
  }
  EXPECT_EQ(samples[0].Tags, (metric::TagMap{{"disk", "sda"}}));
  EXPECT_EQ(samples[3].Tags, (metric::TagMap{{"disk", "sdb"}}));
  EXPECT_EQ(samples[6].Metric, "sys.host.plugin.timeout");
  EXPECT_EQ(samples[6].Tags, (metric::TagMap{{"plugin", "disk.sh"}}));
  EXPECT_EQ(samples[6].Samples.at(0).Value, 1);

  EXPECT_EQ(server_.Requests("disk.sh"), 1);
  EXPECT_EQ(ReadFile(dir_ + "disk.sh"), kSixSamples);
  const auto start = log_.With("start exec plugin");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["plugin"]["MetricUuid"], "plugin.test.metric");
  // Every entry of a run names the plugin.
  for (const auto& e : log_.Entries()) EXPECT_EQ(e["Plugin"], "plugin.test.metric") << e;

  // A second run uses the script already there.
  Run(task);
  EXPECT_EQ(server_.Requests("disk.sh"), 1);
  EXPECT_EQ(Drain().size(), 7u);
}

TEST_F(PluginRunTest, ScriptWithAnotherSumIsDownloadedAgainBeforeItRuns) {
  std::filesystem::create_directories(dir_);
  WriteFile(dir_ + "a.sh", "#!/bin/sh\necho '[]'\n", 0755);
  Run(Task("a.sh", Serve("a.sh", kSixSamples)));
  EXPECT_EQ(server_.Requests("a.sh"), 1);
  EXPECT_EQ(ReadFile(dir_ + "a.sh"), kSixSamples);
  EXPECT_EQ(Drain().size(), 7u);
  EXPECT_THAT(log_.Messages(), Contains("expected md5sum not equal, redownload"));
  EXPECT_THAT(log_.Messages(), Contains("download script succeed"));
}

TEST_F(PluginRunTest, EveryScriptOfTheListIsFetchedAndTheFirstIsRun) {
  const std::string lib = "VALUE=42\n";
  const std::string main_script =
      "#!/bin/sh\n. \"$(dirname \"$0\")/lib.inc\"\n"
      "echo \"[{\\\"Samples\\\":[{\\\"Value\\\":$VALUE}]}]\"\n";
  Run(Task("main.sh,lib.inc", Serve("main.sh", main_script) + "," + Serve("lib.inc", lib)));
  const auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Samples.at(0).Value, 42);
  EXPECT_THAT(RunStatus(samples), ElementsAre(1));
}

TEST_F(PluginRunTest, DirectoryWithoutTrailingSlashIsAPrefix) {
  PluginEnv env = Env();
  env.dir = root_ + "/plugins";
  Run(Task("a.sh", Serve("a.sh", "#!/bin/sh\necho '[]'\n")), env);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/pluginsa.sh"));
  EXPECT_THAT(RunStatus(Drain()), ElementsAre(1));
}

// Runs that end before anything is executed.
TEST_F(PluginRunTest, RunsThatCannotVerifyTheirScriptsNeverExecuteThem) {
  const std::string md5 = Serve("a.sh", MarkingScript());
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string label;
    std::string name;
    std::string md5;
    std::string msg;    // the entry that ends the run
    std::string error;  // its "error" field contains this (if not empty)
    int downloads;      // requests to the server over two runs
  } cases[] = {
      {"not served", "gone.sh", md5, "check script failed",
       "download script failed, StatusCode:404", 2},
      {"upper-case sum", "a.sh", upper, "check script failed", "md5sum of downloaded script", 2},
      {"one sum too many", "a.sh", md5 + "," + md5,
       "number of scripts is not equal number of md5sum", "", 0},
      {"parent dir", "../a.sh", md5, "check script failed", "invalid script file name", 0},
      {"sub dir", "x/a.sh", md5, "check script failed", "invalid script file name", 0},
      {"dot dot", "..", md5, "check script failed", "invalid script file name", 0},
      {"dot", ".", md5, "check script failed", "invalid script file name", 0},
      {"empty second name", "a.sh,", md5 + "," + md5, "check script failed",
       "invalid script file name", 0},
      {"nul byte", std::string("a.sh\0x", 6), md5, "check script failed",
       "invalid script file name", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    const int requests_before = server_.TotalRequests();
    for (int run = 0; run < 2; ++run) {
      auto scheduler = NewPluginScheduler(std::make_shared<PluginTask>(Task(c.name, c.md5)), queue_,
                                          log.logger(), Env());
      scheduler->PluginRun();
    }
    EXPECT_EQ(server_.TotalRequests() - requests_before, c.downloads);
    const auto entries = log.With(c.msg);
    ASSERT_EQ(entries.size(), 2u);
    if (!c.error.empty()) {
      EXPECT_THAT(entries[0]["error"].get<std::string>(), HasSubstr(c.error));
    }
    EXPECT_THAT(log.Messages(), Not(Contains("start exec plugin")));
    EXPECT_FALSE(std::filesystem::exists(Marker()));
    EXPECT_THAT(Drain(), IsEmpty());
  }
  // Nothing was written outside the plugin directory, nor any partial file in it.
  EXPECT_THAT(testing::ListDir(root_), ElementsAre("scripts"));
  EXPECT_THAT(testing::ListDir(dir_), IsEmpty());
}

TEST_F(PluginRunTest, OverrunningScriptIsKilledWithItsProcessGroup) {
  // The script starts a helper that holds its output open, records the
  // helper's pid, and then never finishes on its own.
  const std::string pid_file = root_ + "/helper.pid";
  const std::string script =
      "#!/bin/sh\nsleep 60 &\necho $! > '" + pid_file + "'\necho '[]'\nsleep 60\n";
  const auto started = std::chrono::steady_clock::now();
  Run(Task("slow.sh", Serve("slow.sh", script), /*timeout=*/2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  const auto samples = Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Metric, "sys.host.plugin.timeout");
  EXPECT_EQ(samples[0].Samples.at(0).Value, 0);
  EXPECT_EQ(log_.With("command exec timeout, wait killed").at(0)["process"], dir_ + "slow.sh");
  EXPECT_EQ(log_.With("exec plugin timeout").at(0)["abdpath"], dir_ + "slow.sh");

  // The helper went with the script: once reaped by init it is gone.
  const pid_t helper = std::stoi(ReadFile(pid_file));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    gone = !stat || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "helper " << helper << " still runs";
}

TEST_F(PluginRunTest, StandardErrorIsLoggedAndValidOutputStillUsed) {
  Run(Task("warn.sh", Serve("warn.sh",
                            "#!/bin/sh\necho 'disk slow' >&2\n"
                            "echo '[{\"Samples\":[{\"Value\":3}]}]'\n")));
  const auto samples = Drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Samples.at(0).Value, 3);
  EXPECT_THAT(RunStatus(samples), ElementsAre(1));
  const auto err = log_.With("exec plugin got std err");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["err"], "disk slow\n");
  EXPECT_EQ(err[0]["abdpath"], dir_ + "warn.sh");
}

TEST_F(PluginRunTest, ScriptEndedBySignalOrExitStatusIsLoggedWithTheCause) {
  Run(Task("dies.sh", Serve("dies.sh", "#!/bin/sh\nkill -9 $$\n")));
  Run(Task("fails.sh", Serve("fails.sh", "#!/bin/sh\nexit 3\n")));
  const auto failed = log_.With("exec plugin failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["error"], "signal: killed");
  EXPECT_EQ(failed[1]["error"], "exit status 3");
}

TEST_F(PluginRunTest, OutputDecidesWhichSamplesFollow) {
  struct Case {
    std::string label;
    std::string body;          // after the shebang line
    std::size_t samples;       // put into the queue
    std::vector<double> runs;  // run-status values among them
    std::string msg;           // an entry the run must log ("" for none)
  } cases[] = {
      {"empty array", "echo '[]'\n", 1, {1}, ""},
      {"no output", "true\n", 0, {}, "decode plugin stdout failed"},
      {"not json", "echo 'disk ok'\n", 0, {}, "decode plugin stdout failed"},
      {"failing script", "echo '[]'\nexit 3\n", 0, {}, "exec plugin failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    const std::string name = "case" + std::to_string(&c - cases) + ".sh";
    auto scheduler = NewPluginScheduler(
        std::make_shared<PluginTask>(Task(name, Serve(name, "#!/bin/sh\n" + c.body))), queue_,
        log.logger(), Env());
    scheduler->PluginRun();
    const auto samples = Drain();
    EXPECT_EQ(samples.size(), c.samples);
    EXPECT_EQ(RunStatus(samples), c.runs);
    if (!c.msg.empty()) {
      EXPECT_EQ(log.With(c.msg).size(), 1u);
    }
  }
  EXPECT_EQ(log_.With("exec plugin failed").size(), 0u);
}

TEST_F(PluginRunTest, RunawayOutputIsCutOffLikeAnOverrun) {
  PluginEnv env = Env();
  env.output.max_stdout = 64 << 10;
  env.output.max_stderr = 1 << 10;
  // Endless standard output: killed long before its time limit.
  Run(Task("flood.sh", Serve("flood.sh", "#!/bin/sh\nexec yes\n"), /*timeout=*/60), env);
  EXPECT_THAT(RunStatus(Drain()), ElementsAre(0));
  const auto cut = log_.With("plugin output exceeds limit, process killed");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["limit"], 64 << 10);

  // A lot of standard error is read to its end and only its start is kept.
  Run(Task("noisy.sh", Serve("noisy.sh",
                             "#!/bin/sh\nhead -c 1000000 /dev/zero | tr '\\0' e >&2\n"
                             "echo '[]'\n")),
      env);
  EXPECT_THAT(RunStatus(Drain()), ElementsAre(1));
  const auto err = log_.With("exec plugin got std err");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["err"], std::string(1 << 10, 'e'));
}

TEST_F(PluginRunTest, UncreatablePluginDirectoryEndsTheRun) {
  WriteFile(root_ + "/file", "x");
  PluginEnv env = Env();
  env.dir = root_ + "/file/sub/";
  Run(Task("a.sh", Serve("a.sh", MarkingScript())), env);
  const auto entries = log_.With("check or create plugin dir failed");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["plugin"], "a.sh");
  EXPECT_EQ(server_.TotalRequests(), 0);
  EXPECT_FALSE(std::filesystem::exists(Marker()));
}

}  // namespace
}  // namespace omra::plugins
