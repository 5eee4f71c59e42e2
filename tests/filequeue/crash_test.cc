// Kills a writing and consuming child process with SIGKILL at random moments,
// restarts it on the same queue directory, and checks after a final drain
// that every acknowledged entry was delivered exactly in order, nothing was
// lost, and only the batch in flight at a kill was ever delivered twice.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An entry "<writer run>:<i>".
using Entry = std::pair<int, long>;

Entry ParseEntry(const std::string& text) {
  const auto colon = text.find(':');
  return {std::stoi(text.substr(0, colon)), std::stol(text.substr(colon + 1))};
}

// Complete lines only: a line without its line end was cut by the kill.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(all.substr(start, nl - start));
  }
  return lines;
}

// Starts the child with its standard output on `out` (when given).
pid_t Spawn(const std::vector<std::string>& args, int out = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

TEST(FileQueueCrashTest, KilledProcessesLoseNothingAndRepeatAtMostTheBatchInFlight) {
  const fs::path root = fs::temp_directory_path() / ("filequeue_crash_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string deliveries = (root / "deliveries").string();
  const std::string acks = (root / "acks").string();
  const std::string dir = (root / "queue").string();

  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  const auto started = std::chrono::steady_clock::now();
  int runs = 0;
  // At least 12 kills, more while the time budget lasts.
  while (runs < 12 || (std::chrono::steady_clock::now() - started < 3s && runs < 60)) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = Spawn({FILEQUEUE_CRASH_CHILD, "run", dir, std::to_string(runs), deliveries,
                             acks, std::to_string(rng())},
                            ready[1]);
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    if (rng() % 5 == 0) {
      // Any moment, start-up and Init included.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    } else {
      // A moment while it writes and consumes.
      pollfd p = {ready[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << "child did not start";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    }
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << runs << " ended by itself, status " << status;
    ++runs;
  }
  const pid_t drain = Spawn({FILEQUEUE_CRASH_CHILD, "drain", dir, std::to_string(runs), deliveries,
                             acks, "1"});
  int status = 0;
  // The backlog left behind grows with the writer's speed (an optimised build
  // leaves several times more) while the replay pace is fixed by the queue's
  // period, so the drain is judged by progress: it fails when no delivery was
  // made for 20 s, or after 180 s in all.
  const auto started_drain = std::chrono::steady_clock::now();
  auto last_progress = started_drain;
  std::uintmax_t delivered_bytes = 0;
  while (::waitpid(drain, &status, WNOHANG) == 0) {
    const auto now = std::chrono::steady_clock::now();
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(deliveries, ec);
    if (!ec && size != delivered_bytes) {
      delivered_bytes = size;
      last_progress = now;
    }
    if (now - last_progress > 20s || now - started_drain > 180s) {
      ::kill(drain, SIGKILL);
      ::waitpid(drain, &status, 0);
      FAIL() << "the drain run did not finish";
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Highest acknowledged entry per writer run.
  std::map<int, long> acked;
  for (const std::string& line : Lines(acks)) {
    std::istringstream in(line);
    int run;
    long i;
    in >> run >> i;
    acked[run] = std::max(acked.count(run) ? acked[run] : -1, i);
  }

  // Delivered stream with the one allowed repetition removed: after a restart,
  // the first batch may repeat the last batch delivered before the kill.
  std::vector<Entry> stream;
  std::vector<Entry> last_batch;
  int last_run = -1;
  std::size_t skip = 0;
  std::vector<Entry> expected_repeat;
  int repeats = 0;
  for (const std::string& line : Lines(deliveries)) {
    std::istringstream in(line);
    int run;
    in >> run;
    std::vector<Entry> batch;
    for (std::string e; in >> e;) batch.push_back(ParseEntry(e));
    ASSERT_FALSE(batch.empty());
    if (run != last_run && !last_batch.empty() && batch.front() == last_batch.front()) {
      expected_repeat = last_batch;
      skip = last_batch.size();
      ++repeats;
    }
    last_run = run;
    for (const Entry& e : batch) {
      if (skip > 0) {
        ASSERT_EQ(e, expected_repeat[expected_repeat.size() - skip]) << "repeat differs: " << line;
        --skip;
        continue;
      }
      stream.push_back(e);
    }
    last_batch = std::move(batch);
  }
  ASSERT_EQ(skip, 0u);

  // Exactly in order, nothing missing: each entry follows its predecessor of
  // the same writer run, or starts a later run at 0.
  for (std::size_t k = 0; k < stream.size(); ++k) {
    const Entry& e = stream[k];
    if (k == 0 || e.first != stream[k - 1].first) {
      ASSERT_EQ(e.second, 0) << "entries of run " << e.first << " start late";
      ASSERT_TRUE(k == 0 || e.first > stream[k - 1].first) << "run " << e.first << " out of order";
    } else {
      ASSERT_EQ(e.second, stream[k - 1].second + 1) << "gap or repeat in run " << e.first;
    }
  }
  // Every acknowledged entry arrived; at most the one write in flight beyond it.
  std::map<int, long> delivered;
  for (const Entry& e : stream) delivered[e.first] = e.second;
  long total_acked = 0;
  for (const auto& [run, last] : acked) {
    ASSERT_TRUE(delivered.count(run)) << "run " << run << " lost everything";
    EXPECT_GE(delivered[run], last) << "run " << run << " lost acknowledged entries";
    EXPECT_LE(delivered[run], last + 1) << "run " << run << " delivered unwritten entries";
    total_acked += last + 1;
  }
  for (const auto& [run, last] : delivered) EXPECT_TRUE(acked.count(run) || last == 0);
  // The test must have exercised something.
  EXPECT_GT(total_acked, 100);
  EXPECT_GT(static_cast<int>(acked.size()), runs / 2);
  std::printf("runs=%d acknowledged=%ld delivered=%zu repeated batches=%d\n", runs, total_acked,
              stream.size(), repeats);
  fs::remove_all(root);
}

}  // namespace
