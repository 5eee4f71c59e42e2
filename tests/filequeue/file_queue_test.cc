#include "filequeue/file_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace omra::filequeue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Limits low enough for tests, metrics in the test's own registry.
Options FastOptions(selfmetrics::Registry* registry) {
  Options options;
  options.min_read_timer_duration = 1ms;
  options.min_bytes_per_file = 1;
  options.registry = registry;
  return options;
}

Options RegistryOnly(selfmetrics::Registry* registry) {
  Options options;
  options.registry = registry;
  return options;
}

// The frame of one entry as it sits in a data file.
std::string Frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
  return out + payload;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void AppendFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A consumer that records every batch it is offered and accepts it unless the
// test's verdict function says otherwise.
class Consumer {
 public:
  ProcessFunc Func() {
    return [this](const std::vector<std::string>& entries) -> absl::Status {
      std::lock_guard lock(mu_);
      offers_.push_back(entries);
      if (verdict_ && !verdict_(entries)) return absl::UnavailableError("refused");
      for (const auto& e : entries) accepted_.push_back(e);
      return absl::OkStatus();
    };
  }
  void SetVerdict(std::function<bool(const std::vector<std::string>&)> verdict) {
    std::lock_guard lock(mu_);
    verdict_ = std::move(verdict);
  }
  std::vector<std::string> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::vector<std::vector<std::string>> Offers() const {
    std::lock_guard lock(mu_);
    return offers_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> offers_;
  std::vector<std::string> accepted_;
  std::function<bool(const std::vector<std::string>&)> verdict_;
};

// System calls that fail on demand.
class FaultyIo : public FileIo {
 public:
  ssize_t Pread(int fd, void* buf, size_t count, off_t offset) override {
    if (fail_pread_at.load() > 0 && ++preads == fail_pread_at.load()) {
      errno = EIO;
      return -1;
    }
    return FileIo::Pread(fd, buf, count, offset);
  }
  ssize_t Writev(int fd, const struct iovec* iov, int iovcnt) override {
    if (short_writes.load() > 0) {
      --short_writes;
      // Writes 3 bytes, then the disk is full.
      struct iovec first = {iov[0].iov_base, 3};
      ssize_t n = FileIo::Writev(fd, &first, 1);
      fail_writes = 1;
      return n;
    }
    if (fail_writes.load() > 0) {
      --fail_writes;
      errno = ENOSPC;
      return -1;
    }
    return FileIo::Writev(fd, iov, iovcnt);
  }
  int Open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) == O_RDONLY && !unreadable.empty() && path == unreadable) {
      errno = EACCES;
      return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY && fail_read_opens.load() > 0) {
      --fail_read_opens;
      errno = EMFILE;
      return -1;
    }
    if ((flags & O_CREAT) && fail_creates.load() > 0) {
      --fail_creates;
      errno = EACCES;
      return -1;
    }
    return FileIo::Open(path, flags, mode);
  }
  std::atomic<int> preads{0};
  std::atomic<int> fail_pread_at{0};
  std::atomic<int> fail_writes{0};
  std::atomic<int> short_writes{0};
  std::atomic<int> fail_creates{0};
  std::atomic<int> fail_read_opens{0};
  std::string unreadable;  // a path that can never be opened for reading; set before Init
};

class FileQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("filequeue_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "data" / "0";
  }
  void TearDown() override {
    queue_.reset();
    fs::remove_all(root_);
  }

  // A queue over root/data/0 with test-sized periods and limits.
  Queue& Make(ProcessFunc consumer, std::int64_t max_bytes = 1 << 20, int batch = 1000) {
    Options options;
    options.retry_interval = 2ms;
    options.read_over_poll_interval = 1ms;
    options.min_read_timer_duration = 1ms;
    options.min_bytes_per_file = 1;
    options.registry = &registry_;
    options.io = io_;
    options.entry_check = entry_check_;
    options.quarantine_path = quarantine_;
    options.reader_linger_passes = reader_linger_passes_;
    queue_ = New((root_ / "data/").string(), "0", max_bytes, 3ms, batch, std::move(consumer),
                 log::Log(sink_, log::Level::kDebug), options);
    return *queue_;
  }
  Queue& MakeAndInit(ProcessFunc consumer, std::int64_t max_bytes = 1 << 20, int batch = 1000) {
    Queue& q = Make(std::move(consumer), max_bytes, batch);
    absl::Status status = q.Init();
    EXPECT_TRUE(status.ok()) << status;
    return q;
  }
  void Restart() { queue_.reset(); }

  bool Logged(const std::string& text) const {
    return sink_->Text().find(text) != std::string::npos;
  }
  double Metric(const std::string& name) const {
    return registry_.Value(name, {{"index", "0"}}).value_or(-1);
  }
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool Drained() { return queue_->ReadOver(); }

  fs::path root_;
  fs::path dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  selfmetrics::Registry registry_;
  std::shared_ptr<FaultyIo> io_ = std::make_shared<FaultyIo>();
  Consumer consumer_;
  std::function<bool(std::string_view)> entry_check_;
  std::string quarantine_;
  int reader_linger_passes_ = 0;
  std::unique_ptr<Queue> queue_;
};

