#include "app/app.h"

#include <fcntl.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/http_server.h"
#include "test_util/loopback.h"

#include "config/config.h"

namespace omra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(ResolveHostIPTest, Rules) {
  const auto local = []() -> absl::StatusOr<IPv4> { return IPv4{192, 168, 1, 20}; };
  const auto none = []() -> absl::StatusOr<IPv4> { return absl::NotFoundError("no ip address"); };
  struct Case {
    const char* host;
    const char* configured;
    bool has_local;
    const char* want;  // the IP, or the error text
    bool ok;
  } cases[] = {
      {"", "10.0.0.1", true, "10.0.0.1", true},
      {"", "010.0.0.1", true, "010.0.0.1", true},  // kept as written
      {"not-an-ip", "10.0.0.1", true, "not-an-ip", true},  // HOST is used unchecked
      {"10.9.9.9", "auto", true, "10.9.9.9", true},
      {"", "auto", true, "192.168.1.20", true},
      {"", "auto", false, "no ip address", false},
      {"", "Auto", true, "wrong host ip : Auto", false},  // only "auto" is the keyword
      {"", "", true, "wrong host ip : ", false},
      {"", "1.2.3", true, "wrong host ip : 1.2.3", false},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::string> ip =
        ResolveHostIP(c.host, c.configured, c.has_local ? std::function(local) : std::function(none));
    EXPECT_EQ(ip.ok(), c.ok) << c.configured;
    EXPECT_EQ(ip.ok() ? *ip : std::string(ip.status().message()), c.want) << c.configured;
  }
}

using ::omra::test_util::CanConnect;
using ::omra::test_util::FreeLoopbackPort;

class RecordingLogger : public SystemLogger {
 public:
  void Info(std::string_view msg) override { lines.push_back(std::string(msg)); }
  void Warning(std::string_view msg) override { lines.push_back(std::string(msg)); }
  void Error(std::string_view msg) override { lines.push_back(std::string(msg)); }
  std::vector<std::string> lines;
};

