#include "naming/naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_registry.h"

namespace omra::naming {

// Looks into the facade's request-merging groups.
class NamingPeer {
 public:
  static int RegisterWaiters(const Naming& n, const App& app) {
    return n.registrations_.Waiters(app.String());
  }
};

namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using testing::FakeRegistry;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

using std::chrono::milliseconds;

const App kA = NewApp("receiver", "10.0.0.1", 8080);
const App kB = NewApp("receiver", "10.0.0.2", 8080);
const App kM = NewApp("master", "10.0.0.9", 9090);

// Collects what the facade writes: diagnostics lines and the stdout text.
struct Outputs {
  std::mutex mu;
  std::vector<std::string> lines;
  std::string out;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::string Out() {
    std::lock_guard lock(mu);
    return out;
  }
};

class NamingTest : public ::testing::Test {
 protected:
  // Builds the facade with short periods: re-read every sync, retries from 10 ms.
  Naming& Make(milliseconds sync = std::chrono::hours(1), milliseconds retry = milliseconds(10)) {
    Options o;
    o.sync_period = sync;
    o.retry_base = retry;
    o.retry_max = std::max(retry, milliseconds(40));
    o.logger = LineLogger([this](std::string_view line) {
      std::lock_guard lock(outputs_.mu);
      outputs_.lines.emplace_back(line);
    });
    o.stdout_writer = [this](std::string_view text) {
      std::lock_guard lock(outputs_.mu);
      outputs_.out.append(text);
    };
    naming_ = std::make_unique<Naming>(registry_, std::make_shared<Random>(), std::move(o));
    return *naming_;
  }

  std::vector<App> DiscoverAll(const std::string& name) {
    absl::StatusOr<std::vector<App>> apps = naming_->DiscoverAll(name);
    EXPECT_TRUE(apps.ok()) << apps.status();
    return apps.ok() ? *apps : std::vector<App>{};
  }

  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  Outputs outputs_;
  std::unique_ptr<Naming> naming_;
};

// A port from a registry value is taken only as an integer from 0 to 65535;
// anything else makes the record undecodable (the drivers log and skip it).
TEST(ParseAppTest, PortMustBeAnIntegerFrom0To65535) {
  for (const char* port : {"0", "80", "65535"}) {
    absl::StatusOr<App> app = ParseApp(std::string(R"({"name":"s","port":)") + port + "}");
    ASSERT_TRUE(app.ok()) << port << ": " << app.status();
    EXPECT_EQ(app->Port, std::stoll(port));
  }
  for (const char* port : {"80.5", "-1", "65536", "1e300", "-1e300", "18446744073709551615",
                           "\"80\"", "true", "{}"}) {
    absl::StatusOr<App> app = ParseApp(std::string(R"({"name":"s","port":)") + port + "}");
    ASSERT_FALSE(app.ok()) << port;
    EXPECT_THAT(std::string(app.status().message()),
                ::testing::HasSubstr("is not an integer from 0 to 65535"))
        << port;
  }
}

TEST(RetryDelayTest, DoublesFromBaseUpToMax) {
  struct Case {
    int failures;
    long long want_ms;
  } cases[] = {{1, 100}, {2, 200}, {3, 400}, {7, 6400}, {8, 10000}, {9, 10000}, {1000, 10000}};
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelay(c.failures, milliseconds(100), std::chrono::seconds(10)).count(),
              c.want_ms)
        << "after " << c.failures << " failures";
  }
}

TEST_F(NamingTest, FirstDiscoverReadsRegistryAndStartsOneTask) {
  registry_->SetAnswer("receiver", std::vector<App>{kA, kB});
  Make();
  EXPECT_FALSE(naming_->Watched("receiver"));
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA, kB));
  EXPECT_TRUE(naming_->Watched("receiver"));
  EXPECT_EQ(naming_->TaskCount(), 1u);
  EXPECT_TRUE(Eventually([&] { return registry_->watch_calls == 1; }));
  // Cached now: the next lookups do not touch the registry, and start nothing.
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA, kB));
  EXPECT_EQ(registry_->discover_calls, 1);
  EXPECT_EQ(naming_->TaskCount(), 1u);
}

TEST_F(NamingTest, ConcurrentFirstLookupsShareOneReadAndStartOneTask) {
  std::promise<void> open;
  registry_->discover_gate = open.get_future().share();
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  Make();
  constexpr int kCallers = 8;
  std::vector<std::future<std::vector<App>>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return DiscoverAll("receiver"); }));
  }
  // One read is in the registry; the other callers wait for it.
  ASSERT_TRUE(Eventually([&] { return registry_->discover_waiting == 1; }));
  std::this_thread::sleep_for(milliseconds(20));
  open.set_value();
  for (auto& r : results) EXPECT_THAT(r.get(), ElementsAre(kA));
  EXPECT_EQ(registry_->discover_calls, 1);
  EXPECT_EQ(naming_->TaskCount(), 1u);
}

