#include "api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/pprof.h"
#include "selfmetrics/pipeline.h"
#include "test_util/prometheus_text.h"

namespace omra::api {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// The API on a loopback port, with its own task registry, metrics registry,
// configuration and output files.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/api_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    out_ = std::fopen((dir_ + "/out").c_str(), "w");
    err_ = std::fopen((dir_ + "/err").c_str(), "w");
    jobs_out_ = std::fopen((dir_ + "/jobs").c_str(), "w");
    jobs_ = std::make_unique<master::TaskRegistry>(jobs_out_);
    cfg_.Log.Debug = false;
    cfg_.Service.IP = "127.0.0.1";
    cfg_.Naming.Driver = "etcd";
    cfg_.Naming.Endpoints = {"127.0.0.1:2379", "http://root:hunter2@127.0.0.1:2380/x"};
    cfg_.Naming.Username = "root";
    cfg_.Naming.Password = "s3cret-pass";
    cfg_.Receiver.Token = "tok-98765";
    cfg_.Receiver.DataDir = "/var/lib/omra";
    cfg_.HasReceiver = true;
    std::ofstream(dir_ + "/cmdline", std::ios::binary) << std::string("omra-agent\0-c\0a.toml\0", 22);
    SetVersion("0.0.10");
  }
  void TearDown() override {
    if (server_ != nullptr) {
      server_->Stop();
      thread_.join();
    }
    std::fclose(out_);
    std::fclose(err_);
    std::fclose(jobs_out_);
    fs::remove_all(dir_);
  }

  // `more` adds the test's own routes before the server starts.
  void Serve(const std::function<void(HttpServer&)>& more = {}) {
    Options options;
    options.config = [this] {
      if (config_fails_) throw std::runtime_error("configuration unavailable");
      return cfg_;
    };
    options.jobs = jobs_.get();
    options.metrics = &metrics_;
    options.out = out_;
    options.err = err_;
    options.cmdline_path = dir_ + "/cmdline";
    server_ = std::make_unique<HttpServer>();
    NewEngine(*server_, options);
    Route(*server_, options);
    if (more) more(*server_);
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0).ok());
    port_ = server_->port();
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->Listen(); });
    for (int i = 0; i < 500 && !server_->IsRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return Client().Post(path, body, "application/json");
  }
  // What has been written to one of the output files, read through a handle
  // of its own (the writers keep their file position).
  std::string Text(std::FILE* f) {
    std::fflush(f);
    const char* name = f == out_ ? "/out" : f == err_ ? "/err" : "/jobs";
    std::ifstream in(dir_ + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::uint64_t> JobIds() {
    std::vector<std::uint64_t> ids;
    for (const auto& t : jobs_->GetJobs()) ids.push_back(t.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  void AddJob(std::uint64_t id, const std::string& name) {
    master::ProcessTask t;
    t.set_id(id);
    t.set_name(name);
    jobs_->UpdateJob(t, "");
  }

  std::string dir_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::FILE* jobs_out_ = nullptr;
  std::unique_ptr<master::TaskRegistry> jobs_;
  selfmetrics::Registry metrics_;
  config::Config cfg_;
  bool config_fails_ = false;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(ApiTest, OptionsOnAnyPathAnswers204WithTheCorsHeaders) {
  Serve();
  for (const std::string path : {"/api/version", "/no/such/path", "/job", "/debug/pprof/"}) {
    SCOPED_TRACE(path);
    httplib::Request req;
    req.method = "OPTIONS";
    req.path = path;
    req.headers = {{"origin", "http://console.example:8080"}};  // any case
    auto res = Client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_THAT(res->body, IsEmpty());
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://console.example:8080");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"),
              "POST, OPTIONS, GET, PUT, DELETE");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
              "Content-Type,Content-Length,Accept-Encoding,X-CSRF-Token,Authorization,"
              "Cache-Control,X-Requested-With,TE,Accept-Transfer-Encoding,user_name,token,"
              "session_id,remote_user,credentials");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
  }
  EXPECT_TRUE(jobs_->GetJobs().empty());
}

TEST_F(ApiTest, NoOriginNoAllowOrigin) {
  Serve();
  auto res = Client().Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"0.0.10\"");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
}

TEST_F(ApiTest, UnroutedPathsAndMethodsAnswer404WithCors) {
  Serve();
  struct Case {
    std::string method, path;
  };
  for (const Case& c : {Case{"GET", "/job"}, Case{"GET", "/api/stats"}, Case{"GET", "/metricsx"},
                        Case{"POST", "/api/version"}, Case{"PUT", "/api/jobs"},
                        Case{"DELETE", "/job"}, Case{"GET", "/debug/pprof"},
                        Case{"PATCH", "/api/jobs"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = {{"Origin", "http://o"}};
    auto res = Client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://o");
  }
}

TEST_F(ApiTest, UnreadableRequestsGetAClearError) {
  Serve();
  httplib::Request foo;
  foo.method = "FOO";  // not an HTTP method the server knows
  foo.path = "/api";
  auto res = Client().send(foo);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "400 bad request");
  res = Post("/job", std::string(2 << 20, ' '));  // over the 1 MiB body limit
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "413 request body too large");
  EXPECT_TRUE(jobs_->GetJobs().empty());
}

TEST_F(ApiTest, RouteListIsTheSixEntryTableInUtf8) {
  Serve();
  auto res = Client().Get("/api");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body,
            "{\"/api/config\":\"查看配置文件\",\"/api/jobs\":\"查看进程采集任务\","
            "\"/api/stats\":\"查看统计信息\",\"/api/version\":\"查看版本信息\","
            "\"/debug/pprof\":\"pprof性能检测\",\"/metrics\":\"获取监控数据\"}");
}

