// Child process of the crash test: a writer and the queue's consumer working
// on one queue directory until the parent kills it with SIGKILL.
//
//   filequeue_crash_child run <dir> <run> <deliveries> <acks> <seed>
//       writes entries "<run>:<i>" (plus random padding) for ever; after each
//       successful Write appends "<run> <i>\n" to <acks>. The consumer appends
//       one line "<run> <entry> <entry> ...\n" per accepted batch to
//       <deliveries> before it accepts, and refuses some batches at random.
//   filequeue_crash_child drain <dir> <run> <deliveries> <acks> <seed>
//       writes nothing, waits until the queue is drained and exits 0.
// Both print "ready" on standard output once the queue is initialised.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "filequeue/file_queue.h"

namespace {

using namespace std::chrono_literals;

bool WriteAll(int fd, const std::string& text) {
  // One write per line: O_APPEND keeps lines whole.
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s run|drain <dir> <run> <deliveries> <acks> <seed>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const std::string run = argv[3];
  const int deliveries = ::open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int acks = ::open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (deliveries < 0 || acks < 0) {
    std::perror("open logs");
    return 2;
  }
  std::mt19937 consumer_rng(static_cast<unsigned>(std::atoi(argv[6])));
  std::mt19937 writer_rng(static_cast<unsigned>(std::atoi(argv[6])) * 7919u + 1);

  omra::filequeue::ProcessFunc consumer = [&](const std::vector<std::string>& entries) {
    if (consumer_rng() % 8 == 0) return absl::UnavailableError("refused");
    std::string line = run;
    for (const std::string& e : entries) {
      line += ' ';
      line += e.substr(0, e.find('x'));  // without the padding
    }
    line += '\n';
    if (!WriteAll(deliveries, line)) std::abort();
    // Widens the window between delivery and the saved position, where a
    // kill makes the batch come again.
    std::this_thread::sleep_for(std::chrono::microseconds(consumer_rng() % 2000));
    return absl::OkStatus();
  };
  omra::filequeue::Options options;
  options.retry_interval = 1ms;
  options.read_over_poll_interval = 1ms;
  options.min_read_timer_duration = 1ms;
  options.min_bytes_per_file = 1;
  // Small files and batches: many rotations, deletions and record saves.
  auto queue = omra::filequeue::New(dir, "q", 2048, 2ms, 7, consumer, omra::log::Log(), options);
  if (absl::Status status = queue->Init(); !status.ok()) {
    std::fprintf(stderr, "init: %s\n", std::string(status.message()).c_str());
    return 3;
  }

  std::printf("ready\n");
  std::fflush(stdout);
  if (mode == "drain") {
    while (!queue->ReadOver()) std::this_thread::sleep_for(1ms);
    return 0;
  }
  for (long i = 0;; ++i) {
    const std::string entry = run + ":" + std::to_string(i) + std::string(writer_rng() % 200, 'x');
    if (!queue->Write(entry).ok()) std::abort();
    if (!WriteAll(acks, run + " " + std::to_string(i) + "\n")) std::abort();
    if (writer_rng() % 16 == 0) queue->ReadOver();  // the reporter's question, now and then
    if (writer_rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(writer_rng() % 300));
  }
}
