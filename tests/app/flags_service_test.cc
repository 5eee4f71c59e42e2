#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/build_info.h"
#include "app/flags.h"
#include "app/service.h"

namespace omra::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

absl::StatusOr<Flags> Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "omra-agent");
  return ParseFlags(static_cast<int>(args.size()), args.data());
}

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<const char*> args;
    std::string config;
    bool version;
    std::string action;
  } cases[] = {
      {{}, "config.toml", false, ""},
      {{"-c", "/etc/a.toml"}, "/etc/a.toml", false, ""},
      {{"--c", "/etc/a.toml"}, "/etc/a.toml", false, ""},
      {{"-c=/etc/b.toml", "-v"}, "/etc/b.toml", true, ""},
      {{"--v=true"}, "config.toml", true, ""},
      {{"-v=false"}, "config.toml", false, ""},
      {{"-service", "install"}, "config.toml", false, "install"},
      {{"--service=stop", "-c", "x"}, "x", false, "stop"},
      {{"-c", "a", "rest", "-v"}, "a", false, ""},  // parsing stops at "rest"
      {{"--", "-v"}, "config.toml", false, ""},
  };
  for (const auto& c : cases) {
    absl::StatusOr<Flags> f = Parse(c.args);
    ASSERT_TRUE(f.ok()) << f.status();
    EXPECT_EQ(f->config_path, c.config);
    EXPECT_EQ(f->version, c.version);
    EXPECT_EQ(f->service_action, c.action);
  }
}

TEST(FlagsTest, RejectedForms) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"-x"}, "option provided but not defined: -x"},
      {{"--config", "a"}, "option provided but not defined: -config"},
      {{"-c"}, "option needs a value: -c"},
      {{"-v=maybe"}, "invalid value \"maybe\" for option -v"},
      {{"---v"}, "bad option syntax: ---v"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<Flags> f = Parse(c.args);
    ASSERT_FALSE(f.ok()) << c.error;
    EXPECT_EQ(std::string(f.status().message()), c.error);
  }
  EXPECT_THAT(Usage(), HasSubstr("-c string"));
  EXPECT_THAT(Usage(), HasSubstr("config file path (default \"config.toml\")"));
  EXPECT_THAT(Usage(), HasSubstr("Control the system service."));
}

TEST(VersionTest, EmptyLineThenTheVersionLine) {
  EXPECT_EQ(VersionText({"0.0.10", "abc123", "main", "2026-01-02T03:04:05Z"}),
            "\nversion: 0.0.10, commit: abc123, branch: main, built at: 2026-01-02T03:04:05Z\n");
  EXPECT_EQ(GetBuildInfo().Version, "0.0.10");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SystemdUnitTest, UnitTextIsExact) {
  EXPECT_EQ(SystemdUnitText(ServiceDefinition{}, "/usr/local/bin/omra-agent"),
            ReadFile(OMRA_FIXTURES_DIR "/app/omra-agent.service"));
  EXPECT_THAT(SystemdUnitText(ServiceDefinition{}, "/opt/my agent/omra-agent"),
              HasSubstr("ExecStart=\"/opt/my agent/omra-agent\"\n"));
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "/omra_service_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_ + "/units");
    fs::create_directories(root_ + "/run-systemd");
    options_.unit_dir = root_ + "/units";
    options_.systemd_marker = root_ + "/run-systemd";
    options_.executable = "/usr/local/bin/omra-agent";
    options_.systemctl = [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls_.push_back(line);
      return fail_ == line ? absl::InternalError("systemctl " + line + ": exit status 1")
                           : absl::OkStatus();
    };
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Unit() const { return root_ + "/units/omra-agent.service"; }

  std::string root_;
  ServiceControlOptions options_;
  std::vector<std::string> calls_;
  std::string fail_;
};

TEST_F(ServiceControlTest, InstallWritesTheUnitThenReloadsAndEnables) {
  ASSERT_TRUE(ControlService(ServiceDefinition{}, "install", options_).ok());
  EXPECT_EQ(ReadFile(Unit()), ReadFile(OMRA_FIXTURES_DIR "/app/omra-agent.service"));
  EXPECT_EQ(fs::status(Unit()).permissions(), fs::perms(0644));
  EXPECT_THAT(calls_, ElementsAre("daemon-reload", "enable omra-agent"));

  absl::Status again = ControlService(ServiceDefinition{}, "install", options_);
  EXPECT_THAT(std::string(again.message()), HasSubstr("already installed"));
}

TEST_F(ServiceControlTest, UninstallRemovesTheUnit) {
  absl::Status missing = ControlService(ServiceDefinition{}, "uninstall", options_);
  EXPECT_THAT(std::string(missing.message()), HasSubstr("is not installed"));
  ASSERT_TRUE(ControlService(ServiceDefinition{}, "install", options_).ok());
  calls_.clear();
  fail_ = "disable omra-agent";  // already disabled: still removed
  ASSERT_TRUE(ControlService(ServiceDefinition{}, "uninstall", options_).ok());
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_THAT(calls_, ElementsAre("disable omra-agent", "daemon-reload"));
}

TEST_F(ServiceControlTest, StartStopRestartGoThroughSystemctl) {
  for (const char* action : {"start", "stop", "restart"}) {
    EXPECT_TRUE(ControlService(ServiceDefinition{}, action, options_).ok());
  }
  EXPECT_THAT(calls_, ElementsAre("start omra-agent", "stop omra-agent", "restart omra-agent"));
  fail_ = "start omra-agent";
  EXPECT_EQ(std::string(ControlService(ServiceDefinition{}, "start", options_).message()),
            "systemctl start omra-agent: exit status 1");
}

TEST_F(ServiceControlTest, UnknownActionAndHostsWithoutSystemdFailClearly) {
  EXPECT_EQ(std::string(ControlService(ServiceDefinition{}, "reload", options_).message()),
            "unknown action \"reload\"");
  fs::remove(root_ + "/run-systemd");
  absl::Status s = ControlService(ServiceDefinition{}, "install", options_);
  EXPECT_THAT(std::string(s.message()), HasSubstr("only systemd hosts are supported"));
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_THAT(calls_, IsEmpty());
}

class RecordingLogger : public SystemLogger {
 public:
  void Info(std::string_view msg) override { lines.push_back("info: " + std::string(msg)); }
  void Warning(std::string_view msg) override { lines.push_back("warning: " + std::string(msg)); }
  void Error(std::string_view msg) override { lines.push_back("error: " + std::string(msg)); }
  std::vector<std::string> lines;
};

TEST_F(ServiceControlTest, RunnerReportsAFailedActionThroughTheSystemLogger) {
  RecordingLogger sys;
  RunnerOptions opts;
  opts.control = options_;
  opts.system_logger = &sys;
  opts.interactive = true;
  opts.wait_for_stop = [] { FAIL() << "an action must not run the agent"; };
  fail_ = "restart omra-agent";
  EXPECT_EQ(RunService("config.toml", "restart", opts), 0);
  EXPECT_THAT(sys.lines,
              ElementsAre(R"(info: supported actions: ["start" "stop" "restart" "install" "uninstall"])",
                          "error: systemctl restart omra-agent: exit status 1"));
  sys.lines.clear();
  EXPECT_EQ(RunService("config.toml", "stop", opts), 0);
  EXPECT_THAT(sys.lines, IsEmpty());
}

}  // namespace
}  // namespace omra::app