TEST_F(ApiTest, ConfigurationShowsEverySectionWithTheSecretsMasked) {
  Serve();
  auto res = Client().Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const char* secret : {"s3cret-pass", "tok-98765", "hunter2"}) {
    EXPECT_THAT(res->body, Not(HasSubstr(secret)));
  }
  const json body = json::parse(res->body);
  std::vector<std::string> sections;
  for (auto it = body.begin(); it != body.end(); ++it) sections.push_back(it.key());
  EXPECT_THAT(sections, testing::UnorderedElementsAre("Cgroup", "Service", "Plugin", "Log",
                                                      "Naming", "Collector", "Receiver"));
  EXPECT_EQ(body["Naming"]["Password"], "******");
  EXPECT_EQ(body["Naming"]["Username"], "root");
  EXPECT_EQ(body["Naming"]["Endpoints"],
            json::array({"127.0.0.1:2379", "http://root:******@127.0.0.1:2380/x"}));
  EXPECT_EQ(body["Receiver"]["Token"], "******");
  EXPECT_EQ(body["Receiver"]["DataDir"], "/var/lib/omra");
  EXPECT_EQ(body["Service"]["IP"], "127.0.0.1");
  EXPECT_EQ(body["Collector"]["HardwareScrpaeInterval"], 0);

  cfg_.HasReceiver = false;
  cfg_.Naming.Password.clear();
  res = Client().Get("/api/config");
  ASSERT_TRUE(res);
  const json again = json::parse(res->body);
  EXPECT_TRUE(again["Receiver"].is_null());
  EXPECT_EQ(again["Naming"]["Password"], "");
}

TEST_F(ApiTest, StatusShowsTheTwoCounters) {
  Serve();
  auto res = Client().Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"kivo.agent.collect_count":0,"kivo.agent.error_count":0})");
}

TEST_F(ApiTest, JobUpdateDeletesAddsAndReplaces) {
  Serve();
  AddJob(7, "old");
  AddJob(8, "other");
  struct Case {
    std::string body;
    std::vector<std::uint64_t> ids_after;
  };
  const std::vector<Case> cases = {
      {R"({"action":"delete","job_id":7,"job":{"ID":7}})", {8}},
      {R"({"action":"delete","job":{"ID":99}})", {8}},  // absent: nothing happens
      {R"({"action":"add","job":{"ID":7,"Name":"nginx","Conditions":[{"Mode":0,"Keyword":"nginx","Logic":"and"}]}})",
       {7, 8}},
      {R"({"action":"Delete","job":{"id":7,"name":"renamed","conditions":[{"mode":1,"keyword":"-c"}],"extra":1}})",
       {7, 8}},  // not exactly "delete": stored, keys matched without case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Post("/job", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "null");
    EXPECT_EQ(JobIds(), c.ids_after);
  }
  auto res = Client().Get("/api/jobs");
  ASSERT_TRUE(res);
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(res->body);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a["ID"] < b["ID"]; });
  EXPECT_EQ(list.dump(),
            R"([{"ID":7,"Name":"renamed","Conditions":[{"Mode":1,"Keyword":"-c"}]},{"ID":8,"Name":"other"}])");
  EXPECT_THAT(Text(jobs_out_), HasSubstr("jobs count after update 2\n"));
}