// Runs the start routine against a configuration written by the test.
class StartRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/omra_app_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreeLoopbackPort();
    options_.exit = [this](int code) { exit_code_ = code; };
    err_ = ::open_memstream(&err_buf_, &err_len_);
    options_.err = err_;
    options_.host_env = [this] { return host_; };
    options_.read_local_ip = [this]() -> absl::StatusOr<IPv4> { return local_ip_; };
    options_.start_pipelines = [this](const config::Config& cfg, const log::Log&,
                                      const std::string& ip) {
      pipelines_ip_ = ip;
      published_ip_ = cfg.Service.IP;
    };
    options_.system_logger = &sys_;
  }
  void TearDown() override {
    if (app_ != nullptr) SignalStop();
    if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
    std::fclose(err_);
    std::free(err_buf_);
    log::SetLogger(log::Log());
    config::SetConfig(config::Config{});
    fs::remove_all(dir_);
  }

  std::string WriteConfig(const std::string& service_ip, bool with_receiver = true) {
    std::ofstream out(dir_ + "/config.toml");
    out << "[Service]\nIP = \"" << service_ip << "\"\nPort = \"" << port_ << "\"\n"
        << "[Log]\nDir = \"" << dir_ << "/log\"\nFile = \"agent.log\"\nLevel = \"info\"\n";
    out << "[Cgroup]\nMemory = 300\n";
    if (with_receiver) out << "[Receiver]\nDataDir = \"" << dir_ << "/data\"\n";
    return dir_ + "/config.toml";
  }
  std::string LogText() {
    std::ifstream in(dir_ + "/log/agent.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string ErrText() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }
  // Starts the routine on its own thread and waits until it serves.
  void StartServing(AppInner& inner) {
    runner_ = std::thread([&inner] { inner.Start(); });
    for (int i = 0; i < 500 && !inner.Serving(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(inner.Serving()) << LogText();
  }

  // Runs App::Run on its own thread with a pipe as the stop descriptor.
  App& RunApp(const std::string& config) {
    EXPECT_EQ(::pipe2(stop_pipe_, O_CLOEXEC), 0);
    options_.stop_fd = stop_pipe_[0];
    app_ = std::make_unique<App>(config, options_);
    runner_ = std::thread([this] {
      app_->Run(/*interactive=*/false);
      run_returned_ = true;
    });
    return *app_;
  }
  // Makes the stop descriptor readable and waits until Run has returned.
  void SignalStop() {
    if (stop_pipe_[1] >= 0) {
      EXPECT_EQ(::write(stop_pipe_[1], "x", 1), 1);
      ::close(stop_pipe_[1]);
      stop_pipe_[1] = -1;
    }
    if (runner_.joinable()) runner_.join();
  }

  std::string dir_;
  int port_ = 0;
  AppOptions options_;
  std::string host_;
  absl::StatusOr<IPv4> local_ip_ = IPv4{127, 0, 0, 1};
  int exit_code_ = -1;
  std::FILE* err_ = nullptr;
  char* err_buf_ = nullptr;
  std::size_t err_len_ = 0;
  std::string pipelines_ip_;
  std::string published_ip_;
  RecordingLogger sys_;
  std::thread runner_;
  std::unique_ptr<App> app_;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> run_returned_{false};
};

TEST_F(StartRoutineTest, UnreadableConfigExitsWithStatusTwo) {
  std::ofstream(dir_ + "/bad.toml") << "[Service]\nPort = 8080\n";
  AppInner inner(dir_ + "/bad.toml", options_);
  inner.Start();
  EXPECT_EQ(exit_code_, 2);
  EXPECT_EQ(ErrText(),
            "read config failed : toml: cannot load integer value of Service.Port (line 2, "
            "column 8) into a string\n");
  EXPECT_FALSE(fs::exists(dir_ + "/log"));
}

TEST_F(StartRoutineTest, ServesOnTheHostIPAndStopsGracefully) {
  AppInner inner(WriteConfig("127.0.0.1"), options_);
  StartServing(inner);
  EXPECT_TRUE(CanConnect(port_));
  EXPECT_EQ(pipelines_ip_, "127.0.0.1");
  EXPECT_EQ(config::GetConfig().Service.IP, "127.0.0.1");
  EXPECT_FALSE(inner.Context().stop_requested());

  inner.Stop();
  runner_.join();
  EXPECT_TRUE(inner.Context().stop_requested());
  EXPECT_FALSE(CanConnect(port_));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr(R"("level":"error","ts")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"agent http exit","error":"http: Server closed"})"));
  EXPECT_THAT(log, HasSubstr(R"("level":"warn")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"agent stoped"})"));
  EXPECT_EQ(exit_code_, -1);
}

TEST_F(StartRoutineTest, RegisteredRoutesAnswerAndControlStartsAfterThePipelines) {
  std::vector<std::string> order;
  options_.register_routes = [&](api::HttpServer& server) {
    order.push_back("routes");
    server.Get("/api/version", [](const api::HttpRequest&, api::HttpResponse& res) {
      res.SetContent("0.0.10", "text/plain");
    });
  };
  options_.start_pipelines = [&](const config::Config&, const log::Log&, const std::string&) {
    order.push_back("pipelines");
  };
  options_.start_control = [&](const config::Config& cfg, const log::Log&, const std::string& ip) {
    order.push_back("control " + ip + " " + cfg.Service.IP);
  };
  options_.apply_cgroup = [&](const config::CgroupConfig& cg, const log::Log&) {
    order.push_back("cgroup " + std::to_string(cg.Memory));
  };
  AppInner inner(WriteConfig("127.0.0.1"), options_);
  StartServing(inner);
  EXPECT_THAT(order,
              ElementsAre("routes", "pipelines", "control 127.0.0.1 127.0.0.1", "cgroup 300"));
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0.0.10");
  inner.Stop();
  runner_.join();
}

TEST_F(StartRoutineTest, HostEnvironmentOverridesTheConfiguredAddress) {
  host_ = "127.0.0.1";
  AppInner inner(WriteConfig("not an address"), options_);
  StartServing(inner);
  EXPECT_EQ(pipelines_ip_, "127.0.0.1");
  EXPECT_EQ(published_ip_, "127.0.0.1");
  EXPECT_EQ(config::GetConfig().Service.IP, "127.0.0.1");
  inner.Stop();
  runner_.join();
}

TEST_F(StartRoutineTest, AutoUsesTheLocalAddress) {
  AppInner inner(WriteConfig("auto"), options_);
  StartServing(inner);
  EXPECT_EQ(pipelines_ip_, "127.0.0.1");
  inner.Stop();
  runner_.join();
}

TEST_F(StartRoutineTest, WrongHostIPEndsTheRoutineWithAGuardEntry) {
  AppInner inner(WriteConfig("Auto"), options_);
  inner.Start();
  EXPECT_EQ(exit_code_, -1);  // the process goes on
  EXPECT_THAT(LogText(), HasSubstr(R"("msg":"panic msg","panic":"wrong host ip : Auto","panic":")"));
  EXPECT_THAT(pipelines_ip_, IsEmpty());
  EXPECT_FALSE(CanConnect(port_));
}

TEST_F(StartRoutineTest, NoLocalAddressIsReportedToTheSystemLoggerToo) {
  local_ip_ = absl::NotFoundError("no ip address");
  AppInner inner(WriteConfig("auto"), options_);
  inner.Start();
  EXPECT_THAT(sys_.lines, ElementsAre("read local ip err no ip address"));
  EXPECT_THAT(LogText(), HasSubstr(R"("msg":"panic msg","panic":"read local ip err","panic":")"));
}

TEST_F(StartRoutineTest, MissingReceiverSectionStopsBeforeTheWiring) {
  AppInner inner(WriteConfig("127.0.0.1", /*with_receiver=*/false), options_);
  inner.Start();
  EXPECT_THAT(pipelines_ip_, IsEmpty());
  EXPECT_THAT(LogText(), HasSubstr(R"("msg":"panic msg","panic":"config: the [Receiver] section is missing")"));
}

TEST_F(StartRoutineTest, ListenFailureIsLoggedAndTheRoutineEnds) {
  std::ofstream(dir_ + "/c.toml") << "[Service]\nIP = \"127.0.0.1\"\nPort = \"http\"\n[Log]\nDir = \""
                                  << dir_ << "/log\"\nFile = \"agent.log\"\n[Receiver]\n";
  AppInner inner(dir_ + "/c.toml", options_);
  inner.Start();
  EXPECT_EQ(pipelines_ip_, "127.0.0.1");  // everything before the API still started
  EXPECT_THAT(LogText(), HasSubstr(R"("msg":"agent http exit","error":"listen tcp: address 127.0.0.1:http: invalid port"})"));
}

TEST_F(StartRoutineTest, PortInUseIsLoggedAndTheRoutineEnds) {
  api::HttpServer holder;  // another server has the port
  ASSERT_TRUE(holder.Bind("127.0.0.1", port_).ok());
  AppInner inner(WriteConfig("127.0.0.1"), options_);
  inner.Start();  // returns: nothing to serve on
  EXPECT_FALSE(inner.Serving());
  EXPECT_THAT(LogText(), HasSubstr(R"("msg":"agent http exit","error":"listen tcp 127.0.0.1:)" +
                                   std::to_string(port_) + R"(: Address already in use"})"));
  inner.Stop();  // does not wait for a server that never served
}

// The service's own way to run: the API is served on the calling thread,
// which also waits for the stop descriptor; a stop that arrives while it
// serves ends the serving as a stop does.
TEST_F(StartRoutineTest, RunServesUntilTheStopDescriptorAndStops) {
  App& app = RunApp(WriteConfig("127.0.0.1"));
  for (int i = 0; i < 500 && !app.inner().Serving(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(app.inner().Serving()) << LogText();
  EXPECT_TRUE(CanConnect(port_));
  EXPECT_FALSE(run_returned_);

  SignalStop();
  EXPECT_TRUE(app.inner().Context().stop_requested());
  EXPECT_FALSE(CanConnect(port_));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr(R"("msg":"agent http exit","error":"http: Server closed"})"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"agent stoped"})"));
}

// When the API cannot serve, the agent keeps running without it until the
// stop descriptor says otherwise.
TEST_F(StartRoutineTest, RunWithoutItsAPIStillWaitsForTheStop) {
  api::HttpServer holder;  // another server has the port
  ASSERT_TRUE(holder.Bind("127.0.0.1", port_).ok());
  RunApp(WriteConfig("127.0.0.1"));
  for (int i = 0; i < 500 && LogText().find("agent http exit") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_THAT(LogText(), HasSubstr("Address already in use"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(run_returned_);
  EXPECT_THAT(LogText(), Not(HasSubstr("agent stoped")));

  SignalStop();
  EXPECT_THAT(LogText(), HasSubstr(R"("msg":"agent stoped"})"));
}

TEST_F(StartRoutineTest, StopBeforeTheServerExistsSkipsTheShutdown) {
  AppInner inner(WriteConfig("127.0.0.1"), options_);
  inner.Stop();  // nothing started yet: no logger, no server
  EXPECT_TRUE(inner.Context().stop_requested());
  inner.Start();  // a late start does not begin serving
  EXPECT_FALSE(CanConnect(port_));
  EXPECT_THAT(LogText(), Not(HasSubstr("agent stoped")));
}

}  // namespace
}  // namespace omra::app
