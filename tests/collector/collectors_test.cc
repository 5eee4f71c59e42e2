// The six OS collectors driven cycle by cycle over fixture trees: exact values
// of the worked examples, emission order and tags, and what a failed read does.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/collector_testing.h"
#include "collector/cpu_collector.h"
#include "collector/disk_collector.h"
#include "collector/memory_collector.h"
#include "collector/net_collector.h"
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
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::int64_t kInterval = 10;
constexpr char kIp[] = "10.1.2.3";

std::vector<std::string> FirstNames(const std::vector<metric::MetricSample>& samples,
                                    std::size_t n) {
  std::vector<std::string> names = MetricNames(samples);
  names.resize(std::min(n, names.size()));
  return names;
}

// Drives a collector by hand: no sampling loop, one SampleCycle per "tick".
class CollectorTest : public ::testing::Test {
 protected:
  // Each reading is taken one interval after the one before.
  Options Manual() const {
    Options o;
    o.root = tree.root();
    o.start = false;
    o.clock = [t = std::make_shared<int>(0)] {
      ++*t;
      return ReadingTime{std::chrono::steady_clock::time_point(std::chrono::seconds(kInterval * *t)),
                         1700000000 + kInterval * *t};
    };
    return o;
  }
  std::vector<metric::MetricSample> Emit(PeriodicCollector& c) {
    c.EmitCycle(queue);
    return Drain(queue);
  }
  std::vector<metric::MetricSample> Cycle(PeriodicCollector& c) {
    c.SampleCycle();
    return Emit(c);
  }

  FixtureTree tree;
  CapturedLog log;
  metric::SampleQueue queue{100000};
};

// ---- CPU

TEST_F(CollectorTest, CpuFourCpuHostEmits45SamplesWithSoftirqThresholds) {
  tree.PutFixture("/proc/stat", "stat_4cpu_t0");
  auto cpu = NewCpuCollector(log.logger, kInterval, kIp, Manual());
  EXPECT_THAT(Cycle(*cpu), IsEmpty());  // one reading: nothing to compare with
  tree.PutFixture("/proc/stat", "stat_4cpu_softirq_70_75_85_90_t1");
  const auto samples = Cycle(*cpu);
  ASSERT_THAT(samples, SizeIs(45));

  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) {
    for (const char* m :
         {"iowait", "irq", "softirq", "idle", "user", "nice", "steal", "guest", "system"}) {
      want.push_back(std::string("sys_host_cpu_") + m);
    }
  }
  for (const char* m :
       {"softirq_higher50", "softirq_higher75", "softirq_higher85", "softirq_higher90"}) {
    want.push_back(std::string("sys_host_cpu_") + m);
  }
  for (int i = 0; i < 4; ++i) want.push_back("sys_host_cpu_usage");
  want.push_back("sys_host_cpu_all_usage");
  EXPECT_THAT(MetricNames(samples), ElementsAreArray(want));

  const double softirq[] = {70, 75, 85, 90};
  const double user[] = {10, 10, 5, 5};
  const double usage[] = {90, 90, 95, 100};
  for (int i = 0; i < 4; ++i) {
    const metric::TagMap tags = {{"cpu", "cpu" + std::to_string(i)}};
    EXPECT_EQ(ValueOf(samples, "sys_host_cpu_softirq", tags), softirq[i]);
    EXPECT_EQ(ValueOf(samples, "sys_host_cpu_user", tags), user[i]);
    EXPECT_EQ(ValueOf(samples, "sys_host_cpu_guest", tags), 0);  // no guests on this host
    EXPECT_EQ(ValueOf(samples, "sys_host_cpu_usage", tags), usage[i]);
  }
  // 70 counts in the 50 and the 70 ("75") metric; 85 in three; 90 in all four.
  EXPECT_EQ(ValueOf(samples, "sys_host_cpu_softirq_higher50"), 4);
  EXPECT_EQ(ValueOf(samples, "sys_host_cpu_softirq_higher75"), 4);
  EXPECT_EQ(ValueOf(samples, "sys_host_cpu_softirq_higher85"), 2);
  EXPECT_EQ(ValueOf(samples, "sys_host_cpu_softirq_higher90"), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_cpu_all_usage"), 93.75);
  for (const auto& s : samples) {
    EXPECT_EQ(s.UUID, kIp);
    ASSERT_THAT(s.Samples, SizeIs(1));
    EXPECT_GT(s.Samples[0].Timestamp, 1700000000);
  }
}

