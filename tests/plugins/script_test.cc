#include "plugins/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "plugin_testing.h"

namespace omra::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::WriteFile;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Md5Test, KnownDigestsInLowerCaseHex) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  const std::string dir = testing::FreshDir("md5");
  // Larger than one read, so the digest is fed piecewise.
  const std::string big(200000, 'x');
  WriteFile(dir + "/big", big);
  EXPECT_EQ(*FileMd5Hex(dir + "/big"), Md5Hex(big));
  EXPECT_FALSE(FileMd5Hex(dir + "/missing").ok());
}

TEST(ScriptNameTest, OnlyPlainFileNamesAreAccepted) {
  for (std::string ok : {"a.sh", "check_disk", "..x", "x..", ".hidden", "a b.sh"}) {
    EXPECT_TRUE(CheckScriptName(ok).ok()) << ok;
  }
  for (std::string bad : {std::string(), std::string("."), std::string(".."),
                          std::string("../x.sh"), std::string("a/b.sh"), std::string("/etc/x"),
                          std::string("dir/"), std::string("x\0y", 3)}) {
    const absl::Status s = CheckScriptName(bad);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << bad;
    EXPECT_THAT(s.message(), HasSubstr("invalid script file name")) << bad;
  }
}

class ScriptFetcherTest : public ::testing::Test {
 protected:
  ScriptFetcherTest() : dir_(testing::FreshDir("fetch") + "/") {}

  ScriptFetcher Fetcher(DownloadLimits limits = {}) const {
    return ScriptFetcher(log_.logger(), R"({"Name":"a.sh"})", limits);
  }
  absl::Status Check(const std::string& name, const std::string& md5) const {
    return Fetcher().checkScript(server_.Prefix(), dir_, name, md5);
  }

  testing::ScriptServer server_;
  testing::LogCapture log_;
  const std::string dir_;
};

TEST_F(ScriptFetcherTest, DownloadWritesTheBodyToATemporaryFileBesideTheScript) {
  server_.Serve("a.sh", "#!/bin/sh\necho hi\n");
  absl::StatusOr<std::string> temp = Fetcher().downloadScript(server_.Prefix(), dir_, "a.sh");
  ASSERT_TRUE(temp.ok()) << temp.status();
  EXPECT_EQ(std::filesystem::path(*temp).parent_path(),
            std::filesystem::path(dir_ + "a.sh").parent_path());
  EXPECT_NE(*temp, dir_ + "a.sh");
  EXPECT_EQ(ReadFile(*temp), "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "a.sh"));
}

TEST_F(ScriptFetcherTest, FailedDownloadsLeaveNoFileBehind) {
  server_.Serve("gone.sh", "no such script", 404);
  server_.Serve("err.sh", "oops", 500);
  server_.Serve("big.sh", std::string(4096, 'x'));
  const int closed_port = test_util::FreeLoopbackPort();
  struct Case {
    std::string prefix;
    std::string name;
    std::string error;
  } cases[] = {
      {server_.Prefix(), "gone.sh", "download script failed, StatusCode:404"},
      {server_.Prefix(), "err.sh", "download script failed, StatusCode:500"},
      {server_.Prefix(), "big.sh", "download script failed, body larger than 1024 bytes"},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "a.sh", "Get \"http://127.0.0.1:"},
      {"file:///etc/", "passwd", "Get \"file:///etc/passwd\""},
      {server_.Prefix(), "../a.sh", "invalid script file name"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> temp =
        Fetcher(DownloadLimits{std::chrono::milliseconds(5000), 1024})
            .downloadScript(c.prefix, dir_, c.name);
    ASSERT_FALSE(temp.ok()) << c.name;
    if (c.error.rfind("download script failed, StatusCode", 0) == 0) {
      EXPECT_EQ(temp.status().message(), c.error);
    } else {
      EXPECT_THAT(temp.status().message(), HasSubstr(c.error)) << c.name;
    }
  }
  EXPECT_THAT(testing::ListDir(dir_), IsEmpty());
}

TEST_F(ScriptFetcherTest, RedirectsAreFollowedOverPlainHttpOnly) {
  server_.Serve("a.sh", "#!/bin/sh\n");
  server_.Serve("moved.sh", "see a.sh", 301, "/scripts/a.sh");
  server_.Serve("relative.sh", "", 307, "moved.sh");
  absl::StatusOr<std::string> temp = Fetcher().downloadScript(server_.Prefix(), dir_, "relative.sh");
  ASSERT_TRUE(temp.ok()) << temp.status();
  EXPECT_EQ(ReadFile(*temp), "#!/bin/sh\n");
  EXPECT_EQ(server_.Requests("relative.sh") + server_.Requests("moved.sh"), 2);
  std::filesystem::remove(*temp);

  server_.Serve("loop.sh", "", 302, "loop.sh");
  server_.Serve("tls.sh", "", 302, "https://127.0.0.1:1/scripts/a.sh");
  const std::pair<std::string, std::string> failing[] = {
      {"loop.sh", "stopped after 10 redirects"},
      {"tls.sh", "Get \"https://127.0.0.1:1/scripts/a.sh\": unsupported URL scheme \"https\""},
  };
  for (const auto& [name, error] : failing) {
    absl::StatusOr<std::string> bad = Fetcher().downloadScript(server_.Prefix(), dir_, name);
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_THAT(bad.status().message(), HasSubstr(error));
  }
  EXPECT_EQ(server_.Requests("loop.sh"), 11);
  EXPECT_THAT(testing::ListDir(dir_), IsEmpty());
}

TEST_F(ScriptFetcherTest, MatchingScriptIsKeptWithoutDownloadAndMadeExecutable) {
  WriteFile(dir_ + "a.sh", "good", 0600);
  ASSERT_TRUE(Check("a.sh", Md5Hex("good")).ok());
  EXPECT_EQ(server_.TotalRequests(), 0);
  EXPECT_EQ(ModeOf(dir_ + "a.sh"), 0755u);
  EXPECT_THAT(log_.Entries(), IsEmpty());
}

TEST_F(ScriptFetcherTest, MissingScriptIsDownloadedAndInstalled) {
  server_.Serve("a.sh", "good");
  ASSERT_TRUE(Check("a.sh", Md5Hex("good")).ok());
  EXPECT_EQ(ReadFile(dir_ + "a.sh"), "good");
  EXPECT_EQ(ModeOf(dir_ + "a.sh"), 0755u);
  EXPECT_THAT(testing::ListDir(dir_), ElementsAre("a.sh"));
  const auto entries = log_.With("script not exists,downloading, downloadDomainName");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["level"], "error");
  EXPECT_EQ(entries[0]["path"], dir_ + "a.sh");
  EXPECT_EQ(entries[0]["script"]["Name"], "a.sh");
}

