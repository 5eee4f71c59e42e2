#include "log/rotating_file.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace omra::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::SizeIs;

std::chrono::system_clock::time_point At(const char* utc) {
  std::tm tm{};
  strptime(utc, "%Y-%m-%d %H:%M:%S", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/omra_rotate_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    now_ = At("2026-03-04 05:06:07") + 89ms;
  }
  void TearDown() override { fs::remove_all(dir_); }

  RotationSettings Settings(std::uint64_t max_bytes, int backups = 10,
                            std::chrono::hours age = std::chrono::hours(24 * 7)) {
    RotationSettings s;
    s.max_bytes = max_bytes;
    s.max_backups = backups;
    s.max_age = age;
    s.now = [this] { return now_; };
    return s;
  }
  std::vector<std::string> Names(const RotatingFile& f) {
    std::vector<std::string> out;
    for (const auto& p : f.Backups()) out.push_back(fs::path(p).filename());
    return out;
  }

  std::string dir_;
  std::chrono::system_clock::time_point now_;
};

TEST_F(RotatingFileTest, CreatesDirectory0755AndFile0600) {
  const mode_t old = umask(022);
  RotatingFile f(dir_ + "/sub/agent.log", Settings(100));
  umask(old);
  f.Write("x\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dir_ + "/sub/agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  RotatingFile f(dir_ + "/agent.log", Settings(10));
  f.Write("12345\n");
  f.Write("1234\n");  // exactly 11 > 10: rotate first
  EXPECT_THAT(Names(f), ElementsAre("agent-2026-03-04T05-06-07.089.log"));
  EXPECT_EQ(Read(dir_ + "/agent-2026-03-04T05-06-07.089.log"), "12345\n");
  EXPECT_EQ(Read(dir_ + "/agent.log"), "1234\n");
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitIsStillWrittenWhole) {
  RotatingFile f(dir_ + "/agent.log", Settings(4));
  f.Write("0123456789\n");
  EXPECT_EQ(Read(dir_ + "/agent.log"), "0123456789\n");
  EXPECT_THAT(Names(f), SizeIs(0));
}

TEST_F(RotatingFileTest, ExistingFileSizeCountsAfterRestart) {
  {
    RotatingFile f(dir_ + "/agent.log", Settings(10));
    f.Write("123456789\n");
  }
  RotatingFile again(dir_ + "/agent.log", Settings(10));
  again.Write("a\n");
  EXPECT_THAT(Names(again), SizeIs(1));
  EXPECT_EQ(Read(dir_ + "/agent.log"), "a\n");
}

TEST_F(RotatingFileTest, KeepsAtMostTheConfiguredNumberOfBackups) {
  RotatingFile f(dir_ + "/agent.log", Settings(2, /*backups=*/3));
  for (int i = 0; i < 6; ++i) {
    f.Write(std::to_string(i) + "\n");
    now_ += 1s;
  }
  // Five rotations happened; the three newest remain, newest first.
  EXPECT_THAT(Names(f), ElementsAre("agent-2026-03-04T05-06-12.089.log",
                                    "agent-2026-03-04T05-06-11.089.log",
                                    "agent-2026-03-04T05-06-10.089.log"));
  EXPECT_EQ(Read(dir_ + "/agent-2026-03-04T05-06-10.089.log"), "2\n");
}

TEST_F(RotatingFileTest, BackupsOlderThanTheMaximumAgeAreRemoved) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/agent-2026-02-20T00-00-00.000.log") << "old\n";
  std::ofstream(dir_ + "/agent-2026-03-01T00-00-00.000.log") << "recent\n";
  std::ofstream(dir_ + "/other-2026-01-01T00-00-00.000.log") << "not ours\n";
  std::ofstream(dir_ + "/agent-notadate.log") << "not ours\n";
  RotatingFile f(dir_ + "/agent.log", Settings(2));
  f.Write("a\n");
  f.Write("b\n");
  EXPECT_THAT(Names(f), ElementsAre("agent-2026-03-04T05-06-07.089.log",
                                    "agent-2026-03-01T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/other-2026-01-01T00-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/agent-notadate.log"));
}

TEST_F(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingFile f(dir_ + "/agent.log", Settings(2));
  for (int i = 0; i < 4; ++i) f.Write(std::to_string(i) + "\n");
  EXPECT_THAT(Names(f), ElementsAre("agent-2026-03-04T05-06-07.091.log",
                                    "agent-2026-03-04T05-06-07.090.log",
                                    "agent-2026-03-04T05-06-07.089.log"));
}

TEST_F(RotatingFileTest, NamesWithoutExtension) {
  RotatedName n = SplitLogName("/var/log/omra/agent");
  EXPECT_EQ(n.Backup(now_), "/var/log/omra/agent-2026-03-04T05-06-07.089");
  n = SplitLogName("/var/log/omra.d/agent.tar.log");
  EXPECT_EQ(n.Backup(now_), "/var/log/omra.d/agent.tar-2026-03-04T05-06-07.089.log");
  EXPECT_FALSE(n.ParseBackup("agent.tar-2026-03-04T05-06-07.089.txt"));
  EXPECT_TRUE(n.ParseBackup("agent.tar-2026-03-04T05-06-07.089.log"));
}

TEST_F(RotatingFileTest, UnopenableFileIsRetriedOnTheNextWrite) {
  fs::create_directories(dir_);
  fs::create_directory(dir_ + "/agent.log");  // a directory where the file belongs
  ::testing::internal::CaptureStderr();
  RotatingFile f(dir_ + "/agent.log", Settings(100));
  f.Write("lost\n");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("open log file"));
  fs::remove(dir_ + "/agent.log");
  f.Write("kept\n");
  EXPECT_EQ(Read(dir_ + "/agent.log"), "kept\n");
}

TEST_F(RotatingFileTest, ConcurrentWritersWithRotationLoseNoLine) {
  {
    RotatingFile f(dir_ + "/agent.log", Settings(4096, /*backups=*/1000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&f, t] {
        for (int i = 0; i < 1000; ++i) f.Write("t" + std::to_string(t) + "-" + std::to_string(i) + "\n");
      });
    }
    for (auto& th : threads) th.join();
  }
  int lines = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // "t<thread>-<i>", whole: no line was cut or merged with another.
      ASSERT_TRUE(line.size() >= 4 && line[0] == 't' && line[1] >= '0' && line[1] <= '3' &&
                  line[2] == '-' &&
                  line.find_first_not_of("0123456789", 3) == std::string::npos)
          << line;
      ++lines;
    }
  }
  EXPECT_EQ(lines, 4000);
}

}  // namespace
}  // namespace omra::log
