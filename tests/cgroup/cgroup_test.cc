#include "cgroup/cgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace omra::cgroup {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr pid_t kPid = 4242;

// A temporary tree standing in for the cgroup mount points, with a mount table
// of our own that points into it.
class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cgroup_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    options_.mounts_path = root_ + "/mounts";
    options_.pid = [] { return kPid; };
    options_.second = std::chrono::milliseconds(50);
  }
  void TearDown() override { fs::remove_all(root_); }

  void WriteMounts(const std::string& text) { std::ofstream(options_.mounts_path) << text; }
  // A version 1 host: named systemd hierarchy first, then cpu and memory.
  void V1Host() {
    WriteMounts("sysfs /sys sysfs rw 0 0\n"
                "cgroup " + root_ + "/systemd cgroup rw,nosuid,name=systemd 0 0\n"
                "cgroup " + root_ + "/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
                "cgroup " + root_ + "/memory cgroup rw,memory 0 0\n");
  }
  void UnifiedHost() { WriteMounts("cgroup2 " + root_ + " cgroup2 rw,nsdelegate 0 0\n"); }
  Cgroup Make() { return Cgroup(log::Log(sink_, log::Level::kDebug), options_); }
  std::string Read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : sink_->Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::string root_;
  Options options_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

TEST_F(CgroupTest, DisabledReadsNothingAndWritesNothing) {
  // No mount table at all: reading it would log an error.
  Make().StartControl(false, 512, 1.5);
  EXPECT_THAT(sink_->Lines(), IsEmpty());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 0);
}

TEST_F(CgroupTest, UnreadableMountTableAppliesNothing) {
  Make().StartControl(true, 512, 1.5);
  EXPECT_THAT(LinesWith(R"("msg":"cgroup read /proc/self/mounts failed:","error":")"), SizeIs(1));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 0);
}

TEST_F(CgroupTest, MountTableDecidesTheRootAndTheHierarchy) {
  struct Case {
    std::string name;
    std::string mounts;
    std::string root;  // "" = "cgroup is not mount"
    Hierarchy hierarchy;
  };
  const std::vector<Case> cases = {
      {"named first line", "cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n",
       "/sys/fs/cgroup", Hierarchy::kV1},
      {"short lines skipped", "x\nnone /a\ncgroup /x/y/cpu cgroup rw 0 0\n", "/x/y", Hierarchy::kV1},
      {"version 1 wins over an earlier unified mount",
       "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\ncgroup /sys/fs/cgroup/cpu cgroup rw 0 0\n",
       "/sys/fs/cgroup", Hierarchy::kV1},
      {"only the unified hierarchy", "proc /proc proc rw 0 0\ncgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n",
       "/sys/fs/cgroup", Hierarchy::kUnified},
      {"escaped blank in the mount point", "cgroup /a\\040b/cpu cgroup rw 0 0\n", "/a b",
       Hierarchy::kV1},
      {"type must match exactly", "cgroupfs /a/b cgroupfs rw 0 0\ntmpfs /c/cgroup tmpfs rw 0 0\n",
       "", Hierarchy::kNone},
      {"two blanks make an empty field", "cgroup  /a/b cgroup rw 0 0\n", "", Hierarchy::kNone},
      {"empty table", "", "", Hierarchy::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteMounts(c.mounts);
    Cgroup cg = Make();
    absl::Status status = cg.findCgroupMountPath();
    if (c.root.empty()) {
      EXPECT_EQ(status, absl::NotFoundError("cgroup is not mount"));
    } else {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(cg.Root(), c.root);
    }
    EXPECT_EQ(cg.hierarchy(), c.hierarchy);
  }
  EXPECT_THAT(LinesWith(R"("msg":"find cgroup path","path":"/sys/fs/cgroup"})"), SizeIs(2));
  EXPECT_THAT(LinesWith(R"("msg":"find cgroup path","path":"/sys/fs/cgroup","hierarchy":"cgroup2"})"),
              SizeIs(1));
}

TEST_F(CgroupTest, VersionOneWritesTheLimitsAndJoinsBothGroups) {
  struct Case {
    double cpu;
    std::int64_t memory;
    std::string quota;
    std::string bytes;
  };
  for (const Case& c : {Case{1.5, 512, "15000", "536870912"}, Case{0, 0, "10000", "1048576000"},
                        Case{0.5, 1, "5000", "1048576"}}) {
    SCOPED_TRACE(c.quota);
    fs::remove_all(root_);
    fs::create_directories(root_);
    V1Host();
    Make().StartControl(true, c.memory, c.cpu);
    const std::string cpu = std::string("cpu/") + kGroupName + "/";
    const std::string mem = std::string("memory/") + kGroupName + "/";
    EXPECT_EQ(Read(cpu + "cpu.cfs_period_us"), "10000");
    EXPECT_EQ(Read(cpu + "cpu.cfs_quota_us"), c.quota);
    EXPECT_EQ(Read(cpu + "cgroup.procs"), "4242");
    EXPECT_EQ(Read(mem + "memory.limit_in_bytes"), c.bytes);
    EXPECT_EQ(Read(mem + "cgroup.procs"), "4242");
    EXPECT_EQ(Read(mem + "memory.oom_control"), "1\n");
  }
  EXPECT_THAT(LinesWith(R"("msg":"find cgroup path","path":")" + root_ + "\"}"), SizeIs(3));
  EXPECT_THAT(LinesWith(R"("level":"error")"), IsEmpty());
}

TEST_F(CgroupTest, FailingQuotaWriteIsTriedThreeTimesThenMemoryIsLimited) {
  V1Host();
  // A directory where the quota file belongs: every write to it fails.
  fs::create_directories(root_ + "/cpu/" + kGroupName + "/cpu.cfs_quota_us");
  Make().StartControl(true, 512, 1.5);
  const auto failures = LinesWith(R"("msg":"cgroup limit cpu cfs_quoto_us failed","error":")");
  ASSERT_THAT(failures, SizeIs(3));
  EXPECT_THAT(failures[0], HasSubstr(R"("value":15000})"));
  EXPECT_EQ(Read(std::string("cpu/") + kGroupName + "/cgroup.procs"), "");  // never joined
  EXPECT_EQ(Read(std::string("memory/") + kGroupName + "/memory.limit_in_bytes"), "536870912");
  EXPECT_THAT(LinesWith("memory"), IsEmpty());  // the memory step went through
}

TEST_F(CgroupTest, UncreatableGroupIsReportedPerAttempt) {
  V1Host();
  std::ofstream(root_ + "/memory") << "a file, not a directory";
  Make().StartControl(true, 0, 0);
  const auto failures = LinesWith(R"("msg":"dir not exist","error":")");
  ASSERT_THAT(failures, SizeIs(3));
  EXPECT_THAT(failures[0], HasSubstr(R"("value":")" + root_ + "/memory/dezezezuzavez\"}"));
  EXPECT_EQ(Read(std::string("cpu/") + kGroupName + "/cgroup.procs"), "4242");
}