TEST_F(CollectorTest, CpuWhoseTotalDidNotAdvanceHasZeroSharesAndCountsNowhere) {
  tree.Put("/proc/stat",
           "cpu 200 0 0 200 0 0 100 0 0 0\ncpu0 100 0 0 100 0 0 0 0 0 0\ncpu1 100 0 0 100 0 0 100 "
           "0 0 0\n");
  auto cpu = NewCpuCollector(log.logger, kInterval, kIp, Manual());
  cpu->SampleCycle();
  tree.Put("/proc/stat",
           "cpu 200 0 0 200 0 0 200 0 0 0\ncpu0 100 0 0 100 0 0 0 0 0 0\ncpu1 100 0 0 100 0 0 200 "
           "0 0 0\n");
  const auto samples = Cycle(*cpu);
  for (const char* m :
       {"iowait", "irq", "softirq", "idle", "user", "nice", "steal", "guest", "system"}) {
    EXPECT_EQ(ValueOf(samples, std::string("sys_host_cpu_") + m, {{"cpu", "cpu0"}}), 0) << m;
  }
  EXPECT_EQ(ValueOf(samples, "sys_host_cpu_softirq", {{"cpu", "cpu1"}}), 100);
  for (const char* m : {"50", "75", "85", "90"}) {
    EXPECT_EQ(ValueOf(samples, std::string("sys_host_cpu_softirq_higher") + m), 1) << m;
  }
}

TEST_F(CollectorTest, CpuThatCameOnlineIsReportedFromTheNextCycle) {
  tree.Put("/proc/stat", "cpu 10 0 10 10 0 0 0\ncpu0 10 0 10 10 0 0 0\n");
  auto cpu = NewCpuCollector(log.logger, kInterval, kIp, Manual());
  cpu->SampleCycle();
  tree.Put("/proc/stat", "cpu 20 0 20 20 0 0 0\ncpu0 15 0 15 15 0 0 0\ncpu1 5 0 5 5 0 0 0\n");
  auto samples = Cycle(*cpu);
  EXPECT_THAT(testing::Find(samples, "sys_host_cpu_user", {{"cpu", "cpu1"}}), IsEmpty());
  EXPECT_THAT(testing::Find(samples, "sys_host_cpu_user", {{"cpu", "cpu0"}}), SizeIs(1));
  // The CPU counts differ, so this cycle has no per-CPU busy percentages.
  EXPECT_THAT(testing::Find(samples, "sys_host_cpu_usage", {{"cpu", "cpu0"}}), IsEmpty());
  ASSERT_THAT(log.WithMsg("[collect]collect get part cpu usage err"), SizeIs(1));
  EXPECT_EQ(log.WithMsg("[collect]collect get part cpu usage err")[0]["error"],
            "received two CPU counts: 1 != 2");

  tree.Put("/proc/stat", "cpu 30 0 30 30 0 0 0\ncpu0 20 0 20 20 0 0 0\ncpu1 10 0 10 10 0 0 0\n");
  samples = Cycle(*cpu);
  EXPECT_THAT(testing::Find(samples, "sys_host_cpu_user", {{"cpu", "cpu1"}}), SizeIs(1));
  EXPECT_THAT(testing::Find(samples, "sys_host_cpu_usage", {{"cpu", "cpu1"}}), SizeIs(1));
}

// ---- memory

