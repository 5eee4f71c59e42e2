// Pure parsers over /proc text: what they take from each line, what they skip
// and how malformed input is reported without losing the good lines.
#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hoststat/cpu.h"
#include "hoststat/diskstats.h"
#include "hoststat/fixture_tree.h"
#include "hoststat/memory.h"
#include "hoststat/mounts.h"
#include "hoststat/netconn.h"
#include "hoststat/netdev.h"
#include "hoststat/proc_file.h"
#include "hoststat/usage.h"

namespace omra::hoststat {
namespace {

using ::omra::testing::HoststatFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Names(const auto& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.name);
  return names;
}

// ---- field and line scanning

// Fields are separated by runs of spaces, tabs and carriage returns; every
// other byte (newline and NUL included) belongs to a field. Long fields are
// scanned several bytes at a time, so separators are tried at every offset.
TEST(ScanTest, FieldsSplitAtSpacesTabsAndCarriageReturnsOnly) {
  const auto fields = [](std::string_view line) {
    std::vector<std::string> out;
    for (std::string_view f = NextField(&line); !f.empty(); f = NextField(&line)) {
      out.emplace_back(f);
    }
    return out;
  };
  for (const char sep : {' ', '\t', '\r'}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string a = std::string(at, 'a') + "1";
      const std::string b = "x\x01\n" + std::string(at, 'b');
      const std::string line = std::string(1, sep) + a + sep + sep + b + sep;
      EXPECT_THAT(fields(line), ElementsAre(a, b)) << "separator " << int(sep) << " at " << at;
    }
  }
  EXPECT_THAT(fields(std::string("ab\0cd\vef gh", 11)),
              ElementsAre(std::string("ab\0cd\vef", 8), "gh"));
  EXPECT_THAT(fields(" \t\r "), ElementsAre());
  std::string_view rest = "one\ntwo\n\nthree";
  EXPECT_EQ(NextLine(&rest), "one");
  EXPECT_EQ(NextLine(&rest), "two");
  EXPECT_EQ(NextLine(&rest), "");
  EXPECT_EQ(NextLine(&rest), "three");
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(NextLine(&rest), "");
}

// ---- /proc/stat

TEST(ParseProcStatTest, ReadsPerCpuLinesAfterTheTotalLineUntilTheFirstNonCpuLine) {
  CpuTimes total;
  std::vector<CpuTimes> cpus;
  ASSERT_TRUE(ParseProcStat(HoststatFixture("stat_4cpu_t0"), &total, &cpus).ok());
  EXPECT_EQ(total.name, "cpu");
  EXPECT_EQ(total.user, 4000u);
  EXPECT_THAT(Names(cpus), ElementsAre("cpu0", "cpu1", "cpu2", "cpu3"));
  EXPECT_EQ(cpus[3].softirq, 1000u);
}

TEST(ParseProcStatTest, OptionalFieldsDefaultToZeroAndShortLinesAreSkipped) {
  CpuTimes total;
  std::vector<CpuTimes> cpus;
  const std::string text =
      "cpu 1 2 3 4 5 6 7\n"
      "cpu0 1 2 3 4 5 6 7\n"  // 2.6.11 layout: no steal, guest, guest_nice
      "cpu1 1 2 3 4\n"        // too few fields: skipped
      "cpu2 1 2 3 4 5 6 7 8 9 10\n"
      "intr 5\n"
      "cpu9 1 2 3 4 5 6 7 8\n";  // after a non-cpu line: not read
  ASSERT_TRUE(ParseProcStat(text, &total, &cpus).ok());
  ASSERT_THAT(Names(cpus), ElementsAre("cpu0", "cpu2"));
  EXPECT_EQ(cpus[0].steal, 0u);
  EXPECT_EQ(cpus[0].guest_nice, 0u);
  EXPECT_EQ(cpus[1].guest, 9u);
  EXPECT_EQ(cpus[1].guest_nice, 10u);
}

