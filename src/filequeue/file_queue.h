// Persistent ordered file queue.
//
// A first-in-first-out queue of opaque byte entries kept in the files of one
// directory, so that what has not been delivered survives restarts and is
// delivered later in the order of writing. One writer task appends entries
// (Write); the queue's own reader task reads them back in batches, hands each
// batch to a consumer and moves its persisted read position only after the
// consumer has accepted the batch. Fully read data files are deleted.
//
// Files in the queue directory (a contract: any reader or writer that follows
// it can share the directory):
//   "0", "1", ...  data files named by their index in plain decimal. Each is a
//                  concatenation of frames: a 4-byte little-endian unsigned
//                  payload length n, then n payload bytes. Entries are
//                  appended to the file with the highest index.
//   "record"       the read position: exactly 30 ASCII bytes at offset 0, the
//                  read index as 10 zero-padded digits, ":", the read offset as
//                  19 zero-padded digits ("0000000003:0000000000000001234"),
//                  rewritten in place after every accepted batch.
//
// Delivery guarantee: every entry whose Write returned OK is delivered, in
// order. After a crash at most the last batch that was handed to the consumer
// is handed over again, because the position is saved after the consumer
// accepted it. A data file is deleted only after a saved position has moved
// past it.
//
// Threading: Write and ReadOver belong to one writer task. The reader task runs
// only while there is a backlog: Init starts it when it finds entries not yet
// accepted, every Write starts it when it is not running, and it ends (giving
// back its read buffer) once a pass leaves the queue drained with nothing
// written since. The destructor stops it (the agent never destroys a queue).
// Positions and progress flags are atomics shared by the two tasks.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/channel.h"
#include "log/log.h"
#include "selfmetrics/registry.h"

namespace omra::filequeue {

// The consumer: receives the entries of one batch, oldest first. OK accepts
// the batch (the read position moves past it); an error makes the queue offer
// the same entries again after the retry interval. An exception escaping the
// consumer is logged ("panic err") and counts as a refusal.
using ProcessFunc = std::function<absl::Status(const std::vector<std::string>& entries)>;

// One batch handed to a consumer in default mode (see Reader). The consumer
// answers exactly once on Success: true accepts the batch, false has it
// offered again.
struct Data {
  std::vector<std::string> Datas;
  std::shared_ptr<Channel<bool>> Success;
};

// The system calls through which the queue reads and writes data files.
// Production uses the real ones; tests substitute failures.
class FileIo {
 public:
  virtual ~FileIo() = default;
  virtual ssize_t Pread(int fd, void* buf, size_t count, off_t offset);
  virtual ssize_t Writev(int fd, const struct iovec* iov, int iovcnt);
  virtual int Open(const char* path, int flags, mode_t mode);
};

// Settings beyond the constructor arguments; the defaults are the production
// values.
struct Options {
  // Pause before a refused batch is offered again.
  std::chrono::milliseconds retry_interval{100};
  // How often a waiting ReadOver checks the reader's progress.
  std::chrono::milliseconds read_over_poll_interval{5};
  // Lower limits that New enforces on its arguments.
  std::chrono::milliseconds min_read_timer_duration{500};
  std::int64_t min_bytes_per_file = 10485760;
  // Where the queue's metrics are registered; the process-wide registry when null.
  selfmetrics::Registry* registry = nullptr;
  // Data-file system calls; the real ones when null.
  std::shared_ptr<FileIo> io;