TEST_F(ScriptFetcherTest, ChangedScriptIsReplacedOnlyByADownloadWithTheExpectedSum) {
  WriteFile(dir_ + "a.sh", "old");
  server_.Serve("a.sh", "new");
  ASSERT_TRUE(Check("a.sh", Md5Hex("new")).ok());
  EXPECT_EQ(ReadFile(dir_ + "a.sh"), "new");
  EXPECT_EQ(log_.With("expected md5sum not equal, redownload").size(), 1u);
  EXPECT_EQ(log_.With("download script succeed").size(), 1u);

  // The server now hands out something else than the task expects: the
  // installed script stays as it was and no partial file is left.
  server_.Serve("a.sh", "tampered");
  const absl::Status s = Check("a.sh", Md5Hex("newer"));
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(s.message(), HasSubstr("md5sum of downloaded script"));
  EXPECT_EQ(ReadFile(dir_ + "a.sh"), "new");
  EXPECT_THAT(testing::ListDir(dir_), ElementsAre("a.sh"));
}

TEST_F(ScriptFetcherTest, UpperCaseSumNeverMatches) {
  server_.Serve("a.sh", "good");
  std::string upper = Md5Hex("good");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(Check("a.sh", upper).code(), absl::StatusCode::kFailedPrecondition);
  }
  EXPECT_EQ(server_.Requests("a.sh"), 2);
  EXPECT_THAT(testing::ListDir(dir_), IsEmpty());
}

TEST_F(ScriptFetcherTest, FailedDownloadIsLoggedAndReturned) {
  // Missing script: logged at error level; changed script: at info level.
  EXPECT_EQ(Check("a.sh", Md5Hex("x")).message(), "download script failed, StatusCode:404");
  WriteFile(dir_ + "b.sh", "old");
  EXPECT_EQ(Check("b.sh", Md5Hex("x")).message(), "download script failed, StatusCode:404");
  const auto missing = log_.With("script download failed");
  const auto changed = log_.With("download script failed");
  ASSERT_EQ(missing.size(), 1u);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(missing[0]["level"], "error");
  EXPECT_EQ(changed[0]["level"], "info");
  EXPECT_EQ(changed[0]["error"], "download script failed, StatusCode:404");
  EXPECT_EQ(ReadFile(dir_ + "b.sh"), "old");
}

TEST_F(ScriptFetcherTest, PathThatIsNotAFileFailsWithoutDownload) {
  std::filesystem::create_directories(dir_ + "sub");
  ASSERT_EQ(::mkfifo((dir_ + "fifo").c_str(), 0600), 0);
  for (const std::string name : {"sub", "fifo"}) {
    EXPECT_FALSE(Check(name, Md5Hex("x")).ok()) << name;
  }
  EXPECT_EQ(server_.TotalRequests(), 0);
  EXPECT_EQ(log_.With("open script failed").size(), 2u);
}

}  // namespace
}  // namespace omra::plugins
