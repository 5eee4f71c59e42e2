// Each OS collector against this machine's own /proc and file systems, for
// short cycles: the right names, tags and host IP come out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_testing.h"
#include "collector/cpu_collector.h"
#include "collector/disk_collector.h"
#include "collector/memory_collector.h"
#include "collector/net_collector.h"
#include "collector/os_collectors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::collector {
namespace {

using namespace std::chrono_literals;
using ::omra::testing::CapturedLog;

constexpr char kIp[] = "192.0.2.7";

// A listening TCP socket on loopback, so the host has at least one TCP socket.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~LoopbackListener() { ::close(fd_); }

 private:
  int fd_;
};

struct Case {
  std::function<std::shared_ptr<PeriodicCollector>(const log::Log&, const Options&)> make;
  std::set<std::string> names;
  std::set<std::string> tag_keys;  // of the tagged metrics
};

std::set<std::string> Prefixed(const std::string& prefix,
                               std::initializer_list<const char*> names) {
  std::set<std::string> out;
  for (const char* n : names) out.insert(prefix + n);
  return out;
}

TEST(RealProcTest, EachCollectorEmitsItsMetricsForThisHost) {
  LoopbackListener listener;
  const Case cases[] = {
      {[](const log::Log& l, const Options& o) { return NewCpuCollector(l, 10, kIp, o); },
       Prefixed("sys_host_cpu_", {"iowait", "irq", "softirq", "idle", "user", "nice", "steal",
                                  "guest", "system", "softirq_higher50", "softirq_higher75",
                                  "softirq_higher85", "softirq_higher90", "usage", "all_usage"}),
       {"cpu"}},
      {[](const log::Log& l, const Options& o) { return NewMemoryCollector(l, 10, kIp, o); },
       Prefixed("sys_host_memory_",
                {"free_bytes", "free_percent", "used_bytes", "used_percent", "swap_free_bytes",
                 "swap_free_percent", "swap_used_bytes", "swap_used_percent"}),
       {}},
      {[](const log::Log& l, const Options& o) { return NewDiskIOCollector(l, 10, kIp, o); },
       Prefixed("sys_host_disk_io_",
                {"read_requests", "write_requests", "used_percent", "await", "throughput_read",
                 "throughput_write", "rrqm_request", "wrqm_request"}),
       {"disk"}},
      {[](const log::Log& l, const Options& o) { return NewDiskDfCollector(l, 10, kIp, o); },
       Prefixed("sys_host_disk_", {"df_free_bytes", "df_free_percent", "df_used_bytes",
                                   "df_used_percent", "inodes_used_percent", "inodes_free_percent",
                                   "inodes_used", "inodes_free", "fs_ro"}),
       {"device", "mount"}},
      {[](const log::Log& l, const Options& o) { return NewNetIOCollector(l, 10, kIp, o); },
       Prefixed("sys_host_net_",
                {"in_bytes", "out_bytes", "in_errors", "out_errors", "in_pps", "out_pps",
                 "in_dropped", "out_dropped", "in_dropped_percent", "out_dropped_percent"}),
       {"iface"}},
      {[](const log::Log& l, const Options& o) { return NewNetStatCollector(l, 10, kIp, o); },
       Prefixed("sys_host_net_", {"closewait_count", "establish_count", "timewait_count"}),
       {}},
  };
  Options fast;
  fast.first_wait = 1ms;
  fast.period = 20ms;
  for (const Case& c : cases) {
    CapturedLog log;
    auto collector = c.make(log.logger, fast);
    metric::SampleQueue queue(1000);
    std::thread emitter([&] { collector->Collect(queue); });
    // The first emission: after one cycle, or two for the rate collectors.
    std::set<std::string> seen;
    while (seen != c.names) {
      auto s = queue.ReceiveFor(10s);
      ASSERT_TRUE(s.has_value()) << collector->name() << " emitted only " << seen.size()
                                 << " names";
      EXPECT_TRUE(c.names.count(s->Metric)) << collector->name() << ": unexpected " << s->Metric;
      seen.insert(s->Metric);
      EXPECT_EQ(s->UUID, kIp);
      ASSERT_EQ(s->Samples.size(), 1u);
      EXPECT_GT(s->Samples[0].Timestamp, 1700000000);
      const double value = s->Samples[0].Value;
      EXPECT_TRUE(std::isfinite(value) && value >= 0) << s->Metric << " = " << value;
      const bool percent = s->Metric.starts_with("sys_host_memory_")
                               ? s->Metric.ends_with("_percent")
                               : s->Metric.starts_with("sys_host_cpu_") &&
                                     s->Metric.find("higher") == std::string::npos;
      if (percent) {
        EXPECT_LE(value, 100) << s->Metric;
      }
      std::set<std::string> keys;
      for (const auto& [k, v] : s->Tags) {
        keys.insert(k);
        EXPECT_FALSE(v.empty()) << s->Metric << " tag " << k;
      }
      if (!keys.empty()) {
        EXPECT_EQ(keys, c.tag_keys) << s->Metric;
      }
    }
    queue.Close();
    collector->Stop();
    emitter.join();
    EXPECT_TRUE(log.WithMsg("panic err").empty() && log.WithMsg("panic msg").empty())
        << collector->name();
  }
}

TEST(NewOsCollectorsTest, BuildsTheNineInTheStartRoutinesOrder) {
  CapturedLog log;
  const std::string dir = ::testing::TempDir();
  std::vector<std::string> names;
  for (const auto& c : NewOsCollectors(log.logger, 10, kIp, dir)) {
    if (const auto* klog = dynamic_cast<const klogCollector*>(c.get()); klog != nullptr) {
      EXPECT_EQ(klog->RecordPath(), dir + "/kernel.record");
      names.push_back("klogCollector");
      continue;
    }
    const auto* periodic = dynamic_cast<const PeriodicCollector*>(c.get());
    ASSERT_NE(periodic, nullptr);
    names.push_back(periodic->name());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("hostCollector", "cpuCollector", "memoryCollector",
                                            "diskIOCollector", "diskDfCollector",
                                            "netIOCollector", "netStatCollector",
                                            "processCollector", "klogCollector"));
}

}  // namespace
}  // namespace omra::collector