TEST_F(FileQueueTest, FreshDirectoryIsCreatedAndDrained) {
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_EQ(q.Dir(), (root_ / "data/0").string());  // "//" collapsed
  EXPECT_THAT(DataFiles(), ElementsAre("0", "record"));
  EXPECT_EQ(fs::file_size(dir_ / "record"), 0u);
  EXPECT_TRUE(Logged("record file not exist, create record file"));
  EXPECT_TRUE(q.ReadAndProcessOverFlag());
  EXPECT_TRUE(q.ReadOver());
  EXPECT_EQ(Metric("local_cache_read_over"), 0);
  // The first pass reaches the end of the (empty) write file.
  EXPECT_TRUE(WaitFor([&] { return q.ReadOverFlag(); }));
  EXPECT_THAT(consumer_.Offers(), IsEmpty());
}

TEST_F(FileQueueTest, EntriesAreDeliveredInOrderAndTheRecordIsRewrittenInPlace) {
  Queue& q = MakeAndInit(consumer_.Func());
  const std::vector<std::string> entries = {"first", "", std::string(70000, 'x'), "last"};
  std::int64_t bytes = 0;
  for (const auto& e : entries) {
    ASSERT_TRUE(q.Write(e).ok());
    bytes += static_cast<std::int64_t>(e.size()) + 4;
  }
  EXPECT_FALSE(q.ReadAndProcessOverFlag());  // a write clears the flags
  EXPECT_EQ(ReadFile(dir_ / "0"), Frame("first") + Frame("") + Frame(entries[2]) + Frame("last"));
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAreArray(entries));
  EXPECT_EQ(ReadFile(dir_ / "record"), FormatRecord(0, bytes));
  EXPECT_EQ(FormatRecord(0, bytes).size(), 30u);
  EXPECT_EQ(Metric("local_cache_write_file_offset"), bytes);
  EXPECT_EQ(Metric("local_cache_read_file_offset"), bytes);
}

TEST_F(FileQueueTest, RestartResumesFromTheSavedRecord) {
  fs::create_directories(dir_);
  // File 2: a 100-byte frame already read, then "b"; file 3: "c". File 1 was
  // read completely but its deletion was cut short.
  AppendFile(dir_ / "1", Frame("old"));
  AppendFile(dir_ / "2", Frame(std::string(96, 'a')) + Frame("b"));
  AppendFile(dir_ / "3", Frame("c"));
  AppendFile(dir_ / "record", "0000000002:0000000000000000100");

  Queue& q = Make(consumer_.Func());
  ASSERT_TRUE(q.Init().ok());
  EXPECT_EQ(q.ReadIndex(), 2);
  EXPECT_EQ(q.ReadOffset(), 100);
  EXPECT_EQ(q.WriteIndex(), 3);
  EXPECT_EQ(q.WriteOffset(), 5);
  EXPECT_FALSE(fs::exists(dir_ / "1"));
  EXPECT_TRUE(Logged("remove data file that has been read"));
  ASSERT_TRUE(q.Write("d").ok());
  EXPECT_EQ(ReadFile(dir_ / "3"), Frame("c") + Frame("d"));

  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("b", "c", "d"));
  // A batch never spans two files.
  EXPECT_THAT(consumer_.Offers(), ElementsAre(ElementsAre("b"), ElementsAre("c", "d")));
  EXPECT_THAT(DataFiles(), ElementsAre("3", "record"));
  EXPECT_EQ(ReadFile(dir_ / "record"), FormatRecord(3, 10));
}

TEST_F(FileQueueTest, RotatesBeforeAFrameWouldCrossTheLimitAndDeletesReadFiles) {
  // The consumer checks on every offer that the saved record names a file
  // that exists: a file is deleted only after the record has moved past it.
  std::vector<std::string> broken;
  auto checking = [&, inner = consumer_.Func()](const std::vector<std::string>& entries) {
    const std::string record = ReadFile(dir_ / "record");
    auto pos = ParseRecord(record);
    if (!record.empty() && (!pos.ok() || !fs::exists(dir_ / std::to_string(pos->index)))) {
      broken.push_back(record);
    }
    return inner(entries);
  };
  Queue& q = Make(checking, /*max_bytes=*/20);
  ASSERT_TRUE(q.Init().ok());
  // 10 + 10 bytes fit exactly; the third frame opens file 1; a frame longer
  // than the limit gets a file of its own.
  for (const std::string& e :
       std::vector<std::string>{"aaaaaa", "bbbbbb", "cccccc", std::string(30, 'L'), "dd"}) {
    ASSERT_TRUE(q.Write(e).ok());
  }
  EXPECT_EQ(ReadFile(dir_ / "0"), Frame("aaaaaa") + Frame("bbbbbb"));
  EXPECT_EQ(ReadFile(dir_ / "1"), Frame("cccccc"));
  EXPECT_EQ(ReadFile(dir_ / "2"), Frame(std::string(30, 'L')));
  EXPECT_EQ(ReadFile(dir_ / "3"), Frame("dd"));
  EXPECT_TRUE(Logged("the current write file will exceed the maximum length"));
  EXPECT_EQ(Metric("local_cache_write_file_index"), 3);

  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(),
              ElementsAre("aaaaaa", "bbbbbb", "cccccc", std::string(30, 'L'), "dd"));
  EXPECT_THAT(DataFiles(), ElementsAre("3", "record"));
  EXPECT_THAT(broken, IsEmpty());
  EXPECT_TRUE(Logged("update current read file"));
}

