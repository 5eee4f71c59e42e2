// Readers over fixture trees (the root directory seam) and over the machine's
// own /proc.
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

using ::omra::testing::FixtureTree;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(FileBufferTest, ReadsFilesLargerThanTheBufferWhole) {
  FixtureTree tree;
  std::string big(100000, 'x');
  big.back() = 'y';
  tree.Put("/big", big);
  FileBuffer buf(16);
  const absl::StatusOr<std::string_view> got = buf.Read(tree.Path("/big"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);
}

TEST(FileBufferTest, MissingFileNamesThePath) {
  FileBuffer buf;
  const absl::StatusOr<std::string_view> got = buf.Read("/nonexistent/omra/file");
  EXPECT_TRUE(absl::IsNotFound(got.status()));
  EXPECT_EQ(got.status().message(), "open /nonexistent/omra/file: No such file or directory");
}

TEST(JoinRootTest, Cases) {
  EXPECT_EQ(JoinRoot("/", "/proc/stat"), "/proc/stat");
  EXPECT_EQ(JoinRoot("", "/proc/stat"), "/proc/stat");
  EXPECT_EQ(JoinRoot("/tmp/r/", "/proc/stat"), "/tmp/r/proc/stat");
}

TEST(CpuReaderTest, PercentagesReferToThePreviousReadStartingWithTheConstructor) {
  FixtureTree tree;
  tree.PutFixture("/proc/stat", "stat_4cpu_t0");
  CpuReader reader(tree.root());  // reference reading: t0
  tree.PutFixture("/proc/stat", "stat_4cpu_softirq_70_75_85_90_t1");
  CpuReading r;
  reader.Read(&r);
  ASSERT_TRUE(r.times_error.ok() && r.percents_error.ok() && r.total_error.ok());
  EXPECT_EQ(r.times.size(), 4u);
  EXPECT_THAT(r.percents, ElementsAre(90, 90, 95, 100));
  EXPECT_EQ(r.total_percent, 93.75);
  // Nothing changed since the last read: nothing was busy.
  reader.Read(&r);
  EXPECT_THAT(r.percents, ElementsAre(0, 0, 0, 0));
  EXPECT_EQ(r.total_percent, 0);
}

TEST(CpuReaderTest, ACpuGoingOfflineFailsOnlyThePerCpuPercentages) {
  FixtureTree tree;
  tree.PutFixture("/proc/stat", "stat_4cpu_t0");
  CpuReader reader(tree.root());
  tree.Put("/proc/stat", "cpu 10 0 10 10 0 0 0\ncpu0 5 0 5 5 0 0 0\n");
  CpuReading r;
  reader.Read(&r);
  EXPECT_TRUE(r.times_error.ok());
  EXPECT_EQ(r.percents_error.message(), "received two CPU counts: 4 != 1");
  EXPECT_THAT(r.percents, IsEmpty());
  EXPECT_TRUE(r.total_percent.has_value());
}

TEST(CpuReaderTest, UnreadableFileFailsAllThree) {
  FixtureTree tree;
  CpuReader reader(tree.root());
  CpuReading r;
  reader.Read(&r);
  EXPECT_TRUE(absl::IsNotFound(r.times_error));
  EXPECT_TRUE(absl::IsNotFound(r.percents_error));
  EXPECT_TRUE(absl::IsNotFound(r.total_error));
  EXPECT_THAT(r.times, IsEmpty());
}

TEST(MemoryReaderTest, EstimatesAvailableFromZoneWatermarksWhenMemAvailableIsAbsent) {
  FixtureTree tree;
  tree.PutFixture("/proc/meminfo", "meminfo_without_memavailable");
  tree.PutFixture("/proc/zoneinfo", "zoneinfo_two_zones");
  MemoryReader reader(tree.root());
  const absl::StatusOr<VirtualMemory> vm = reader.Read();
  ASSERT_TRUE(vm.ok()) << vm.status();
  const std::int64_t kb = 1024;
  const std::int64_t low = (41 + 7500) * static_cast<std::int64_t>(PageSize());
  const std::int64_t page_cache = 800000 * kb, reclaimable = 100000 * kb;
  const std::int64_t want = 400000 * kb + page_cache + reclaimable - low -
                            std::min(page_cache / 2, low) - std::min(reclaimable / 2, low);
  EXPECT_EQ(vm->available, static_cast<std::uint64_t>(want));

  tree.Remove("/proc/zoneinfo");
  EXPECT_EQ(reader.Read()->available, (900000u + 100000u + 400000u) * 1024u);
}

TEST(PartitionReaderTest, ResolvesMapperLinksAndDevRootUnderTheRoot) {
  FixtureTree tree;
  tree.PutFixture("/proc/1/mountinfo", "mountinfo_escapes_bind_mapper_root");
  tree.Link("/dev/mapper/vg-root", "../dm-0");
  tree.Link("/sys/dev/block/8:2",
            "../../devices/pci0000:00/0000:00:1f.2/ata1/host0/block/sda/sda2");
  PartitionReader reader(tree.root());
  std::vector<Partition> parts;
  ASSERT_TRUE(reader.Read(&parts).ok());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].device, "/dev/dm-0");
  EXPECT_EQ(parts[1].device, "/dev/sda2");
  EXPECT_EQ(parts[2].device, "server:/vol a");
}