  // What a sound entry looks like (for the agent: a JSON array). When set,
  // every entry read is checked; one that fails is damage and is skipped with
  // the bytes around it (see Init). Without it any frame that fits in
  // its file counts as an entry.
  std::function<bool(std::string_view payload)> entry_check;
  // Largest entry that the search for the next sound frame after damage will
  // consider; frames are never this large in practice, and the bound keeps the
  // search cheap on garbage.
  std::uint32_t max_resync_entry_bytes = 16u << 20;
  // Where skipped bytes are kept (one frame per skipped span, in the data-file
  // framing); nothing is kept when empty. The file must lie outside the queue
  // directory. Spans beyond max_quarantine_bytes in that file are not kept.
  std::string quarantine_path;
  std::int64_t max_quarantine_bytes = 64 << 20;
  // Passes a drained reader still makes before its task ends. Only a writer
  // outside this queue (appending to its files behind its back) needs more
  // than 0: such entries are otherwise read after the next Write.
  int reader_linger_passes = 0;
  // Failed reads or opens of one data file before it is skipped (moved aside
  // as <queue dir>.unreadable.<index>) so that the files behind it are read.
  int read_attempts = 3;
};

class Queue;

// Builds a queue for the directory dir + "/" + key (every "//" collapsed to
// "/"); touches no file. Invalid arguments are fatal: the message is logged at
// error level and the process exits with status 1:
//   dir empty                                  "dir is empty"
//   key empty                                  "key is empty"
//   max_bytes_per_file < 10485760              "max bytes per file should bigger than or equal to 10MB"
//   read_timer_duration < 500 ms               "read timer duration should bigger than or equal to 500ms"
//   max_read_num_per_batch <= 0                "max read num per batch should bigger than 0"
// (The two lower limits are the production defaults of Options::
// min_bytes_per_file and Options::min_read_timer_duration.) So is a key whose
// metrics are already registered (two live queues with the same key). With a process_func the queue runs in consumer mode; without one
// (an empty function) it runs in default mode: batches go out through Reader().
std::unique_ptr<Queue> New(const std::string& dir, const std::string& key,
                           std::int64_t max_bytes_per_file,
                           std::chrono::milliseconds read_timer_duration,
                           int max_read_num_per_batch, ProcessFunc process_func,
                           const log::Log& logger, Options options = {});

class Queue {
 public:
  ~Queue();  // stops and joins the reader task, unregisters the metrics
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Creates the directory and files as needed, restores the positions and,
  // when entries wait, starts the reader task, whose first pass comes one read
  // period later (as after every Write that starts it).
  // Repairs what an interrupted run or a damaged disk can leave behind, each
  // repair logged, without ever destroying an intact entry:
  //  - a torn frame at the end of the write file (one that runs past the end
  //    with no sound frame behind it) is cut off;
  //  - data files below the read index are removed (read, deletion cut short);
  //  - a record naming a missing data file resumes at the oldest later file;
  //  - a record that cannot be used (unreadable, not a regular file, all NUL,
  //    malformed, naming a file beyond every data file) is moved aside as
  //    <queue dir>.record.bad.<unix time> and reading starts again at the
  //    oldest data file: entries may be delivered twice, none is skipped;
  //  - a read offset inside an entry moves back to the start of that entry,
  //    found by walking the file from its start.
  // Fails when the directory, the record file's place or the write file cannot
  // be used, or on an I/O error; the queue stays unusable and Init may be
  // called again later. A call after a successful one fails with
  // "the queue cannot be initialized repeatedly".
  //
  // Damage met while reading (a frame whose length is wrong, bytes that do not
  // decode) is skipped up to the next sound frame, found byte by byte: a frame
  // that fits in the file, passes entry_check and is followed by the end of
  // the file or another frame that fits. Each skipped span is logged once
  // with the file, its offsets and its length, and kept in quarantine_path.
  [[nodiscard]] absl::Status Init();

  // Appends one entry (any length, 0 included) with one write system call,
  // rotating to a new data file first when the frame would take the write file
  // past max_bytes_per_file (something other than a regular file in the new
  // file's place is moved aside as <queue dir>.unreadable.<index>). On error
  // nothing of the entry stays in the queue and the caller may retry. Writer
  // task only; Init must have succeeded.
  [[nodiscard]] absl::Status Write(std::string_view entry);

  // True when everything ever written has been read and accepted by the
  // consumer. When the reader has already reached the end of the write file
  // but the consumer has not yet accepted the last batch, waits for its
  // verdict (checking every read_over_poll_interval) for at most one
  // retry_interval, and reports false when none came. Never waits longer, so
  // a refusing consumer cannot hold up the writer. Writer task only.
  bool ReadOver();

  // Default mode: the stream of batches for the consumer (capacity 1).
  Channel<Data>& Reader() { return data_chan_; }

  // Introspection, mainly for tests and diagnostics.
  const std::string& Dir() const { return dir_; }
  std::int32_t ReadIndex() const { return read_index_.load(); }
  std::int64_t ReadOffset() const { return read_offset_.load(); }
  std::int32_t WriteIndex() const { return write_index_.load(); }
  std::int64_t WriteOffset() const { return write_offset_.load(); }
  bool ReadOverFlag() const;            // the reader reached the end of the write file
  bool AlmostReadOverFlag() const;      // ... and met a partial entry there
  bool ReadAndProcessOverFlag() const;  // drained: all written entries accepted
  bool ReaderRunning() const;           // a reader task exists (there is a backlog)

 private:
  friend std::unique_ptr<Queue> New(const std::string&, const std::string&, std::int64_t,
                                    std::chrono::milliseconds, int, ProcessFunc,
                                    const log::Log&, Options);
  struct Metric;
  enum class ReadResult { kEntry, kNone, kFileEnded, kSkipped };

  Queue(std::string dir, std::string key, std::int64_t max_bytes_per_file,
        std::chrono::milliseconds read_timer_duration, int max_read_num_per_batch,
        ProcessFunc process_func, log::Log logger, Options options);

  absl::Status RegisterMetrics();
  void UnregisterMetrics();
  absl::Status InitLocked();
  absl::Status OpenRecord(bool* have_record);
  absl::Status MoveRecordAside(const absl::Status& problem);
  absl::Status AlignReadOffset();
  absl::Status ScanDataFiles(std::int32_t* oldest);
  absl::Status RepairWriteFile();
  absl::Status OpenWriteFile(std::int32_t index);
  absl::Status updateCurrentWriteFile();

