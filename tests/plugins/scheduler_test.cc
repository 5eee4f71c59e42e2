// The plugin table and the scheduling loop, with "seconds" shortened to
// milliseconds. Scripts are placed in the plugin directory beforehand; their
// download URL leads nowhere, so a run succeeds only on the expected sums.
#include "plugins/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "plugin_testing.h"
#include "plugins/output.h"

namespace omra::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

class PluginTableTest : public ::testing::Test {
 protected:
  PluginTableTest() : dir_(testing::FreshDir("sched") + "/"), table_([this] { return Env(); }) {}

  ~PluginTableTest() override {
    // Every loop must have ended before the queue goes away.
    table_.ClearAllPlugins();
    for (const auto& s : seen_) EXPECT_TRUE(s->WaitDone(10s));
  }

  PluginEnv Env() const {
    PluginEnv env;
    env.dir = dir_;
    env.host_ip = "10.0.0.1";
    env.interval_unit = unit_;
    return env;
  }

  // A task whose script is in place and prints one sample.
  PluginTask Task(const std::string& key, std::int64_t interval = 1) {
    const std::string script = key + ".sh";
    const std::string body = "#!/bin/sh\necho '[{\"Samples\":[{\"Value\":1}]}]'\n";
    // Written once: a plugin may be running it.
    if (!std::filesystem::exists(dir_ + script)) testing::WriteFile(dir_ + script, body, 0755);
    PluginTask task;
    task.set_name(script);
    task.set_metricuuid(key);
    task.set_interval(interval);
    task.set_timeout(30);
    task.set_md5(Md5Hex(body));
    task.set_downloadurl("http://127.0.0.1:" + std::to_string(closed_port_) + "/");
    return task;
  }

  PluginTaskMap Heartbeat(const std::vector<PluginTask>& tasks) {
    PluginTaskMap table;
    for (const PluginTask& t : tasks) table[t.metricuuid()] = t;
    // What the heartbeater does with a non-empty list.
    table_.DelNoUsePlugins(table);
    table_.AddNewPlugins(table, queue_, log_.logger());
    for (const std::string& key : table_.Keys()) seen_.push_back(table_.Scheduler(key));
    return table;
  }

  // Waits for the next successful run of the plugin with this key.
  bool WaitForRun(const std::string& key, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto s = queue_.ReceiveUntil(deadline)) {
      if (s->Metric == kRunStatusMetric && s->Tags["plugin"] == key + ".sh" &&
          s->Samples.at(0).Value == 1) {
        return true;
      }
    }
    return false;
  }

  std::chrono::milliseconds unit_ = 20ms;
  const int closed_port_ = test_util::FreeLoopbackPort();
  const std::string dir_;
  testing::LogCapture log_;
  metric::SampleQueue queue_{1000};
  PluginTable table_;
  std::vector<std::shared_ptr<PluginScheduler>> seen_;
};

TEST_F(PluginTableTest, NewListStopsWhatIsGoneKeepsWhatStaysAndStartsWhatIsNew) {
  Heartbeat({Task("A"), Task("C")});
  ASSERT_TRUE(WaitForRun("A"));
  const auto a = table_.Scheduler("A");
  const auto c = table_.Scheduler("C");

  Heartbeat({Task("A"), Task("B")});
  EXPECT_THAT(table_.Keys(), ElementsAre("A", "B"));
  EXPECT_EQ(table_.Scheduler("A"), a);
  EXPECT_FALSE(a->Stopped());
  EXPECT_TRUE(c->Stopped());
  EXPECT_TRUE(c->WaitDone(10s));
  EXPECT_EQ(table_.Scheduler("C"), nullptr);
  EXPECT_EQ(table_.Task("C"), nullptr);
  EXPECT_TRUE(WaitForRun("B"));
  EXPECT_TRUE(WaitForRun("A"));
  EXPECT_FALSE(a->WaitDone(0ms));
}

TEST_F(PluginTableTest, ResentPluginKeepsRunningOnItsFirstRecord) {
  const PluginTask first = Task("A");
  Heartbeat({first});
  ASSERT_TRUE(WaitForRun("A"));
  const auto scheduler = table_.Scheduler("A");

  PluginTask changed = first;
  changed.set_md5(Md5Hex("another script"));
  changed.set_interval(1000);
  Heartbeat({changed});
  EXPECT_EQ(table_.Scheduler("A"), scheduler);
  EXPECT_EQ(table_.Task("A")->md5(), first.md5());
  EXPECT_EQ(scheduler->Plugin().interval(), 1);
  // Still running on the old sums and period (the new sum could not be met).
  EXPECT_TRUE(WaitForRun("A", 5s));
  EXPECT_TRUE(WaitForRun("A", 5s));

  // Only a list without it, then one with it again, brings in the new record.
  table_.ClearAllPlugins();
  Heartbeat({changed});
  EXPECT_NE(table_.Scheduler("A"), scheduler);
  EXPECT_EQ(table_.Task("A")->md5(), changed.md5());
}