TEST_F(CollectorTest, MemorySixteenGibWithFourAvailable) {
  tree.PutFixture("/proc/meminfo", "meminfo_16g_4g_available");
  auto mem = NewMemoryCollector(log.logger, kInterval, kIp, Manual());
  const auto samples = Cycle(*mem);
  EXPECT_THAT(MetricNames(samples),
              ElementsAre("sys_host_memory_free_bytes", "sys_host_memory_free_percent",
                          "sys_host_memory_used_bytes", "sys_host_memory_used_percent",
                          "sys_host_memory_swap_free_bytes", "sys_host_memory_swap_free_percent",
                          "sys_host_memory_swap_used_bytes", "sys_host_memory_swap_used_percent"));
  EXPECT_EQ(ValueOf(samples, "sys_host_memory_free_bytes"), 4294967296.0);
  EXPECT_EQ(ValueOf(samples, "sys_host_memory_free_percent"), 25);
  EXPECT_EQ(ValueOf(samples, "sys_host_memory_used_bytes"), 11005853696.0);
  EXPECT_EQ(ValueOf(samples, "sys_host_memory_used_percent"), 64.0625);
  EXPECT_EQ(ValueOf(samples, "sys_host_memory_swap_free_bytes"), 1073741824.0);
  EXPECT_EQ(ValueOf(samples, "sys_host_memory_swap_free_percent"), 50);
  EXPECT_EQ(ValueOf(samples, "sys_host_memory_swap_used_bytes"), 1073741824.0);
  EXPECT_EQ(ValueOf(samples, "sys_host_memory_swap_used_percent"), 50);
}

TEST_F(CollectorTest, MemoryWithoutSwapReportsZeros) {
  tree.PutFixture("/proc/meminfo", "meminfo_no_swap");
  auto mem = NewMemoryCollector(log.logger, kInterval, kIp, Manual());
  const auto samples = Cycle(*mem);
  for (const char* m :
       {"swap_free_bytes", "swap_free_percent", "swap_used_bytes", "swap_used_percent"}) {
    EXPECT_EQ(ValueOf(samples, std::string("sys_host_memory_") + m), 0) << m;
  }
}

TEST_F(CollectorTest, MemoryFailedReadEmitsNothingUntilTheNextGoodRead) {
  auto mem = NewMemoryCollector(log.logger, kInterval, kIp, Manual());
  EXPECT_THAT(Cycle(*mem), IsEmpty());
  ASSERT_THAT(log.WithMsg("[cllect]get memory stats err"), SizeIs(1));
  tree.Put("/proc/meminfo", "MemTotal: oops kB\n");
  EXPECT_THAT(Cycle(*mem), IsEmpty());
  EXPECT_EQ(log.WithMsg("[cllect]get memory stats err")[1]["error"],
            "/proc/meminfo: bad value in \"MemTotal: oops kB\"");
  tree.PutFixture("/proc/meminfo", "meminfo_no_swap");
  EXPECT_THAT(Cycle(*mem), SizeIs(8));
}

// ---- disk usage

struct FakeStatfs {
  std::vector<std::string> calls;
  std::map<std::string, hoststat::UsageStat> usage;
  UsageFunc Func() {
    return [this](const std::string& mountpoint) -> absl::StatusOr<hoststat::UsageStat> {
      calls.push_back(mountpoint);
      const auto it = usage.find(mountpoint);
      if (it == usage.end())
        return absl::NotFoundError("statfs " + mountpoint + ": No such file or directory");
      return it->second;
    };
  }
};