TEST_F(CgroupTest, UnifiedHierarchyGetsTheSameLimits) {
  UnifiedHost();
  std::ofstream(root_ + "/cgroup.subtree_control") << "cpu io\n";
  Make().StartControl(true, 512, 1.5);
  const std::string group = std::string(kGroupName) + "/";
  EXPECT_EQ(Read(group + "cpu.max"), "15000 10000");
  EXPECT_EQ(Read(group + "memory.max"), "536870912");
  EXPECT_EQ(Read(group + "cgroup.procs"), "4242");
  // Only the controller that was missing is enabled.
  EXPECT_EQ(Read("cgroup.subtree_control"), "+memory");
  EXPECT_FALSE(fs::exists(root_ + "/cpu"));
  EXPECT_FALSE(fs::exists(root_ + "/" + group + "memory.oom_control"));
  EXPECT_THAT(LinesWith(R"("hierarchy":"cgroup2")"), SizeIs(1));
  EXPECT_THAT(LinesWith(R"("level":"error")"), IsEmpty());
}

TEST_F(CgroupTest, UnifiedFailuresAreLoggedAndTheOtherLimitStillApplies) {
  UnifiedHost();
  fs::create_directories(root_ + "/cgroup.subtree_control");  // cannot be written
  fs::create_directories(root_ + "/" + kGroupName + "/cpu.max");
  Make().StartControl(true, 0, 2);
  EXPECT_THAT(LinesWith(R"("msg":"cgroup enable controller failed")"), SizeIs(2));
  const auto cpu = LinesWith(R"("msg":"cgroup limit cpu cpu.max failed")");
  ASSERT_THAT(cpu, SizeIs(3));
  EXPECT_THAT(cpu[0], HasSubstr(R"("value":"20000 10000"})"));
  EXPECT_EQ(Read(std::string(kGroupName) + "/memory.max"), "1048576000");
}

TEST_F(CgroupTest, OomSwitchPathIsOneShellWord) {
  // A mount point that a shell would otherwise split or expand.
  const std::string dir = root_ + "/it's $(touch " + root_ + "/pwned) x";
  Cgroup cg = Make();
  ASSERT_TRUE(cg.LimitMemory(dir, kPid, 1048576).ok());
  EXPECT_EQ(Read("it's $(touch " + root_ + "/pwned) x/memory.oom_control"), "1\n");
  EXPECT_FALSE(fs::exists(root_ + "/pwned"));
}

TEST_F(CgroupTest, RunCmdReportsFailureAndTimeOut) {
  Cgroup cg = Make();
  EXPECT_TRUE(cg.RunCmd("true", 3).ok());
  EXPECT_THAT(sink_->Lines(), IsEmpty());

  EXPECT_FALSE(cg.RunCmd("exit 3", 3).ok());
  EXPECT_THAT(LinesWith(R"("level":"info")"),
              Contains(AllOf(HasSubstr(R"("msg":"run cmd fialed","cmd":"exit 3","error":")"))));

  // One "second" is 50 ms here; the shell's child must die with it.
  const auto start = std::chrono::steady_clock::now();
  absl::Status status = cg.RunCmd("sleep 30; touch " + root_ + "/late", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_THAT(LinesWith(R"("level":"error")"),
              Contains(HasSubstr(R"("msg":"run cmd timeout,killed","cmd":"sleep 30; touch )")));
  EXPECT_FALSE(fs::exists(root_ + "/late"));
}

TEST(ReadLineTest, WholeLinesOfAnyLength) {
  const std::string long_line(200000, 'x');
  std::istringstream in("a b\n" + long_line + "\n\nlast");
  EXPECT_EQ(*ReadLine(in), "a b");
  EXPECT_EQ(*ReadLine(in), long_line);
  EXPECT_EQ(*ReadLine(in), "");
  EXPECT_EQ(*ReadLine(in), "last");
  EXPECT_EQ(ReadLine(in).status(), absl::OutOfRangeError("EOF"));
}

}  // namespace
}  // namespace omra::cgroup