TEST_F(PluginTableTest, RemovingAPluginTwiceClosesItsSignalOnce) {
  Heartbeat({Task("A"), Task("B")});
  const auto a = table_.Scheduler("A");
  Heartbeat({Task("B")});
  Heartbeat({Task("B")});
  EXPECT_THAT(table_.Keys(), ElementsAre("B"));
  table_.deletePlugin("A");  // no longer present: nothing happens
  EXPECT_TRUE(a->Stopped());
  EXPECT_FALSE(a->Stop());  // the signal was closed by the first removal
  EXPECT_TRUE(a->WaitDone(10s));

  table_.ClearAllPlugins();
  table_.ClearAllPlugins();
  EXPECT_THAT(table_.Keys(), IsEmpty());
}

TEST_F(PluginTableTest, StopDuringTheStartDelayEndsTheLoopAtOnce) {
  unit_ = 1s;
  Heartbeat({Task("A", /*interval=*/100000)});
  const auto a = table_.Scheduler("A");
  EXPECT_FALSE(a->WaitDone(50ms));
  EXPECT_TRUE(a->Stop());
  EXPECT_TRUE(a->WaitDone(5s));
  EXPECT_THAT(log_.Messages(), ElementsAre("plugin scheduled"));
  EXPECT_EQ(log_.Entries().at(0)["Plugin"], "A");
}

TEST_F(PluginTableTest, StopDuringARunLetsThatRunFinishThenEndsTheLoop) {
  const std::string body = "#!/bin/sh\nsleep 0.3\necho '[]'\n";
  testing::WriteFile(dir_ + "slow.sh", body, 0755);
  PluginTask task = Task("A");
  task.set_name("slow.sh");
  task.set_md5(Md5Hex(body));
  Heartbeat({task});
  const auto a = table_.Scheduler("A");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log_.With("start exec plugin").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  table_.deletePlugin("A");
  EXPECT_TRUE(a->WaitDone(10s));
  // The run in progress delivered its run-status sample; no run followed it.
  std::vector<double> runs;
  while (auto s = queue_.TryReceive()) runs.push_back(s->Samples.at(0).Value);
  EXPECT_THAT(runs, ElementsAre(1));
  EXPECT_EQ(log_.With("start exec plugin").size(), 1u);
}

TEST_F(PluginTableTest, FirstRunComesAfterTheDelayAndOnePeriodNeverAtOnce) {
  unit_ = 50ms;
  const auto scheduled = std::chrono::steady_clock::now();
  Heartbeat({Task("A", /*interval=*/4)});
  ASSERT_TRUE(WaitForRun("A"));
  EXPECT_GE(std::chrono::steady_clock::now() - scheduled, 4 * unit_);
}

TEST_F(PluginTableTest, FailingRunsDoNotStopTheScheduler) {
  PluginTask broken = Task("A");
  broken.set_md5(Md5Hex("not this"));
  Heartbeat({broken});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log_.With("check script failed").size() < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(log_.With("check script failed").size(), 3u);
  EXPECT_FALSE(table_.Scheduler("A")->WaitDone(0ms));
}

TEST(NewPluginSchedulerTest, MissingOrNegativeIntervalBecomesSixtyInTheRecord) {
  metric::SampleQueue queue(1);
  for (const auto& [given, used] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 60}, {-5, 60}, {7, 7}}) {
    auto task = std::make_shared<PluginTask>();
    task->set_interval(given);
    auto scheduler = NewPluginScheduler(task, queue, log::Log(), PluginEnv{});
    EXPECT_EQ(task->interval(), used) << given;
    EXPECT_EQ(&scheduler->Plugin(), task.get());
  }
}

TEST(PluginTaskJsonTest, FieldsInMessageOrderWithoutZeroValues) {
  PluginTask task;
  task.set_name("a.sh");
  task.set_metricuuid("m\"x");
  task.set_interval(60);
  task.set_md5("abc");
  EXPECT_EQ(PluginTaskJson(task),
            R"({"Name":"a.sh","MetricUuid":"m\"x","Interval":60,"MD5":"abc"})");
  task.set_id(3);
  task.set_timeout(-1);
  task.set_downloadurl("http://h/");
  task.set_type(kivoagentmaster::Gray);
  EXPECT_EQ(PluginTaskJson(task),
            R"({"ID":3,"Name":"a.sh","MetricUuid":"m\"x","Timeout":-1,"Interval":60,"MD5":"abc",)"
            R"("DownloadURL":"http://h/","Type":1})");
}

}  // namespace
}  // namespace omra::plugins