TEST(ParseProcStatTest, MalformedCpuLineIsReportedAndTheOthersKept) {
  CpuTimes total;
  std::vector<CpuTimes> cpus;
  const absl::Status s =
      ParseProcStat("cpu 1 2 3 4 5 6 7\ncpu0 1 2 x 4 5 6 7\ncpu1 1 2 3 4 5 6 7\n", &total, &cpus);
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(s.message()), HasSubstr("cpu0 1 2 x"));
  EXPECT_THAT(Names(cpus), ElementsAre("cpu1"));
}

CpuTimes Times(std::uint64_t user, std::uint64_t idle, std::uint64_t iowait,
               std::uint64_t guest = 0) {
  CpuTimes t;
  t.user = user;
  t.idle = idle;
  t.iowait = iowait;
  t.guest = guest;
  return t;
}

TEST(BusyPercentTest, Rules) {
  struct Case {
    const char* what;
    CpuTimes prev, cur;
    double want;
  } cases[] = {
      {"busy share of the elapsed time", Times(100, 100, 0), Times(130, 170, 0), 30},
      {"iowait counts as not busy", Times(0, 0, 0), Times(50, 25, 25), 50},
      {"busy did not advance", Times(100, 100, 0), Times(100, 200, 0), 0},
      {"busy went backwards", Times(100, 100, 0), Times(90, 300, 0), 0},
      {"busy advanced but total did not", Times(100, 100, 0), Times(110, 90, 0), 100},
      {"guest is not added to the total", Times(0, 0, 0, 0), Times(50, 50, 0, 1000), 50},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(BusyPercent(c.prev, c.cur), c.want) << c.what;
}

TEST(BusyPercentTest, DifferentCpuCountsFail) {
  const absl::StatusOr<std::vector<double>> r =
      PerCpuBusyPercent({Times(1, 1, 0)}, {Times(1, 1, 0), Times(1, 1, 0)});
  EXPECT_EQ(r.status().message(), "received two CPU counts: 1 != 2");
}

// ---- /proc/meminfo and /proc/zoneinfo

TEST(MeminfoTest, SixteenGibWithFourAvailable) {
  const absl::StatusOr<Meminfo> info = ParseMeminfo(HoststatFixture("meminfo_16g_4g_available"));
  ASSERT_TRUE(info.ok()) << info.status();
  const VirtualMemory vm = ComputeVirtualMemory(*info, std::nullopt);
  EXPECT_EQ(vm.total, 17179869184u);
  EXPECT_EQ(vm.available, 4294967296u);
  EXPECT_EQ(vm.cached, (3145728u + 262144u) * 1024);  // Cached + SReclaimable
  EXPECT_EQ(vm.used, (16777216u - 2097152u - 524288u - 3145728u - 262144u) * 1024ull);
  EXPECT_DOUBLE_EQ(vm.used_percent, 64.0625);
  EXPECT_EQ(vm.swap_total, 2147483648u);
  EXPECT_EQ(vm.swap_free, 1073741824u);
}

TEST(MeminfoTest, AvailableEstimateWithoutMemAvailable) {
  const absl::StatusOr<Meminfo> info =
      ParseMeminfo(HoststatFixture("meminfo_without_memavailable"));
  ASSERT_TRUE(info.ok()) << info.status();
  const std::uint64_t kb = 1024;
  // free + page cache + SReclaimable - low - min(page cache / 2, low) - min(SReclaimable / 2, low)
  const std::uint64_t low = 100000 * kb;
  EXPECT_EQ(ComputeVirtualMemory(*info, low).available,
            (400000 + 800000 + 100000) * kb - low - low - 50000 * kb);
  // Without zone data the estimate falls back to cached + free.
  EXPECT_EQ(ComputeVirtualMemory(*info, std::nullopt).available, (900000 + 100000 + 400000) * kb);
  // Watermarks above everything reclaimable give 0, not a wrapped-around huge number.
  EXPECT_EQ(ComputeVirtualMemory(*info, 10'000'000 * kb).available, 0u);
}

TEST(MeminfoTest, UsedNeverWrapsBelowZero) {
  Meminfo info;
  info.has_mem_total = true;
  info.mem_total = 1000;
  info.mem_free = 600;
  info.cached = 600;
  const VirtualMemory vm = ComputeVirtualMemory(info, std::nullopt);
  EXPECT_EQ(vm.used, 0u);
  EXPECT_EQ(vm.used_percent, 0);
}

TEST(MeminfoTest, MalformedInputIsAClearError) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"MemFree: 10 kB\n", "/proc/meminfo: no MemTotal line"},
      {"", "/proc/meminfo: no MemTotal line"},
      {"MemTotal: 10 kB\nMemFree: lots kB\n", "/proc/meminfo: bad value in \"MemFree: lots kB\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMeminfo(c.text).status().message(), c.error) << c.text;
  // Lines the record does not use may look like anything.
  EXPECT_TRUE(ParseMeminfo("MemTotal: 10 kB\nHugePages_Total: ???\n").ok());
}