  // Starts the reader task unless it is running or the queue is stopping.
  void StartReader();
  void run();
  void tryToReadData();
  absl::Status readDataBatch(std::vector<std::string>& batch);
  absl::StatusOr<ReadResult> readDataOnce(std::string& out);
  absl::StatusOr<ReadResult> readData(std::string& out);
  absl::Status updateCurrentReadFile(bool keep_old = false);
  absl::StatusOr<ReadResult> Damaged(std::int64_t p, bool fits, std::uint32_t n);
  void SkipSpan(std::int64_t from, std::int64_t to, bool torn);
  bool GiveUpOn(std::int32_t index);
  absl::Status SkipUnreadableFile(const absl::Status& why);
  void MoveAside(std::int32_t index, const char* what);
  absl::Status saveReadRecord();
  absl::Status defaultProcessFunc(const std::vector<std::string>& entries);
  bool Offer(const std::vector<std::string>& batch);
  void Recycle(std::vector<std::string>& batch);
  // Sleeps for d unless the queue is stopping; false when it is.
  bool SleepFor(std::chrono::milliseconds d);
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  std::string DataPath(std::int64_t index) const;
  void CloseReadFile();
  void ResetReadBuffer();

  const std::string dir_;
  const std::string key_;
  const std::int64_t max_bytes_per_file_;
  const std::chrono::milliseconds read_timer_duration_;
  const int max_read_num_per_batch_;
  const bool default_mode_;
  const ProcessFunc process_func_;
  const log::Log logger_;
  const Options options_;
  const std::shared_ptr<FileIo> io_;
  selfmetrics::Registry* const registry_;
  std::unique_ptr<Metric> metric_;

  bool initialized_ = false;  // writer task
  int record_fd_ = -1;        // reader task after Init
  int read_fd_ = -1;          // reader task after Init; -1 when no read file is open
  int write_fd_ = -1;         // writer task after Init; -1 after a failed rotation

  // The part of the write file that Init walked: [0, init_write_end_) of file
  // init_write_index_. A frame there that runs past the end is damage; one
  // beyond it may still be being written. Set by Init.
  std::int32_t init_write_index_ = -1;
  std::int64_t init_write_end_ = 0;
  // Consecutive failed reads or opens of data file failing_index_. Reader task.
  std::int32_t failing_index_ = -1;
  int read_failures_ = 0;

  std::atomic<std::int32_t> read_index_{0};
  std::atomic<std::int64_t> read_offset_{0};
  std::atomic<std::int32_t> write_index_{-1};
  std::atomic<std::int64_t> write_offset_{0};

  // Progress flags as generations: write_seq_ grows after every Write (which
  // clears all flags); a flag is set when its generation equals write_seq_. The
  // reader stamps a flag with the generation it loaded before it looked at the
  // file, so a flag can never be set for data it has not seen.
  std::atomic<std::int64_t> write_seq_{0};
  std::atomic<std::int64_t> read_over_seq_{-1};
  std::atomic<std::int64_t> almost_read_over_seq_{-1};
  std::atomic<std::int64_t> processed_seq_{-1};

  // Read-ahead buffer over the read file: buf_[0, buf_len_) holds the file's
  // bytes [buf_start_, buf_start_ + buf_len_). Reader task only.
  std::string buf_;
  std::size_t buf_len_ = 0;
  std::int64_t buf_start_ = 0;
  // Buffers of accepted entries, reused for the next batch of the same pass.
  // Reader task only.
  std::vector<std::string> spare_;

  Channel<Data> data_chan_{1};

  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  // The reader task, if one was started; reader_running_ is false once it has
  // decided to end (it then returns without touching the queue again).
  mutable std::mutex reader_mu_;
  bool reader_running_ = false;  // guarded by reader_mu_
  std::thread reader_;           // guarded by reader_mu_
};

// The directory of the queue with this key: dir + "/" + key, every "//"
// collapsed to "/".
std::string QueueDirectory(const std::string& dir, const std::string& key);

// The 30-byte text of a read position: "0000000003:0000000000000001234".
std::string FormatRecord(std::int64_t index, std::int64_t offset);

// Parses a read record as Init does (at most 100 bytes are considered,
// surrounding white space ignored, leading zeros allowed). Errors carry the
// texts "invalid read record info: %v", "parse read index failed: %v" and
// "parse read offset failed: %v".
struct RecordPosition {
  std::int32_t index = 0;
  std::int64_t offset = 0;
  std::string index_text;  // the index part as written
};
absl::StatusOr<RecordPosition> ParseRecord(std::string_view content);

// The entry check of queues whose entries are JSON arrays: the first and last
// bytes other than white space are "[" and "]".
bool LooksLikeJsonArray(std::string_view payload);

// Appends the frames of `payloads` (data-file framing) to the file at path in
// one write and syncs it; on failure the file is cut back to its old length.
absl::Status AppendFrames(const std::string& path, const std::vector<std::string_view>& payloads);

}  // namespace omra::filequeue