TEST_F(FileQueueTest, PartialEntryAtTheEndIsDeliveredOnceComplete) {
  // The frame comes from a writer outside the queue, which only a reader that
  // stays after draining sees.
  reader_linger_passes_ = 1 << 20;
  Queue& q = MakeAndInit(consumer_.Func());
  ASSERT_TRUE(q.Write("whole").ok());
  // Another writer stopped in mid-frame: the length and 3 of 10 bytes.
  const std::string frame = Frame("0123456789");
  AppendFile(dir_ / "0", frame.substr(0, 7));
  EXPECT_TRUE(WaitFor([&] { return q.AlmostReadOverFlag() && !consumer_.Accepted().empty(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("whole"));
  EXPECT_FALSE(q.ReadAndProcessOverFlag());
  EXPECT_TRUE(Logged("\"msg\":\"read data failed\""));
  AppendFile(dir_ / "0", frame.substr(7));
  EXPECT_TRUE(WaitFor([&] { return consumer_.Accepted().size() == 2; }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("whole", "0123456789"));
}

TEST_F(FileQueueTest, TornFrameAtTheEndOfTheWriteFileIsCutOnInit) {
  const std::string torn_cases[] = {Frame("abc").substr(0, 2), Frame("abcdef").substr(0, 4),
                                    Frame("abcdef").substr(0, 8)};
  for (const std::string& torn : torn_cases) {
    SCOPED_TRACE(torn.size());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    AppendFile(dir_ / "0", Frame("a") + torn);
    Consumer consumer;
    Queue& q = MakeAndInit(consumer.Func());
    EXPECT_EQ(fs::file_size(dir_ / "0"), 5u);
    EXPECT_TRUE(Logged("cut torn entry at the end of the write file"));
    ASSERT_TRUE(q.Write("b").ok());
    EXPECT_TRUE(WaitFor([&] { return Drained(); }));
    EXPECT_THAT(consumer.Accepted(), ElementsAre("a", "b"));
    Restart();
  }
}

TEST_F(FileQueueTest, TornFrameAfterTheSavedPositionIsCutOnInit) {
  fs::create_directories(dir_);
  AppendFile(dir_ / "0", Frame("read") + Frame("unread") + Frame("torn").substr(0, 5));
  AppendFile(dir_ / "record", FormatRecord(0, 8));
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_EQ(q.WriteOffset(), 18);
  EXPECT_EQ(fs::file_size(dir_ / "0"), 18u);
  ASSERT_TRUE(q.Write("new").ok());
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("unread", "new"));
}

TEST_F(FileQueueTest, TornTailOfAnOlderFileIsSkipped) {
  fs::create_directories(dir_);
  AppendFile(dir_ / "0", Frame("a") + Frame("lost").substr(0, 6));
  AppendFile(dir_ / "1", Frame("b"));
  MakeAndInit(consumer_.Func());
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("a", "b"));
  EXPECT_TRUE(Logged("skip torn entry at the end of the data file"));
}

TEST_F(FileQueueTest, FilesThatAreNotDataFilesAreReportedAndLeftAlone) {
  fs::create_directories(dir_ / "sub");
  for (const char* name : {"tmp", "007", "-1", "99999999999"}) AppendFile(dir_ / name, "junk");
  AppendFile(dir_ / "4", Frame("x"));
  Queue& q = MakeAndInit(consumer_.Func());
  for (const char* name : {"tmp", "007", "-1", "99999999999", "sub"}) {
    EXPECT_TRUE(Logged(std::string("\"msg\":\"abnormal data file exist in the directory\",\"File\":\"") +
                       name + "\""))
        << name;
    EXPECT_TRUE(fs::exists(dir_ / name));
  }
  EXPECT_EQ(q.WriteIndex(), 4);
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("x"));
}

// Threads of this process.
std::size_t Threads() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"),
                                                fs::directory_iterator()));
}