TEST_F(CollectorTest, DiskUsageSkipsVirtualMountsAndReportsReadOnly) {
  tree.PutFixture("/proc/1/mountinfo", "mountinfo_ro_data_and_skipped");
  FakeStatfs fs;
  fs.usage["/"] = hoststat::UsageFromStatfs({4096, 1000, 400, 300, 200, 50});
  fs.usage["/data"] = hoststat::UsageFromStatfs({4096, 2000, 1000, 1000, 100, 100});
  fs.usage["/tmp"] = hoststat::UsageFromStatfs({4096, 100, 100, 100, 0, 0});  // no inode accounting
  auto df = NewDiskDfCollector(log.logger, kInterval, kIp, Manual(), fs.Func());
  const auto samples = Cycle(*df);
  // /dev/shm, /proc, /sys/fs/cgroup, /run/user/0 and /devel are never measured.
  EXPECT_THAT(fs.calls, ElementsAre("/", "/data", "/tmp"));
  ASSERT_THAT(samples, SizeIs(27));
  EXPECT_THAT(
      FirstNames(samples, 9),
      ElementsAre("sys_host_disk_df_free_bytes", "sys_host_disk_df_free_percent",
                  "sys_host_disk_df_used_bytes", "sys_host_disk_df_used_percent",
                  "sys_host_disk_inodes_used_percent", "sys_host_disk_inodes_free_percent",
                  "sys_host_disk_inodes_used", "sys_host_disk_inodes_free", "sys_host_disk_fs_ro"));
  const metric::TagMap root = {{"device", "/dev/sda1"}, {"mount", "/"}};
  const metric::TagMap data = {{"device", "/dev/sdb1"}, {"mount", "/data"}};
  const metric::TagMap tmp = {{"device", "tmpfs"}, {"mount", "/tmp"}};
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_fs_ro", root), 0);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_fs_ro", data), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_df_free_bytes", root), 300 * 4096.0);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_df_used_bytes", root), 600 * 4096.0);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_df_used_percent", root), 100.0 * 600 / 900);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_df_free_percent", root), 100 - 100.0 * 600 / 900);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_inodes_used", root), 150);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_inodes_free", root), 50);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_inodes_used_percent", root), 75);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_inodes_used_percent", tmp), 0);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_inodes_free_percent", tmp), 100);
}

TEST_F(CollectorTest, DiskUsageStackedMountPointIsReportedForEachRecordWithTheLaterValues) {
  tree.Put("/proc/1/mountinfo",
           "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
           "40 22 8:2 / /srv rw - ext4 /dev/sdb1 rw\n"
           "41 40 8:3 / /srv ro - ext4 /dev/sdc1 rw\n");
  std::uint64_t calls = 0;
  auto df = NewDiskDfCollector(log.logger, kInterval, kIp, Manual(), [&](const std::string&) {
    ++calls;
    return absl::StatusOr<hoststat::UsageStat>(
        hoststat::UsageFromStatfs({1, 100, 100 - calls, 100 - calls, 0, 0}));
  });
  const auto samples = Cycle(*df);
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(
      ValueOf(samples, "sys_host_disk_df_used_bytes", {{"device", "/dev/sdb1"}, {"mount", "/srv"}}),
      3);
  EXPECT_EQ(
      ValueOf(samples, "sys_host_disk_df_used_bytes", {{"device", "/dev/sdc1"}, {"mount", "/srv"}}),
      3);
  // A lone "ro" option is read-only too.
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_fs_ro", {{"device", "/dev/sdc1"}, {"mount", "/srv"}}),
            1);
}

TEST_F(CollectorTest, DiskUsageUnreadableMountPointIsLoggedAndLeftOut) {
  tree.PutFixture("/proc/1/mountinfo", "mountinfo_ro_data_and_skipped");
  FakeStatfs fs;
  fs.usage["/"] = hoststat::UsageFromStatfs({4096, 1000, 400, 300, 200, 50});
  auto df = NewDiskDfCollector(log.logger, kInterval, kIp, Manual(), fs.Func());
  const auto samples = Cycle(*df);
  EXPECT_THAT(samples, SizeIs(9));
  const auto errors = log.WithMsg("[collect]get mountpoint usage stats err");
  ASSERT_THAT(errors, SizeIs(2));
  EXPECT_EQ(errors[0]["mountpoint"], "/data");
  EXPECT_EQ(errors[0]["error"], "statfs /data: No such file or directory");
  EXPECT_EQ(errors[0]["collector"], "diskDfCollector");
}

// ---- disk I/O