TEST_F(NamingTest, ServiceWithoutInstancesIsAskedForEveryTime) {
  Make();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_THAT(DiscoverAll("receiver"), IsEmpty());
    EXPECT_EQ(registry_->discover_calls, i);
  }
  EXPECT_EQ(naming_->TaskCount(), 1u);
}

TEST_F(NamingTest, FailedReadYieldsEmptyListAndKeepsCache) {
  Make();
  naming_->container().Set("receiver", {});
  registry_->SetAnswer("receiver", absl::UnavailableError("connection refused"));
  EXPECT_THAT(DiscoverAll("receiver"), IsEmpty());
  EXPECT_TRUE(naming_->container().Has("receiver"));
  // The registry comes back: the next call reads it again.
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA));
  EXPECT_EQ(registry_->discover_calls, 2);
}

TEST_F(NamingTest, DiscoverPicksFromListOrFailsWhenEmpty) {
  registry_->SetAnswer("receiver", std::vector<App>{kA, kB});
  Make();
  absl::StatusOr<App> one = naming_->Discover("receiver");
  ASSERT_TRUE(one.ok()) << one.status();
  EXPECT_TRUE(*one == kA || *one == kB);
  absl::StatusOr<App> none = naming_->Discover("nothing");
  EXPECT_EQ(none.status().message(), "no endpoints available");
}

TEST_F(NamingTest, WatchResponsesReplaceTheCachedList) {
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  Make();
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA));
  ASSERT_TRUE(registry_->shared_stream->Send(WatchResponse{"receiver", {kB}, false, {}}));
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("receiver") == std::vector{kB}; }));
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kB));
  EXPECT_EQ(registry_->discover_calls, 1);
  EXPECT_EQ(outputs_.Out(), "");
}

TEST_F(NamingTest, ResponseAboutAnotherNameIsFiledUnderThatNameAndReported) {
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  Make();
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA));
  ASSERT_TRUE(registry_->shared_stream->Send(WatchResponse{"master", {kM}, false, {}}));
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("master") == std::vector{kM}; }));
  EXPECT_EQ(outputs_.Out(),
            "watch loop given appname receiver != watch response appname :master !!!!!");
  EXPECT_THAT(naming_->container().Get("receiver"), ElementsAre(kA));
}

TEST_F(NamingTest, ResponseWithErrorIsLoggedAndLeavesCache) {
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  Make();
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA));
  ASSERT_TRUE(registry_->shared_stream->Send(
      WatchResponse{"", {}, false, absl::OutOfRangeError("required revision has been compacted")}));
  ASSERT_TRUE(Eventually([&] { return !outputs_.Lines().empty(); }));
  EXPECT_THAT(outputs_.Lines()[0],
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} naming: watch "
                           "response error: required revision has been compacted\n"));
  EXPECT_THAT(naming_->container().Get("receiver"), ElementsAre(kA));
  EXPECT_FALSE(naming_->container().Has(""));
  EXPECT_EQ(registry_->watch_calls, 1);
}

TEST_F(NamingTest, CancelledOrClosedWatchIsStartedAgain) {
  registry_->fresh_streams = true;
  Make();
  DiscoverAll("receiver");
  ASSERT_TRUE(Eventually([&] { return registry_->Stream(0) != nullptr; }));
  ASSERT_TRUE(registry_->Stream(0)->Send(
      WatchResponse{"", {}, true, absl::UnavailableError("lost leader")}));
  ASSERT_TRUE(Eventually([&] { return registry_->Stream(1) != nullptr; }));
  registry_->Stream(1)->Close();
  ASSERT_TRUE(Eventually([&] { return registry_->Stream(2) != nullptr; }));
  // The third watch works: responses reach the cache again.
  ASSERT_TRUE(registry_->Stream(2)->Send(WatchResponse{"receiver", {kA}, false, {}}));
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("receiver") == std::vector{kA}; }));
}

