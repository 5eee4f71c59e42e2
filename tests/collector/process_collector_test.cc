// The process collector: matching and counting over a fixture /proc, and one
// full cycle on the real /proc with a child process the test starts.
#include "collector/process_collector.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/command.h"
#include "collector/collector_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hoststat/fixture_tree.h"

namespace omra::collector {
namespace {

using ::omra::testing::CapturedLog;
using ::omra::testing::Drain;
using ::omra::testing::Find;
using ::omra::testing::FixtureTree;
using ::omra::testing::MetricNames;
using ::omra::testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr char kIp[] = "10.1.2.3";

master::ProcessTask Task(std::uint64_t id,
                         std::vector<std::pair<kivoagentmaster::ProcessTaskMode, std::string>> conds) {
  master::ProcessTask t;
  t.set_id(id);
  t.set_name("task" + std::to_string(id));
  for (auto& [mode, keyword] : conds) {
    auto* c = t.add_conditions();
    c->set_mode(mode);
    c->set_keyword(keyword);
    c->set_logic("and");
  }
  return t;
}

class ProcessCollectorTest : public ::testing::Test {
 protected:
  // One process in the fixture tree: status (Name, State, PPid), cmdline
  // (arguments joined with NUL bytes) and nothing else unless asked.
  void Proc(int pid, const std::string& name, char state, int ppid,
            const std::vector<std::string>& argv) {
    const std::string dir = "/proc/" + std::to_string(pid);
    tree.Put(dir + "/status", "Name:\t" + name + "\nUmask:\t0022\nState:\t" + std::string(1, state) +
                                  " (whatever)\nTgid:\t" + std::to_string(pid) +
                                  "\nPPid:\t" + std::to_string(ppid) + "\n");
    std::string cmdline;
    for (const auto& a : argv) cmdline += a + '\0';
    tree.Put(dir + "/cmdline", cmdline);
    tree.Put(dir + "/task/" + std::to_string(pid) + "/stat", "");
  }
  void Host(const std::string& pid_max = "4194304\n") {
    tree.Put("/proc/sys/kernel/pid_max", pid_max);
  }

  std::shared_ptr<processCollector> Manual() {
    Options o;
    o.root = tree.root();
    o.start = false;
    ProcessOptions p;
    p.registry = &registry;
    p.cpu_window = 20ms;
    return NewProcessCollector(log.logger, 10, kIp, o, p);
  }
  // A collector on the real /proc.
  std::shared_ptr<processCollector> OnRealProc(std::chrono::milliseconds cpu_window) {
    Options o;
    o.start = false;
    ProcessOptions p;
    p.registry = &registry;
    p.cpu_window = cpu_window;
    return NewProcessCollector(log.logger, 10, kIp, o, p);
  }
  std::vector<metric::MetricSample> Cycle(processCollector& c) {
    c.SampleCycle();
    c.EmitCycle(queue);
    return Drain(queue);
  }

