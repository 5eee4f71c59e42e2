// Parsers and readers of the process table and the load averages.
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hoststat/fixture_tree.h"
#include "hoststat/load.h"
#include "hoststat/memory.h"
#include "hoststat/process.h"

namespace omra::hoststat {
namespace {

using ::omra::testing::FixtureTree;
using ::testing::ElementsAre;

TEST(ParseLoadAvg, ReadsTheFirstThreeFieldsAndRejectsTheRest) {
  EXPECT_EQ(*ParseLoadAvg("0.50 1.25 12.00 3/456 7890\n"), (LoadAvg{0.5, 1.25, 12.0}));
  for (const char* bad : {"", "0.5 1.0\n", "0.5 x 1.0 1/2 3\n", "\n0.5 1 2 1/1 1\n"}) {
    const auto r = ParseLoadAvg(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(std::string(r.status().message()), ::testing::HasSubstr("malformed loadavg"));
  }
}

TEST(LoadAvgReader, MissingFileFallsBackToSysinfo) {
  FixtureTree tree;
  const auto sys = SysinfoLoadAvg();
  ASSERT_TRUE(sys.ok());
  const auto read = LoadAvgReader(tree.root()).Read();
  ASSERT_TRUE(read.ok());
  // The kernel refreshes its figures every 5 s; allow for a refresh in between.
  EXPECT_NEAR(read->load15, sys->load15, 0.5);
  tree.Put("/proc/loadavg", "1 2 3 1/1 1\n");
  EXPECT_EQ(*LoadAvgReader(tree.root()).Read(), (LoadAvg{1, 2, 3}));
}

TEST(ParseProcStat, CountsFieldsAfterTheLastParenthesisOfTheName) {
  // Field 42 (block I/O delay) is present on current kernels.
  std::string fields;
  for (int f = 3; f <= 52; ++f) {
    fields += ' ';
    fields += f == 3 ? "S" : f == 4 ? "77" : f == 14 ? "140" : f == 15 ? "150" : f == 22 ? "2200"
              : f == 42 ? "42" : "0";
  }
  const auto s = ParseProcStat("123 (a) b) (c)" + fields + "\n");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->ppid, 77);
  EXPECT_EQ(s->utime, 140u);
  EXPECT_EQ(s->stime, 150u);
  EXPECT_EQ(s->starttime, 2200u);
  EXPECT_EQ(s->blkio, 42u);
  // An old kernel without field 42.
  const auto old = ParseProcStat("1 (init) S 0 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 9");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->blkio, 0u);
  EXPECT_EQ(old->starttime, 9u);
  EXPECT_FALSE(ParseProcStat("1 (init S 0").ok());
  EXPECT_FALSE(ParseProcStat("1 (init) S x 1").ok());
}

TEST(ParseProcStatus, TakesNameStateAndParentAndMarksWhatIsMissing) {
  const ProcStatus s = ParseProcStatus("Name:\t my prog \t\nUmask:\t0022\nState:\tD (disk sleep)\nPPid:\t2\n");
  EXPECT_EQ(s.name, "my prog");
  EXPECT_EQ(s.state, 'D');
  EXPECT_EQ(s.ppid, 2);
  const ProcStatus partial = ParseProcStatus("Name:\tx\nPPid:\tbad\n");
  EXPECT_TRUE(partial.has_name);
  EXPECT_FALSE(partial.has_state);
  EXPECT_FALSE(partial.has_ppid);
}

TEST(JoinCmdline, DropsEmptyPiecesAndJoinsWithSpaces) {
  static constexpr char kRaw[] = "/usr/bin/python3\0/opt/app/run.py\0--port\0008080\0";
  EXPECT_EQ(JoinCmdline(std::string(kRaw, sizeof(kRaw) - 1)),
            "/usr/bin/python3 /opt/app/run.py --port 8080");
  EXPECT_EQ(JoinCmdline(std::string("a\0\0b\0", 5)), "a b");
  EXPECT_EQ(JoinCmdline(""), "");
}

TEST(ProcessReader, ListsPidsThreadsAndPerProcessFiles) {
  FixtureTree tree;
  for (const char* p : {"/proc/12/status", "/proc/3/status", "/proc/self-not-a-pid/x",
                        "/proc/3/task/3/stat", "/proc/3/task/4/stat", "/proc/3/fd/0",
                        "/proc/3/fd/1"}) {
    tree.Put(p, "");
  }
  tree.Put("/proc/3/statm", "100 25 10 1 0 20 0\n");
  tree.Put("/proc/stat", "cpu 1 2 3 4\nbtime 1700000000\n");
  tree.Put("/proc/sys/kernel/pid_max", " 4194304\n");
  ProcessReader r(tree.root());
  std::vector<std::int32_t> pids;
  ASSERT_TRUE(r.Pids(&pids).ok());
  EXPECT_THAT(pids, ElementsAre(3, 12));
  std::vector<std::int32_t> tids;
  ASSERT_TRUE(r.ThreadIds(3, &tids).ok());
  EXPECT_THAT(tids, ::testing::UnorderedElementsAre(3, 4));
  EXPECT_FALSE(r.ThreadIds(12, &tids).ok());
  EXPECT_EQ(*r.FdCount(3), 2);
  EXPECT_EQ(*r.RssBytes(3), 25 * PageSize());
  EXPECT_EQ(*r.BootTime(), 1700000000u);
  EXPECT_EQ(*r.PidMax(), "4194304");
  EXPECT_FALSE(r.RssBytes(12).ok());
}

}  // namespace
}  // namespace omra::hoststat