TEST_F(FileQueueTest, ReaderRunsOnlyWhileABacklogExists) {
  const std::size_t before = Threads();
  Queue& q = MakeAndInit(consumer_.Func());
  std::this_thread::sleep_for(30ms);  // ten reader periods
  EXPECT_FALSE(q.ReaderRunning()) << "a drained queue started a reader";
  EXPECT_EQ(Threads(), before);
  // A write starts the reader; it ends once the entries are accepted, and the
  // next write starts another one.
  for (const char* entry : {"a", "b"}) {
    ASSERT_TRUE(q.Write(entry).ok());
    EXPECT_TRUE(q.ReaderRunning());
    ASSERT_TRUE(WaitFor([&] { return !q.ReaderRunning(); }));
    EXPECT_TRUE(q.ReadAndProcessOverFlag());
  }
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("a", "b"));
  // The reader of a refused batch stays until it is accepted: a backlog left
  // at a restart starts the reader at Init.
  consumer_.SetVerdict([](const auto&) { return false; });
  ASSERT_TRUE(q.Write("c").ok());
  ASSERT_TRUE(WaitFor([&] { return consumer_.Offers().size() >= 4; }));
  EXPECT_TRUE(q.ReaderRunning());
  Restart();
  EXPECT_EQ(Threads(), before);
  consumer_.SetVerdict(nullptr);
  Queue& again = MakeAndInit(consumer_.Func());
  EXPECT_TRUE(again.ReaderRunning());
  ASSERT_TRUE(WaitFor([&] { return !again.ReaderRunning(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(again.ReadOver());
  EXPECT_EQ(Threads(), before);
}

TEST_F(FileQueueTest, ReadOverGaugeShowsWaitingEntries) {
  consumer_.SetVerdict([](const auto&) { return false; });
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_EQ(Metric("local_cache_read_over"), 0);
  ASSERT_TRUE(q.Write("e").ok());
  EXPECT_EQ(Metric("local_cache_read_over"), 1);
  EXPECT_THAT(registry_.Render(), HasSubstr("local_cache_read_over{index=\"0\"} 1\n"));
  consumer_.SetVerdict(nullptr);
  EXPECT_TRUE(WaitFor([&] { return Metric("local_cache_read_over") == 0; }));
  // All sixteen metrics are registered under the queue key.
  const std::string text = registry_.Render();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * 16);  // TYPE line + sample
  EXPECT_THAT(text, HasSubstr("local_cache_read_length_ok_but_read_data_failed_count{index=\"0\"} 0"));
}

TEST_F(FileQueueTest, SecondInitFails) {
  Queue& q = MakeAndInit(consumer_.Func());
  absl::Status status = q.Init();
  EXPECT_EQ(status.message(), "the queue cannot be initialized repeatedly");
}

TEST_F(FileQueueTest, RefusedBatchIsOfferedAgainUntilAccepted) {
  int refusals = 2;
  consumer_.SetVerdict([&](const auto&) { return refusals-- <= 0; });
  Queue& q = MakeAndInit(consumer_.Func());
  ASSERT_TRUE(q.Write("one").ok());
  ASSERT_TRUE(q.Write("two").ok());
  // ReadOver reports the queue drained only once the refused batch is accepted.
  ASSERT_TRUE(WaitFor([&] { return q.ReadOver(); }));
  EXPECT_THAT(consumer_.Offers(), ElementsAre(ElementsAre("one", "two"), ElementsAre("one", "two"),
                                              ElementsAre("one", "two")));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("one", "two"));
  EXPECT_EQ(ReadFile(dir_ / "record"), FormatRecord(0, 14));
}

TEST_F(FileQueueTest, ConsumerThatThrowsRefusesTheBatchAndTheReaderLivesOn) {
  std::atomic<int> calls{0};
  Queue& q = MakeAndInit([&, inner = consumer_.Func()](const std::vector<std::string>& entries) {
    if (calls++ == 0) throw std::runtime_error("bad entry");
    return inner(entries);
  });
  ASSERT_TRUE(q.Write("e").ok());
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("e"));
  EXPECT_TRUE(Logged("\"msg\":\"panic err\",\"error\":\"bad entry\""));
}

TEST_F(FileQueueTest, ReadOverGivesUpOnAConsumerThatDoesNotDecide) {
  // A consumer that holds on to the last batch (a receiver that does not
  // answer) must not hold up the writer: after one retry interval ReadOver
  // says "not drained" and the writer appends behind the batch.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_consumer{false};
  Queue& q = MakeAndInit([&](const std::vector<std::string>&) {
    in_consumer = true;
    released.wait();
    return absl::OkStatus();
  });
  ASSERT_TRUE(q.Write("e").ok());
  ASSERT_TRUE(WaitFor([&] { return in_consumer.load() && q.ReadOverFlag(); }));
  auto over = std::async(std::launch::async, [&] { return q.ReadOver(); });
  ASSERT_EQ(over.wait_for(5s), std::future_status::ready) << "ReadOver waited for the consumer";
  EXPECT_FALSE(over.get());
  ASSERT_TRUE(q.Write("f").ok());  // the writer goes on behind the undecided batch
  release.set_value();
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
}

TEST_F(FileQueueTest, ReadOverIsFalseWhileTheReaderHasNotReachedTheEnd) {
  // A reader period far in the future: nothing is read during the test.
  queue_ = New((root_ / "data").string(), "0", 1 << 20, std::chrono::hours(1), 1000,
               consumer_.Func(), log::Log(sink_, log::Level::kDebug),
               FastOptions(&registry_));
  ASSERT_TRUE(queue_->Init().ok());
  ASSERT_TRUE(queue_->Write("e").ok());
  EXPECT_FALSE(queue_->ReadOver());
}