TEST_F(ApiTest, BadJobRequestsChangeNothing) {
  Serve();
  AddJob(7, "kept");
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"", 400},
      {"{\"action\":", 400},
      {"[1,2]", 400},
      {R"({"action":5,"job":{"ID":7}})", 400},
      {R"({"action":"delete","job_id":-1,"job":{"ID":7}})", 400},
      {R"({"action":"delete","job":"7"})", 400},
      {R"({"action":"delete","job":{"ID":-7}})", 400},
      {R"({"action":"delete","job":{"ID":7,"Conditions":{"Mode":0}}})", 400},
      {R"({"action":"delete","job":{"ID":7,"Conditions":[{"Mode":"0"}]}})", 400},
      {R"({"action":"delete"})", 500},
      {R"({"action":"delete","job":null})", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = Post("/job", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
      const json error = json::parse(res->body);
      EXPECT_FALSE(error["error"].get<std::string>().empty());
    } else {
      EXPECT_THAT(res->body, IsEmpty());
    }
    EXPECT_THAT(JobIds(), ElementsAre(7));
  }
  auto res = Client().Get("/api/jobs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"([{"ID":7,"Name":"kept"}])");
}

TEST_F(ApiTest, NoJobsIsAnEmptyArray) {
  Serve();
  auto res = Client().Get("/api/jobs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[]");
}

TEST_F(ApiTest, FailingHandlerAnswers500AndTheServerKeepsServing) {
  Serve();
  config_fails_ = true;
  auto res = Client().Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_THAT(res->body, IsEmpty());
  EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  const std::string err = Text(err_);
  EXPECT_THAT(err, HasSubstr("panic recovered: configuration unavailable\n"));
  EXPECT_THAT(err, HasSubstr("request: GET \"/api/config\"\n"));
  EXPECT_THAT(err, HasSubstr("HttpServer::"));  // the stack of the handling thread
  res = Client().Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Requests held by a handler occupy the workers; a request finds a worker while
// one is free, and connections beyond the pool wait for one instead of failing.
TEST_F(ApiTest, ConnectionsBeyondThePoolQueueAndAllGetAnswered) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::size_t running = 0;
  std::size_t most = 0;
  Serve([&](HttpServer& server) {
    server.Get("/held", [&](const HttpRequest&, HttpResponse& res) {
      std::unique_lock lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      res.SetContent("done", "text/plain");
    });
  });
  const auto wait_running = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return running == n; });
  };
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  const auto call_held = [&] {
    callers.emplace_back([&] {
      auto res = Client().Get("/held");
      if (res && res->status == 200 && res->body == "done") ++answered;
    });
  };

  for (std::size_t i = 0; i + 1 < kWorkers; ++i) call_held();
  ASSERT_TRUE(wait_running(kWorkers - 1));
  auto res = Client().Get("/api/version");  // the last free worker answers it
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  for (std::size_t i = 0; i < kWorkers + 2; ++i) call_held();
  ASSERT_TRUE(wait_running(kWorkers));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room to overrun the pool
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running, kWorkers);
    open = true;
  }
  cv.notify_all();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answered.load(), static_cast<int>(2 * kWorkers + 1));
  EXPECT_EQ(most, kWorkers);
}

