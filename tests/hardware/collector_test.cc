#include "hardware/collector.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fake_runner.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::hardware {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeRunner;
using testing::ReadFixture;
using namespace std::chrono_literals;

// Records the calls of all boards of one test in one place.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A board that emits one sample per cycle it loaded, named after itself, and
// can be told to fail in any of its operations.
class FakeBoard : public BoardCollector {
 public:
  FakeBoard(std::string name, BoardContext context, CallLog* calls)
      : name_(std::move(name)), context_(std::move(context)), calls_(calls) {}

  std::vector<metric::MetricSample> Collect() override {
    if (throw_in_collect) throw std::runtime_error(name_ + " collect broke");
    return {metric::NewMetric("hw_test_" + name_, context_.ip, loads_.load())};
  }
  void LoadBasicInfo() override {
    calls_->Add(name_ + ".basic");
    ++loads_;
    if (throw_in_load) throw std::runtime_error(name_ + " load broke");
  }
  void LoadSmartInfo() override { calls_->Add(name_ + ".smart"); }

  std::atomic<bool> throw_in_load{false};
  std::atomic<bool> throw_in_collect{false};
  const BoardContext& context() const { return context_; }

 private:
  const std::string name_;
  const BoardContext context_;
  CallLog* calls_;
  std::atomic<int> loads_{0};
};

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest()
      : sink_(std::make_shared<log::MemorySink>()),
        logger_(sink_, log::Level::kDebug),
        runner_(std::make_shared<FakeRunner>()),
        queue_(1000) {
    runner_->On("dmidecode -t1", ReadFixture("dmidecode_t1_supermicro.txt"));
  }

  ~CollectorTest() override { StopAll(); }

  // Builds and starts a collector whose boards are FakeBoards named after
  // their kind word; "unknown ..." words get no board, as in the real table.
  void StartCollector(const std::string& lspci_fixture, Scheduler* scheduler = nullptr) {
    runner_->On("lspci", ReadFixture(lspci_fixture));
    DiskHWOptions options;
    options.scheduler = scheduler;
    options.runner = runner_;
    options.period = 10ms;
    options.out = &out_;
    options.factory = [this](const std::string& kind, BoardContext context)
        -> std::unique_ptr<BoardCollector> {
      if (kind.starts_with("unknown")) return nullptr;
      auto board = std::make_unique<FakeBoard>(kind, std::move(context), &calls_);
      std::lock_guard lock(mu_);
      boards_.push_back(board.get());
      return board;
    };
    collector_ = NewDiskHWCollector("10.9.8.7", logger_, 60, std::move(options));
    WaitDetected();
  }

  // Detection runs as the loading job's first run, soon after the start; a
  // stop before it would skip it.
  void WaitDetected() {
    for (int i = 0; i < 5000 && !collector_->Detected(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(collector_->Detected());
  }

  void StartEmitting() {
    emitter_ = std::thread([this] { collector_->Collect(queue_); });
  }

  // Names of the next n samples (fails the test on a 5 s stall).
  std::vector<std::string> Take(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      std::optional<metric::MetricSample> s = queue_.ReceiveFor(5s);
      if (!s) {
        ADD_FAILURE() << "no sample after " << names.size();
        break;
      }
      EXPECT_EQ(s->UUID, "10.9.8.7");
      names.push_back(s->Metric);
    }
    return names;
  }

  FakeBoard* Board(std::size_t i) {
    std::lock_guard lock(mu_);
    return i < boards_.size() ? boards_[i] : nullptr;
  }

  void StopAll() {
    if (collector_) collector_->Stop();
    queue_.Close();
    if (emitter_.joinable()) emitter_.join();
  }

  std::shared_ptr<log::MemorySink> sink_;
  log::Log logger_;
  std::shared_ptr<FakeRunner> runner_;
  metric::SampleQueue queue_;
  std::ostringstream out_;  // written by the loading task; read after StopAll
  CallLog calls_;
  std::mutex mu_;
  std::vector<FakeBoard*> boards_;  // guarded by mu_
  std::unique_ptr<DiskDWCollector> collector_;
  std::thread emitter_;
};

TEST(CollectorPeriodTest, FifthOfTheIntervalWithAOneSecondFloor) {
  const std::pair<int, std::chrono::milliseconds> cases[] = {
      {60, 12s}, {0, 12s}, {7, 1s}, {10, 2s}, {4, 1s}, {1, 1s}, {-5, 1s}, {3600, 720s},
  };
  for (const auto& [interval, want] : cases) {
    DiskDWCollector collector("10.0.0.1", log::Log(), interval);  // not started
    EXPECT_EQ(collector.period(), want) << interval;
  }
  EXPECT_EQ(DiskDWCollector("10.0.0.1", log::Log(), 0).intervalSeconds(), 60);
}