TEST_F(FileQueueTest, DefaultModeHandsBatchesOutThroughReader) {
  Queue& q = MakeAndInit(nullptr);
  ASSERT_TRUE(q.Write("a").ok());
  ASSERT_TRUE(q.Write("b").ok());
  auto first = q.Reader().ReceiveFor(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->Datas, ElementsAre("a", "b"));
  first->Success->Send(false);  // offered again
  auto second = q.Reader().ReceiveFor(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(second->Datas, ElementsAre("a", "b"));
  EXPECT_EQ(Metric("local_cache_process_count"), 0);
  second->Success->Send(true);
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_EQ(Metric("local_cache_process_count"), 1);
  EXPECT_EQ(Metric("local_cache_read_count"), 2);
}

// A record that cannot be used never stops the queue: it is moved aside with
// its content intact, the problem is logged, and reading starts again at the
// oldest data file, so no entry is skipped.
TEST_F(FileQueueTest, BadRecordIsMovedAsideAndReadingStartsAtTheOldestFile) {
  struct Case {
    std::string record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"garbage", "invalid read record info: garbage"},
      {"1:2:3", "invalid read record info: 1:2:3"},
      {"x1:0", "parse read index failed: \\\"x1\\\" is not a decimal number"},
      {":0", "parse read index failed: empty number"},
      {"99999999999:0", "parse read index failed: \\\"99999999999\\\" is out of range"},
      {"0:-5", "parse read offset failed: \\\"-5\\\" is not a decimal number"},
      {"-1:0", "parse read index failed: \\\"-1\\\" is not a decimal number"},
      {std::string(30, '\0'), "invalid read record info: "},
      {"0000000009:0000000000000000000", "open file 0000000009 failed: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(root_ / "data");
    fs::create_directories(dir_);
    AppendFile(dir_ / "1", Frame("one"));
    AppendFile(dir_ / "2", Frame("two"));
    AppendFile(dir_ / "record", c.record);
    sink_->Clear();
    Consumer consumer;
    Queue& q = MakeAndInit(consumer.Func());
    EXPECT_EQ(q.ReadIndex(), 1);
    EXPECT_TRUE(Logged("\"msg\":\"bad read record moved aside, read from the oldest data file\""));
    EXPECT_TRUE(Logged(c.error)) << sink_->Text();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(root_ / "data")) {
      if (e.path().filename().string().starts_with("0.record.bad.")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), c.record);
    EXPECT_TRUE(WaitFor([&] { return Drained(); }));
    EXPECT_THAT(consumer.Accepted(), ElementsAre("one", "two"));
    EXPECT_EQ(ReadFile(dir_ / "record"), FormatRecord(2, 7));
    Restart();
  }
}

TEST_F(FileQueueTest, RecordThatIsADirectoryIsMovedAside) {
  fs::create_directories(dir_ / "record" / "inner");
  AppendFile(dir_ / "0", Frame("kept"));
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_TRUE(Logged("is not a regular file"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "record"));
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("kept"));
  EXPECT_EQ(q.ReadIndex(), 0);
}