TEST_F(ApiTest, EveryRequestIsLoggedOnOneLine) {
  Serve();
  ASSERT_TRUE(Client().Get("/api/version"));
  ASSERT_TRUE(Client().Get("/a%0Ab%22c"));  // a line break and a quote in the path
  // The line is written after the answer has gone out.
  std::string out;
  std::vector<std::string> lines;
  for (int i = 0; i < 1000 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    out = Text(out_);
    lines.clear();
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  // Each line is written once its answer has gone out, so their order may vary.
  if (lines[0].find("/api/version") == std::string::npos) std::swap(lines[0], lines[1]);
  EXPECT_THAT(lines[0], AllOf(StartsWith("[omra-api] "), HasSubstr(" | 200 | "),
                              HasSubstr(" | 127.0.0.1 | \"GET\" \"/api/version\"")));
  EXPECT_THAT(lines[1], AllOf(HasSubstr(" | 404 | "), HasSubstr(R"("GET" "/a\nb\"c")")));
}

TEST_F(ApiTest, DebugModeListsTheRoutesOnce) {
  cfg_.Log.Debug = true;
  Serve();
  const std::string out = Text(out_);
  EXPECT_THAT(out, HasSubstr("[omra-api-debug] GET    /api/version\n"));
  EXPECT_THAT(out, HasSubstr("[omra-api-debug] POST   /debug/pprof/symbol\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 19);  // the routes, nothing else
}

TEST_F(ApiTest, ProfilingRoutesServeWhatThePlatformGives) {
  Serve();
  auto res = Client().Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const char* name : {"allocs", "block", "cmdline", "goroutine", "heap", "mutex", "profile",
                           "symbol", "threadcreate", "trace"}) {
    EXPECT_THAT(res->body, HasSubstr(std::string("<a href=\"") + name + "\">"));
  }

  res = Client().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string("omra-agent\0-c\0a.toml", 21));

  res = Client().Get("/debug/pprof/goroutine");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("\nthread " + std::to_string(::getpid()) + " ["));
  EXPECT_THAT(res->body, StartsWith("threads: "));

  res = Client().Get("/debug/pprof/threadcreate");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, StartsWith("threadcreate profile: total "));

  res = Client().Get("/debug/pprof/heap");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, AllOf(HasSubstr("VmRSS:"), HasSubstr("in_use_bytes ")));

  for (const char* kind : {"allocs", "block", "mutex", "profile", "trace"}) {
    res = Client().Get(std::string("/debug/pprof/") + kind);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501) << kind;
    EXPECT_THAT(res->body, HasSubstr("is not available")) << kind;
  }

  res = Client().Get("/debug/pprof/symbol");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "num_symbols: 1\n");
  char address[32];
  std::snprintf(address, sizeof(address), "%p",
                reinterpret_cast<void*>(static_cast<json (*)()>(&RouteTable)));
  res = Client().Post("/debug/pprof/symbol", std::string(address) + "+0x1+nonsense", "text/plain");
  ASSERT_TRUE(res);
  const auto one_line_for_route_table = AllOf(StartsWith(std::string(address) + " omra::api::RouteTable"),
                                              testing::EndsWith("()\n"), Not(HasSubstr("\n0x")));
  EXPECT_THAT(res->body, one_line_for_route_table);
  res = Client().Get("/debug/pprof/symbol?" + std::string(address) + "+0x2");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, one_line_for_route_table);
}

TEST_F(ApiTest, MetricsParseAsPrometheusTextAndMove) {
  std::shared_ptr<selfmetrics::PipelineMetrics> m = selfmetrics::ForPipeline("3", metrics_);
  ASSERT_TRUE(metrics_.NewGaugeFunc("local_cache_read_over", {{"index", "3"}}, [] { return 1.0; }).ok());
  Serve();
  auto res = Client().Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string parsed = test_util::ParsePrometheusText(dir_, res->body);
  EXPECT_THAT(parsed, HasSubstr("counter omra_agent_samples_posted_total [('index', '3')] 0.0\n"));
  EXPECT_THAT(parsed, HasSubstr("gauge local_cache_read_over [('index', '3')] 1.0\n"));

  m->collected->Add(1000);
  m->posted->Add(998);
  m->dropped->Add(2);
  m->last_post_seconds->Set(0.125);
  res = Client().Get("/metrics");
  ASSERT_TRUE(res);
  parsed = test_util::ParsePrometheusText(dir_, res->body);
  EXPECT_THAT(parsed, HasSubstr("counter omra_agent_samples_collected_total [('index', '3')] 1000.0\n"));
  EXPECT_THAT(parsed, HasSubstr("counter omra_agent_samples_posted_total [('index', '3')] 998.0\n"));
  EXPECT_THAT(parsed, HasSubstr("counter omra_agent_samples_dropped_total [('index', '3')] 2.0\n"));
  EXPECT_THAT(parsed, HasSubstr("gauge omra_agent_last_post_duration_seconds [('index', '3')] 0.125\n"));
}

TEST(SymbolTest, LooksUpOnlyWellFormedAddresses) {
  EXPECT_EQ(LookupSymbols(""), "");
  EXPECT_EQ(LookupSymbols("+++zz+0x+-1"), "");
}

}  // namespace
}  // namespace omra::api
