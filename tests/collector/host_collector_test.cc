// The host collector: load averages and the port check, with the real shell
// pipeline run against a stand-in `ss` (fixed socket listings) and against
// the real `ss` with a socket the test opens.
#include "collector/host_collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hoststat/fixture_tree.h"

namespace omra::collector {
namespace {

using ::omra::testing::CapturedLog;
using ::omra::testing::Drain;
using ::omra::testing::FixtureTree;
using ::omra::testing::MetricNames;
using ::omra::testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr char kIp[] = "10.1.2.3";

// A socket listing as `ss -tlnua` prints it (no process column).
constexpr char kListing[] =
    "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
    "tcp   LISTEN 0      128          0.0.0.0:80        0.0.0.0:*\n"
    "tcp   LISTEN 0      128             [::]:80           [::]:*\n"
    "tcp   LISTEN 0      128        127.0.0.1:8080      0.0.0.0:*\n"
    "udp   UNCONN 0      0            0.0.0.0:5353      0.0.0.0:*\n"
    "tcp   ESTAB  0      0           10.0.0.5:44321    10.0.0.9:443\n";

// Puts a stand-in `ss` first on PATH for the whole test program: it prints
// the file named by OMRA_TEST_SS_OUTPUT and, when OMRA_TEST_SS_SLEEP is set,
// records its pid there and sleeps.
class FakeSs : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = tree_.Path("/bin");
    tree_.Put("/bin/ss",
              "#!/bin/sh\n"
              "if [ -n \"$OMRA_TEST_SS_SLEEP\" ]; then echo $$ > \"$OMRA_TEST_SS_SLEEP\"; "
              "exec sleep 30; fi\n"
              "cat \"$OMRA_TEST_SS_OUTPUT\"\n");
    std::filesystem::permissions(dir_ + "/ss", std::filesystem::perms::owner_all);
    real_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  }
  void Use(const std::string& listing) {
    tree_.Put("/listing", listing);
    ::setenv("OMRA_TEST_SS_OUTPUT", tree_.Path("/listing").c_str(), 1);
    ::setenv("PATH", (dir_ + ":" + real_path_).c_str(), 1);
  }
  void UseReal() { ::setenv("PATH", real_path_.c_str(), 1); }
  std::string Path(const std::string& p) const { return tree_.Path(p); }

 private:
  FixtureTree tree_;
  std::string dir_;
  std::string real_path_;
};
FakeSs* const g_ss = static_cast<FakeSs*>(::testing::AddGlobalTestEnvironment(new FakeSs));

class HostCollectorTest : public ::testing::Test {
 protected:
  void TearDown() override { g_ss->UseReal(); }

  std::shared_ptr<hostCollector> Manual(HostOptions host = {}) {
    Options o;
    o.root = tree.root();
    o.start = false;
    host.registry = &registry;
    return NewHostCollector(log.logger, 10, kIp, o, std::move(host));
  }
  std::vector<metric::MetricSample> Cycle(hostCollector& c) {
    c.SampleCycle();
    c.EmitCycle(queue);
    return Drain(queue);
  }
  double Alive(const std::vector<metric::MetricSample>& samples, std::uint32_t port) {
    return ValueOf(samples, "sys_host_port_alive", {{"port", std::to_string(port)}});
  }

  FixtureTree tree;
  CapturedLog log;
  master::TaskRegistry registry;
  metric::SampleQueue queue{1000};
};

TEST_F(HostCollectorTest, PortPatternIsAnchoredAtTheEndOfTheLocalAddress) {
  tree.Put("/proc/loadavg", "0.50 1.25 2.00 1/234 5678\n");
  g_ss->Use(kListing);
  struct Case {
    std::uint32_t port;
    double alive;
  } cases[] = {
      {8, 0},      // neither :80 nor :8080
      {80, 1},     // 0.0.0.0:80 and [::]:80
      {8080, 1},   //
      {5353, 1},   // UDP counts
      {44321, 1},  // local port of an outgoing connection
      {443, 0},    // a peer's port is not a local port
  };
  std::vector<std::uint32_t> ports;
  for (const Case& c : cases) ports.push_back(c.port);
  registry.SetPorts(ports);
  auto host = Manual();
  const auto samples = Cycle(*host);
  ASSERT_EQ(samples.size(), 3 + std::size(cases));
  const std::vector<std::string> names = MetricNames(samples);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 3),
              ElementsAre("sys_host_load_avg_1", "sys_host_load_avg_5", "sys_host_load_avg_15"));
  EXPECT_EQ(ValueOf(samples, "sys_host_load_avg_1"), 0.5);
  EXPECT_EQ(ValueOf(samples, "sys_host_load_avg_5"), 1.25);
  EXPECT_EQ(ValueOf(samples, "sys_host_load_avg_15"), 2.0);
  for (const Case& c : cases) EXPECT_EQ(Alive(samples, c.port), c.alive) << c.port;
  // Port samples follow in port order.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(samples[3 + i].Tags.at("port"), std::to_string(cases[i].port));
  }
}

TEST_F(HostCollectorTest, Ipv6WildcardAloneCountsForItsPort) {
  tree.Put("/proc/loadavg", "0 0 0 1/1 1\n");
  g_ss->Use("tcp LISTEN 0 128 [::]:80 [::]:*\n");
  registry.SetPorts({80, 8});
  const auto samples = Cycle(*Manual());
  EXPECT_EQ(Alive(samples, 80), 1);
  EXPECT_EQ(Alive(samples, 8), 0);
}