TEST(ZoneinfoTest, SumsTheLowWatermarksOfAllZones) {
  EXPECT_EQ(ParseZoneinfoLowPages(HoststatFixture("zoneinfo_two_zones")).value(), 41u + 7500u);
  EXPECT_FALSE(ParseZoneinfoLowPages("Node 0, zone DMA\n").ok());
}

// ---- mount tables

TEST(MountinfoTest, OptionsEscapesBindAndDevices) {
  std::vector<Partition> parts;
  std::vector<std::string> resolved;
  const DeviceResolver resolve = [&](const std::string& device, std::string_view major_minor) {
    resolved.push_back(device + "@" + std::string(major_minor));
    return device;
  };
  ASSERT_TRUE(
      ParseMountinfo(HoststatFixture("mountinfo_escapes_bind_mapper_root"), resolve, &parts).ok());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (Partition{"/dev/mapper/vg-root", "/", "xfs", {"rw", "relatime"}}));
  // Field 4 is /srv/export, not "/": a bind mount. Optional fields are skipped.
  EXPECT_EQ(parts[1],
            (Partition{"/dev/root", "/mnt/my share", "ext4", {"rw", "relatime", "bind"}}));
  EXPECT_EQ(parts[2], (Partition{"server:/vol a", "/mnt/back\\slash", "nfs4", {"ro"}}));
  EXPECT_THAT(resolved,
              ElementsAre("/dev/mapper/vg-root@253:0", "/dev/root@8:2", "server:/vol a@0:50"));
}

TEST(MountinfoTest, MalformedLineIsReportedAndTheOthersKept) {
  std::vector<Partition> parts;
  const absl::Status s = ParseMountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 8:2 / /broken rw shared:1\n"
      "24 22 8:3 / /data rw - ext4 /dev/sdb1 rw\n",
      {}, &parts);
  EXPECT_EQ(s.message(), "mountinfo line 2: malformed \"23 22 8:2 / /broken rw shared:1\"");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].mountpoint, "/data");
}

TEST(MountsTest, OlderFormatWithEscapes) {
  std::vector<Partition> parts;
  ASSERT_TRUE(ParseMounts(HoststatFixture("mounts_proc_self"), &parts).ok());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], (Partition{"/dev/sdb1", "/mnt/with space", "xfs", {"ro", "noatime"}}));
}

TEST(UnescapeOctalTest, Cases) {
  EXPECT_EQ(UnescapeOctal(R"(a\040b\011c\012d\134e)"), "a b\tc\nd\\e");
  EXPECT_EQ(UnescapeOctal(R"(trailing\04)"), R"(trailing\04)");
  EXPECT_EQ(UnescapeOctal(R"(not\999octal)"), R"(not\999octal)");
}

// ---- statfs usage