TEST(PartitionReaderTest, UnresolvableDevicesAreKeptAsWritten) {
  FixtureTree tree;
  tree.PutFixture("/proc/1/mountinfo", "mountinfo_escapes_bind_mapper_root");
  PartitionReader reader(tree.root());
  std::vector<Partition> parts;
  ASSERT_TRUE(reader.Read(&parts).ok());
  EXPECT_EQ(parts[0].device, "/dev/mapper/vg-root");
  EXPECT_EQ(parts[1].device, "/dev/root");
}

TEST(PartitionReaderTest, FallsBackThroughMountsAndProcSelf) {
  struct Case {
    const char* what;
    const char* path;
    const char* fixture;
  } cases[] = {
      {"pid 1 has only the older table", "/proc/1/mounts", "mounts_proc_self"},
      {"pid 1 is not visible", "/proc/self/mountinfo", "mountinfo_ro_data_and_skipped"},
      {"only our own older table", "/proc/self/mounts", "mounts_proc_self"},
  };
  for (const Case& c : cases) {
    FixtureTree tree;
    tree.PutFixture(c.path, c.fixture);
    PartitionReader reader(tree.root());
    std::vector<Partition> parts;
    EXPECT_TRUE(reader.Read(&parts).ok()) << c.what;
    EXPECT_THAT(parts, Contains(Field(&Partition::mountpoint, "/"))) << c.what;
  }
  FixtureTree empty;
  PartitionReader reader(empty.root());
  std::vector<Partition> parts;
  EXPECT_TRUE(absl::IsNotFound(reader.Read(&parts)));
  EXPECT_THAT(parts, IsEmpty());
}

TEST(ConnectionReaderTest, Ipv6FilesAreOptionalButIpv4FilesAreNot) {
  FixtureTree tree;
  tree.PutFixture("/proc/net/tcp", "net_tcp_states");
  ConnectionReader reader(tree.root());
  ConnectionCounts counts;
  EXPECT_TRUE(reader.Read(ConnectionReader::kTcp, &counts).ok());
  EXPECT_EQ(counts.tcp[6], 1u);
  tree.PutFixture("/proc/net/tcp6", "net_tcp6_states");
  EXPECT_TRUE(reader.Read(ConnectionReader::kTcp, &counts).ok());
  EXPECT_EQ(counts.tcp[6], 2u);  // TIME_WAIT on IPv4 and on IPv6
  // udp is missing: an error, but what could be read is still counted.
  tree.PutFixture("/proc/net/unix", "net_unix");
  const absl::Status s = reader.Read(ConnectionReader::kAll, &counts);
  EXPECT_TRUE(absl::IsNotFound(s)) << s;
  EXPECT_EQ(counts.tcp[6], 2u);
  EXPECT_EQ(counts.stateless, 2u);
}

// The machine's own statistics parse cleanly.
TEST(RealProcTest, EveryReaderParsesThisHost) {
  CpuReader cpu;
  CpuReading r;
  cpu.Read(&r);
  EXPECT_TRUE(r.times_error.ok()) << r.times_error;
  EXPECT_THAT(r.times, Not(IsEmpty()));
  EXPECT_TRUE(r.percents_error.ok()) << r.percents_error;

  absl::StatusOr<VirtualMemory> vm = MemoryReader().Read();
  ASSERT_TRUE(vm.ok()) << vm.status();
  EXPECT_GT(vm->total, 0u);

  std::vector<Partition> parts;
  EXPECT_TRUE(PartitionReader().Read(&parts).ok());
  EXPECT_THAT(parts, Contains(Field(&Partition::mountpoint, "/")));
  EXPECT_TRUE(ReadUsage("/").ok());
  EXPECT_TRUE(absl::IsNotFound(ReadUsage("/nonexistent/omra").status()));

  std::vector<IOCounters> disks;
  EXPECT_TRUE(DiskstatsReader().Read(&disks).ok());
  std::vector<NetIOCounters> ifaces;
  EXPECT_TRUE(NetDevReader().Read(&ifaces).ok());
  EXPECT_THAT(ifaces, Contains(Field(&NetIOCounters::name, "lo")));
  ConnectionCounts counts;
  EXPECT_TRUE(ConnectionReader().Read(ConnectionReader::kAll, &counts).ok());
}

}  // namespace
}  // namespace omra::hoststat
