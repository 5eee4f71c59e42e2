// The heartbeater against fake agent masters registered in a real etcd (the
// shared CTest fixture) and discovered through the naming facade.
#include "app/heartbeater.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "etcd_fixture/etcd_fixture.h"
#include "fake_master.h"
#include "fake_receiver.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "naming/fake_registry.h"
#include "nlohmann/json.hpp"
#include "reporter/reporter.h"
#include "test_util/loopback.h"

namespace omra::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kIp[] = "10.20.30.40";
constexpr char kToken[] = "tok-123";

bool WaitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// One fake master with its task file, registered in etcd while it lives.
struct Master {
  std::string task_file;
  std::unique_ptr<tools::FakeMaster> server;
  naming::App app;
};

// Drains the plugin queue into a list.
class RecordingConsumer : public metric::Consumer {
 public:
  void Consume(metric::SampleQueue& queue) override {
    while (std::optional<metric::MetricSample> s = queue.Receive()) {
      std::lock_guard lock(mu_);
      samples_.push_back(s->Metric);
    }
  }
  std::vector<std::string> Samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> samples_;
};

class HeartbeaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = omra::testing::FixtureEndpoint();
    ASSERT_FALSE(endpoint_.empty()) << "run through ctest: the etcd fixture is missing";
    naming::Options o;
    o.retry_base = milliseconds(10);
    o.logger = naming::LineLogger([](std::string_view) {});
    o.stdout_writer = [](std::string_view) {};
    naming_ = naming::New(naming::Config{"etcd", {endpoint_}, "", ""}, std::move(o));
    dir_ = std::filesystem::temp_directory_path() /
           ("hb-" + std::to_string(::getpid()) + "-" + name_);
    std::filesystem::create_directories(dir_);
    options_.version = "9.8.7";
    options_.call_timeout = milliseconds(500);
    options_.pools = &pools_;
    options_.jobs = &jobs_;
    options_.klog = &klog_;
    options_.plugins.AddNewPlugins = [this](const PluginTable& t, metric::SampleQueue& q,
                                            const log::Log&) {
      PluginEvent("add", t);
      if (on_add_) on_add_(q);
    };
    options_.plugins.DelNoUsePlugins = [this](const PluginTable& t) { PluginEvent("del", t); };
    options_.plugins.ClearAllPlugins = [this] { PluginEvent("clear", {}); };
  }

  void TearDown() override {
    for (Master& m : masters_) {
      Deregister(m);
      m.server->Stop();
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts a fake master serving `tasks` (on `port`, any when 0) and registers it.
  Master& AddMaster(const json& tasks, int port = 0) {
    Master m;
    m.task_file = (dir_ / ("tasks-" + std::to_string(masters_.size()) + ".json")).string();
    WriteTasks(m.task_file, tasks);
    tools::FakeMasterOptions o;
    o.port = port;
    o.task_file = m.task_file;
    o.expect_token = kToken;
    m.server = std::make_unique<tools::FakeMaster>(o);
    EXPECT_TRUE(m.server->Start().ok());
    m.app = naming::NewApp(name_, "127.0.0.1", m.server->port());
    masters_.push_back(std::move(m));
    Register(masters_.back());
    return masters_.back();
  }

  void Register(const Master& m) {
    omra::testing::ProcessResult r =
        omra::testing::Etcdctl(endpoint_, {"put", Key(m.app), m.app.String()});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  void Deregister(const Master& m) { omra::testing::Etcdctl(endpoint_, {"del", Key(m.app)}); }
  static std::string Key(const naming::App& app) {
    return "/naming/" + app.Name + "/" + app.Host + "_" + std::to_string(app.Port);
  }

  // Replaces the file whole, so the master never reads half of it.
  static void WriteTasks(const std::string& path, const json& tasks) {
    {
      std::ofstream out(path + ".tmp");
      out << tasks.dump();
    }
    std::filesystem::rename(path + ".tmp", path);
  }

  std::unique_ptr<HeartBeater> NewHeartBeater() {
    return std::make_unique<HeartBeater>(name_, naming_, ring_, logger_, kIp, kToken, options_);
  }

  void PluginEvent(const std::string& what, const PluginTable& table) {
    std::string keys;
    for (const auto& [key, task] : table) keys += (keys.empty() ? "" : ",") + key;
    std::lock_guard lock(mu_);
    plugin_events_.push_back(keys.empty() ? what : what + ":" + keys);
  }
  std::vector<std::string> PluginEvents() {
    std::lock_guard lock(mu_);
    std::vector<std::string> events;
    events.swap(plugin_events_);
    return events;
  }

  // Number of log entries with this message; optionally clears the log.
  int Logged(const std::string& msg) const {
    int n = 0;
    for (const std::string& line : sink_->Lines()) {
      json entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("msg", "") == msg) ++n;
    }
    return n;
  }
  json LoggedField(const std::string& msg, const std::string& field) const {
    json found;
    for (const std::string& line : sink_->Lines()) {
      json entry = json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("msg", "") == msg) found = entry[field];
    }
    return found;
  }

  std::vector<std::uint64_t> JobIds() const {
    std::vector<std::uint64_t> ids;
    for (const master::ProcessTask& t : jobs_.GetJobs()) ids.push_back(t.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  const std::string name_ = std::string("agentmaster-") +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string endpoint_;
  std::shared_ptr<naming::Naming> naming_;
  std::filesystem::path dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Log logger_{sink_, log::Level::kDebug};
  std::shared_ptr<hashring::HashRing> ring_ = std::make_shared<hashring::HashRing>(50000);
  master::ConnPools pools_;
  master::TaskRegistry jobs_{std::tmpfile()};
  config::KlogConfCache klog_;
  HeartbeaterOptions options_;
  std::function<void(metric::SampleQueue&)> on_add_;
  std::deque<Master> masters_;
  metric::SampleQueue unused_queue_{1000};
  std::mutex mu_;
  std::vector<std::string> plugin_events_;  // guarded by mu_
};

const json kFirstTasks = {
    {"tasks",
     {{{"ID", 1}, {"Name", "web"}, {"Conditions", {{{"Mode", "MatchArgv"}, {"Keyword", "nginx"}}}}},
      {{"ID", 2}, {"Name", "ssh"}}}},
    {"ports", {22, 80}},
    {"plugins",
     {{{"MetricUuid", "disk.check"}, {"Name", "a.sh"}, {"MD5", "0123abcd"}},
      {{"MetricUuid", "unsigned"}, {"Name", "b.sh"}}}},
    {"rules", {{{"ID", 3}, {"Name", "Out of memory"}, {"ShortName", "oom"}}}}};

TEST_F(HeartbeaterTest, EachTickReplacesTasksPortsPluginsAndRules) {
  Master& m = AddMaster(kFirstTasks);
  std::unique_ptr<HeartBeater> hb = NewHeartBeater();

  hb->Tick(unused_queue_);
  EXPECT_THAT(JobIds(), ElementsAre(1, 2));
  EXPECT_THAT(*jobs_.Ports(), ElementsAre(22, 80));
  // Only the plugin with an MD5 is handed on: stale ones go first, then new ones start.
  EXPECT_THAT(PluginEvents(), ElementsAre("del:disk.check", "add:disk.check"));
  ASSERT_EQ(klog_.GetItems().size(), 1u);
  EXPECT_EQ(klog_.GetItems()[0].Name, "Out of memory");
  EXPECT_EQ(klog_.GetItems()[0].ShortName, "oom");
  EXPECT_EQ(LoggedField("[PortJobs]:", "ports"), json({22, 80}));
  EXPECT_EQ(LoggedField("[ProcessJobs]:", "process").size(), 2u);
  EXPECT_EQ(LoggedField("[PluginJobs]:", "plugins").size(), 2u);
  EXPECT_EQ(LoggedField("klog config count", "count"), 1);

  // The version twice per tick, every request with the host IP and token.
  EXPECT_EQ(m.server->CallCount("Heartbeat"), 2u);
  EXPECT_EQ(m.server->CallCount("GetHostTask"), 1u);
  EXPECT_EQ(m.server->CallCount("KernalLogConf"), 1u);
  for (const tools::RecordedCall& call : m.server->Calls()) {
    SCOPED_TRACE(call.json);
    const json record = json::parse(call.json);
    if (call.method == "Heartbeat") {
      EXPECT_EQ(record["request"], json({{"ClientUuid", kIp}, {"Version", "9.8.7"}}));
    } else {
      EXPECT_EQ(record["token_ok"], true);
      EXPECT_EQ(record["request"].value(call.method == "GetHostTask" ? "ClientUuid" : "IP", ""),
                kIp);
    }
  }

  // Next answer: no process tasks, other ports, only an unsigned plugin, no rules.
  WriteTasks(m.task_file, {{"ports", {443}}, {"plugins", {{{"MetricUuid", "x"}, {"MD5", ""}}}}});
  hb->Tick(unused_queue_);
  EXPECT_THAT(JobIds(), IsEmpty());
  EXPECT_THAT(*jobs_.Ports(), ElementsAre(443));
  EXPECT_THAT(PluginEvents(), ElementsAre("clear"));
  EXPECT_EQ(Logged("empty plugins from heartbeat, clear all task"), 1);
  // An empty rule list keeps the rules in force.
  EXPECT_EQ(klog_.GetItems().size(), 1u);
  EXPECT_EQ(m.server->CallCount("Heartbeat"), 4u);
}

TEST_F(HeartbeaterTest, HostKeepsItsMasterWhileAnotherComesAndGoes) {
  Master& a = AddMaster(kFirstTasks);
  Master& b = AddMaster(kFirstTasks);
  std::unique_ptr<HeartBeater> hb = NewHeartBeater();
  ASSERT_TRUE(WaitFor([&] { return naming_->DiscoverAll(name_)->size() == 2; }));

  hb->Tick(unused_queue_);
  // The host's master is the owner of the host IP on a ring of both.
  hashring::HashRing both(50000);
  both.Set({a.server->address(), b.server->address()});
  const std::string owner = *both.Get(kIp);
  Master& mine = owner == a.server->address() ? a : b;
  Master& other = owner == a.server->address() ? b : a;
  for (int tick = 0; tick < 2; ++tick) hb->Tick(unused_queue_);
  EXPECT_EQ(mine.server->CallCount("GetHostTask"), 3u);
  EXPECT_EQ(other.server->CallCount(""), 0u);

  Deregister(other);
  ASSERT_TRUE(WaitFor([&] { return naming_->DiscoverAll(name_)->size() == 1; }));
  hb->Tick(unused_queue_);
  EXPECT_EQ(mine.server->CallCount("GetHostTask"), 4u);
  EXPECT_EQ(other.server->CallCount(""), 0u);
}

TEST_F(HeartbeaterTest, WithoutARegisteredMasterNothingChanges) {
  jobs_.UpdateJobs({master::ProcessTask()});
  jobs_.SetPorts({8080});
  klog_.UpdateKlogConfCache({config::KlogConf{1, "panic", "", "p"}});
  std::unique_ptr<HeartBeater> hb = NewHeartBeater();

  hb->Tick(unused_queue_);
  EXPECT_EQ(Logged("get agent master address from ring failed"), 2);
  EXPECT_EQ(Logged("register find failed"), 0);
  hb->Tick(unused_queue_);
  EXPECT_EQ(Logged("get agent master address from ring failed"), 4);
  EXPECT_THAT(JobIds(), ElementsAre(0));
  EXPECT_THAT(*jobs_.Ports(), ElementsAre(8080));
  EXPECT_EQ(klog_.GetItems().size(), 1u);
  EXPECT_THAT(PluginEvents(), IsEmpty());
}

TEST_F(HeartbeaterTest, HungMasterDoesNotStopTheTicks) {
  Master& m = AddMaster(kFirstTasks);
  m.server->SetDelay(std::chrono::seconds(60));
  options_.period = milliseconds(50);
  options_.call_timeout = milliseconds(150);
  std::unique_ptr<HeartBeater> hb = NewHeartBeater();
  RecordingConsumer consumer;
  std::thread loop([&] { hb->Start(consumer); });

  // Every tick: two version reports and two fetches, each given up at its deadline.
  const bool ticking = WaitFor([&] { return Logged("grpc exec kernal jobs failed") >= 3; });
  hb->Stop();
  loop.join();
  ASSERT_TRUE(ticking) << sink_->Text();
  EXPECT_GE(Logged("report version failed"), 6);
  EXPECT_GE(Logged("grpc exec monitor jobs failed"), 3);
  EXPECT_THAT(LoggedField("grpc exec monitor jobs failed", "error").get<std::string>(),
              ::testing::HasSubstr("DeadlineExceeded"));
  EXPECT_THAT(JobIds(), IsEmpty());
}

TEST_F(HeartbeaterTest, RestartedMasterIsUsedAgainOnceBack) {
  const int port = test_util::FreeLoopbackPort();
  Master& m = AddMaster(kFirstTasks, port);
  std::unique_ptr<HeartBeater> hb = NewHeartBeater();
  hb->Tick(unused_queue_);
  ASSERT_THAT(JobIds(), ElementsAre(1, 2));

  m.server->Stop();
  hb->Tick(unused_queue_);
  EXPECT_EQ(Logged("grpc exec monitor jobs failed"), 1);
  EXPECT_THAT(JobIds(), ElementsAre(1, 2)) << "an unreachable master keeps the last tasks";

  WriteTasks(m.task_file, {{"tasks", {{{"ID", 7}, {"Name", "back"}}}}});
  tools::FakeMasterOptions o;
  o.port = port;
  o.task_file = m.task_file;
  m.server = std::make_unique<tools::FakeMaster>(o);
  ASSERT_TRUE(m.server->Start().ok());
  // Reconnect attempts back off to at most 5 s, less than one 10 s heartbeat period.
  const auto back = Clock::now();
  ASSERT_TRUE(WaitFor(
      [&] {
        hb->Tick(unused_queue_);
        return JobIds() == std::vector<std::uint64_t>{7};
      },
      milliseconds(10000)))
      << sink_->Text();
  EXPECT_LT(Clock::now() - back, std::chrono::seconds(10));
}

TEST_F(HeartbeaterTest, StartWaitsOnePeriodAndFeedsPluginSamplesToTheConsumer) {
  AddMaster(kFirstTasks);
  options_.period = milliseconds(300);
  std::atomic<Clock::rep> first_add{0};
  on_add_ = [&](metric::SampleQueue& q) {
    Clock::rep expected = 0;
    first_add.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
    q.Send(metric::NewMetric("disk.check", kIp, 1));
  };
  std::unique_ptr<HeartBeater> hb = NewHeartBeater();
  RecordingConsumer consumer;
  const auto started = Clock::now();
  std::thread loop([&] { hb->Start(consumer); });
  const bool fed = WaitFor([&] { return consumer.Samples().size() >= 2; });
  hb->Stop();
  loop.join();
  ASSERT_TRUE(fed);
  EXPECT_THAT(consumer.Samples(), ::testing::Each(std::string("disk.check")));
  EXPECT_GE(Clock::time_point(Clock::duration(first_add.load())) - started, options_.period);
  EXPECT_THAT(JobIds(), ElementsAre(1, 2));
}

// In the agent the plugin queue is attached to the plugin reporter, whose
// shared send task drains it: plugin samples reach the receiver, and a
// shutdown while some are still held keeps them for the next run.
TEST_F(HeartbeaterTest, PluginQueueAttachedToTheReporterDeliversAndPersists) {
  tools::FakeReceiverOptions ro;
  ro.expect_token = kToken;
  ro.expect_namespace = "plugins-ns";
  tools::FakeReceiver receiver(ro);
  ASSERT_TRUE(receiver.Start().ok());
  const naming::App receiver_app = naming::NewApp(name_ + "-receiver", "127.0.0.1", receiver.port());
  ASSERT_EQ(omra::testing::Etcdctl(endpoint_, {"put", Key(receiver_app), receiver_app.String()})
                .exit_code,
            0);
  reporter::Options ro_rep;
  ro_rep.logger = logger_;
  ro_rep.ring_key = kIp;
  ro_rep.http_timeout = std::chrono::seconds(5);  // delivered directly even on a busy machine
  ro_rep.flush_period = milliseconds(100);
  const auto new_reporter = [&] {
    auto r = reporter::TryNewMetricReporter(naming_, dir_.string(), "plugin", kToken, "plugins-ns",
                                            receiver_app.Name, ro_rep);
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? std::move(*r) : nullptr;
  };

  AddMaster(kFirstTasks);
  options_.period = milliseconds(100);
  std::atomic<int> sent{0};
  on_add_ = [&](metric::SampleQueue& q) {
    if (q.Send(metric::NewMetric("disk.check", kIp, 1))) ++sent;
  };
  const auto run = [&](reporter::MetricReporter& rep, const std::function<bool()>& until) {
    std::unique_ptr<HeartBeater> hb = NewHeartBeater();
    std::thread loop([&] {
      hb->Start([&rep](std::shared_ptr<metric::SampleQueue> q) { rep.Attach(std::move(q)); });
    });
    const bool reached = WaitFor(until);
    hb->Stop();
    loop.join();
    return reached;
  };

  // Delivered by the send task while the heartbeater ticks; stopping the
  // heartbeater closes the queue and the reporter lets go of it.
  std::unique_ptr<reporter::MetricReporter> rep = new_reporter();
  ASSERT_NE(rep, nullptr);
  ASSERT_TRUE(run(*rep, [&] { return receiver.AcceptedSampleCount() >= 2; })) << sink_->Text();
  EXPECT_TRUE(rep->WaitStopped(Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(receiver.AcceptedSampleCount(), static_cast<std::size_t>(sent.load()));
  rep.reset();

  // Shut down while the samples wait for a tick that never comes: they are
  // written to the file queue and the next reporter on it delivers them.
  ro_rep.flush_period = std::chrono::hours(1);
  const std::size_t before = receiver.AcceptedSampleCount();
  sent = 0;
  rep = new_reporter();
  ASSERT_NE(rep, nullptr);
  ASSERT_TRUE(run(*rep, [&] {
    if (sent.load() < 2) return false;
    return reporter::PersistAll(Clock::now() + std::chrono::seconds(5));
  }));
  EXPECT_EQ(receiver.AcceptedSampleCount(), before) << "a shutdown posts nothing";
  rep.reset();
  ro_rep.flush_period = milliseconds(100);
  rep = new_reporter();
  ASSERT_NE(rep, nullptr);
  EXPECT_TRUE(receiver.WaitForAcceptedSamples(before + static_cast<std::size_t>(sent.load()),
                                              milliseconds(5000)));
  EXPECT_EQ(receiver.AcceptedSampleCount(), before + static_cast<std::size_t>(sent.load()));
  rep.reset();
  omra::testing::Etcdctl(endpoint_, {"del", Key(receiver_app)});
  receiver.Stop();
}

TEST_F(HeartbeaterTest, FailedRegistryLookupRefreshesNothing) {
  auto registry = std::make_shared<naming::testing::FakeRegistry>();
  registry->SetAnswer(name_, absl::UnavailableError("registry down"));
  naming::Options o;
  o.logger = naming::LineLogger([](std::string_view) {});
  o.stdout_writer = [](std::string_view) {};
  naming_ = std::make_shared<naming::Naming>(registry, std::make_shared<naming::Random>(), o);
  jobs_.SetPorts({22});
  std::unique_ptr<HeartBeater> hb = NewHeartBeater();

  // The facade answers a failed first read with an empty list, so the ring is
  // empty and both steps give up.
  hb->Tick(unused_queue_);
  EXPECT_EQ(Logged("get agent master address from ring failed"), 2);
  EXPECT_THAT(*jobs_.Ports(), ElementsAre(22));
  EXPECT_THAT(PluginEvents(), IsEmpty());
}

}  // namespace
}  // namespace omra::app