// Damage that disks and power cuts leave in a stopped agent's queue, one
// fixture per case: start-up succeeds, every intact entry is delivered exactly
// once and in order, the damage costs a bounded number of log lines, and a
// second queue beside the damaged one works as usual.
TEST_F(FileQueueTest, DamagedQueueFilesLoseNoIntactEntry) {
  const auto entry = [](int i) { return "[{\"Metric\":\"m\",\"seq\":" + std::to_string(i) + "}]"; };
  const auto frames = [&](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += Frame(entry(i));
    return out;
  };
  // Entries 1..5 with the length of entry 3 replaced.
  const auto bad_length = [&](std::uint32_t n) {
    std::string third = Frame(entry(3));
    for (int i = 0; i < 4; ++i) third[i] = static_cast<char>(n >> (8 * i));
    return frames(1, 2) + third + frames(4, 5);
  };
  const auto write = [&](const std::string& name, const std::string& bytes) {
    AppendFile(dir_ / name, bytes);
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::vector<int> delivered;
    std::size_t max_error_lines;
    std::string moved_aside = "";  // beside the queue directory, kept
  };
  const std::vector<Case> cases = {
      {"huge length in the write file", [&] { write("0", bad_length(0xFFFFFFF0u)); },
       {1, 2, 4, 5}, 1},
      {"smaller length in the write file", [&] { write("0", bad_length(10)); }, {1, 2, 4, 5}, 1},
      {"huge length in an older file",
       [&] { write("0", bad_length(0xFFFFFFF0u)), write("1", frames(6, 6)); },
       {1, 2, 4, 5, 6}, 1},
      {"smaller length in an older file",
       [&] { write("0", bad_length(10)), write("1", frames(6, 6)); }, {1, 2, 4, 5, 6}, 1},
      {"record offset inside an entry",
       [&] { write("0", frames(1, 5)), write("record", "0:7"); }, {1, 2, 3, 4, 5}, 1},
      {"record of NUL bytes",
       [&] { write("0", frames(1, 5)), write("record", std::string(30, '\0')); },
       {1, 2, 3, 4, 5}, 1},
      {"record naming a file beyond the data",
       [&] { write("0", frames(1, 5)), write("1", frames(6, 6)), write("record", FormatRecord(9, 0)); },
       {1, 2, 3, 4, 5, 6}, 1},
      {"record that is a directory",
       [&] { write("0", frames(1, 5)), fs::create_directories(dir_ / "record"); },
       {1, 2, 3, 4, 5}, 1, "0.record.bad."},
      {"directory named like a data file",
       [&] { write("0", frames(1, 2)), fs::create_directories(dir_ / "1"), write("2", frames(3, 3)); },
       {1, 2, 3}, 4, "0.unreadable.1"},
      {"unreadable older data file",
       [&] {
         write("0", frames(1, 2)), write("1", frames(3, 3)), write("2", frames(4, 4));
         io_->unreadable = (dir_ / "1").string();
       },
       {1, 2, 4}, 6, "0.unreadable.1"},
      {"zero-filled older data file",
       [&] { write("0", frames(1, 2)), write("1", std::string(4 << 20, '\0')), write("2", frames(3, 3)); },
       {1, 2, 3}, 1},
      {"a run of undecodable entries",
       [&] {
         std::string run;
         for (int i = 0; i < 1000; ++i) run += Frame("not json");
         write("0", frames(1, 1) + run + frames(2, 2));
       },
       {1, 2}, 1},
      {"torn tail of the write file",
       [&] { write("0", frames(1, 2) + frames(3, 3).substr(0, 9)); }, {1, 2}, 0},
  };
  entry_check_ = LooksLikeJsonArray;
  quarantine_ = (root_ / "data" / "0.quarantine").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "data");
    fs::create_directories(dir_);
    io_->unreadable.clear();
    c.make();
    // The other queue of the agent, intact.
    fs::create_directories(root_ / "data" / "1");
    AppendFile(root_ / "data" / "1" / "0", frames(1, 2));
    Consumer other;
    Options options = FastOptions(&registry_);
    options.entry_check = LooksLikeJsonArray;
    auto other_queue = New((root_ / "data").string(), "1", 1 << 20, 3ms, 1000, other.Func(),
                           log::Log(), options);
    sink_->Clear();

    Consumer consumer;
    Queue& q = MakeAndInit(consumer.Func());
    ASSERT_TRUE(other_queue->Init().ok());
    EXPECT_TRUE(WaitFor([&] { return q.ReadOver() && q.ReadIndex() == q.WriteIndex(); }));
    std::vector<std::string> expected;
    for (int i : c.delivered) expected.push_back(entry(i));
    EXPECT_THAT(consumer.Accepted(), ElementsAreArray(expected));
    // New entries still go in behind whatever was there.
    ASSERT_TRUE(q.Write(entry(99)).ok());
    EXPECT_TRUE(WaitFor([&] { return q.ReadOver(); }));
    EXPECT_EQ(consumer.Accepted().back(), entry(99));
    EXPECT_TRUE(WaitFor([&] { return other_queue->ReadOver(); }));
    EXPECT_THAT(other.Accepted(), ElementsAre(entry(1), entry(2)));
    std::size_t errors = 0;
    for (const std::string& line : sink_->Lines()) {
      if (line.find("\"level\":\"error\"") != std::string::npos) ++errors;
    }
    EXPECT_LE(errors, c.max_error_lines) << sink_->Text().substr(0, 4000);
    EXPECT_GE(errors, c.max_error_lines == 0 ? 0u : 1u) << "the damage is reported";
    if (!c.moved_aside.empty()) {
      bool found = false;
      for (const auto& e : fs::directory_iterator(root_ / "data")) {
        found = found || e.path().filename().string().starts_with(c.moved_aside);
      }
      EXPECT_TRUE(found) << c.moved_aside;
    }
    Restart();
    other_queue.reset();
  }
}

TEST_F(FileQueueTest, SkippedBytesAreKeptInTheQuarantineFile) {
  entry_check_ = LooksLikeJsonArray;
  quarantine_ = (root_ / "data" / "0.quarantine").string();
  fs::create_directories(dir_);
  std::string damaged = Frame("[1]");
  damaged[0] = '\x7f';  // a length far past the end
  AppendFile(dir_ / "0", Frame("[0]") + damaged + Frame("[2]"));
  AppendFile(dir_ / "1", Frame("[3]"));
  MakeAndInit(consumer_.Func());
  EXPECT_TRUE(WaitFor([&] { return Drained() && queue_->ReadIndex() == 1; }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("[0]", "[2]", "[3]"));
  EXPECT_EQ(ReadFile(quarantine_), Frame(damaged));
  EXPECT_TRUE(Logged("\"msg\":\"skip damaged data in the data file\",\"File\":\"" +
                     (dir_ / "0").string() + "\",\"Offset\":7,\"To\":14,\"Length\":7"));
}

TEST(LooksLikeJsonArrayTest, FirstAndLastBytesDecide) {
  EXPECT_TRUE(LooksLikeJsonArray("[]"));
  EXPECT_TRUE(LooksLikeJsonArray(" \n[{\"a\":1}]\n"));
  EXPECT_FALSE(LooksLikeJsonArray(""));
  EXPECT_FALSE(LooksLikeJsonArray("["));
  EXPECT_FALSE(LooksLikeJsonArray("{}"));
  EXPECT_FALSE(LooksLikeJsonArray("[1,2"));
  EXPECT_FALSE(LooksLikeJsonArray(std::string(8, '\0')));
}

TEST_F(FileQueueTest, RecordIsReadWithSurroundingSpaceAndLeadingZeros) {
  fs::create_directories(dir_);
  AppendFile(dir_ / "0", Frame("a") + Frame("b"));
  AppendFile(dir_ / "record", " \n0:05\n\t");
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_EQ(q.ReadOffset(), 5);
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("b"));
  EXPECT_EQ(ReadFile(dir_ / "record"), FormatRecord(0, 10));  // rewritten in place
}