// A cancellation that names another watched service restarts that service's
// watch; the task that received it keeps its own watch.
TEST_F(NamingTest, CancellationAboutAnotherNameRestartsThatNamesWatch) {
  registry_->fresh_streams = true;
  Make();
  DiscoverAll("receiver");
  ASSERT_TRUE(Eventually([&] { return registry_->Stream(0) != nullptr; }));
  DiscoverAll("master");
  ASSERT_TRUE(Eventually([&] { return registry_->Stream(1) != nullptr; }));
  ASSERT_TRUE(registry_->Stream(0)->Send(
      WatchResponse{"master", {}, true, absl::UnavailableError("connection lost")}));
  ASSERT_TRUE(Eventually([&] { return registry_->watch_calls == 3; }));
  EXPECT_THAT(registry_->WatchedNames(), ElementsAre("receiver", "master", "master"));
  // The receiver's task still reads its own stream.
  ASSERT_TRUE(registry_->Stream(0)->Send(WatchResponse{"receiver", {kA}, false, {}}));
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("receiver") == std::vector{kA}; }));
  EXPECT_EQ(registry_->watch_calls, 3);
}

TEST_F(NamingTest, FailingWatchIsRetriedWithGrowingDelay) {
  registry_->watch_error = absl::UnimplementedError("implement me");
  Make();
  const auto start = std::chrono::steady_clock::now();
  DiscoverAll("receiver");
  // Delays 10, 20, 40, 40 ms: the fifth attempt comes after at least 110 ms.
  ASSERT_TRUE(Eventually([&] { return registry_->watch_calls >= 5; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(110));
}

TEST_F(NamingTest, PeriodicReReadRefreshesCache) {
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  Make(milliseconds(15));
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA));
  registry_->SetAnswer("receiver", std::vector<App>{kA, kB});
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("receiver").size() == 2; }));
  // An empty answer is stored as well.
  registry_->SetAnswer("receiver", std::vector<App>{});
  EXPECT_TRUE(Eventually([&] {
    return naming_->container().Has("receiver") && naming_->container().Get("receiver").empty();
  }));
  // A failed re-read leaves the cache alone.
  registry_->SetAnswer("receiver", std::vector<App>{kB});
  ASSERT_TRUE(Eventually([&] { return naming_->container().Get("receiver").size() == 1; }));
  registry_->SetAnswer("receiver", absl::UnavailableError("down"));
  const int calls = registry_->discover_calls;
  ASSERT_TRUE(Eventually([&] { return registry_->discover_calls >= calls + 2; }));
  EXPECT_THAT(naming_->container().Get("receiver"), ElementsAre(kB));
}

// A task waits for its stream, its next re-read or its retry delay, an hour
// each here; destroying the facade still ends it at once.
TEST_F(NamingTest, DestructionWakesATaskBlockedOnItsStreamOrItsRetryDelay) {
  struct Case {
    const char* what;
    absl::Status watch_error;
  } cases[] = {{"blocked on the watch stream", absl::OkStatus()},
               {"waiting to retry a failed watch", absl::UnimplementedError("implement me")}};
  for (const Case& c : cases) {
    registry_ = std::make_shared<FakeRegistry>();
    registry_->watch_error = c.watch_error;
    Make(std::chrono::hours(1), std::chrono::hours(1));
    DiscoverAll("receiver");
    ASSERT_TRUE(Eventually([&] { return registry_->watch_calls == 1; })) << c.what;
    std::this_thread::sleep_for(milliseconds(20));  // let the task block
    auto destroyed = std::async(std::launch::async, [&] { naming_.reset(); });
    EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.what;
  }
}

TEST_F(NamingTest, ReReadsGoOnWhileAFailedWatchWaitsToRetry) {
  registry_->watch_error = absl::UnimplementedError("implement me");
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  Make(milliseconds(15), std::chrono::hours(1));
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA));
  registry_->SetAnswer("receiver", std::vector<App>{kB});
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("receiver") == std::vector{kB}; }));
  EXPECT_EQ(registry_->watch_calls, 1);
}

// A registry with a loop of its own: the facade follows every name there.
class NamingLoopTest : public NamingTest {
 protected:
  NamingLoopTest() {
    loop_ = std::make_shared<testing::LoopingRegistry>();
    registry_ = loop_;
  }
  ~NamingLoopTest() override { naming_.reset(); }  // before the registry's loop stops

  std::shared_ptr<testing::LoopingRegistry> loop_;
};