TEST(UsageFromStatfsTest, Cases) {
  struct Case {
    const char* what;
    StatfsFields f;
    UsageStat want;
  } cases[] = {
      {"ordinary file system: used percent against what unprivileged users could fill",
       {4096, 1000, 300, 200, 100, 25},
       {4096000, 819200, 2867200, 100.0 * 2867200 / (2867200 + 819200), 100, 25, 75, 75}},
      {"no inode accounting (files = 0)",
       {4096, 10, 5, 5, 0, 0},
       {40960, 20480, 20480, 50, 0, 0, 0, 0}},
      {"free inodes above the total",
       {4096, 10, 5, 5, 10, 20},
       {40960, 20480, 20480, 50, 10, 20, 0, 0}},
      {"empty file system", {4096, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageFromStatfs(c.f), c.want) << c.what;
}

// ---- /proc/diskstats

TEST(DiskstatsTest, SectorsBecomeBytesAndIdleDevicesAreLeftOut) {
  std::vector<IOCounters> disks;
  ASSERT_TRUE(ParseDiskstats(HoststatFixture("diskstats_t0"), &disks).ok());
  // loop0 has only zero counters; partitions and device-mapper devices stay.
  EXPECT_THAT(Names(disks), ElementsAre("sda", "sda1", "sdb", "dm-0"));
  const IOCounters& sda = disks[0];
  EXPECT_EQ(sda, (IOCounters{"sda", 5000, 200, 80000 * 512, 12000, 3000, 100, 64000 * 512, 9000, 0,
                             20000, 21000}));
}

TEST(DiskstatsTest, ShortAndMalformedLines) {
  std::vector<IOCounters> disks;
  const absl::Status s = ParseDiskstats(
      "8 0 sda 1 2 3 4 5 6 7 8 9 10\n"     // 13 fields: skipped silently
      "8 16 sdb 1 2 3 4 5 6 7 8 9 10 x\n"  // not a number: reported
      "8 32 sdc 1 2 3 4 5 6 7 8 9 10 11\n",
      &disks);
  EXPECT_EQ(s.message(), "/proc/diskstats: bad counter in \"8 16 sdb 1 2 3 4 5 6 7 8 9 10 x\"");
  EXPECT_THAT(Names(disks), ElementsAre("sdc"));
}

// ---- /proc/net/dev

TEST(NetDevTest, EveryInterfaceWithReceiveAndSendCounters) {
  std::vector<NetIOCounters> ifaces;
  ASSERT_TRUE(ParseNetDev(HoststatFixture("net_dev_t0"), &ifaces).ok());
  ASSERT_THAT(Names(ifaces), ElementsAre("lo", "eth0"));
  EXPECT_EQ(ifaces[1], (NetIOCounters{"eth0", 1000000, 5000, 2, 7, 500000, 4000, 1, 3}));
}

TEST(NetDevTest, NameIsTheTextBeforeTheLastColonAndBadLinesAreReported) {
  std::vector<NetIOCounters> ifaces;
  const absl::Status s = ParseNetDev(
      "h1\nh2\n"
      "veth:x:1 2 3 4 5 6 7 8 9 10 11 12\n"  // no space after the colon, colon in the name
      "eth0: 1 2 3\n"                        // too few counters
      "eth1 1 2 3 4 5 6 7 8 9 10 11 12\n",   // no colon
      &ifaces);
  EXPECT_EQ(s.message(), "/proc/net/dev: malformed \"eth0: 1 2 3\"");
  ASSERT_THAT(Names(ifaces), ElementsAre("veth:x"));
  EXPECT_EQ(ifaces[0].dropout, 12u);
}

// ---- /proc/net sockets

TEST(SocketsTest, TcpStatesAreCountedOncePerDistinctSocket) {
  ConnectionCounts counts;
  SocketKeys seen;
  ASSERT_TRUE(CountInetSockets(HoststatFixture("net_tcp_states"), true, &seen, &counts).ok());
  EXPECT_EQ(counts.tcp[0x0A], 1u);  // two identical listeners
  EXPECT_EQ(counts.tcp[0x01], 2u);
  EXPECT_EQ(counts.tcp[0x06], 1u);  // one TIME_WAIT listed twice
  EXPECT_EQ(counts.tcp[0x08], 1u);
  EXPECT_EQ(counts.tcp[0x0B], 0u);  // line with fewer than 10 fields
  EXPECT_EQ(counts.Total(), 5u);
}

// The set of keys is one table reused from file to file: thousands of
// sockets (past every growth of the table) are each counted once, and a
// socket counted in one file is counted again in the next.
TEST(SocketsTest, ManySocketsCountedOncePerFile) {
  std::string text = "  sl  local_address rem_address   st tx_queue rx_queue\n";
  constexpr int kSockets = 5000;
  for (int i = 0; i < kSockets; ++i) {
    const std::string port = std::to_string(10000 + i);
    const std::string state = i % 5 == 0 ? "01" : "06";
    const std::string line = std::to_string(i) + ": 0100007F:" + port + " 0100007F:0050 " + state +
                             " 00000000:00000000 00:00000000 00000000 0 0 " + std::to_string(i) +
                             "\n";
    text += line;
    if (i % 3 == 0) text += line;  // listed twice
  }
  SocketKeys seen;
  for (int file = 1; file <= 2; ++file) {
    ConnectionCounts counts;
    ASSERT_TRUE(CountInetSockets(text, true, &seen, &counts).ok());
    EXPECT_EQ(counts.tcp[0x01], kSockets / 5u) << "file " << file;
    EXPECT_EQ(counts.tcp[0x06], kSockets - kSockets / 5u) << "file " << file;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSockets));
  }
  ConnectionCounts small;
  ASSERT_TRUE(CountInetSockets(HoststatFixture("net_tcp_states"), true, &seen, &small).ok());
  EXPECT_EQ(small.Total(), 5u);
}