TEST_F(FileQueueTest, RecordNamingADeletedFileResumesAtTheNextFile) {
  fs::create_directories(dir_);
  AppendFile(dir_ / "5", Frame("five"));
  AppendFile(dir_ / "6", Frame("six"));
  AppendFile(dir_ / "record", FormatRecord(3, 77));
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_EQ(q.ReadIndex(), 5);
  EXPECT_EQ(q.ReadOffset(), 0);
  EXPECT_TRUE(Logged("data file of the read record not exist, read from the next data file"));
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("five", "six"));
}

TEST_F(FileQueueTest, WithoutARecordReadingStartsAtTheOldestFileAndSkipsGaps) {
  fs::create_directories(dir_);
  AppendFile(dir_ / "2", Frame("two"));
  AppendFile(dir_ / "4", Frame("four"));
  AppendFile(dir_ / "5", Frame("five"));
  fs::remove(dir_ / "record");
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_EQ(q.ReadIndex(), 2);
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("two", "four", "five"));
  EXPECT_TRUE(Logged("data file not exist, skip it"));
}

TEST_F(FileQueueTest, RecordAheadOfTheDataIsClampedToTheEnd) {
  fs::create_directories(dir_);
  AppendFile(dir_ / "0", Frame("delivered"));
  AppendFile(dir_ / "record", FormatRecord(0, 5000));
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_EQ(q.ReadOffset(), 13);
  EXPECT_TRUE(q.ReadOver());
  ASSERT_TRUE(q.Write("new").ok());
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("new"));
}

TEST_F(FileQueueTest, DirectoryProblemsFailInit) {
  AppendFile(root_ / "file", "x");
  queue_ = New(root_.string(), "file", 1 << 20, 3ms, 10, consumer_.Func(), log::Log(),
               FastOptions(&registry_));
  EXPECT_EQ(queue_->Init().message(), "path " + (root_ / "file").string() + " is not dir");
  Restart();
  queue_ = New((root_ / "file").string(), "q", 1 << 20, 3ms, 10, consumer_.Func(), log::Log(),
               FastOptions(&registry_));
  EXPECT_THAT(std::string(queue_->Init().message()),
              HasSubstr("get data dir " + (root_ / "file/q").string() + " info failed: Not a directory"));
}

// A queue whose place cannot be used fails Init without touching anything;
// once the place is fixed, a later Init on the same queue succeeds.
TEST_F(FileQueueTest, FailedInitCanBeRetriedOnceThePlaceIsFixed) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file in place of the directory", [&] { AppendFile(dir_, "x"); }, "is not dir"},
      {"directory in place of the write file",
       [&] { fs::create_directories(dir_ / "0" / "x"); }, "open data file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "data");
    fs::create_directories(root_ / "data");
    c.spoil();
    Consumer consumer;
    Queue& q = Make(consumer.Func());
    EXPECT_THAT(std::string(q.Init().message()), HasSubstr(c.error));
    fs::remove_all(dir_);
    ASSERT_TRUE(q.Init().ok());
    ASSERT_TRUE(q.Write("e").ok());
    EXPECT_TRUE(WaitFor([&] { return Drained(); }));
    EXPECT_THAT(consumer.Accepted(), ElementsAre("e"));
    Restart();
  }
}

TEST_F(FileQueueTest, FailedWriteLeavesNothingBehindAndCanBeRetried) {
  Queue& q = MakeAndInit(consumer_.Func());
  ASSERT_TRUE(q.Write("a").ok());
  io_->fail_writes = 1;
  absl::Status status = q.Write("b");
  EXPECT_EQ(status.message(),
            "write data to file " + (dir_ / "0").string() + " failed: No space left on device");
  EXPECT_EQ(q.WriteOffset(), 5);
  io_->short_writes = 1;  // 3 bytes land, then the disk is full
  EXPECT_FALSE(q.Write("b").ok());
  EXPECT_EQ(fs::file_size(dir_ / "0"), 5u);
  EXPECT_EQ(Metric("local_cache_write_file_failed_count"), 2);
  ASSERT_TRUE(q.Write("b").ok());
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("a", "b"));
}

TEST_F(FileQueueTest, FailedOpenOfTheNextWriteFileIsRetriedOnTheNextWrite) {
  Queue& q = MakeAndInit(consumer_.Func(), /*max_bytes=*/8);
  ASSERT_TRUE(q.Write("aaaa").ok());
  io_->fail_creates = 1;
  absl::Status status = q.Write("bbbb");
  EXPECT_EQ(status.message(), "update current write file failed: open file " +
                                  (dir_ / "1").string() + " for write failed: Permission denied");
  EXPECT_TRUE(Logged("\"msg\":\"update current write file failed\""));
  EXPECT_EQ(Metric("local_cache_create_file_failed_count"), 1);
  EXPECT_EQ(q.WriteIndex(), 0);
  ASSERT_TRUE(q.Write("bbbb").ok());
  EXPECT_EQ(q.WriteIndex(), 1);
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("aaaa", "bbbb"));
}

