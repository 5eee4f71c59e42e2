// The console system logger reports its own failed writes itself, right
// after the line that failed, and never loops on a stream that stays broken.
#include "app/system_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace omra::app {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// A stream whose writes fail while `failing` is above zero (each failed write
// counts it down; -1 fails for ever). Successful lines are collected.
struct FlakyStream {
  int failing = 0;
  int writes = 0;
  std::vector<std::string> lines;

  static ssize_t Write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<FlakyStream*>(cookie);
    ++self->writes;
    if (self->failing != 0) {
      if (self->failing > 0) --self->failing;
      errno = EIO;
      return -1;
    }
    self->lines.emplace_back(data, size);
    return static_cast<ssize_t>(size);
  }

  std::FILE* Open() {
    cookie_io_functions_t io{};
    io.write = &FlakyStream::Write;
    std::FILE* f = fopencookie(this, "w", io);
    // Buffered: each line (the logger flushes it) reaches the stream in one write.
    setvbuf(f, nullptr, _IOFBF, 4096);
    return f;
  }
};

TEST(ConsoleLoggerTest, FailedWriteIsReportedRightAfterItByTheSameCall) {
  FlakyStream stream;
  std::FILE* f = stream.Open();
  Channel<std::string> errors(5);
  ConsoleLogger logger(f, &errors);
  logger.Info("first");
  stream.failing = 1;
  logger.Warning("lost");
  // The report is on the stream before the call returns, ahead of later lines.
  ASSERT_EQ(stream.lines.size(), 2u);
  EXPECT_THAT(stream.lines[1], EndsWith(" error: write system log: Input/output error\n"));
  logger.Error("after");
  ASSERT_EQ(stream.lines.size(), 3u);
  EXPECT_THAT(stream.lines[0], EndsWith(" info: first\n"));
  EXPECT_THAT(stream.lines[2], EndsWith(" error: after\n"));
  EXPECT_EQ(errors.Size(), 0u);
  std::fclose(f);
}

TEST(ConsoleLoggerTest, BrokenStreamDoesNotMakeTheReportsRepeat) {
  FlakyStream stream;
  stream.failing = -1;
  std::FILE* f = stream.Open();
  Channel<std::string> errors(5);
  ConsoleLogger logger(f, &errors);
  logger.Info("one");
  logger.Info("two");
  // Each call: its own line and one report of it, both failed; nothing left queued.
  EXPECT_EQ(stream.writes, 4);
  EXPECT_THAT(stream.lines, ElementsAre());
  EXPECT_EQ(errors.Size(), 0u);
  std::fclose(f);
}

}  // namespace
}  // namespace omra::app