TEST_F(CollectorTest, DiskIoRatesAwaitAndBusyTime) {
  tree.PutFixture("/proc/diskstats", "diskstats_t0");
  auto io = NewDiskIOCollector(log.logger, kInterval, kIp, Manual());
  EXPECT_THAT(Cycle(*io), IsEmpty());
  tree.PutFixture("/proc/diskstats", "diskstats_1000r_500w_busy2500_t1");
  const auto samples = Cycle(*io);
  // sda, sda1, sdb and dm-0 are in both readings; loop0 never counted, sdc is
  // new; sdb's read counter went back, so its read rate and await are left out.
  ASSERT_THAT(samples, SizeIs(4 * 8 - 2));
  EXPECT_THAT(FirstNames(samples, 8),
              ElementsAre("sys_host_disk_io_read_requests", "sys_host_disk_io_write_requests",
                          "sys_host_disk_io_used_percent", "sys_host_disk_io_await",
                          "sys_host_disk_io_throughput_read", "sys_host_disk_io_throughput_write",
                          "sys_host_disk_io_rrqm_request", "sys_host_disk_io_wrqm_request"));
  const metric::TagMap sda = {{"disk", "sda"}};
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_read_requests", sda), 100);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_write_requests", sda), 50);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_await", sda), 0.3);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_used_percent", sda), 25000);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_throughput_read", sda), 2000 * 512 / 10.0);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_throughput_write", sda), 1000 * 512 / 10.0);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_rrqm_request", sda), 10);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_wrqm_request", sda), 5);
  EXPECT_EQ(ValueOf(samples, "sys_host_disk_io_await", {{"disk", "sda1"}}), 0);  // no I/O: no wait
  // sdb's read counter went from 100 to 90 (the device was re-created): no
  // read rate and no await this cycle, the other rates as usual.
  const metric::TagMap sdb = {{"disk", "sdb"}};
  EXPECT_THAT(testing::Find(samples, "sys_host_disk_io_read_requests", sdb), IsEmpty());
  EXPECT_THAT(testing::Find(samples, "sys_host_disk_io_await", sdb), IsEmpty());
  EXPECT_THAT(testing::Find(samples, "sys_host_disk_io_write_requests", sdb), SizeIs(1));
  EXPECT_THAT(testing::Find(samples, "sys_host_disk_io_read_requests", {{"disk", "sdc"}}),
              IsEmpty());
  EXPECT_THAT(testing::Find(samples, "sys_host_disk_io_read_requests", {{"disk", "loop0"}}),
              IsEmpty());
}

TEST_F(CollectorTest, DiskIoFailedReadSilencesThatCycleAndTheNext) {
  tree.PutFixture("/proc/diskstats", "diskstats_t0");
  auto io = NewDiskIOCollector(log.logger, kInterval, kIp, Manual());
  io->SampleCycle();
  tree.Remove("/proc/diskstats");
  EXPECT_THAT(Cycle(*io), IsEmpty());
  const auto errors = log.WithMsg("[collect]get disk io stats err:");
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_EQ(errors[0]["error"],
            "open " + tree.Path("/proc/diskstats") + ": No such file or directory");
  EXPECT_EQ(errors[0]["collector"], "diskIOCollector");
  tree.PutFixture("/proc/diskstats", "diskstats_t0");
  EXPECT_THAT(Cycle(*io), IsEmpty());
  EXPECT_THAT(Cycle(*io), SizeIs(4 * 8));
}

// ---- network I/O

