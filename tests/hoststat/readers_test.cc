// Readers over fixture trees (the root directory seam) and over the machine's
// own /proc.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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

TEST(PartitionReaderTest, TablesThatAreNotTheKernelsAreReadEveryTime) {
  FixtureTree tree;
  tree.PutFixture("/proc/1/mountinfo", "mountinfo_escapes_bind_mapper_root");
  PartitionReader reader(tree.root());
  std::vector<Partition> parts;
  ASSERT_TRUE(reader.Read(&parts).ok());
  ASSERT_EQ(parts.size(), 3u);
  tree.PutFixture("/proc/1/mountinfo", "mountinfo_ro_data_and_skipped");
  ASSERT_TRUE(reader.Read(&parts).ok());
  std::vector<Partition> fresh;
  ASSERT_TRUE(PartitionReader(tree.root()).Read(&fresh).ok());
  EXPECT_EQ(parts, fresh);
  EXPECT_EQ(reader.TableReads(), 2u);
}

// A child process in a mount namespace of its own (its mounts private, so
// nothing reaches the host's) that mounts and unmounts on request.
class MountNamespace {
 public:
  MountNamespace() {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on. The parent's ends are closed, so that
      // its closing to_child ends the loop below.
      ::close(to_child[1]);
      ::close(from_child[0]);
      char ok = ::unshare(CLONE_NEWNS) == 0 &&
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                    ? 1
                    : 0;
      if (::write(from_child[1], &ok, 1) != 1 || !ok) ::_exit(1);
      Command c;
      while (::read(to_child[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
        int rc = -1;
        if (c.op == 'm') rc = ::mount("omra-test", c.path, "tmpfs", 0, "size=1m");
        if (c.op == 'r') rc = ::mount(nullptr, c.path, nullptr, MS_REMOUNT | MS_RDONLY, "size=1m");
        if (c.op == 'u') rc = ::umount2(c.path, 0);
        const char done = rc == 0 ? 1 : 0;
        if (::write(from_child[1], &done, 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    char ok = 0;
    ready_ = pid_ > 0 && ::read(from_, &ok, 1) == 1 && ok == 1;
  }
  ~MountNamespace() {
    if (to_ >= 0) ::close(to_);  // the child ends
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  bool Mount(const std::string& dir) { return Do('m', dir); }
  bool RemountReadOnly(const std::string& dir) { return Do('r', dir); }
  bool Unmount(const std::string& dir) { return Do('u', dir); }

 private:
  struct Command {
    char op;
    char path[1024];  // a whole command fits in one atomic pipe write
  };
  bool Do(char op, const std::string& dir) {
    Command c{};
    c.op = op;
    dir.copy(c.path, sizeof c.path - 1);
    char done = 0;
    return ::write(to_, &c, sizeof c) == static_cast<ssize_t>(sizeof c) &&
           ::read(from_, &done, 1) == 1 && done == 1;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool ready_ = false;
};

// The kernel's table of a namespace the test controls, reached as <root>/proc/1.
class KernelTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns_.ready()) GTEST_SKIP() << "no mount namespace of our own here (needs CAP_SYS_ADMIN)";
    ShowAsPid1(ns_);
    dir_ = tree_.Path("/mnt/a");
    std::filesystem::create_directories(dir_);
  }

  void ShowAsPid1(const MountNamespace& ns) {
    tree_.Remove("/proc/1");
    tree_.Link("/proc/1", "/proc/" + std::to_string(ns.pid()));
  }

  // What a reader made just now reads.
  std::vector<Partition> Fresh() {
    std::vector<Partition> parts;
    EXPECT_TRUE(PartitionReader(tree_.root()).Read(&parts).ok());
    return parts;
  }

  static const Partition* Find(const std::vector<Partition>& parts, const std::string& dir) {
    for (const Partition& p : parts) {
      if (p.mountpoint == dir) return &p;
    }
    return nullptr;
  }

  FixtureTree tree_;
  MountNamespace ns_;
  std::string dir_;
};

TEST_F(KernelTableTest, TableIsReadAgainOnlyAfterItChangedAndEveryChangeShowsAtTheNextRead) {
  PartitionReader reader(tree_.root());
  std::vector<Partition> parts;
  ASSERT_TRUE(reader.Read(&parts).ok());
  EXPECT_EQ(Find(parts, dir_), nullptr);
  ASSERT_TRUE(reader.Read(&parts).ok());
  EXPECT_EQ(reader.TableReads(), 1u) << "unchanged table read again";
  EXPECT_EQ(parts, Fresh());

  struct Step {
    std::string what;
    std::function<bool()> change;
    bool mounted;
    std::string first_option;
  } steps[] = {
      {"mount", [&] { return ns_.Mount(dir_); }, true, "rw"},
      {"remount read-only", [&] { return ns_.RemountReadOnly(dir_); }, true, "ro"},
      {"unmount", [&] { return ns_.Unmount(dir_); }, false, ""},
  };
  std::uint64_t reads = reader.TableReads();
  for (const Step& step : steps) {
    ASSERT_TRUE(step.change()) << step.what;
    ASSERT_TRUE(reader.Read(&parts).ok()) << step.what;
    const Partition* p = Find(parts, dir_);
    ASSERT_EQ(p != nullptr, step.mounted) << step.what;
    if (p != nullptr) {
      EXPECT_EQ(p->fstype, "tmpfs") << step.what;
      EXPECT_EQ(p->device, "omra-test") << step.what;
      ASSERT_FALSE(p->opts.empty()) << step.what;
      EXPECT_EQ(p->opts.front(), step.first_option) << step.what;
    }
    EXPECT_EQ(parts, Fresh()) << step.what;
    EXPECT_EQ(reader.TableReads(), ++reads) << step.what;
    ASSERT_TRUE(reader.Read(&parts).ok()) << step.what;
    EXPECT_EQ(reader.TableReads(), reads) << step.what << ": unchanged table read again";
  }
}

TEST_F(KernelTableTest, AnotherNamespaceBehindPid1IsReadAtOnce) {
  PartitionReader reader(tree_.root());
  std::vector<Partition> parts;
  ASSERT_TRUE(reader.Read(&parts).ok());
  MountNamespace other;
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(other.Mount(dir_));
  ShowAsPid1(other);
  ASSERT_TRUE(reader.Read(&parts).ok());
  ASSERT_NE(Find(parts, dir_), nullptr);
  EXPECT_EQ(parts, Fresh());
  EXPECT_EQ(reader.TableReads(), 2u);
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
