#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.h"

namespace omra::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class LogTest : public ::testing::Test {
 protected:
  void SetTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

TEST_F(LogTest, EntryKeysInOrderWithUtcZ) {
  SetTimeZone("UTC0");
  Log log(sink_, Level::kDebug);
  log.With({String("component", "reporter"), Int("queue", 3)})
      .Info("[reporter] prepare send metrics", {Int("count", 12), Error(absl::InternalError("boom")),
                                                Seconds("took", 1.5), Skip(), Bool("ok", false),
                                                Any("tags", R"({"a":1})")});
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_THAT(
      sink_->Lines()[0],
      MatchesRegex(R"(\{"level":"info","ts":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",)"
                   R"("msg":"\[reporter\] prepare send metrics","component":"reporter","queue":3,)"
                   R"("count":12,"error":"boom","took":1\.5,"ok":false,"tags":\{"a":1\}\})"
                   "\n"));
}

TEST_F(LogTest, TimestampCarriesTheLocalOffset) {
  SetTimeZone("XYZ-8");  // eight hours east of UTC, no tz database needed
  Log(sink_, Level::kInfo).Warn("w");
  EXPECT_THAT(sink_->Text(), MatchesRegex(R"(\{"level":"warn","ts":"[0-9-]{10}T[0-9:]{8}\+08:00","msg":"w"\}
)"));
  sink_->Clear();
  SetTimeZone("ABC+5:30");
  Log(sink_, Level::kInfo).Error("e");
  EXPECT_THAT(sink_->Text(), HasSubstr(R"(-05:30","msg":"e"})"));
}

TEST_F(LogTest, LevelTextSelectsLevel) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {{"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"Warn", Level::kWarn},
               {"warning", Level::kInfo}, {"info", Level::kInfo},  {"trace", Level::kInfo},
               {"", Level::kInfo},        {"ERROR", Level::kError}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
}

TEST_F(LogTest, EntriesBelowTheLevelAreDropped) {
  Log log(sink_, Level::kWarn);
  log.Debug("d");
  log.Info("i");
  log.Printf("p %d", 1);
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(sink_->Lines().size(), 2u);
  EXPECT_THAT(sink_->Lines()[0], HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(sink_->Lines()[1], HasSubstr(R"("level":"error")"));
}

TEST_F(LogTest, PrintfFillsTheMessageAndTestWritesNothing) {
  Log log(sink_, Level::kDebug);
  log.Test("nothing");
  EXPECT_THAT(sink_->Lines(), IsEmpty());
  log.Printf("plugin %s ran %d times", "disk", 3);
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("level":"info",)"));
  EXPECT_THAT(sink_->Text(), HasSubstr(R"("msg":"plugin disk ran 3 times"})"));
}

TEST_F(LogTest, MessageIsNeverFormattedAndTextIsEscaped) {
  Log(sink_, Level::kDebug).Info("[CmdRunWithTimeout] kill process:%s failed, error:%s",
                                 {String("path", "a\"b\\c\n")});
  EXPECT_THAT(sink_->Text(),
              HasSubstr(R"("msg":"[CmdRunWithTimeout] kill process:%s failed, error:%s","path":"a\"b\\c\n"})"));
}

TEST(JsonStringTest, EscapesAtEveryPositionAndLength) {
  // The writer checks 8 bytes at a time with an overlapping last word, and
  // short texts all at once: put each special byte at every position of
  // texts around those sizes.
  struct Special {
    std::string raw;
    std::string escaped;
  } specials[] = {{"\"", "\\\""},       {"\\", "\\\\"},     {"\n", "\\n"},
                  {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"},
                  {"\xff", "\\ufffd"},     {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x82", "\\ufffd\\ufffd"}};
  for (std::size_t len = 0; len <= 20; ++len) {
    for (std::size_t pos = 0; pos <= len; ++pos) {
      for (const auto& sp : specials) {
        const std::string text = std::string(pos, 'a') + sp.raw + std::string(len - pos, 'b');
        // Built piecewise: GCC 12 at -O2 misreads `"literal" + std::string&&`
        // as an overlapping copy (-Wrestrict).
        std::string want(1, '"');
        want.append(pos, 'a').append(sp.escaped).append(len - pos, 'b').push_back('"');
        std::string got;
        AppendJsonString(got, text);
        ASSERT_EQ(got, want) << "len " << len << " pos " << pos;
      }
    }
    std::string plain;
    AppendJsonString(plain, std::string(len, '~'));
    std::string quoted(1, '"');
    quoted.append(len, '~').push_back('"');
    ASSERT_EQ(plain, quoted);
  }
}

TEST_F(LogTest, ConcurrentEntriesNeverInterleave) {
  const std::string dir = ::testing::TempDir() + "/omra_log_concurrent";
  std::filesystem::remove_all(dir);
  Log log = NewLogger(dir, "agent.log", "info");
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) log.Info("line", {Int("thread", t), String("p", payload)});
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(dir + "/agent.log");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Whole entries only: the right start, message and an unbroken payload.
    ASSERT_THAT(line, ::testing::StartsWith(R"({"level":"info","ts":")"));
    ASSERT_THAT(line, HasSubstr(R"(","msg":"line","thread":)"));
    ASSERT_THAT(line, ::testing::EndsWith(R"(,"p":")" + payload + "\"}"));
    ASSERT_EQ(line.find("level", 3), std::string::npos) << line;  // one entry per line
  }
  EXPECT_EQ(count, 1000);
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, NewLoggerDebugModeMirrorsToStdoutAndHonoursTheLevel) {
  const std::string dir = ::testing::TempDir() + "/omra_log_fanout/nested";
  std::filesystem::remove_all(::testing::TempDir() + "/omra_log_fanout");
  config::Config cfg;
  cfg.Log.Debug = true;
  config::SetConfig(cfg);

  ::testing::internal::CaptureStdout();
  Log log = NewLogger(dir, "agent.log", "error");
  log.Info("hidden");
  log.Error("shown");
  const std::string out = ::testing::internal::GetCapturedStdout();
  config::SetConfig(config::Config{});

  std::ifstream in(dir + "/agent.log");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("hidden")));
  EXPECT_THAT(file.str(), ::testing::Not(HasSubstr("hidden")));
  EXPECT_THAT(out, HasSubstr(R"("msg":"shown")"));
  EXPECT_EQ(out, file.str());
  // The logger is also the process-wide one.
  Logger().Error("via process logger");
  std::ifstream again(dir + "/agent.log");
  std::stringstream file2;
  file2 << again.rdbuf();
  EXPECT_THAT(file2.str(), HasSubstr("via process logger"));
  SetLogger(Log());
}

TEST_F(LogTest, EmptyDirOrFileSaysSoOnceAndLogsToStandardError) {
  config::SetConfig(config::Config{});
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"", "agent.log"}, {::testing::TempDir() + "/omra_log_nofile", ""}};
  for (const auto& [dir, file] : cases) {
    ::testing::internal::CaptureStderr();
    Log log = NewLogger(dir, file, "info");
    log.Info("first");
    log.Warn("second");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" empty in the configuration; the log goes to standard error\n"))
        << dir << "/" << file;
    EXPECT_EQ(err.find("empty in the configuration"), err.rfind("empty in the configuration"));
    EXPECT_THAT(err, HasSubstr(R"("msg":"first")"));
    EXPECT_THAT(err, HasSubstr(R"("msg":"second")"));
  }
  EXPECT_FALSE(std::filesystem::exists(::testing::TempDir() + "/omra_log_nofile"));
  SetLogger(Log());
}

TEST_F(LogTest, WithoutDebugOnlyTheFileIsWritten) {
  const std::string dir = ::testing::TempDir() + "/omra_log_plain";
  std::filesystem::remove_all(dir);
  config::SetConfig(config::Config{});
  ::testing::internal::CaptureStdout();
  NewLogger(dir, "a.log", "debug").Debug("dbg");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), IsEmpty());
  std::ifstream in(dir + "/a.log");
  std::string line;
  std::getline(in, line);
  EXPECT_THAT(line, HasSubstr(R"("level":"debug")"));
  SetLogger(Log());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace omra::log