TEST_F(FileQueueTest, EntriesReadBeforeAFailedReadAreOfferedAgain) {
  // Entries of 100 KiB: the read-ahead holds two, the third needs a new read,
  // which fails once.
  std::vector<std::string> entries;
  for (char c : {'a', 'b', 'c', 'd'}) entries.push_back(std::string(100 * 1024, c));
  fs::create_directories(dir_);
  for (const auto& e : entries) AppendFile(dir_ / "0", Frame(e));
  io_->fail_pread_at = 2;
  Queue& q = MakeAndInit(consumer_.Func());
  EXPECT_TRUE(WaitFor([&] { return q.ReadOver(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAreArray(entries));
  EXPECT_TRUE(Logged("\"msg\":\"read data batch failed\""));
  EXPECT_TRUE(Logged("read data once failed: read data file"));
  EXPECT_EQ(Metric("local_cache_read_file_failed_count"), 1);
}

TEST_F(FileQueueTest, DirectoryWhereTheNextDataFileBelongsIsMovedAside) {
  Queue& q = MakeAndInit(consumer_.Func(), /*max_bytes=*/8);
  ASSERT_TRUE(q.Write("aaaa").ok());
  fs::create_directories(dir_ / "1" / "inner");
  ASSERT_TRUE(q.Write("bbbb").ok());
  EXPECT_EQ(q.WriteIndex(), 1);
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "0.unreadable.1" / "inner"));
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("aaaa", "bbbb"));
}

TEST_F(FileQueueTest, FailedOpenOfTheReadFileIsCountedAndRetried) {
  fs::create_directories(dir_);
  AppendFile(dir_ / "0", Frame("a"));
  io_->fail_read_opens = 1;
  MakeAndInit(consumer_.Func());
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Accepted(), ElementsAre("a"));
  EXPECT_TRUE(Logged("[readDataOnce] open file " + (dir_ / "0").string() + " failed: "));
  EXPECT_EQ(Metric("local_cache_open_file_failed_count"), 1);
}

TEST_F(FileQueueTest, BatchesHoldAtMostTheConfiguredNumberOfEntries) {
  Queue& q = MakeAndInit(consumer_.Func(), 1 << 20, /*batch=*/3);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(q.Write(std::to_string(i)).ok());
  EXPECT_TRUE(WaitFor([&] { return Drained(); }));
  EXPECT_THAT(consumer_.Offers(), ElementsAre(ElementsAre("0", "1", "2"), ElementsAre("3", "4", "5"),
                                              ElementsAre("6")));
}

TEST_F(FileQueueTest, WritesBeforeInitAreRefused) {
  Queue& q = Make(consumer_.Func());
  EXPECT_EQ(q.Write("x").code(), absl::StatusCode::kFailedPrecondition);
}

// Fatal argument checks end the process with the message on the log.
class StderrSink : public log::Sink {
 public:
  void Write(std::string_view line) override { std::cerr << line << std::flush; }
};

TEST(FileQueueNewDeathTest, InvalidArgumentsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const log::Log logger(std::make_shared<StderrSink>(), log::Level::kInfo);
  struct Case {
    std::string dir, key;
    std::int64_t max_bytes;
    std::chrono::milliseconds period;
    int batch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "0", 10485760, 500ms, 1, "dir is empty"},
      {"/tmp", "", 10485760, 500ms, 1, "key is empty"},
      {"/tmp", "0", 10485759, 500ms, 1, "max bytes per file should bigger than or equal to 10MB"},
      {"/tmp", "0", 10485760, 499ms, 1, "read timer duration should bigger than or equal to 500ms"},
      {"/tmp", "0", 10485760, 500ms, 0, "max read num per batch should bigger than 0"},
  };
  for (const Case& c : cases) {
    selfmetrics::Registry registry;
    EXPECT_EXIT(New(c.dir, c.key, c.max_bytes, c.period, c.batch, nullptr, logger,
                    RegistryOnly(&registry)),
                ::testing::ExitedWithCode(1), c.message)
        << c.message;
  }
  // The smallest legal values pass, and a second queue with the same key is fatal.
  selfmetrics::Registry registry;
  auto q = New("/tmp", "0", 10485760, 500ms, 1, nullptr, logger, RegistryOnly(&registry));
  EXPECT_NE(q, nullptr);
  EXPECT_EXIT(New("/tmp", "0", 10485760, 500ms, 1, nullptr, logger, RegistryOnly(&registry)),
              ::testing::ExitedWithCode(1), "register file queue metrics failed");
}

TEST(RecordFormatTest, FixedWidthText) {
  EXPECT_EQ(FormatRecord(3, 1234), "0000000003:0000000000000001234");
  EXPECT_EQ(FormatRecord(0, 0), "0000000000:0000000000000000000");
  EXPECT_EQ(FormatRecord(2147483647, 9223372036854775807), "2147483647:9223372036854775807");
  auto pos = ParseRecord("0000000003:0000000000000001234");
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(pos->index, 3);
  EXPECT_EQ(pos->offset, 1234);
  EXPECT_EQ(pos->index_text, "0000000003");
  // Only the first 100 bytes count.
  EXPECT_FALSE(ParseRecord(std::string(100, ' ') + "1:2").ok());
}

}  // namespace
}  // namespace omra::filequeue