TEST_F(NamingLoopTest, EveryNameIsFollowedOnTheRegistrysLoopWithoutTasksOfItsOwn) {
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  Make();
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA));
  EXPECT_THAT(DiscoverAll("master"), IsEmpty());
  EXPECT_EQ(naming_->TaskCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return loop_->HasSink("receiver") && loop_->HasSink("master"); }));
  loop_->Deliver("receiver", WatchResponse{"receiver", {kB}, false, {}});
  loop_->Deliver("master", WatchResponse{"master", {kM}, false, {}});
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("receiver") == std::vector{kB}; }));
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("master") == std::vector{kM}; }));
  // An error response is logged and changes nothing.
  loop_->Deliver("receiver", WatchResponse{"", {}, false, absl::OutOfRangeError("compacted")});
  ASSERT_TRUE(Eventually([&] { return !outputs_.Lines().empty(); }));
  EXPECT_THAT(outputs_.Lines()[0], HasSubstr("naming: watch response error: compacted\n"));
  EXPECT_THAT(naming_->container().Get("receiver"), ElementsAre(kB));
  EXPECT_EQ(registry_->watch_calls, 2);
  EXPECT_EQ(outputs_.Out(), "");
}

TEST_F(NamingLoopTest, CancelledWatchIsStartedAgainWithGrowingDelayAndReReadsGoOn) {
  registry_->watch_error = absl::UnavailableError("no leader");
  registry_->SetAnswer("receiver", std::vector<App>{kA});
  Make(milliseconds(15));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(DiscoverAll("receiver"), ElementsAre(kA));
  // Delays 10, 20, 40, 40 ms: the fifth attempt comes after at least 110 ms.
  ASSERT_TRUE(Eventually([&] { return registry_->watch_calls >= 5; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(110));
  // Meanwhile the re-reads keep the cache current.
  registry_->SetAnswer("receiver", std::vector<App>{kB});
  EXPECT_TRUE(Eventually([&] { return naming_->container().Get("receiver") == std::vector{kB}; }));
  // The watch works again; when it is cancelled later, it is started again.
  {
    std::lock_guard lock(registry_->mu);
    registry_->watch_error = absl::OkStatus();
  }
  ASSERT_TRUE(Eventually([&] { return loop_->HasSink("receiver"); }));
  const int calls = registry_->watch_calls;
  loop_->Deliver("receiver", WatchResponse{"receiver", {}, true, absl::UnavailableError("lost")});
  ASSERT_TRUE(Eventually([&] { return registry_->watch_calls == calls + 1; }));
}

// Destroying the facade leaves nothing of it on the loop: work it posted and
// responses to its sinks that come later find it gone.
TEST_F(NamingLoopTest, DestroyedFacadeIsNotCalledFromTheLoop) {
  Make(milliseconds(5));
  DiscoverAll("receiver");
  ASSERT_TRUE(Eventually([&] { return loop_->HasSink("receiver"); }));
  naming_.reset();
  loop_->Deliver("receiver", WatchResponse{"receiver", {kA}, false, {}});
  const int reads = registry_->discover_calls;
  std::this_thread::sleep_for(milliseconds(50));  // several re-read periods
  EXPECT_EQ(registry_->discover_calls, reads);
}

TEST_F(NamingTest, RegisterTriesThreeTimesWithDelaysAndReturnsLastError) {
  registry_->register_results = {absl::UnavailableError("e1"), absl::UnavailableError("e2"),
                                 absl::UnavailableError("e3")};
  Make();
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<NotifyStream> stream = naming_->Register(kA);
  // 10 + 20 + 40 ms of delays.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(70));
  EXPECT_EQ(stream.status().message(), "e3");
  EXPECT_EQ(registry_->register_calls, 3);
  std::vector<std::string> lines = outputs_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("naming: Register error: e1, app: " + kA.String() + "\n"));
  EXPECT_THAT(lines[2], HasSubstr("naming: Register error: e3, app: "));
}

TEST_F(NamingTest, RegisterStopsAtFirstSuccess) {
  registry_->register_results = {absl::UnavailableError("e1")};
  Make();
  absl::StatusOr<NotifyStream> stream = naming_->Register(kA);
  ASSERT_TRUE(stream.ok()) << stream.status();
  EXPECT_EQ(*stream, registry_->notify);
  EXPECT_EQ(registry_->register_calls, 2);
  EXPECT_EQ(outputs_.Lines().size(), 1u);
}

TEST_F(NamingTest, DeregisterRetriesAndLogs) {
  registry_->deregister_results = {absl::UnavailableError("d1"), absl::UnavailableError("d2"),
                                   absl::UnavailableError("d3")};
  Make();
  EXPECT_EQ(naming_->Deregister(kA).message(), "d3");
  EXPECT_EQ(registry_->deregister_calls, 3);
  ASSERT_EQ(outputs_.Lines().size(), 3u);
  EXPECT_THAT(outputs_.Lines()[1], HasSubstr("naming: Deregister error: d2, app: " + kA.String()));
  registry_->deregister_results = {absl::UnavailableError("d1")};
  EXPECT_TRUE(naming_->Deregister(kA).ok());
}

TEST_F(NamingTest, ConcurrentRegistersOfOneAppShareOneCall) {
  std::promise<void> open;
  registry_->register_gate = open.get_future().share();
  Make();
  auto first = std::async(std::launch::async, [&] { return naming_->Register(kA); });
  ASSERT_TRUE(Eventually([&] { return registry_->register_calls == 1; }));
  auto second = std::async(std::launch::async, [&] { return naming_->Register(kA); });
  ASSERT_TRUE(Eventually([&] { return NamingPeer::RegisterWaiters(*naming_, kA) == 1; }));
  open.set_value();
  EXPECT_EQ(*first.get(), registry_->notify);
  EXPECT_EQ(*second.get(), registry_->notify);
  EXPECT_EQ(registry_->register_calls, 1);
}

TEST_F(NamingTest, DeregisterDuringRegisterOfSameAppStillDeregisters) {
  // Taking the running Register's outcome would report success for a
  // deregistration that never happened.
  std::promise<void> open;
  registry_->register_gate = open.get_future().share();
  Make();
  auto reg = std::async(std::launch::async, [&] { return naming_->Register(kA); });
  ASSERT_TRUE(Eventually([&] { return registry_->register_calls == 1; }));
  EXPECT_TRUE(naming_->Deregister(kA).ok());
  EXPECT_EQ(registry_->deregister_calls, 1);  // ran while the Register was still waiting
  open.set_value();
  EXPECT_TRUE(reg.get().ok());
}

TEST(ContainerTest, AbsentNameIsEmptyAndEmptyListIsStored) {
  Container c;
  EXPECT_THAT(c.Get("x"), IsEmpty());
  EXPECT_FALSE(c.Has("x"));
  c.Set("x", {kA});
  std::vector<App> held = c.Get("x");
  c.Set("x", {});
  EXPECT_TRUE(c.Has("x"));
  EXPECT_THAT(c.Get("x"), IsEmpty());
  EXPECT_THAT(held, ElementsAre(kA));  // a reader's list is not changed by a later Set
}

TEST(RandomTest, EmptyListFailsAndEveryElementIsChosen) {
  Random r;
  EXPECT_EQ(r.Pick({}).status().message(), "no endpoints available");
  const std::vector<App> apps = {kA, kB, kM};
  std::map<std::string, int> seen;
  for (int i = 0; i < 3000; ++i) ++seen[r.Pick(apps)->Address];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [address, n] : seen) EXPECT_GT(n, 800) << address;
}