TEST(SocketsTest, UdpStatesAreNotTcpStates) {
  ConnectionCounts counts;
  SocketKeys seen;
  ASSERT_TRUE(CountInetSockets(HoststatFixture("net_udp_connected"), false, &seen, &counts).ok());
  EXPECT_EQ(counts.tcp[0x01], 0u);  // a connected UDP socket shows 01 but is not ESTABLISHED
  EXPECT_EQ(counts.stateless, 2u);
}

TEST(SocketsTest, UnixSocketsHaveNoState) {
  ConnectionCounts counts;
  SocketKeys seen;
  ASSERT_TRUE(CountUnixSockets(HoststatFixture("net_unix"), &seen, &counts).ok());
  EXPECT_EQ(counts.stateless, 2u);
  EXPECT_EQ(counts.Total(), 2u);
}

TEST(SocketsTest, BadStateIsReportedAndTheRestCounted) {
  ConnectionCounts counts;
  SocketKeys seen;
  const absl::Status s = CountInetSockets(
      "header\n"
      "0: 0100007F:0016 0100007F:C350 ZZ 0 0 0 0 0 1\n"
      "1: 0100007F:0016 0100007F:C351 06 0 0 0 0 0 2\n",
      true, &seen, &counts);
  EXPECT_EQ(s.message(), "bad socket state in \"0: 0100007F:0016 0100007F:C350 ZZ 0 0 0 0 0 1\"");
  EXPECT_EQ(counts.tcp[0x06], 1u);
}

TEST(SocketsTest, StateNames) {
  EXPECT_EQ(TcpStateName(1), "ESTABLISHED");
  EXPECT_EQ(TcpStateName(6), "TIME_WAIT");
  EXPECT_EQ(TcpStateName(8), "CLOSE_WAIT");
  EXPECT_EQ(TcpStateName(0x0A), "LISTEN");
  EXPECT_EQ(TcpStateName(0x0B), "CLOSING");
  EXPECT_EQ(TcpStateName(0x0C), "NONE");
}

}  // namespace
}  // namespace omra::hoststat
