// The kernel-log collector: line parsing, the position lookup helpers, rule
// matching, and the collector following a real file through restarts,
// truncation and rotation.
#include "collector/klog_collector.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::collector {
namespace {

using ::omra::testing::CapturedLog;
using ::omra::testing::Drain;
using ::omra::testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::string KernelLine(const std::string& message) {
  return "Mar 13 10:00:01 host1 kernel: [12345.678901] " + message;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "omra-klog-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::time_t LocalThisYear(int mon, int mday, int h, int m, int s) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::tm tm{};
  tm.tm_year = local.tm_year;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// ---- the follower

TEST(FileFollower, DeliversWholeLinesAndFinishesTheOldFileBeforeTheNewOne) {
  TempDir dir;
  const std::string path = dir.path() + "/log";
  const std::string long_line(100 * 1024, 'x');
  Append(path, "a\n" + long_line + "\nb");
  FileFollower follower(path);
  std::mutex mu;
  std::vector<std::string> seen;  // "<open|reopen>" or "<number>:<line>"
  std::thread run([&] {
    const absl::Status s = follower.Run(
        [&](bool reopen) {
          std::lock_guard g(mu);
          seen.push_back(reopen ? "reopen" : "open");
        },
        [&](std::string_view line, std::uint64_t n) {
          std::lock_guard g(mu);
          seen.push_back(std::to_string(n) + ":" + std::string(line.substr(0, 8)));
        });
    EXPECT_TRUE(s.ok()) << s;
  });
  auto seen_now = [&] {
    std::lock_guard g(mu);
    return seen;
  };
  ASSERT_TRUE(Eventually([&] { return seen_now().size() == 3; }));
  std::this_thread::sleep_for(20ms);
  // The unfinished "b" waits for the rest of its line ...
  EXPECT_THAT(seen_now(), ElementsAre("open", "1:a", "2:xxxxxxxx"));
  Append(path, "b-end\nc");
  ASSERT_TRUE(Eventually([&] { return seen_now().size() == 4; }));
  EXPECT_EQ(seen_now().back(), "3:bb-end");
  // ... and a last line without newline is delivered when the file is left.
  fs::rename(path, path + ".1");
  Append(path, "new\n");
  ASSERT_TRUE(Eventually([&] { return seen_now().size() == 7; }));
  EXPECT_THAT(seen_now(), ElementsAre("open", "1:a", "2:xxxxxxxx", "3:bb-end", "4:c", "reopen",
                                      "1:new"));
  follower.Stop();
  run.join();
}

// ---- parsing

TEST(AnalysisKlogString, SplitsTheTwoSyslogDayLayouts) {
  CapturedLog log;
  struct Case {
    std::string line;
    std::string message;
    std::time_t time;
  } cases[] = {
      {"Mar 13 10:00:01 host1 kernel: [12345.678901] EXT4-fs error (device sda1): bad block",
       "EXT4-fs error (device sda1): bad block", LocalThisYear(2, 13, 10, 0, 1)},
      {"Mar  3 10:00:01 host1 kernel: Out of memory: Killed process 42",
       "Out of memory: Killed process 42", LocalThisYear(2, 3, 10, 0, 1)},
      // A time stamp with blanks inside is not cut off: its first piece is "[".
      {"Dec 31 23:59:59 h kernel: [    5.123456] usb 1-1: new device",
       "[    5.123456] usb 1-1: new device", LocalThisYear(11, 31, 23, 59, 59)},
      // Six pieces: the message is the last one.
      {"Jan 01 00:00:00 h kernel: oops", "oops", LocalThisYear(0, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    std::optional<klogInfo> info = analysisKlogString(log.logger, c.line);
    ASSERT_TRUE(info.has_value()) << c.line;
    EXPECT_EQ(info->message, c.message);
    EXPECT_EQ(info->facility, "kernel");
    EXPECT_EQ(info->timeStamp, c.time) << c.line;
  }
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST(AnalysisKlogString, RejectsOtherProgramsShortLinesAndBadTimesWithOneEntryEach) {
  struct Case {
    std::string line;
    std::string msg;
  } cases[] = {
      {"Mar 13 10:00:01 host1 sshd[123]: Accepted publickey for root",
       "[sys][analysisKlogString]log not comes from kernel"},
      {"Mar 13 10:00:01 host1 kernel:", "[sys][analysisKlogString]klog parse failed"},
      {"Mar  3 10:00:01 host1 kernel:", "[sys][analysisKlogString]klog parse failed"},
      {"Foo 13 10:00:01 host1 kernel: [1.0] x", "[sys][analysisKlogString]failed to format log time"},
      {"Mar 13 24:00:01 host1 kernel: [1.0] x", "[sys][analysisKlogString]failed to format log time"},
      {"Mar 32 10:00:01 host1 kernel: [1.0] x", "[sys][analysisKlogString]failed to format log time"},
      {"Mar 13 10:0:01 host1 kernel: [1.0] x", "[sys][analysisKlogString]failed to format log time"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    EXPECT_FALSE(analysisKlogString(log.logger, c.line).has_value()) << c.line;
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(entries[0]["msg"], c.msg) << c.line;
    EXPECT_EQ(entries[0]["level"], "error");
  }
  CapturedLog log;
  analysisKlogString(log.logger, "Mar 13 10:00:01 host1 sshd[123]: x y");
  EXPECT_EQ(log.Entries().at(0)["facility"], "sshd[123]");
}

TEST(FormatTime, AcceptsOneOrTwoDigitDaysAndPaddedDay) {
  EXPECT_EQ(*formatTime("Mar", "3", "10:00:01"), LocalThisYear(2, 3, 10, 0, 1));
  EXPECT_EQ(*formatTime("Mar", " 3", "10:00:01"), LocalThisYear(2, 3, 10, 0, 1));
  EXPECT_EQ(*formatTime("Mar", "03", "10:00:01"), LocalThisYear(2, 3, 10, 0, 1));
  for (auto [mon, day, tod] : std::vector<std::array<const char*, 3>>{
           {"mar", "3", "10:00:01"}, {"Mar", "", "10:00:01"}, {"Mar", "  3", "10:00:01"},
           {"Mar", "3", "10:00:60"}, {"Mar", "3", "10:00:01x"}, {"Mar", "123", "10:00:01"}}) {
    EXPECT_FALSE(formatTime(mon, day, tod).ok()) << mon << "|" << day << "|" << tod;
  }
}

// ---- position lookup helpers

TEST(FileScan, FindsFirstEqualLineAndCountsLinesTheSameWay) {
  TempDir dir;
  const std::string path = dir.path() + "/messages";
  std::ofstream(path) << "alpha\r\nbeta\ngamma\nbeta\nlast-without-newline";
  EXPECT_EQ(filescanline(path, "beta"), 2u);
  EXPECT_EQ(filescanline(path, "alpha"), 1u);       // carriage return dropped
  EXPECT_EQ(filescanline(path, "alpha\r"), 1u);     // either side
  EXPECT_EQ(filescanline(path, "\ngamma\n"), 3u);  // newlines around the text ignored
  EXPECT_EQ(filescanline(path, "last-without-newline"), 5u);
  EXPECT_EQ(filescanline(path, "delta"), 0u);
  EXPECT_EQ(filescaneof(path), 5u);
  EXPECT_EQ(filescanline(dir.path() + "/missing", "beta"), 0u);
  EXPECT_EQ(filescaneof(dir.path() + "/missing"), 0u);

  std::ofstream(path) << "one\n" << std::string(70 * 1024, 'x') << "\nthree\n";
  EXPECT_EQ(filescanline(path, "three"), 0u);  // the over-long line ends the scan
  EXPECT_EQ(filescaneof(path), 1u);
  std::ofstream(path, std::ios::trunc).flush();
  EXPECT_EQ(filescaneof(path), 0u);
}

TEST(PositionFile, WriteReplacesWholeContentAndReadReturnsIt) {
  TempDir dir;
  const std::string path = dir.path() + "/kernel.record";
  EXPECT_FALSE(readOrWriteData("", 0, path).ok());
  ASSERT_TRUE(readOrWriteData("a much longer first line", 1, path).ok());
  ASSERT_TRUE(readOrWriteData("short", 1, path).ok());
  EXPECT_EQ(*readOrWriteData("", 0, path), "short");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(readOrWriteData("x", 1, dir.path() + "/no/such/dir/kernel.record").ok());
}

// ---- rules

std::shared_ptr<const std::vector<config::KlogConf>> Rules(
    std::vector<std::pair<std::string, std::string>> name_short) {
  auto rules = std::make_shared<std::vector<config::KlogConf>>();
  std::int64_t id = 1;
  for (auto& [name, short_name] : name_short) rules->push_back({id++, name, "", short_name});
  return rules;
}

TEST(KlogRules, FirstMatchingRuleInOrderWinsAndBadPatternsNeverMatch) {
  KlogRules rules(Rules({{"(unclosed", "bad"}, {"EXT4-fs error", "ext4"}, {"error", "any"}}));
  const config::KlogConf* m = rules.Match("EXT4-fs error (device sda1): bad block");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ShortName, "ext4");
  m = rules.Match("I/O error, dev sdb");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ShortName, "any");
  EXPECT_EQ(rules.Match("(unclosed"), nullptr);
  EXPECT_EQ(rules.Match("all fine"), nullptr);
}

// ---- the collector on a real file

class KlogCollectorTest : public ::testing::Test {
 protected:
  void SetRules(std::vector<std::pair<std::string, std::string>> name_short) {
    std::vector<config::KlogConf> confs = *Rules(std::move(name_short));
    cache.UpdateKlogConfCache(std::move(confs));
  }

  std::shared_ptr<klogCollector> Start() {
    KlogOptions o;
    o.file = LogPath();
    o.period = 1h;  // the test emits by hand
    o.rules_poll = 5ms;
    o.rules = &cache;
    o.rules_inited = &inited;
    auto c = NewKLogCollector(log.logger, 10, "10.1.2.3", dir.path(), o);
    collectors.push_back(c);
    return c;
  }
  // Waits until the follower has looked the position up for the n-th time.
  bool LookedUp(std::size_t n) {
    return Eventually([&] {
      return log.WithMsg("[sys][CollectKernelLog] Tail file, firstopen or reopen, found in "
                         "messages offset")
                     .size() +
                 log.WithMsg("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found "
                             "in messages offset")
                     .size() +
                 log.WithMsg("[sys][CollectKernelLog] Read kernel.record failed").size() >=
             n;
    });
  }
  std::size_t Matches() { return log.WithMsg("[sys] match kernel error").size(); }
  std::string Record() { return ReadFile(dir.path() + "/kernel.record"); }
  std::string LogPath() const { return dir.path() + "/messages"; }

  std::vector<metric::MetricSample> Emit(klogCollector& c) {
    metric::SampleQueue queue(1000);
    c.EmitCycle(queue);
    return Drain(queue);
  }

  void TearDown() override {
    for (auto& c : collectors) c->Stop();
  }

  TempDir dir;
  CapturedLog log;
  config::KlogConfCache cache;
  std::atomic<bool> inited{true};
  std::vector<std::shared_ptr<klogCollector>> collectors;
};

TEST_F(KlogCollectorTest, FirstStartSkipsWhatTheLogHoldsAndReportsLinesWrittenAfter) {
  SetRules({{"EXT4-fs error", "ext4"}, {"Out of memory", "oom"}});
  Append(LogPath(), KernelLine("EXT4-fs error old\n") + KernelLine("Out of memory old\n"));
  auto c = Start();
  ASSERT_TRUE(LookedUp(1));
  EXPECT_EQ(log.WithMsg("[sys][CollectKernelLog] Read kernel.record failed").size(), 1u);

  Append(LogPath(), KernelLine("EXT4-fs error (device sda1): bad block\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 1; }));
  EXPECT_EQ(log.WithMsg("[sys] match kernel error")[0]["shortname"], "EXT4-fs error");
  EXPECT_EQ(Record(), KernelLine("EXT4-fs error (device sda1): bad block"));

  auto samples = Emit(*c);
  EXPECT_EQ(ValueOf(samples, "sys_host_kernal_log", {{"type", "ext4"}}), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_kernal_log", {{"type", "oom"}}), 0);
  EXPECT_EQ(samples.at(0).UUID, "10.1.2.3");
  // The next report starts from nothing again.
  samples = Emit(*c);
  EXPECT_EQ(ValueOf(samples, "sys_host_kernal_log", {{"type", "ext4"}}), 0);
}

TEST_F(KlogCollectorTest, FirstStartOnAnEmptyFileAnalysesEveryLineWrittenAfterwards) {
  Append(LogPath(), "");
  SetRules({{"oops", "oops"}});
  Start();
  ASSERT_TRUE(LookedUp(1));
  Append(LogPath(), KernelLine("oops 1\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 1; }));
}

TEST_F(KlogCollectorTest, NonKernelLinesAreNeitherMatchedNorSavedAsThePosition) {
  SetRules({{"error", "err"}});
  Append(LogPath(), "");
  auto c = Start();
  ASSERT_TRUE(LookedUp(1));
  Append(LogPath(), KernelLine("disk error 1\n") +
                        "Mar 13 10:00:02 host1 sshd[123]: error: auth failed\n" +
                        "garbage\n");
  ASSERT_TRUE(Eventually([&] {
    return log.WithMsg("[sys][analysisKlogString]klog parse failed").size() == 1;
  }));
  EXPECT_EQ(log.WithMsg("[sys][analysisKlogString]log not comes from kernel").size(), 1u);
  EXPECT_EQ(Matches(), 1u);
  EXPECT_EQ(Record(), KernelLine("disk error 1"));
}

TEST_F(KlogCollectorTest, TwoRulesMatchingOneLineReportOnlyTheFirstAndABadPatternNever) {
  SetRules({{"[invalid", "bad"}, {"Killed process", "kill"}, {"Out of memory", "oom"}});
  Append(LogPath(), "");
  auto c = Start();
  ASSERT_TRUE(LookedUp(1));
  Append(LogPath(), "Mar  3 10:00:01 host1 kernel: Out of memory: Killed process 42\n" +
                        KernelLine("[invalid\n"));
  ASSERT_TRUE(Eventually([&] { return Record() == KernelLine("[invalid"); }));
  const auto samples = Emit(*c);
  EXPECT_EQ(ValueOf(samples, "sys_host_kernal_log", {{"type", "bad"}}), 0);
  EXPECT_EQ(ValueOf(samples, "sys_host_kernal_log", {{"type", "kill"}}), 1);
  EXPECT_EQ(ValueOf(samples, "sys_host_kernal_log", {{"type", "oom"}}), 0);
}

TEST_F(KlogCollectorTest, RestartResumesAfterTheSavedLine) {
  SetRules({{"seq", "seq"}});
  std::string text;
  for (int i = 1; i <= 600; ++i) text += KernelLine("seq " + std::to_string(i) + "\n");
  Append(LogPath(), text);
  ASSERT_TRUE(readOrWriteData(KernelLine("seq 500"), 1, dir.path() + "/kernel.record").ok());
  Start();
  ASSERT_TRUE(Eventually([&] { return Record() == KernelLine("seq 600"); }));
  EXPECT_EQ(Matches(), 100u);
  const auto found = log.WithMsg(
      "[sys][CollectKernelLog] Tail file, firstopen or reopen, found in messages offset");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["offset"], 500);
}

TEST_F(KlogCollectorTest, RuleSetChangeTakesEffectForTheNextLine) {
  SetRules({{"alpha", "a"}});
  Append(LogPath(), "");
  auto c = Start();
  ASSERT_TRUE(LookedUp(1));
  Append(LogPath(), KernelLine("beta 1\n"));
  ASSERT_TRUE(Eventually([&] { return Record() == KernelLine("beta 1"); }));
  EXPECT_EQ(Matches(), 0u);
  SetRules({{"beta", "b"}});
  Append(LogPath(), KernelLine("beta 2\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 1; }));
  EXPECT_EQ(ValueOf(Emit(*c), "sys_host_kernal_log", {{"type", "b"}}), 1);
}

TEST_F(KlogCollectorTest, FileTruncatedInPlaceIsReadFromLineOneAfterANewLookup) {
  SetRules({{"event", "ev"}});
  Append(LogPath(), "");
  Start();
  ASSERT_TRUE(LookedUp(1));
  Append(LogPath(), KernelLine("event 1\n") + KernelLine("event 2\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 2; }));
  // Truncate in place, then write two new lines (shorter than before).
  fs::resize_file(LogPath(), 0);
  ASSERT_TRUE(LookedUp(2));
  Append(LogPath(), KernelLine("event 3\n") + KernelLine("event 4\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 4; }));
  EXPECT_EQ(Record(), KernelLine("event 4"));
}

TEST_F(KlogCollectorTest, RotationByRenameLosesNoLineOfEitherFile) {
  SetRules({{"event", "ev"}});
  Append(LogPath(), "");
  Start();
  ASSERT_TRUE(LookedUp(1));
  Append(LogPath(), KernelLine("event 1\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 1; }));
  // The writer finishes a line in the old file, the file is moved away and
  // a new one already holds several lines when the follower gets to it.
  Append(LogPath(), KernelLine("event 2\n"));
  fs::rename(LogPath(), LogPath() + ".1");
  Append(LogPath(), KernelLine("event 3\n") + KernelLine("event 4\n") + KernelLine("event 5\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 5; }));
  EXPECT_EQ(Record(), KernelLine("event 5"));
  // And the new file keeps being followed.
  Append(LogPath(), KernelLine("event 6\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 6; }));
}

TEST_F(KlogCollectorTest, DeletedFileIsAwaitedAndFollowedWhenItReappears) {
  SetRules({{"event", "ev"}});
  Append(LogPath(), "");
  Start();
  ASSERT_TRUE(LookedUp(1));
  fs::remove(LogPath());
  std::this_thread::sleep_for(20ms);
  Append(LogPath(), KernelLine("event 1\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 1; }));
}

TEST_F(KlogCollectorTest, NothingIsAnalysedBeforeTheFirstRuleSetArrives) {
  inited = false;
  Append(LogPath(), "");
  auto c = Start();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Entries().size(), 0u);  // the follower has not opened the file
  EXPECT_THAT(Emit(*c), IsEmpty());     // no rules: nothing to report
  SetRules({{"event", "ev"}});
  inited = true;
  ASSERT_TRUE(LookedUp(1));
  Append(LogPath(), KernelLine("event 1\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 1; }));
}

TEST_F(KlogCollectorTest, ShutdownReportsWhatWasMatchedAndAnalysesNoFurtherLines) {
  SetRules({{"event", "ev"}});
  Append(LogPath(), "");
  auto c = Start();  // emitting period: one hour
  ASSERT_TRUE(LookedUp(1));
  Append(LogPath(), KernelLine("event 1\n"));
  ASSERT_TRUE(Eventually([&] { return Matches() == 1; }));
  metric::SampleQueue queue(100);
  std::thread loop([&] { c->Collect(queue); });
  EXPECT_TRUE(c->StopEmitting());
  loop.join();  // Collect returns without a tick
  const auto samples = Drain(queue);
  EXPECT_EQ(ValueOf(samples, "sys_host_kernal_log", {{"type", "ev"}}), 1);
  // The position stays at the last reported line.
  Append(LogPath(), KernelLine("event 2\n"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Matches(), 1u);
  EXPECT_EQ(Record(), KernelLine("event 1"));
}

TEST_F(KlogCollectorTest, EmittingLoopReportsEveryRuleEachPeriod) {
  SetRules({{"a", "ra"}, {"b", "rb"}});
  KlogOptions o;
  o.file = LogPath();
  o.period = 10ms;
  o.rules = &cache;
  o.rules_inited = &inited;
  o.start = false;
  klogCollector c(log.logger, 10, "10.1.2.3", dir.path(), o);
  metric::SampleQueue queue(1000);
  std::thread loop([&] { c.Collect(queue); });
  ASSERT_TRUE(Eventually([&] { return queue.Size() >= 4; }));
  c.Stop();
  loop.join();
  const auto samples = Drain(queue);
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    EXPECT_EQ(samples[i].Tags.at("type"), "ra");
    EXPECT_EQ(samples[i + 1].Tags.at("type"), "rb");
    EXPECT_EQ(samples[i].Samples.at(0).Value, 0);
  }
}

}  // namespace
}  // namespace omra::collector