TEST(MergeGroupTest, WaitersShareResultAndLaterCallsRunAnew) {
  MergeGroup<int> group;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> runs{0};
  auto slow = [&] {
    ++runs;
    gate.wait();
    return 7;
  };
  auto a = std::async(std::launch::async, [&] { return group.Do("k", slow); });
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  auto b = std::async(std::launch::async, [&] { return group.Do("k", slow); });
  ASSERT_TRUE(Eventually([&] { return group.Waiters("k") == 1; }));
  EXPECT_EQ(group.Do("other", [] { return 1; }), 1);
  open.set_value();
  EXPECT_EQ(a.get(), 7);
  EXPECT_EQ(b.get(), 7);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(group.Do("k", slow), 7);
  EXPECT_EQ(runs, 2);
}

TEST(MergeGroupTest, ExceptionReachesEveryWaiter) {
  MergeGroup<int> group;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<bool> started{false};
  auto a = std::async(std::launch::async, [&] {
    return group.Do("k", [&]() -> int {
      started = true;
      gate.wait();
      throw std::runtime_error("boom");
    });
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto b = std::async(std::launch::async, [&] { return group.Do("k", [] { return 1; }); });
  ASSERT_TRUE(Eventually([&] { return group.Waiters("k") == 1; }));
  open.set_value();
  EXPECT_THROW(a.get(), std::runtime_error);
  EXPECT_THROW(b.get(), std::runtime_error);
}

TEST(LineLoggerTest, PrefixesLocalDateAndTimeAndEndsLine) {
  std::vector<std::string> lines;
  LineLogger logger([&](std::string_view l) { lines.emplace_back(l); });
  logger.Print("naming: something");
  logger.Print("already ended\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                     "naming: something\n"));
  EXPECT_THAT(lines[1], MatchesRegex(".* already ended\n"));
}

}  // namespace
}  // namespace omra::naming