TEST_F(HostCollectorTest, RealSsSeesASocketTheTestListensOn) {
  tree.Put("/proc/loadavg", "0 0 0 1/1 1\n");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint32_t port = ntohs(addr.sin_port);
  registry.SetPorts({port});
  auto host = Manual();
  EXPECT_EQ(Alive(Cycle(*host), port), 1);
  ::close(fd);
  EXPECT_EQ(Alive(Cycle(*host), port), 0);
}

TEST_F(HostCollectorTest, FirstFailingCommandEndsThePortCycle) {
  tree.Put("/proc/loadavg", "0 0 0 1/1 1\n");
  registry.SetPorts({22, 80, 443});
  std::vector<std::string> ran;
  HostOptions host;
  host.shell = [&](const std::string& text, std::chrono::milliseconds timeout) {
    ran.push_back(text);
    EXPECT_EQ(timeout, 5s);
    ShellResult r;
    r.output = "3\n";
    if (ran.size() == 2) r.error = absl::UnknownError("exit status 2");
    return r;
  };
  const auto samples = Cycle(*Manual(host));
  EXPECT_THAT(ran, ElementsAre("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l",
                               "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:80$/'|wc -l"));
  EXPECT_EQ(testing::Find(samples, "sys_host_port_alive", {{"port", "22"}}).size(), 1u);
  EXPECT_EQ(samples.size(), 4u);  // three loads and one port
  const auto failed = log.WithMsg("[sys][PortMetrics] exec cmd failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "exit status 2");
  EXPECT_EQ(failed[0]["cmd"], ran[1]);
  EXPECT_FALSE(failed[0].contains("collector"));  // the agent's logger, unchanged
}

TEST_F(HostCollectorTest, OutputThatIsNoNumberCountsAsDead) {
  tree.Put("/proc/loadavg", "0 0 0 1/1 1\n");
  registry.SetPorts({1, 2, 3});
  HostOptions host;
  int call = 0;
  host.shell = [&](const std::string&, std::chrono::milliseconds) {
    static const char* outputs[] = {"  7\n", "garbage", ""};
    return ShellResult{outputs[call++], absl::OkStatus(), false};
  };
  const auto samples = Cycle(*Manual(host));
  EXPECT_EQ(Alive(samples, 1), 1);
  EXPECT_EQ(Alive(samples, 2), 0);
  EXPECT_EQ(Alive(samples, 3), 0);
}

TEST_F(HostCollectorTest, CommandOverItsTimeLimitIsKilledWithItsGroupAndCountsAsDead) {
  tree.Put("/proc/loadavg", "0 0 0 1/1 1\n");
  g_ss->Use(kListing);
  const std::string pid_file = g_ss->Path("/ss.pid");
  ::setenv("OMRA_TEST_SS_SLEEP", pid_file.c_str(), 1);
  registry.SetPorts({80, 8080});
  HostOptions host;
  host.port_timeout = 300ms;
  auto collector = Manual(host);
  const auto started = std::chrono::steady_clock::now();
  const auto samples = Cycle(*collector);
  ::unsetenv("OMRA_TEST_SS_SLEEP");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(Alive(samples, 80), 0);
  EXPECT_EQ(Alive(samples, 8080), 0);  // a time-out does not end the cycle
  const auto timeouts = log.WithMsg("[sys][PortMetrics] exec cmd timeout, killed");
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_EQ(timeouts[0]["cmd"], PortCommandText(80));
  // The stand-in's sleep, a grandchild of the agent, went with the group.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(HostCollectorTest, WithoutPortsOnlyLoadsAreEmittedAndABadLoadFileFallsBackToSysinfo) {
  tree.Put("/proc/loadavg", "not numbers\n");
  auto host = Manual();
  const auto samples = Cycle(*host);
  EXPECT_THAT(MetricNames(samples),
              ElementsAre("sys_host_load_avg_1", "sys_host_load_avg_5", "sys_host_load_avg_15"));
  for (const auto& s : samples) {
    EXPECT_GE(s.Samples.at(0).Value, 0);
    EXPECT_TRUE(s.Tags.empty());
    EXPECT_EQ(s.UUID, kIp);
  }
  EXPECT_THAT(log.WithMsg("read load avg info failed"), IsEmpty());
}

TEST_F(HostCollectorTest, SamplingNeverWaitsForEmission) {
  tree.Put("/proc/loadavg", "0 0 0 1/1 1\n");
  registry.SetPorts({80});
  std::atomic<int> checks{0};
  Options o;
  o.root = tree.root();
  o.period = 2ms;
  o.first_wait = 1ms;
  HostOptions host;
  host.registry = &registry;
  host.shell = [&](const std::string&, std::chrono::milliseconds) {
    ++checks;
    return ShellResult{"1", absl::OkStatus(), false};
  };
  auto collector = NewHostCollector(log.logger, 10, kIp, o, host);
  // Nobody runs Collect: with a rendezvous the loop would stop after one cycle.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (checks.load() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(checks.load(), 5);
  collector->Stop();
  // Pending events that find the same reading emit it once: one reading,
  // one value per series and second.
  EXPECT_GE(collector->EmitCycle(queue), 4u);
  EXPECT_EQ(collector->EmitCycle(queue), 0u);
  EXPECT_EQ(collector->EmitCycle(queue), 0u);
}

}  // namespace
}  // namespace omra::collector
