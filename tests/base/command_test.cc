#include "base/command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace omra {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// True while some process of the group is alive (a zombie is not alive).
bool GroupHasLiveProcess(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Waits (briefly) until the condition holds; the kill and reaping happen in
// the background after the call returns.
template <typename F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class CommandTest : public ::testing::Test {
 protected:
  ExecResult Run(std::chrono::milliseconds timeout, const std::string& name,
                 const std::vector<std::string>& args) {
    return cmd_.Exec(timeout, name, args);
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  CMD cmd_ = NewCMD(log::Log(sink_, log::Level::kDebug));
};

TEST_F(CommandTest, ReturnsOutputAndPrintsTheCommandLine) {
  ::testing::internal::CaptureStdout();
  const ExecResult r = Run(5s, "echo", {"hello", "world"});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.error.ok()) << r.error;
  EXPECT_EQ(r.output, "hello world\n");
  EXPECT_EQ(printed, "exec echo hello world\n");
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

TEST_F(CommandTest, OutputLargerThanAPipeBufferIsDrainedWhileTheChildRuns) {
  // 4 MiB is far beyond the 64 KiB pipe buffer: without draining the child
  // would block on its write until the time-out.
  const ExecResult r = Run(20s, "sh", {"-c", "head -c 4194304 /dev/zero; echo done >&2"});
  EXPECT_TRUE(r.error.ok()) << r.error;
  EXPECT_EQ(r.output.size(), 4194304u);
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

TEST_F(CommandTest, ExitStatusAndSignalBecomeErrors) {
  struct Case {
    const char* script;
    const char* output;
    const char* error;
  } cases[] = {
      {"echo partial; exit 3", "partial\n", "exit status 3"},
      {"echo x; kill -9 $$", "x\n", "signal: killed"},
      {"echo to-stderr >&2; echo out", "out\n", ""},
      {"cat; echo eof", "eof\n", ""},  // standard input reads nothing
  };
  for (const auto& c : cases) {
    const ExecResult r = Run(5s, "sh", {"-c", c.script});
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(std::string(r.error.message()), c.error) << c.script;
  }
}

TEST_F(CommandTest, ProgramThatCannotStartIsANotStartedError) {
  const ExecResult r = Run(5s, "/nonexistent/omra-tool", {"-a"});
  EXPECT_THAT(r.output, IsEmpty());
  EXPECT_FALSE(r.error.ok());
  EXPECT_THAT(std::string(r.error.message()), HasSubstr("not started"));
  EXPECT_THAT(std::string(r.error.message()), HasSubstr("/nonexistent/omra-tool"));
}

TEST_F(CommandTest, TimeOutKillsTheWholeProcessGroup) {
  // The shell prints its pid (the group id), starts two grandchildren that
  // hold the output pipe, and never ends by itself.
  const auto start = std::chrono::steady_clock::now();
  const ExecResult r =
      Run(300ms, "sh", {"-c", "echo $$; sleep 60 & sleep 60 & echo started; wait"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(r.error.ok()) << r.error;  // the kill worked
  ASSERT_THAT(r.output, HasSubstr("started"));
  const pid_t pgid = std::stoi(r.output);
  ASSERT_GT(pgid, 1);
  EXPECT_TRUE(Eventually([&] { return !GroupHasLiveProcess(pgid); }));
  // The leader was our child: it must be reaped, not left as a zombie.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pgid)); }));

  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith(R"({"level":"warn",)"));
  EXPECT_THAT(lines[0],
              HasSubstr(R"("msg":"[CmdRunWithTimeout] timeout, process:%s will be killed","path":"sh"})"));
}

TEST_F(CommandTest, ChildThatLeftABackgroundWriterIsKilledAtTheTimeOut) {
  // The shell exits at once but its background child keeps the pipe open;
  // the call ends at the time-out and takes the background child with it.
  const ExecResult r = Run(300ms, "sh", {"-c", "echo $$; sleep 60 &"});
  const pid_t pgid = std::stoi(r.output);
  EXPECT_TRUE(Eventually([&] { return !GroupHasLiveProcess(pgid); }));
  EXPECT_EQ(sink_->Lines().size(), 1u);
}

TEST(CmdRunWithTimeoutTest, WaitsForAStartedChild) {
  absl::StatusOr<pid_t> ok = StartInOwnGroup("true", {});
  ASSERT_TRUE(ok.ok()) << ok.status();
  auto [err, timed_out] = CmdRunWithTimeout(*ok, 5s, 7);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_FALSE(timed_out);

  absl::StatusOr<pid_t> fails = StartInOwnGroup("sh", {"-c", "exit 4"});
  ASSERT_TRUE(fails.ok());
  auto [err2, timed_out2] = CmdRunWithTimeout(*fails, 5s, 8);
  EXPECT_EQ(std::string(err2.message()), "exit status 4");
  EXPECT_FALSE(timed_out2);
}

TEST(CmdRunWithTimeoutTest, KillsTheGroupOnTimeOut) {
  absl::StatusOr<pid_t> pid = StartInOwnGroup("sh", {"-c", "sleep 60 & sleep 60"});
  ASSERT_TRUE(pid.ok()) << pid.status();
  EXPECT_EQ(getpgid(*pid), *pid);  // the child leads its own group
  auto [err, timed_out] = CmdRunWithTimeout(*pid, 200ms, 1);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(Eventually([&] { return !GroupHasLiveProcess(*pid); }));
}

TEST(CmdRunWithTimeoutTest, StartFailureIsReported) {
  absl::StatusOr<pid_t> pid = StartInOwnGroup("/nonexistent/x", {});
  ASSERT_FALSE(pid.ok());
  EXPECT_THAT(std::string(pid.status().message()), HasSubstr("not started"));
}

TEST(FileReadTest, TrimAndMissingFile) {
  const std::string path = ::testing::TempDir() + "/omra_to_string";
  {
    std::ofstream out(path);
    out << "  4194304\n";
  }
  absl::StatusOr<std::string> raw = ToString(path);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "  4194304\n");
  absl::StatusOr<std::string> trimmed = ToTrimString(path);
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(*trimmed, "4194304");
  std::filesystem::remove(path);

  absl::StatusOr<std::string> missing = ToTrimString(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), HasSubstr("No such file"));
}

}  // namespace
}  // namespace omra