TEST(CollectorToolDirTest, ToolPathsInMovesEveryToolIntoOneDirectory) {
  const ToolPaths tools = ToolPathsIn("/tmp/fake-tools");
  EXPECT_EQ(tools.lspci, "/tmp/fake-tools/lspci");
  EXPECT_EQ(tools.storcli, "/tmp/fake-tools/storcli64");
  EXPECT_EQ(tools.perccli, "/tmp/fake-tools/perccli64");
  EXPECT_EQ(tools.sas3ircu, "/tmp/fake-tools/sas3ircu");
  EXPECT_EQ(tools.smartctl, "/tmp/fake-tools/smartctl");
  EXPECT_EQ(tools.sys_block, "/tmp/fake-tools/sys/block");

  DiskHWOptions options;
  options.tools = tools;
  EXPECT_EQ(DiskDWCollector("10.0.0.1", log::Log(), 60, options).tools().storcli,
            "/tmp/fake-tools/storcli64");
}

// The tools run as root: no variable of the environment may move them.
TEST(CollectorToolDirTest, EnvironmentDoesNotMoveTheTools) {
  ::setenv("OMRA_HW_TOOL_DIR", "/tmp/fake-tools", 1);
  DiskDWCollector plain("10.0.0.1", log::Log(), 60);
  ::unsetenv("OMRA_HW_TOOL_DIR");
  EXPECT_EQ(plain.tools().storcli, "/opt/MegaRAID/storcli/storcli64");
  EXPECT_EQ(plain.tools().smartctl, "/usr/sbin/smartctl");
  EXPECT_EQ(plain.tools().lspci, "lspci");
}

TEST_F(CollectorTest, BoardsLoadInOrderThenEmitInOrder) {
  StartCollector("lspci_megaraid_sas3008_nvme.txt");
  StartEmitting();
  EXPECT_THAT(Take(6), ElementsAre("hw_test_lsi_raid", "hw_test_lsi_sas3", "hw_test_nvme",
                                   "hw_test_lsi_raid", "hw_test_lsi_sas3", "hw_test_nvme"));
  StopAll();
  std::vector<std::string> calls = calls_.Calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 6),
              ElementsAre("lsi_raid.basic", "lsi_raid.smart", "lsi_sas3.basic", "lsi_sas3.smart",
                          "nvme.basic", "nvme.smart"));
  EXPECT_THAT(out_.str(), ::testing::StartsWith("types [lsi_raid lsi_sas3 nvme]\n"));
}

TEST_F(CollectorTest, BoardsGetTheCollectorsContext) {
  StartCollector("lspci_mixed_vendors.txt");
  StopAll();
  ASSERT_NE(Board(0), nullptr);
  const BoardContext& hp = Board(0)->context();
  EXPECT_EQ(hp.ip, "10.9.8.7");
  EXPECT_EQ(hp.runner, runner_);
  EXPECT_EQ(hp.command_timeout, 5s);
  EXPECT_THAT(hp.detected_line, HasSubstr("Hewlett-Packard"));
  // The PMC board's logger adds "Board": "PMC".
  Board(1)->context().logger.Info("probe");
  EXPECT_THAT(sink_->Lines().back(), HasSubstr(R"("msg":"probe","Board":"PMC")"));
}

TEST_F(CollectorTest, KindsWithoutABoardPrintTheBoardFailedLine) {
  StartCollector("lspci_marvell_sas.txt");
  StopAll();
  EXPECT_EQ(out_.str(),
            "types [unknown SCSI controller]\n"
            "get type unknown SCSI controller board failed\n");
  EXPECT_EQ(Board(0), nullptr);
}

TEST_F(CollectorTest, BuiltInTableHasNoBoardForUnknownWords) {
  for (const char* kind : {"unknown RAID controller", "unknown SCSI controller",
                           "unknown LSI SCSI controller", ""}) {
    EXPECT_EQ(NewBoard(kind, BoardContext{}), nullptr) << kind;
  }
}

