// Runs the built agent as a process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_util/loopback.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

#ifndef OMRA_AGENT_BINARY
#define OMRA_AGENT_BINARY OMRA_BINARY_DIR "/omra-agent"
#endif

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A running agent with its output captured in files.
class Agent {
 public:
  Agent(std::vector<std::string> args, const std::string& dir,
        std::vector<std::string> env = {}) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::chdir(dir.c_str());
      for (const auto& e : env) {
        // "NAME=value" sets, a bare "NAME" unsets.
        if (e.find('=') == std::string::npos) {
          ::unsetenv(e.c_str());
        } else {
          ::putenv(const_cast<char*>(e.c_str()));
        }
      }
      std::vector<char*> argv{const_cast<char*>(OMRA_AGENT_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // A test that fails half-way must not leave the agent running.
  ~Agent() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Outcome Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    Outcome r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Read("stdout");
    r.err = Read("stderr");
    return r;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/omra_e2e_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  Outcome RunAgent(std::vector<std::string> args) { return Agent(std::move(args), dir_).Wait(); }
  std::string dir_;
};

TEST_F(AgentTest, VersionPrintsAnEmptyLineThenTheVersionAndReadsNoConfig) {
  const Outcome r = RunAgent({"-v", "-c", "/nonexistent.toml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, MatchesRegex("\nversion: 0\\.0\\.10, commit: [0-9a-f]*, branch: [^,]*, "
                                  "built at: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n"));
  EXPECT_EQ(r.err, "");
}

TEST_F(AgentTest, UnknownOptionPrintsUsageAndExitsTwo) {
  const Outcome r = RunAgent({"-foo"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("-foo"));
  EXPECT_THAT(r.err, HasSubstr("config file path (default \"config.toml\")"));
  EXPECT_EQ(r.out, "");
}

TEST_F(AgentTest, BadConfigurationExitsTwo) {
  std::ofstream(dir_ + "/config.toml") << "[Service]\nPort = 8080\n";
  const Outcome r = RunAgent({});  // reads ./config.toml
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("read config failed : toml: cannot load integer value of Service.Port"));

  const Outcome missing = RunAgent({"-c", dir_ + "/missing.toml"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("read config failed : open " + dir_ + "/missing.toml"));
}

// Hostile configuration inputs end the start with status 2 and a message
// naming the problem: none hangs, grows without bound or reaches a collector.
TEST_F(AgentTest, OutOfBoundsOrNonRegularConfigurationExitsTwo) {
  const std::string fifo = dir_ + "/fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody ever writes to it
  std::ofstream(dir_ + "/big.toml") << "# " << std::string(2 << 20, 'x') << "\n[Receiver]\n";
  const std::pair<std::string, std::string> written[] = {
      {"huge", "[Collector]\nOsMetricScrapeEnable = true\n"
               "OsMetricScrapeInterval = 9223372036854775807\n[Receiver]\n"},
      {"negative", "[Collector]\nHardwareMetricScrapeEnable = true\n"
                   "HardwareScrpaeInterval = -5\n[Receiver]\n"},
  };
  for (const auto& [name, text] : written) std::ofstream(dir_ + "/" + name + ".toml") << text;
  const std::pair<std::string, std::string> cases[] = {
      {dir_ + "/huge.toml", "Collector.OsMetricScrapeInterval = 9223372036854775807 is out of range"},
      {dir_ + "/negative.toml", "Collector.HardwareScrpaeInterval = -5 is out of range"},
      {fifo, "is a FIFO"},
      {"/dev/zero", "/dev/zero: is a character device"},
      {dir_, "Is a directory"},
      {dir_ + "/big.toml", "is larger than 1048576 bytes"},
  };
  for (const auto& [path, want] : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Outcome r = RunAgent({"-c", path});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_THAT(r.err, HasSubstr("read config failed : ")) << path;
    EXPECT_THAT(r.err, HasSubstr(want)) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << path;
  }
}

// An empty file: no log location and nothing to run. The agent says both on
// standard error instead of idling silently.
TEST_F(AgentTest, EmptyConfigurationSaysWhyNothingRuns) {
  std::ofstream(dir_ + "/config.toml") << "";
  Agent agent({"-c", dir_ + "/config.toml"}, dir_, {"HOST=127.0.0.1", "INVOCATION_ID"});
  for (int i = 0; i < 1000 && agent.Read("stderr").find("[Receiver]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ::kill(agent.pid(), SIGTERM);
  const Outcome r = agent.Wait();
  EXPECT_THAT(r.err, HasSubstr("log: [Log] Dir and File are empty in the configuration; the log "
                               "goes to standard error\n"));
  EXPECT_THAT(r.err, HasSubstr(R"("msg":"panic msg","panic":"config: the [Receiver] section is missing")"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("open log file")));
}

using ::omra::test_util::CanConnect;
using ::omra::test_util::FreeLoopbackPort;

TEST_F(AgentTest, TerminalRunEndsOnSigtermWithTheStopRoutine) {
  const int port = FreeLoopbackPort();
  std::ofstream(dir_ + "/config.toml")
      << "[Service]\nIP = \"127.0.0.1\"\nPort = \"" << port << "\"\n[Log]\nDir = \"" << dir_
      << "/log\"\nFile = \"agent.log\"\n[Receiver]\nDataDir = \"" << dir_ << "/data\"\n"
      // A registry driver must be named; the placeholder needs no server.
      << "[Naming]\nDriver = \"zookeeper\"\n";
  Agent agent({}, dir_, {"HOST", "INVOCATION_ID"});
  // Wait for the start hook's line, so the signal finds its handler in place.
  for (int i = 0; i < 1000 && agent.Read("stdout").find("running") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_THAT(agent.Read("stdout"), HasSubstr("running in terminal\n"));
  // Wait until the start routine serves the local API on the host IP.
  for (int i = 0; i < 2000 && !CanConnect(port); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(CanConnect(port));
  ::kill(agent.pid(), SIGTERM);
  const Outcome r = agent.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir_ + "/log/agent.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), HasSubstr(R"("msg":"agent http exit","error":"http: Server closed"})"));
  EXPECT_THAT(log.str(), HasSubstr(R"("msg":"agent stoped"})"));
  EXPECT_FALSE(CanConnect(port));
}

// Damaged or unusable queue files never stop the agent: a file where one
// reporter's queue directory belongs ("2") and a record of NUL bytes in
// another's ("1") are logged, and the agent serves and stops as usual.
TEST_F(AgentTest, DamagedQueuesDoNotStopTheAgent) {
  const int port = FreeLoopbackPort();
  fs::create_directories(dir_ + "/data/1");
  std::ofstream(dir_ + "/data/2") << "a file where the queue directory belongs";
  std::ofstream(dir_ + "/data/1/record") << std::string(30, '\0');
  std::ofstream(dir_ + "/config.toml")
      << "[Service]\nIP = \"127.0.0.1\"\nPort = \"" << port << "\"\n[Log]\nDir = \"" << dir_
      << "/log\"\nFile = \"agent.log\"\n[Receiver]\nDataDir = \"" << dir_ << "/data\"\n"
      << "[Naming]\nDriver = \"zookeeper\"\n"
      << "[Collector]\nOsMetricScrapeEnable = true\nOsMetricScrapeInterval = 1\n";
  Agent agent({}, dir_, {"HOST", "INVOCATION_ID"});
  for (int i = 0; i < 2000 && !CanConnect(port); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(CanConnect(port)) << agent.Read("stderr");
  // The reporters are built by a task of their own; wait until both queues
  // have been looked at.
  const auto log_text = [&] {
    std::ifstream in(dir_ + "/log/agent.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string text = log_text();
    if (text.find("init new file queue") != std::string::npos &&
        text.find("bad read record") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(agent.pid(), SIGTERM);
  const Outcome r = agent.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr(R"("msg":"init new file queue %s failed","path":")"));
  EXPECT_THAT(log, HasSubstr("/data/2\",\"error\":\"path "));
  EXPECT_THAT(log, HasSubstr("bad read record moved aside, read from the oldest data file"));
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/data/1/record"));
}

}  // namespace