TEST_F(CollectorTest, NetIoPacketAndDropRates) {
  tree.PutFixture("/proc/net/dev", "net_dev_t0");
  auto net = NewNetIOCollector(log.logger, kInterval, kIp, Manual());
  EXPECT_THAT(Cycle(*net), IsEmpty());
  tree.PutFixture("/proc/net/dev", "net_dev_10000pkts_50drops_t1");
  const auto samples = Cycle(*net);
  ASSERT_THAT(samples, SizeIs(2 * 10));  // lo and eth0; eth1 is new
  EXPECT_THAT(
      FirstNames(samples, 10),
      ElementsAre("sys_host_net_in_bytes", "sys_host_net_out_bytes", "sys_host_net_in_errors",
                  "sys_host_net_out_errors", "sys_host_net_in_pps", "sys_host_net_out_pps",
                  "sys_host_net_in_dropped", "sys_host_net_out_dropped",
                  "sys_host_net_in_dropped_percent", "sys_host_net_out_dropped_percent"));
  const metric::TagMap eth0 = {{"iface", "eth0"}};
  EXPECT_EQ(ValueOf(samples, "sys_host_net_in_pps", eth0), 1000);
  EXPECT_EQ(ValueOf(samples, "sys_host_net_in_dropped", eth0), 5);
  EXPECT_EQ(ValueOf(samples, "sys_host_net_in_dropped_percent", eth0), 0.5);
  EXPECT_EQ(ValueOf(samples, "sys_host_net_in_bytes", eth0), 150000);
  EXPECT_EQ(ValueOf(samples, "sys_host_net_in_errors", eth0), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_net_out_pps", eth0), 200);
  EXPECT_EQ(ValueOf(samples, "sys_host_net_out_dropped_percent", eth0), 0);
  for (const auto& s : samples) {
    if (s.Tags.at("iface") == "lo") {
      EXPECT_EQ(s.Samples[0].Value, 0) << s.Metric;  // idle loopback
    }
  }
}

// ---- connection states

TEST_F(CollectorTest, ConnectionStatesCountTcpOnlyOnBothFamilies) {
  tree.PutFixture("/proc/net/tcp", "net_tcp_states");
  tree.PutFixture("/proc/net/tcp6", "net_tcp6_states");
  tree.PutFixture("/proc/net/udp", "net_udp_connected");
  tree.PutFixture("/proc/net/unix", "net_unix");
  auto stat = NewNetStatCollector(log.logger, kInterval, kIp, Manual());
  const auto samples = Cycle(*stat);  // emits from the first cycle
  EXPECT_THAT(MetricNames(samples),
              ElementsAre("sys_host_net_closewait_count", "sys_host_net_establish_count",
                          "sys_host_net_timewait_count"));
  EXPECT_EQ(ValueOf(samples, "sys_host_net_closewait_count"), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_net_establish_count"), 2);  // not the connected UDP socket
  EXPECT_EQ(ValueOf(samples, "sys_host_net_timewait_count"), 2);   // one IPv4, one IPv6
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST_F(CollectorTest, ConnectionStatesWithoutTcpSockets) {
  tree.Put("/proc/net/tcp", "header\n");
  tree.Put("/proc/net/udp", "header\n");
  tree.Put("/proc/net/unix", "header\n");
  auto stat = NewNetStatCollector(log.logger, kInterval, kIp, Manual());
  EXPECT_THAT(Cycle(*stat), IsEmpty());  // no socket at all: nothing to report
  tree.PutFixture("/proc/net/unix", "net_unix");
  const auto samples = Cycle(*stat);  // sockets, none of them TCP: three zeros
  ASSERT_THAT(samples, SizeIs(3));
  for (const auto& s : samples) EXPECT_EQ(s.Samples[0].Value, 0);
}

// ---- read failures: each collector's own message, with its name and the error

TEST_F(CollectorTest, ReadFailuresAreLoggedWithTheCollectorsMessage) {
  struct Case {
    std::function<std::shared_ptr<PeriodicCollector>()> make;
    std::vector<std::string> messages;
  } cases[] = {
      {[&] { return NewCpuCollector(log.logger, kInterval, kIp, Manual()); },
       {"[collect]get cpu times err", "[collect]collect get part cpu usage err",
        "[collect]get cpu usage err"}},
      {[&] { return NewMemoryCollector(log.logger, kInterval, kIp, Manual()); },
       {"[cllect]get memory stats err"}},
      {[&] { return NewDiskIOCollector(log.logger, kInterval, kIp, Manual()); },
       {"[collect]get disk io stats err:"}},
      {[&] { return NewDiskDfCollector(log.logger, kInterval, kIp, Manual()); },
       {"[collect]get disk partition stats err"}},
      {[&] { return NewNetIOCollector(log.logger, kInterval, kIp, Manual()); },
       {"[collect]get net io stats err:"}},
      {[&] { return NewNetStatCollector(log.logger, kInterval, kIp, Manual()); },
       {"[collect]get first net connections failed"}},
  };
  for (const Case& c : cases) {
    log.sink->Clear();
    auto collector = c.make();
    EXPECT_THAT(Cycle(*collector), IsEmpty()) << collector->name();
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), c.messages.size()) << collector->name();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i]["level"], "error");
      EXPECT_EQ(entries[i]["msg"], c.messages[i]);
      EXPECT_EQ(entries[i]["collector"], collector->name());
      EXPECT_THAT(entries[i]["error"].get<std::string>(),
                  ::testing::HasSubstr("No such file or directory"));
    }
  }
}

}  // namespace
}  // namespace omra::collector