TEST_F(CollectorTest, FailingBoardDoesNotStopTheOthersOrLaterCycles) {
  StartCollector("lspci_megaraid_sas3008_nvme.txt");
  // Wait until detection has created the boards, then break the first one.
  for (int i = 0; i < 5000 && collector_->BoardCount() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(collector_->BoardCount(), 3u);
  Board(0)->throw_in_load = true;
  Board(1)->throw_in_collect = true;
  StartEmitting();
  // Board 0 still emits (its Collect works), board 1 emits nothing, board 2
  // goes on every cycle.
  EXPECT_THAT(Take(4), ElementsAre("hw_test_lsi_raid", "hw_test_nvme", "hw_test_lsi_raid",
                                   "hw_test_nvme"));
  StopAll();
  EXPECT_THAT(sink_->Text(), HasSubstr("lsi_raid load broke"));
  EXPECT_THAT(sink_->Text(), HasSubstr("lsi_sas3 collect broke"));
  EXPECT_THAT(sink_->Text(), HasSubstr("panic err"));
  // The smart step of the failing board still runs.
  EXPECT_THAT(calls_.Calls(), ::testing::Contains("lsi_raid.smart"));
}

TEST_F(CollectorTest, FailingLspciMeansNoBoardsAndNoCycles) {
  runner_->On("lspci", "", absl::NotFoundError("exec: \"lspci\": executable file not found"));
  DiskHWOptions options;
  options.runner = runner_;
  options.period = 5ms;
  options.out = &out_;
  int factory_calls = 0;
  options.factory = [&](const std::string&, BoardContext) -> std::unique_ptr<BoardCollector> {
    ++factory_calls;
    return nullptr;
  };
  collector_ = NewDiskHWCollector("10.9.8.7", logger_, 60, std::move(options));
  WaitDetected();
  StartEmitting();
  EXPECT_FALSE(queue_.ReceiveFor(100ms).has_value());
  StopAll();
  EXPECT_EQ(factory_calls, 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_THAT(sink_->Text(), HasSubstr("cmd exec lspci failed"));
}

TEST_F(CollectorTest, CyclesWaitForTheEmitterAndDoNotPileUp) {
  StartCollector("lspci_two_megaraid.txt");
  // Nobody emits: the first cycle's hand-off blocks the loading task, so
  // however many periods pass, each board has loaded once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (calls_.Calls().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);  // 10 more periods
  EXPECT_THAT(calls_.Calls(), ElementsAre("lsi_raid.basic", "lsi_raid.smart", "lsi_raid.basic",
                                          "lsi_raid.smart"));
  StartEmitting();
  EXPECT_THAT(Take(2), ElementsAre("hw_test_lsi_raid", "hw_test_lsi_raid"));
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Detection and every cycle run as a job of the scheduler the collector is
// given: however many cycles run, the collector starts no thread of its own.
TEST_F(CollectorTest, LoadingRunsOnTheSchedulerWithoutAThreadOfItsOwn) {
  Scheduler scheduler(1);
  std::atomic<bool> warmed{false};
  scheduler.Add(Scheduler::Clock::now(), 1h, [&] {
    warmed = true;
    return false;
  });
  for (int i = 0; i < 5000 && !warmed; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(warmed);  // the scheduler's one worker exists now
  const std::size_t before = ThreadCount();
  StartCollector("lspci_two_megaraid.txt", &scheduler);
  EXPECT_EQ(collector_->BoardCount(), 2u);
  // Collect from this thread's queue without an emitting thread.
  collector_->Attach(std::shared_ptr<metric::SampleQueue>(std::shared_ptr<void>(), &queue_),
                     nullptr);
  EXPECT_THAT(Take(4), ElementsAre("hw_test_lsi_raid", "hw_test_lsi_raid", "hw_test_lsi_raid",
                                   "hw_test_lsi_raid"));
  EXPECT_EQ(ThreadCount(), before);
  StopAll();
}

TEST(LsiRecordsTest, ReadersKeepTheirSnapshotWhileANewListIsPublished) {
  Lsi lsi(BoardContext{});
  EXPECT_FALSE(lsi.prepare());
  EXPECT_THAT(*lsi.infos(), IsEmpty());

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int generation = 1; generation <= 2000; ++generation) {
      std::vector<Info> infos(8);
      for (Info& info : infos) info.CtrlID = std::to_string(generation);
      lsi.SetInfos(std::move(infos));
    }
    done = true;
  });
  int checked = 0;
  while (!done || checked == 0) {
    std::shared_ptr<const std::vector<Info>> snapshot = lsi.infos();
    if (snapshot->empty()) continue;
    // A list is only ever seen whole: eight records of one generation.
    ASSERT_EQ(snapshot->size(), 8u);
    for (const Info& info : *snapshot) ASSERT_EQ(info.CtrlID, snapshot->front().CtrlID);
    ++checked;
  }
  writer.join();
  EXPECT_TRUE(lsi.prepare());
  EXPECT_EQ(lsi.infos()->front().CtrlID, "2000");
}

}  // namespace
}  // namespace omra::hardware