  FixtureTree tree;
  CapturedLog log;
  master::TaskRegistry registry;
  metric::SampleQueue queue{10000};
};

// The spawn returns before the child has run exec; until then its command
// line is still the test's own. Waits (up to 5 s) until it holds `marker`.
bool RanExec(pid_t pid, const std::string& marker) {
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (true) {
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (content.find(marker) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

TEST_F(ProcessCollectorTest, MatchingByNameAndCommandLineOncePerProcess) {
  using kivoagentmaster::MatchArgv;
  using kivoagentmaster::MatchName;
  Host();
  Proc(10, "python3", 'S', 1, {"/usr/bin/python3", "/opt/app/run.py", "--port", "8080"});
  Proc(11, "nginx", 'S', 1, {"nginx"});
  Proc(12, "nginx-helper", 'R', 11, {"/usr/sbin/nginx-helper", "-q"});
  Proc(13, "kworker/nginx", 'R', 2, {});  // a kernel thread: not counted, not matched
  Proc(14, "very-long-proce", 'D', 1, {"/opt/bin/very-long-process-name", "-x"});
  Proc(15, "other-long-name", 'Z', 1, {"/opt/bin/unrelated"});
  Proc(16, "bash", 'S', 1, {"/usr/local/bin/bash"});
  registry.UpdateJobs(std::vector<master::ProcessTask>{
      Task(1, {{MatchName, "nginx"}}),
      Task(2, {{MatchArgv, "run.py"}, {MatchName, "python"}}),   // both hold for pid 10
      Task(3, {{MatchArgv, "--port 8080"}}),                      // pid 10 again
      Task(4, {{MatchName, "very-long-process"}}),                // only the full name has it
      Task(5, {{MatchArgv, "/usr/local/bin"}}),                   // program path counts
      Task(6, {{static_cast<kivoagentmaster::ProcessTaskMode>(7), ""}}),  // unknown mode
  });
  auto c = Manual();
  auto [matched, states] = c->filterProcess({10, 11, 12, 13, 14, 15, 16});
  std::vector<std::tuple<int, std::string, std::string>> got;
  for (const auto& m : matched) got.emplace_back(m.Pid, m.Name, m.Cmdline);
  EXPECT_THAT(got, ElementsAre(std::make_tuple(10, "python3", "/opt/app/run.py --port 8080"),
                               std::make_tuple(11, "nginx", ""),
                               std::make_tuple(12, "nginx-helper", "-q"),
                               std::make_tuple(14, "very-long-process-name", "-x"),
                               std::make_tuple(16, "bash", "")));
  EXPECT_EQ(states, (std::map<std::string, int>{{"S", 3}, {"R", 1}, {"D", 1}, {"Z", 1}}));
}

TEST_F(ProcessCollectorTest, EmptyKeywordMatchesEveryProcessButKernelThreads) {
  Host();
  Proc(20, "a", 'S', 1, {"a"});
  Proc(21, "kthreadd-child", 'S', 2, {});
  registry.UpdateJobs(std::vector<master::ProcessTask>{Task(1, {{kivoagentmaster::MatchName, ""}})});
  auto [matched, states] = Manual()->filterProcess({20, 21});
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].Pid, 20);
}

TEST_F(ProcessCollectorTest, HostWithoutTasksStillEmitsThreadAndStateMetrics) {
  Host("32768\n");
  Proc(1, "init", 'S', 0, {"/sbin/init"});
  Proc(30, "worker", 'R', 1, {"worker"});
  tree.Put("/proc/30/task/31/stat", "");  // a second thread of pid 30
  Proc(40, "zombie", 'Z', 1, {});
  const auto samples = Cycle(*Manual());
  EXPECT_THAT(MetricNames(samples),
              ElementsAre("sys_host_process_count", "sys_host_process_count_percent",
                          "sys_host_process_max", "sys_host_process_count_status_r",
                          "sys_host_process_count_status_s", "sys_host_process_count_status_d",
                          "sys_host_process_count_status_z"));
  EXPECT_EQ(ValueOf(samples, "sys_host_process_count"), 4);
  EXPECT_EQ(ValueOf(samples, "sys_host_process_max"), 32768);
  EXPECT_DOUBLE_EQ(ValueOf(samples, "sys_host_process_count_percent"), 100.0 * 4 / 32768);
  EXPECT_EQ(ValueOf(samples, "sys_host_process_count_status_r"), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_process_count_status_s"), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_process_count_status_d"), 0);
  EXPECT_EQ(ValueOf(samples, "sys_host_process_count_status_z"), 1);
}

TEST_F(ProcessCollectorTest, ProcessEndedDuringTheScanIsLeftOutOfTheThreadCount) {
  Host("100\n");
  Proc(50, "svc", 'S', 1, {"svc"});
  // Listed, but gone by the time its threads are listed.
  tree.Link("/proc/52", tree.Path("/proc/gone"));
  const auto samples = Cycle(*Manual());
  EXPECT_EQ(ValueOf(samples, "sys_host_process_count"), 1);
  EXPECT_THAT(log.WithMsg("read file %s error"), IsEmpty());
}

TEST_F(ProcessCollectorTest, UnlistableTaskDirectoryDropsOnlyTheThreadMetrics) {
  Host();
  Proc(50, "svc", 'S', 1, {"svc"});
  tree.Put("/proc/51/status", "Name:\tgone\nState:\tS\nPPid:\t1\n");  // no task directory
  registry.UpdateJobs(std::vector<master::ProcessTask>{Task(1, {{kivoagentmaster::MatchName, "svc"}})});
  auto samples = Cycle(*Manual());
  EXPECT_THAT(Find(samples, "sys_host_process_count"), IsEmpty());
  EXPECT_EQ(ValueOf(samples, "sys_host_process_count_status_s"), 2);
  const auto errors = log.WithMsg("read file %s error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["path"], "/proc/51/task");
  EXPECT_EQ(errors[0]["collector"], "processCollector");
}

TEST_F(ProcessCollectorTest, NothingMatchedAndNoThreadTotalsEmitsNothing) {
  // No pid_max: the thread totals are absent; no task: nothing matches.
  Proc(60, "svc", 'S', 1, {"svc"});
  EXPECT_THAT(Cycle(*Manual()), IsEmpty());
}

TEST_F(ProcessCollectorTest, UnreadableValuesSuppressOnlyTheirMetrics) {
  Host();
  Proc(70, "svc", 'S', 1, {"/usr/bin/svc", "--flag"});
  tree.Put("/proc/meminfo", "MemTotal:       1000 kB\n");
  tree.Put("/proc/70/statm", "100 25 10 1 0 20 0\n");
  registry.UpdateJobs(std::vector<master::ProcessTask>{Task(1, {{kivoagentmaster::MatchName, "svc"}})});
  const auto samples = Cycle(*Manual());
  const metric::TagMap tags = {{"process", "svc"}, {"pid", "70"}, {"process_arg", "--flag"}};
  // No stat, no fd directory, no /proc/stat: CPU, elapsed time and open files are unknown.
  EXPECT_THAT(Find(samples, "sys_host_process_cpu_usage", tags), IsEmpty());
  EXPECT_THAT(Find(samples, "sys_host_process_etime", tags), IsEmpty());
  EXPECT_THAT(Find(samples, "sys_host_process_open_file", tags), IsEmpty());
  EXPECT_EQ(ValueOf(samples, "sys_host_process_alive", tags), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_process_rss", tags), 25.0 * ::sysconf(_SC_PAGESIZE));
  EXPECT_FLOAT_EQ(static_cast<float>(ValueOf(samples, "sys_host_process_memory_usage", tags)),
                  static_cast<float>(100.0 * 25 * ::sysconf(_SC_PAGESIZE) / 1024000));
  for (const char* msg : {"get process create time failed", "get process fd num failed",
                          "get process cpu percent failed"}) {
    const auto entries = log.WithMsg(msg);
    ASSERT_EQ(entries.size(), 1u) << msg;
    EXPECT_EQ(entries[0]["pid"], 70) << msg;
  }
  EXPECT_THAT(log.WithMsg("get process memory info failed"), IsEmpty());
}

TEST_F(ProcessCollectorTest, RealProcessStartedByTheTestIsReportedWithItsValues) {
  // A child of our own, recognisable by its argument.
  const std::string token = "777" + std::to_string(::getpid());
  absl::StatusOr<pid_t> child = StartInOwnGroup("sleep", {token});
  ASSERT_TRUE(child.ok()) << child.status();
  ASSERT_TRUE(RanExec(*child, token)) << "the child never ran exec";
  registry.UpdateJobs(std::vector<master::ProcessTask>{
      Task(1, {{kivoagentmaster::MatchArgv, "sleep " + token}})});
  auto c = OnRealProc(50ms);
  const std::time_t before = std::time(nullptr);
  const auto samples = Cycle(*c);
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);

  const metric::TagMap tags = {
      {"process", "sleep"}, {"pid", std::to_string(*child)}, {"process_arg", token}};
  EXPECT_EQ(ValueOf(samples, "sys_host_process_alive", tags), 1);
  EXPECT_GT(ValueOf(samples, "sys_host_process_rss", tags), 0);
  EXPECT_GT(ValueOf(samples, "sys_host_process_memory_usage", tags), 0);
  const double cpu = ValueOf(samples, "sys_host_process_cpu_usage", tags);
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, 50);  // a sleeping process
  const double etime = ValueOf(samples, "sys_host_process_etime", tags);
  EXPECT_GE(etime, 0);
  EXPECT_LE(etime, static_cast<double>(std::time(nullptr) - before) + 2);
  EXPECT_GE(ValueOf(samples, "sys_host_process_open_file", tags), 3);  // stdin, stdout, stderr
  EXPECT_GT(ValueOf(samples, "sys_host_process_count"), 1);
  EXPECT_GT(ValueOf(samples, "sys_host_process_max"), 0);
  // Kernel threads are left out of the state counts.
  double counted = 0;
  for (const char* m : {"sys_host_process_count_status_r", "sys_host_process_count_status_s",
                        "sys_host_process_count_status_d", "sys_host_process_count_status_z"}) {
    counted += ValueOf(samples, m);
  }
  EXPECT_GE(counted, 2);
  EXPECT_THAT(log.WithMsg("fitered process num:").at(0)["count"], 1);
}

TEST_F(ProcessCollectorTest, CpuUsageOfABusyProcessIsMeasuredOverTheWindow) {
  absl::StatusOr<pid_t> child = StartInOwnGroup("sh", {"-c", "while :; do :; done"});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(RanExec(*child, "while :; do :; done")) << "the child never ran exec";
  registry.UpdateJobs(std::vector<master::ProcessTask>{
      Task(1, {{kivoagentmaster::MatchArgv, "while :; do :; done"}})});
  auto c = OnRealProc(300ms);
  const auto samples = Cycle(*c);
  ::kill(*child, SIGKILL);
  ::waitpid(*child, nullptr, 0);
  std::vector<metric::MetricSample> cpu;
  for (const auto& s : samples) {
    if (s.Metric == "sys_host_process_cpu_usage") cpu.push_back(s);
  }
  ASSERT_EQ(cpu.size(), 1u);
  EXPECT_EQ(cpu[0].Tags.at("pid"), std::to_string(*child));
  // A spinning shell on a shared machine: clearly busy, at most one CPU.
  EXPECT_GT(cpu[0].Samples[0].Value, 10);
  EXPECT_LE(cpu[0].Samples[0].Value, 105);
}

}  // namespace
}  // namespace omra::collector
