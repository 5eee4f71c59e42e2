#include "filequeue/file_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "log/guard.h"

namespace omra::filequeue {
namespace {

constexpr char kRecordFileName[] = "record";
constexpr std::size_t kRecordSize = 30;
constexpr std::size_t kRecordReadLimit = 100;
constexpr std::size_t kFrameHeader = 4;
// Read-ahead of the reader. Payloads larger than this are read straight into
// the entry.
constexpr std::size_t kReadChunk = 256 * 1024;
// Largest read buffer kept while the queue has nothing to read.
constexpr std::size_t kIdleReadBuffer = 16 * 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

std::string JoinDir(const std::string& dir, const std::string& key) {
  std::string path = dir + "/" + key;
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

[[noreturn]] void Fatal(const log::Log& logger, std::string_view msg,
                        std::initializer_list<log::Field> fields = {}) {
  logger.Error(msg, fields);
  logger.Sync();
  std::_Exit(1);
}

// A data-file name: plain decimal without sign or leading zeros, within the
// 32-bit index range.
bool ParseDataFileName(std::string_view name, std::int32_t* index) {
  if (name.empty() || name.size() > 10) return false;
  if (name.size() > 1 && name[0] == '0') return false;
  std::int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > std::numeric_limits<std::int32_t>::max()) return false;
  *index = static_cast<std::int32_t>(value);
  return true;
}

// Decimal digits with optional leading zeros; no sign.
template <typename T>
absl::StatusOr<T> ParseDecimal(std::string_view text) {
  if (text.empty()) return absl::InvalidArgumentError("empty number");
  for (char c : text) {
    if (c < '0' || c > '9') {
      return absl::InvalidArgumentError("\"" + std::string(text) + "\" is not a decimal number");
    }
  }
  T value{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc()) {
    return absl::OutOfRangeError("\"" + std::string(text) + "\" is out of range");
  }
  return value;
}

std::uint32_t DecodeLength(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

bool MkdirAll(const std::string& path, mode_t mode, int* err) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      *err = errno;
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = ENOTDIR;
    return false;
  }
  return true;
}

struct DataFile {
  std::int32_t index;
  std::string name;
};

// Data files of the directory in ascending index order; abnormal names (any
// entry but "record" that is not a regular file with a decimal name) are
// reported through `abnormal`.
absl::StatusOr<std::vector<DataFile>> ListDataFiles(const std::string& dir,
                                                    std::vector<std::string>* abnormal) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return absl::InternalError("read dir " + dir + " failed: " + ErrnoText(errno));
  }
  std::vector<DataFile> files;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == kRecordFileName) continue;
    std::int32_t index = 0;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular || !ParseDataFileName(name, &index)) {
      if (abnormal != nullptr) abnormal->push_back(name);
      continue;
    }
    files.push_back({index, name});
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(),
            [](const DataFile& a, const DataFile& b) { return a.index < b.index; });
  return files;
}

// Random access to the frames of one data file of known size, for damage
// recovery: reads through a window of its own, so that looking at every byte
// offset in turn costs about one read per window.
class FrameScanner {
 public:
  FrameScanner(FileIo& io, int fd, std::int64_t size, const Options& options)
      : io_(io), fd_(fd), size_(size), options_(options) {}

  std::int64_t size() const { return size_; }

  // The length field at q, or nullopt when fewer than 4 bytes are left.
  absl::StatusOr<std::optional<std::uint32_t>> Length(std::int64_t q) {
    if (size_ - q < static_cast<std::int64_t>(kFrameHeader)) return std::nullopt;
    auto bytes = Bytes(q, kFrameHeader);
    if (!bytes.ok()) return bytes.status();
    return DecodeLength(bytes->data());
  }

  // Whether the frame at q of length n fits in the file and passes the entry
  // check. Without a check, fitting is enough.
  absl::StatusOr<bool> Sound(std::int64_t q, std::uint32_t n) {
    if (q + static_cast<std::int64_t>(kFrameHeader) + n > size_) return false;
    if (!options_.entry_check) return true;
    if (n > options_.max_resync_entry_bytes) return false;
    auto payload = Bytes(q + static_cast<std::int64_t>(kFrameHeader), n);
    if (!payload.ok()) return payload.status();
    return options_.entry_check(*payload);
  }

  // The first offset in [from, size) where a sound frame starts that is
  // followed by the end of the file or by a frame that fits (or, in the write
  // file, by a frame still being written); size when there is none.
  absl::StatusOr<std::int64_t> NextSound(std::int64_t from, bool write_file) {
    for (std::int64_t q = from; size_ - q >= static_cast<std::int64_t>(kFrameHeader); ++q) {
      // Most offsets fail on their length alone; they are tested straight on
      // the window.
      if (!InWindow(q, kFrameHeader)) {
        if (auto loaded = Bytes(q, kFrameHeader); !loaded.ok()) return loaded.status();
      }
      const std::uint32_t n = DecodeLength(buf_.data() + (q - start_));
      if (n > options_.max_resync_entry_bytes) continue;
      const std::int64_t end = q + static_cast<std::int64_t>(kFrameHeader) + n;
      if (end > size_) continue;
      if (end < size_) {
        std::optional<std::uint32_t> next;
        if (InWindow(end, kFrameHeader)) {
          next = DecodeLength(buf_.data() + (end - start_));
        } else {
          auto read = Length(end);
          if (!read.ok()) return read.status();
          next = *read;
        }
        const bool next_fits =
            next.has_value() && end + static_cast<std::int64_t>(kFrameHeader) + *next <= size_;
        if (!next_fits && !write_file) continue;
      }
      if (options_.entry_check && InWindow(q + static_cast<std::int64_t>(kFrameHeader), n)) {
        if (options_.entry_check(std::string_view(
                buf_.data() + (q + static_cast<std::int64_t>(kFrameHeader) - start_), n))) {
          return q;
        }
        continue;
      }
      auto sound = Sound(q, n);
      if (!sound.ok()) return sound.status();
      if (*sound) return q;
    }
    return size_;
  }

  bool InWindow(std::int64_t q, std::size_t len) const {
    return q >= start_ &&
           q + static_cast<std::int64_t>(len) <= start_ + static_cast<std::int64_t>(have_);
  }

  // The bytes [q, q + len), which must lie inside the file.
  absl::StatusOr<std::string_view> Bytes(std::int64_t q, std::size_t len) {
    if (InWindow(q, len)) return std::string_view(buf_.data() + (q - start_), len);
    const std::size_t want = std::max<std::size_t>(len, kWindow);
    if (buf_.size() < want) buf_.resize(want);
    start_ = q;
    have_ = 0;
    while (have_ < want) {
      const ssize_t r = io_.Pread(fd_, buf_.data() + have_, want - have_,
                                  static_cast<off_t>(q + static_cast<std::int64_t>(have_)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return absl::InternalError(ErrnoText(errno));
      if (r == 0) break;
      have_ += static_cast<std::size_t>(r);
    }
    if (have_ < len) return absl::DataLossError("data file shrank while being read");
    return std::string_view(buf_.data(), len);
  }

 private:
  static constexpr std::size_t kWindow = 256 * 1024;
  FileIo& io_;
  const int fd_;
  const std::int64_t size_;
  const Options& options_;
  std::string buf_;
  std::int64_t start_ = 0;
  std::size_t have_ = 0;
};

bool IsRegularFd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool LooksLikeJsonArray(std::string_view payload) {
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || payload[first] != '[') return false;
  const auto last = payload.find_last_not_of(" \t\r\n");
  return payload[last] == ']' && last > first;
}

absl::Status AppendFrames(const std::string& path, const std::vector<std::string_view>& payloads) {
  std::string frames;
  for (std::string_view p : payloads) {
    const auto n = static_cast<std::uint32_t>(p.size());
    frames += {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
               static_cast<char>(n >> 24)};
    frames += p;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return absl::InternalError("open " + path + " failed: " + ErrnoText(errno));
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  std::size_t done = 0;
  std::string error;
  while (done < frames.size()) {
    const ssize_t w = ::write(fd, frames.data() + done, frames.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? ErrnoText(errno) : "short write";
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (error.empty() && ::fsync(fd) != 0) error = ErrnoText(errno);
  if (!error.empty() && done > 0 && sized && ::ftruncate(fd, st.st_size) != 0) {
    error += " (and cutting back the partial write failed)";
  }
  ::close(fd);
  if (!error.empty()) return absl::InternalError("append to " + path + " failed: " + error);
  return absl::OkStatus();
}

ssize_t FileIo::Pread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}
ssize_t FileIo::Writev(int fd, const struct iovec* iov, int iovcnt) {
  return ::writev(fd, iov, iovcnt);
}
int FileIo::Open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags | O_CLOEXEC, mode);
}

std::string QueueDirectory(const std::string& dir, const std::string& key) {
  return JoinDir(dir, key);
}

std::string FormatRecord(std::int64_t index, std::int64_t offset) {
  std::string index_part = "0000000000";
  std::string offset_part = "0000000000000000000";
  const std::string i = std::to_string(index);
  const std::string o = std::to_string(offset);
  index_part.replace(index_part.size() - std::min(i.size(), index_part.size()), i.size(), i);
  offset_part.replace(offset_part.size() - std::min(o.size(), offset_part.size()), o.size(), o);
  return index_part + ":" + offset_part;
}

absl::StatusOr<RecordPosition> ParseRecord(std::string_view content) {
  content = content.substr(0, kRecordReadLimit);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
  while (!content.empty() && is_space(content.back())) content.remove_suffix(1);
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos || content.find(':', colon + 1) != std::string_view::npos) {
    return absl::DataLossError("invalid read record info: " + std::string(content));
  }
  RecordPosition pos;
  pos.index_text = std::string(content.substr(0, colon));
  auto index = ParseDecimal<std::int32_t>(pos.index_text);
  if (!index.ok()) {
    return absl::DataLossError("parse read index failed: " + std::string(index.status().message()));
  }
  auto offset = ParseDecimal<std::int64_t>(content.substr(colon + 1));
  if (!offset.ok()) {
    return absl::DataLossError("parse read offset failed: " +
                               std::string(offset.status().message()));
  }
  pos.index = *index;
  pos.offset = *offset;
  return pos;
}

// The queue's metric set; gauges are computed from the queue's atomics when
// the registry renders them.
struct Queue::Metric {
  selfmetrics::Labels labels;
  std::vector<std::string> names;  // everything registered, for Unregister
  std::shared_ptr<selfmetrics::Counter> open_file_failed;
  std::shared_ptr<selfmetrics::Counter> write_file_failed;
  std::shared_ptr<selfmetrics::Counter> create_file_failed;
  std::shared_ptr<selfmetrics::Counter> read_file_failed;
  std::shared_ptr<selfmetrics::Counter> seek_file_failed;
  std::shared_ptr<selfmetrics::Counter> close_file_failed;
  std::shared_ptr<selfmetrics::Counter> remove_file_failed;
  std::shared_ptr<selfmetrics::Counter> read_length_ok_but_read_data_failed;
  std::shared_ptr<selfmetrics::Counter> process;
  std::shared_ptr<selfmetrics::Counter> read;
  std::shared_ptr<selfmetrics::Counter> write;
};

std::unique_ptr<Queue> New(const std::string& dir, const std::string& key,
                           std::int64_t max_bytes_per_file,
                           std::chrono::milliseconds read_timer_duration,
                           int max_read_num_per_batch, ProcessFunc process_func,
                           const log::Log& logger, Options options) {
  if (dir.empty()) Fatal(logger, "dir is empty");
  if (key.empty()) Fatal(logger, "key is empty");
  if (max_bytes_per_file < options.min_bytes_per_file) {
    Fatal(logger, "max bytes per file should bigger than or equal to 10MB");
  }
  if (read_timer_duration < options.min_read_timer_duration) {
    Fatal(logger, "read timer duration should bigger than or equal to 500ms");
  }
  if (max_read_num_per_batch <= 0) Fatal(logger, "max read num per batch should bigger than 0");
  std::unique_ptr<Queue> queue(new Queue(dir, key, max_bytes_per_file, read_timer_duration,
                                         max_read_num_per_batch, std::move(process_func), logger,
                                         std::move(options)));
  if (absl::Status status = queue->RegisterMetrics(); !status.ok()) {
    Fatal(logger, "register file queue metrics failed",
          {log::String("Dir", queue->Dir()), log::Error(status)});
  }
  return queue;
}

Queue::Queue(std::string dir, std::string key, std::int64_t max_bytes_per_file,
             std::chrono::milliseconds read_timer_duration, int max_read_num_per_batch,
             ProcessFunc process_func, log::Log logger, Options options)
    : dir_(JoinDir(dir, key)),
      key_(std::move(key)),
      max_bytes_per_file_(max_bytes_per_file),
      read_timer_duration_(read_timer_duration),
      max_read_num_per_batch_(max_read_num_per_batch),
      default_mode_(!process_func),
      process_func_(std::move(process_func)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      io_(options_.io ? options_.io : std::make_shared<FileIo>()),
      registry_(options_.registry ? options_.registry : &selfmetrics::Registry::Default()),
      metric_(std::make_unique<Metric>()) {}

Queue::~Queue() {
  stopping_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(stop_mu_);
    stop_cv_.notify_all();
  }
  data_chan_.Close();
  std::thread reader;
  {
    // No reader starts once stopping_ is set; the one there may still need
    // reader_mu_ to end, so it is joined outside the lock.
    std::lock_guard lock(reader_mu_);
    reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();
  UnregisterMetrics();
  CloseReadFile();
  if (write_fd_ >= 0) ::close(write_fd_);
  if (record_fd_ >= 0) ::close(record_fd_);
}

absl::Status Queue::RegisterMetrics() {
  Metric& m = *metric_;
  m.labels = {{"index", key_}};
  const auto gauge = [&](const std::string& name, std::function<double()> fn) -> absl::Status {
    absl::Status status = registry_->NewGaugeFunc(name, m.labels, std::move(fn));
    if (status.ok()) m.names.push_back(name);
    return status;
  };
  const auto counter = [&](const std::string& name,
                           std::shared_ptr<selfmetrics::Counter>* out) -> absl::Status {
    auto c = registry_->NewCounter(name, m.labels);
    if (!c.ok()) return c.status();
    m.names.push_back(name);
    *out = *std::move(c);
    return absl::OkStatus();
  };
  absl::Status status;
  const auto add = [&](absl::Status s) {
    if (status.ok()) status = std::move(s);
  };
  add(gauge("local_cache_write_file_index", [this] { return double(write_index_.load()); }));
  add(gauge("local_cache_write_file_offset", [this] { return double(write_offset_.load()); }));
  add(gauge("local_cache_read_file_index", [this] { return double(read_index_.load()); }));
  add(gauge("local_cache_read_file_offset", [this] { return double(read_offset_.load()); }));
  add(gauge("local_cache_read_over", [this] { return ReadAndProcessOverFlag() ? 0.0 : 1.0; }));
  add(counter("local_cache_open_file_failed_count", &m.open_file_failed));
  add(counter("local_cache_write_file_failed_count", &m.write_file_failed));
  add(counter("local_cache_create_file_failed_count", &m.create_file_failed));
  add(counter("local_cache_read_file_failed_count", &m.read_file_failed));
  add(counter("local_cache_seek_file_failed_count", &m.seek_file_failed));
  add(counter("local_cache_close_file_failed_count", &m.close_file_failed));
  add(counter("local_cache_remove_file_failed_count", &m.remove_file_failed));
  add(counter("local_cache_read_length_ok_but_read_data_failed_count",
              &m.read_length_ok_but_read_data_failed));
  add(counter("local_cache_process_count", &m.process));
  add(counter("local_cache_read_count", &m.read));
  add(counter("local_cache_write_count", &m.write));
  if (!status.ok()) UnregisterMetrics();
  return status;
}

void Queue::UnregisterMetrics() {
  for (const std::string& name : metric_->names) registry_->Unregister(name, metric_->labels);
  metric_->names.clear();
}

bool Queue::ReadOverFlag() const {
  return read_over_seq_.load(std::memory_order_acquire) == write_seq_.load(std::memory_order_acquire);
}
bool Queue::AlmostReadOverFlag() const {
  return almost_read_over_seq_.load(std::memory_order_acquire) ==
         write_seq_.load(std::memory_order_acquire);
}
bool Queue::ReadAndProcessOverFlag() const {
  return processed_seq_.load(std::memory_order_acquire) == write_seq_.load(std::memory_order_acquire);
}

bool Queue::ReaderRunning() const {
  std::lock_guard lock(reader_mu_);
  return reader_running_;
}

std::string Queue::DataPath(std::int64_t index) const {
  return dir_ + "/" + std::to_string(index);
}

void Queue::CloseReadFile() {
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
  ResetReadBuffer();
}

void Queue::ResetReadBuffer() {
  buf_len_ = 0;
  buf_start_ = 0;
}

// ---------------------------------------------------------------------------
// Init

absl::Status Queue::Init() {
  if (initialized_) {
    return absl::FailedPreconditionError("the queue cannot be initialized repeatedly");
  }
  absl::Status status = InitLocked();
  if (!status.ok()) {
    CloseReadFile();
    if (write_fd_ >= 0) ::close(write_fd_);
    if (record_fd_ >= 0) ::close(record_fd_);
    write_fd_ = record_fd_ = -1;
    return status;
  }
  initialized_ = true;
  // A drained queue needs no reader until something is written.
  if (!ReadAndProcessOverFlag()) StartReader();
  return absl::OkStatus();
}

absl::Status Queue::InitLocked() {
  read_index_ = 0;
  read_offset_ = 0;
  write_index_ = -1;
  write_offset_ = 0;

  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return absl::InternalError("get data dir " + dir_ + " info failed: " + ErrnoText(errno));
    }
    int err = 0;
    if (!MkdirAll(dir_, 0744, &err)) {
      return absl::InternalError("mkdir data dir " + dir_ + " failed: " + ErrnoText(err));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return absl::FailedPreconditionError("path " + dir_ + " is not dir");
  }

  bool have_record = false;
  if (absl::Status status = OpenRecord(&have_record); !status.ok()) return status;
  logger_.Info("get read record", {log::String("Dir", dir_),
                                   log::Int("currentReadFileIndex", read_index_.load()),
                                   log::Int("currentReadFileOffset", read_offset_.load())});

  std::int32_t oldest = -1;
  if (absl::Status status = ScanDataFiles(&oldest); !status.ok()) return status;
  if (write_index_.load() == -1) write_index_ = 0;

  // Without a saved position reading starts at the oldest data file, which is
  // file 0 unless an earlier run has already deleted it.
  if (!have_record && oldest > 0) {
    logger_.Info("no read record, read from the oldest data file",
                 {log::String("Dir", dir_), log::Int("currentReadFileIndex", oldest)});
    read_index_ = oldest;
  }

  if (absl::Status status = OpenWriteFile(write_index_.load()); !status.ok()) {
    return absl::InternalError("open data file " + DataPath(write_index_.load()) +
                               " failed: " + std::string(status.message()));
  }
  if (absl::Status status = AlignReadOffset(); !status.ok()) return status;
  if (absl::Status status = RepairWriteFile(); !status.ok()) return status;
  init_write_index_ = write_index_.load();
  init_write_end_ = write_offset_.load();
  if (read_index_.load() == write_index_.load() && read_offset_.load() > write_offset_.load()) {
    // The saved position is ahead of the data (the data never reached the
    // disk); everything that is there has been delivered already.
    logger_.Warn("read offset beyond the end of the write file, read from its end",
                 {log::String("Dir", dir_), log::Int("currentReadFileOffset", read_offset_.load()),
                  log::Int("currentWriteFileOffset", write_offset_.load())});
    read_offset_ = write_offset_.load();
  }
  logger_.Info("get write record", {log::String("Dir", dir_),
                                    log::Int("currentWriteFileIndex", write_index_.load()),
                                    log::Int("currentWriteFileOffset", write_offset_.load())});

  if (read_index_.load() == write_index_.load() && read_offset_.load() == write_offset_.load()) {
    // Drained: the reader would find nothing beyond the read position.
    read_over_seq_.store(write_seq_.load(), std::memory_order_release);
    processed_seq_.store(write_seq_.load(), std::memory_order_release);
  }
  return absl::OkStatus();
}

// Opens the record file and restores the position it holds. *have_record
// tells whether a position was restored; a record that cannot be used is moved
// aside (and reading starts at the oldest data file).
absl::Status Queue::OpenRecord(bool* have_record) {
  *have_record = false;
  const std::string path = dir_ + "/" + kRecordFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return absl::InternalError("get record file " + path + " stat failed: " + ErrnoText(errno));
    }
    record_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (record_fd_ < 0) {
      return absl::InternalError("create record file " + path + " failed: " + ErrnoText(errno));
    }
    logger_.Info("record file not exist, create record file",
                 {log::String("Dir", dir_), log::String("RecordFileName", path)});
    return absl::OkStatus();
  }
  if (!S_ISREG(st.st_mode)) {
    return MoveRecordAside(absl::DataLossError("record file " + path + " is not a regular file"));
  }
  record_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (record_fd_ < 0) {
    return MoveRecordAside(
        absl::DataLossError("open record file " + path + " failed: " + ErrnoText(errno)));
  }
  char content[kRecordReadLimit];
  ssize_t n;
  do {
    n = ::pread(record_fd_, content, sizeof content, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return MoveRecordAside(
        absl::DataLossError("read record file " + path + " failed: " + ErrnoText(errno)));
  }
  if (n == 0) return absl::OkStatus();
  const std::string_view text(content, static_cast<std::size_t>(n));
  logger_.Info("read record file", {log::String("Dir", dir_), log::String("Content", text)});
  auto pos = ParseRecord(text);
  if (!pos.ok()) return MoveRecordAside(pos.status());

  read_fd_ = io_->Open(DataPath(pos->index).c_str(), O_RDONLY, 0);
  const int err = read_fd_ < 0 ? errno : 0;
  if (read_fd_ >= 0 || err != ENOENT) {
    // A file that exists but cannot be read now is retried, then skipped, by
    // the reader.
    if (read_fd_ >= 0 && !IsRegularFd(read_fd_)) CloseReadFile();
    read_index_ = pos->index;
    read_offset_ = pos->offset;
    *have_record = true;
    return absl::OkStatus();
  }
  absl::Status missing =
      absl::NotFoundError("open file " + pos->index_text + " failed: " + ErrnoText(err));
  // The file named by the record is gone; resume at the oldest later file if
  // there is one (its predecessors were read or lost, nothing to wait for).
  auto files = ListDataFiles(dir_, nullptr);
  if (!files.ok()) return files.status();
  for (const DataFile& f : *files) {
    if (f.index <= pos->index) continue;
    read_fd_ = io_->Open(DataPath(f.index).c_str(), O_RDONLY, 0);
    logger_.Warn("data file of the read record not exist, read from the next data file",
                 {log::String("Dir", dir_), log::String("File", DataPath(pos->index)),
                  log::String("NextFile", DataPath(f.index))});
    read_index_ = f.index;
    read_offset_ = 0;
    *have_record = true;
    return absl::OkStatus();
  }
  // No data file at or after the record's: the record is not one this queue
  // wrote (the write file is never deleted).
  return MoveRecordAside(missing);
}

// Renames an unusable record to <queue dir>.record.bad.<unix time>, outside
// the queue directory, and starts a fresh one; the positions stay 0.
absl::Status Queue::MoveRecordAside(const absl::Status& problem) {
  CloseReadFile();
  if (record_fd_ >= 0) ::close(record_fd_);
  record_fd_ = -1;
  read_index_ = 0;
  read_offset_ = 0;
  const std::string path = dir_ + "/" + kRecordFileName;
  std::string aside = dir_ + ".record.bad." + std::to_string(std::time(nullptr));
  for (int i = 1; ::access(aside.c_str(), F_OK) == 0; ++i) {
    aside = dir_ + ".record.bad." + std::to_string(std::time(nullptr)) + "." + std::to_string(i);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return absl::InternalError("move bad read record " + path + " to " + aside +
                               " failed: " + ErrnoText(errno) + " (" +
                               std::string(problem.message()) + ")");
  }
  logger_.Error("bad read record moved aside, read from the oldest data file",
                {log::String("Dir", dir_), log::Error(problem), log::String("MovedTo", aside)});
  record_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (record_fd_ < 0) {
    return absl::InternalError("create record file " + path + " failed: " + ErrnoText(errno));
  }
  return absl::OkStatus();
}

// A read offset must be an entry boundary. When the frame at it is not sound,
// the file is walked from its start, and reading resumes at the start of the
// entry that holds the offset (delivered again rather than lost).
absl::Status Queue::AlignReadOffset() {
  const std::int64_t offset = read_offset_.load();
  if (read_fd_ < 0 || offset == 0) return absl::OkStatus();
  struct stat st {};
  if (::fstat(read_fd_, &st) != 0 || offset >= st.st_size) return absl::OkStatus();
  const bool write_file = read_index_.load() == write_index_.load();
  FileIo plain;  // Init reads with the plain system calls
  FrameScanner scan(plain, read_fd_, st.st_size, options_);
  const auto sound_at = [&](std::int64_t q) -> absl::StatusOr<bool> {
    auto n = scan.Length(q);
    if (!n.ok()) return n.status();
    if (!n->has_value()) return false;
    return scan.Sound(q, **n);
  };
  const std::string path = DataPath(read_index_.load());
  auto sound = sound_at(offset);
  if (!sound.ok()) {
    return absl::InternalError("read data file " + path + " failed: " +
                               std::string(sound.status().message()));
  }
  if (*sound) return absl::OkStatus();
  // The last frame start (or start of damage) at or before the offset: the
  // entry that holds the offset is read again rather than skipped.
  std::int64_t pos = 0;
  for (;;) {
    auto here = sound_at(pos);
    if (!here.ok()) {
      return absl::InternalError("read data file " + path + " failed: " +
                                 std::string(here.status().message()));
    }
    std::int64_t next = pos + static_cast<std::int64_t>(kFrameHeader);
    if (*here) {
      next += **scan.Length(pos);
    } else {
      auto found = scan.NextSound(pos + 1, write_file);
      if (!found.ok()) {
        return absl::InternalError("read data file " + path + " failed: " +
                                   std::string(found.status().message()));
      }
      next = *found;
    }
    if (next > offset) break;
    pos = next;
  }
  if (pos == offset) return absl::OkStatus();  // a boundary; the damage is the reader's
  logger_.Error("read record offset is not at the start of an entry, read that entry again",
                {log::String("File", path), log::Int("Offset", offset), log::Int("EntryStart", pos)});
  read_offset_ = pos;
  return absl::OkStatus();
}

absl::Status Queue::ScanDataFiles(std::int32_t* oldest) {
  std::vector<std::string> abnormal;
  auto files = ListDataFiles(dir_, &abnormal);
  if (!files.ok()) return files.status();
  for (const std::string& name : abnormal) {
    logger_.Error("abnormal data file exist in the directory", {log::String("File", name)});
  }
  for (const DataFile& f : *files) {
    const std::string path = DataPath(f.index);
    if (f.index < read_index_.load()) {
      // Fully read: its deletion was cut short by a restart.
      if (::unlink(path.c_str()) == 0) {
        logger_.Info("remove data file that has been read", {log::String("File", path)});
        continue;
      }
      logger_.Error("remove data file that has been read failed",
                    {log::String("File", path), log::Error(ErrnoText(errno))});
    }
    if (*oldest < 0) *oldest = f.index;
    if (f.index > write_index_.load()) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        return absl::InternalError("get data file " + path + " info failed: " + ErrnoText(errno));
      }
      write_index_ = f.index;
      write_offset_ = st.st_size;
    }
  }
  return absl::OkStatus();
}

absl::Status Queue::OpenWriteFile(std::int32_t index) {
  const std::string path = DataPath(index);
  const int fd = io_->Open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return absl::InternalError(ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return absl::InternalError(ErrnoText(err));
  }
  write_fd_ = fd;
  write_offset_.store(st.st_size, std::memory_order_release);
  write_index_.store(index, std::memory_order_release);
  return absl::OkStatus();
}

// Walks the frames of the write file from the read position (or its start)
// and cuts off a torn frame at its end, so that new entries are never appended
// behind one. Only sound frames are stepped over by their length: after a
// frame that does not fit or does not pass the check, the walk goes on at the
// next sound frame found byte by byte, so that it cannot jump over an entry.
// A frame that runs past the end is torn only when no sound frame follows it.
absl::Status Queue::RepairWriteFile() {
  const std::string path = DataPath(write_index_.load());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return absl::InternalError("open data file " + path + " failed: " + ErrnoText(errno));
  }
  const std::int64_t size = write_offset_.load();
  FileIo plain;
  FrameScanner scan(plain, fd, size, options_);
  // Frames before the read position were read whole already, and the reader
  // goes on from there: the walk can start at it.
  std::int64_t pos = 0;
  if (read_index_.load() == write_index_.load() && read_offset_.load() <= size) {
    pos = read_offset_.load();
  }
  absl::Status failed;
  while (pos < size) {
    auto n = scan.Length(pos);
    if (!n.ok()) {
      failed = n.status();
      break;
    }
    if (!n->has_value()) break;  // 1 to 3 bytes: a torn length
    const std::int64_t end = pos + static_cast<std::int64_t>(kFrameHeader) + **n;
    auto sound = scan.Sound(pos, **n);
    if (!sound.ok()) {
      failed = sound.status();
      break;
    }
    if (*sound) {
      pos = end;
      continue;
    }
    auto next = scan.NextSound(pos + 1, /*write_file=*/true);
    if (!next.ok()) {
      failed = next.status();
      break;
    }
    if (*next < size) {
      pos = *next;  // damage in the middle: the reader skips it
    } else if (end <= size) {
      pos = end;    // a complete entry that does not decode: the reader skips it
    } else {
      break;        // runs past the end with nothing sound behind it: torn
    }
  }
  ::close(fd);
  if (!failed.ok()) {
    // Unreadable is not torn: cut nothing.
    return absl::InternalError("read data file " + path + " failed: " +
                               std::string(failed.message()));
  }
  if (pos >= size) return absl::OkStatus();
  if (::ftruncate(write_fd_, pos) != 0) {
    return absl::InternalError("truncate torn entry of data file " + path +
                               " failed: " + ErrnoText(errno));
  }
  logger_.Warn("cut torn entry at the end of the write file",
               {log::String("File", path), log::Int("Offset", pos), log::Int("Length", size - pos)});
  write_offset_ = pos;
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------
// Writer

absl::Status Queue::Write(std::string_view entry) {
  if (!initialized_) return absl::FailedPreconditionError("the queue is not initialized");
  const std::int64_t frame = static_cast<std::int64_t>(entry.size() + kFrameHeader);
  if (entry.size() > std::numeric_limits<std::uint32_t>::max()) {
    return absl::InvalidArgumentError("entry of " + std::to_string(entry.size()) +
                                      " bytes is too long");
  }
  // Whatever happens below, the flags of the old generation no longer hold,
  // and the reader has to run to set them again.
  struct SeqBump {
    Queue& queue;
    ~SeqBump() {
      queue.write_seq_.fetch_add(1, std::memory_order_acq_rel);
      queue.StartReader();
    }
  } bump{*this};

  const std::int64_t offset = write_offset_.load(std::memory_order_relaxed);
  // An entry never straddles two files; one longer than the limit goes alone
  // into a file of its own (an empty write file is already one).
  if (write_fd_ < 0 || (offset > 0 && max_bytes_per_file_ < offset + frame)) {
    if (write_fd_ >= 0) {
      logger_.Info("the current write file will exceed the maximum length",
                   {log::String("Dir", dir_), log::Int("currentWriteFileOffset", offset),
                    log::Int("NextSize", frame)});
    }
    if (absl::Status status = updateCurrentWriteFile(); !status.ok()) {
      logger_.Error("update current write file failed",
                    {log::String("Dir", dir_), log::Error(status)});
      return absl::InternalError("update current write file failed: " +
                                 std::string(status.message()));
    }
  }

  const std::uint32_t n = static_cast<std::uint32_t>(entry.size());
  unsigned char header[kFrameHeader] = {static_cast<unsigned char>(n),
                                        static_cast<unsigned char>(n >> 8),
                                        static_cast<unsigned char>(n >> 16),
                                        static_cast<unsigned char>(n >> 24)};
  struct iovec iov[2] = {{header, kFrameHeader},
                         {const_cast<char*>(entry.data()), entry.size()}};
  std::int64_t done = 0;
  int err = 0;
  while (done < frame) {
    // Normally one call; a short write (a full disk) is continued.
    struct iovec rest[2];
    int count = 0;
    std::int64_t skip = done;
    for (const iovec& v : iov) {
      if (skip >= static_cast<std::int64_t>(v.iov_len)) {
        skip -= static_cast<std::int64_t>(v.iov_len);
        continue;
      }
      rest[count++] = {static_cast<char*>(v.iov_base) + skip, v.iov_len - skip};
      skip = 0;
    }
    const ssize_t w = io_->Writev(write_fd_, rest, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EIO;
      break;
    }
    done += w;
  }
  if (done < frame) {
    const std::string path = DataPath(write_index_.load(std::memory_order_relaxed));
    metric_->write_file_failed->Inc();
    if (done > 0 && ::ftruncate(write_fd_, offset) != 0) {
      // The torn frame stays; close the file so that the next entry starts a
      // new one and the reader skips the torn tail at the end of this one.
      logger_.Error("cut torn entry of the write file failed",
                    {log::String("File", path), log::Error(ErrnoText(errno))});
      ::close(write_fd_);
      write_fd_ = -1;
    }
    return absl::InternalError("write data to file " + path + " failed: " + ErrnoText(err));
  }
  write_offset_.store(offset + frame, std::memory_order_release);
  return absl::OkStatus();
}

absl::Status Queue::updateCurrentWriteFile() {
  if (write_fd_ >= 0) {
    const int fd = write_fd_;
    write_fd_ = -1;  // gone even when close reports an error
    if (::close(fd) != 0) {
      metric_->close_file_failed->Inc();
      return absl::InternalError("close current write file " +
                                 DataPath(write_index_.load()) + " failed: " + ErrnoText(errno));
    }
  }
  const std::int32_t next = write_index_.load() + 1;
  absl::Status status = OpenWriteFile(next);
  // Something that is not a data file (a directory) where the next data file
  // belongs would fail every later write; it is moved aside, never written over.
  struct stat st {};
  if (!status.ok() && ::lstat(DataPath(next).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    MoveAside(next, "unreadable");
    status = OpenWriteFile(next);
  }
  if (!status.ok()) {
    metric_->create_file_failed->Inc();
    return absl::InternalError("open file " + DataPath(next) +
                               " for write failed: " + std::string(status.message()));
  }
  return absl::OkStatus();
}

bool Queue::ReadOver() {
  const bool debug = logger_.Enabled(log::Level::kDebug);
  if (debug) {
    logger_.Debug("read over start",
                  {log::String("Dir", dir_), log::Bool("ReadAndProcessOver", ReadAndProcessOverFlag()),
                   log::Bool("AlmostReadOver", AlmostReadOverFlag()),
                   log::Bool("ReadOver", ReadOverFlag())});
  }
  bool over = ReadAndProcessOverFlag();
  if (!over && (ReadOverFlag() || AlmostReadOverFlag())) {
    // The reader has seen everything and the consumer is deciding on the last
    // batch. A verdict that comes quickly is worth a short wait (the writer can
    // then go back to direct delivery); a consumer that keeps refusing must
    // never hold up the writer, which appends behind the batch instead.
    const auto deadline = std::chrono::steady_clock::now() + options_.retry_interval;
    while (!(over = ReadAndProcessOverFlag()) && !Stopping() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(options_.read_over_poll_interval);
    }
  }
  if (debug) logger_.Debug("read over end", {log::String("Dir", dir_)});
  return over;
}

// ---------------------------------------------------------------------------
// Reader

bool Queue::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return Stopping(); });
}

void Queue::StartReader() {
  std::lock_guard lock(reader_mu_);
  if (reader_running_ || Stopping()) return;
  // A reader that ended has returned or is about to: joining it is brief.
  if (reader_.joinable()) reader_.join();
  reader_running_ = true;
  reader_ = std::thread([this] {
    if (!log::Catch(logger_, [this] { run(); })) {
      std::lock_guard lock(reader_mu_);
      reader_running_ = false;
    }
  });
}

void Queue::run() {
  int idle = 0;
  while (SleepFor(read_timer_duration_)) {
    tryToReadData();
    std::lock_guard lock(reader_mu_);
    // Drained, and no Write since (a Write bumps write_seq_ before it looks
    // for a running reader, under this lock): the task ends and gives back
    // its read buffer; the next Write starts a new one.
    if (!ReadAndProcessOverFlag()) {
      idle = 0;
    } else if (idle++ >= options_.reader_linger_passes) {
      std::string().swap(buf_);
      ResetReadBuffer();
      reader_running_ = false;
      return;
    }
  }
}

void Queue::tryToReadData() {
  std::vector<std::string> batch;
  while (!Stopping()) {
    if (batch.empty() && !ReadOverFlag()) {
      if (absl::Status status = readDataBatch(batch); !status.ok()) {
        logger_.Error("read data batch failed", {log::String("Dir", dir_), log::Error(status)});
        break;
      }
    }
    if (logger_.Enabled(log::Level::kDebug)) {
      logger_.Debug("loop", {log::Bool("ReadOver", ReadOverFlag()),
                             log::Bool("AlmostReadOver", AlmostReadOverFlag()),
                             log::Bool("ReadAndProcessOver", ReadAndProcessOverFlag()),
                             log::Int("DataLen", static_cast<std::int64_t>(batch.size())),
                             log::String("CurrentReadFile", DataPath(read_index_.load())),
                             log::Int("CurrentReadFileOffset", read_offset_.load())});
    }
    if (batch.empty()) break;
    if (default_mode_ && !Offer(batch)) {
      SleepFor(options_.retry_interval);
      continue;
    }
    absl::Status status;
    // A consumer that throws refuses the batch; the reader task lives on.
    if (!log::Catch(logger_, [&] {
          status = default_mode_ ? defaultProcessFunc(batch) : process_func_(batch);
        })) {
      status = absl::InternalError("consumer failed");
    }
    if (!status.ok()) {
      SleepFor(options_.retry_interval);
      continue;
    }
    if (absl::Status saved = saveReadRecord(); !saved.ok()) {
      logger_.Error("save read record failed", {log::String("Dir", dir_), log::Error(saved)});
    }
    // Drained when this batch ended at the end of the write file and nothing
    // has been written since.
    const std::int64_t read_over = read_over_seq_.load(std::memory_order_acquire);
    if (read_over > processed_seq_.load()) processed_seq_.store(read_over, std::memory_order_release);
    Recycle(batch);
  }
  const std::int64_t read_over = read_over_seq_.load(std::memory_order_acquire);
  if (read_over > processed_seq_.load()) processed_seq_.store(read_over, std::memory_order_release);
  // The buffers are kept for one pass only: an idle queue holds no batch memory.
  spare_.clear();
  spare_.shrink_to_fit();
}

// Keeps the entries' buffers for the next batch of the pass: replaying large
// entries would otherwise allocate and return (and fault in) a whole batch of
// memory every time.
void Queue::Recycle(std::vector<std::string>& batch) {
  for (std::string& entry : batch) spare_.push_back(std::move(entry));
  batch.clear();
}

bool Queue::Offer(const std::vector<std::string>& batch) {
  auto success = std::make_shared<Channel<bool>>(1);
  if (!data_chan_.Send(Data{batch, success})) return false;
  while (!Stopping()) {
    if (auto answer = success->ReceiveFor(std::chrono::milliseconds(50))) return *answer;
  }
  return false;
}

absl::Status Queue::defaultProcessFunc(const std::vector<std::string>& entries) {
  metric_->process->Inc();
  metric_->read->Add(entries.size());
  return absl::OkStatus();
}

// Reads up to max_read_num_per_batch entries from the read file. A batch never
// spans two files: at the end of a file that is no longer written the batch
// ends, and only a batch that is still empty moves on to the next file (after
// the position before it has been saved). On a failure the position returns to
// the start of the batch, so that its entries are read again on the next pass.
absl::Status Queue::readDataBatch(std::vector<std::string>& batch) {
  const std::int64_t start = read_offset_.load();
  const std::int32_t start_index = read_index_.load();
  while (static_cast<int>(batch.size()) < max_read_num_per_batch_) {
    std::string entry;
    if (!spare_.empty()) {
      entry = std::move(spare_.back());
      spare_.pop_back();
    }
    auto result = readDataOnce(entry);
    if (!result.ok()) {
      spare_.push_back(std::move(entry));
      const std::int32_t index = read_index_.load();
      if (GiveUpOn(index)) {
        // The entries read so far go out first; the file is skipped by a
        // later call that fails with nothing pending.
        if (!batch.empty()) return absl::OkStatus();
        if (index < write_index_.load(std::memory_order_acquire)) {
          if (absl::Status status = SkipUnreadableFile(result.status()); !status.ok()) {
            return absl::InternalError("read data once failed: update current read file failed: " +
                                       std::string(status.message()));
          }
          continue;
        }
      }
      if (!batch.empty() && read_index_.load() == start_index) {
        Recycle(batch);
        read_offset_ = start;
      }
      return absl::InternalError("read data once failed: " + std::string(result.status().message()));
    }
    if (*result == ReadResult::kEntry) {
      failing_index_ = -1;
      batch.push_back(std::move(entry));
      continue;
    }
    if (*result == ReadResult::kSkipped) {
      spare_.push_back(std::move(entry));
      continue;
    }
    spare_.push_back(std::move(entry));
    if (*result == ReadResult::kFileEnded && batch.empty()) {
      if (absl::Status status = updateCurrentReadFile(); !status.ok()) {
        return absl::InternalError("read data once failed: update current read file failed: " +
                                   std::string(status.message()));
      }
      logger_.Info("update current read file",
                   {log::String("CurrentReadFile", DataPath(read_index_.load())),
                    log::Int("CurrentReadFileOffset", read_offset_.load())});
      continue;
    }
    break;
  }
  return absl::OkStatus();
}

absl::StatusOr<Queue::ReadResult> Queue::readDataOnce(std::string& out) {
  if (read_fd_ < 0) {
    const std::string path = DataPath(read_index_.load());
    const int fd = io_->Open(path.c_str(), O_RDONLY, 0);
    if (fd < 0 || !IsRegularFd(fd)) {
      const std::string error = fd < 0 ? ErrnoText(errno) : "not a regular file";
      if (fd >= 0) ::close(fd);
      metric_->open_file_failed->Inc();
      return absl::InternalError("[readDataOnce] open file " + path + " failed: " + error);
    }
    read_fd_ = fd;
    ResetReadBuffer();
  }
  return readData(out);
}

// Decodes the entry at the read offset. Reads go through a read-ahead buffer
// that is refilled from the file whenever it does not hold the whole frame, so
// bytes appended since the last fill are always seen.
absl::StatusOr<Queue::ReadResult> Queue::readData(std::string& out) {
  // Loaded before the file is read: a flag is stamped with a generation whose
  // data the read below is sure to see.
  const std::int64_t seq = write_seq_.load(std::memory_order_acquire);
  const std::int32_t write_index = write_index_.load(std::memory_order_acquire);
  const std::int32_t read_index = read_index_.load();
  const std::int64_t p = read_offset_.load();

  std::int64_t io_error = 0;
  // Makes [pos, pos + want) available in buf_ if the file has it; returns the
  // number of bytes available from pos (at most want).
  const auto available = [&](std::int64_t pos, std::size_t want) -> std::size_t {
    const std::int64_t end = buf_start_ + static_cast<std::int64_t>(buf_len_);
    if (pos >= buf_start_ && pos + static_cast<std::int64_t>(want) <= end) return want;
    // Filled with at most what the file holds beyond pos (one chunk at most),
    // so that polling an empty or short file never grows the buffer to a
    // whole chunk.
    std::size_t cap = std::max(kReadChunk, want);
    struct stat st {};
    if (::fstat(read_fd_, &st) == 0) {
      const std::int64_t beyond = std::max<std::int64_t>(0, st.st_size - pos);
      cap = std::max(want, std::min(kReadChunk, static_cast<std::size_t>(beyond)));
    }
    if (buf_.size() < cap) buf_.resize(cap);
    buf_start_ = pos;
    buf_len_ = 0;
    while (buf_len_ < cap) {
      const ssize_t r = io_->Pread(read_fd_, buf_.data() + buf_len_, cap - buf_len_,
                                   static_cast<off_t>(pos + static_cast<std::int64_t>(buf_len_)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) io_error = errno;
      if (r <= 0) break;
      buf_len_ += static_cast<std::size_t>(r);
      if (buf_len_ >= want) break;
    }
    return std::min(buf_len_, want);
  };

  const auto partial = [&](const char* field,
                           std::string_view what) -> absl::StatusOr<ReadResult> {
    // A file that is no longer written cannot grow, and the part of the write
    // file that Init walked was complete then: a frame there that runs past
    // the end has a damaged length or was torn by a crash. Beyond that part it
    // may still be being written.
    if (read_index != write_index || (read_index == init_write_index_ && p < init_write_end_)) {
      auto skipped = Damaged(p, /*fits=*/false, 0);
      if (!skipped.ok() || *skipped != ReadResult::kNone) return skipped;
    }
    almost_read_over_seq_.store(seq, std::memory_order_release);
    if (logger_.Enabled(log::Level::kDebug)) {
      logger_.Debug("read data failed",
                    {log::Error(what),
                     log::String(field, DataPath(read_index)), log::Int("CurrentReadFileOffset", p)});
    }
    return ReadResult::kNone;
  };

  // An I/O error is not a short file: the entry is there but unreadable now.
  const auto failed = [&]() -> absl::Status {
    metric_->read_file_failed->Inc();
    return absl::InternalError("read data file " + DataPath(read_index) + " at offset " +
                               std::to_string(p) + " failed: " +
                               ErrnoText(static_cast<int>(io_error)));
  };

  const std::size_t have = available(p, kFrameHeader);
  if (io_error != 0) return failed();
  if (have == 0) {
    if (read_index != write_index) return ReadResult::kFileEnded;
    // No backlog left: a buffer grown while replaying one is given back.
    if (buf_.capacity() > kIdleReadBuffer) std::string().swap(buf_);
    ResetReadBuffer();
    read_over_seq_.store(seq, std::memory_order_release);
    return ReadResult::kNone;
  }
  if (have < kFrameHeader) return partial("currentReadFile", "unexpected EOF reading the length");
  const std::uint32_t n = DecodeLength(buf_.data() + (p - buf_start_));
  const std::int64_t payload = p + static_cast<std::int64_t>(kFrameHeader);
  if (n <= kReadChunk) {
    const std::size_t got = available(p, kFrameHeader + n);
    if (io_error != 0) return failed();
    if (got < kFrameHeader + n) {
      return partial("CurrentReadFile", "unexpected EOF reading the payload");
    }
    out.assign(buf_.data() + (payload - buf_start_), n);
  } else {
    // Large payloads bypass the buffer; check the size first so that a bogus
    // length never allocates.
    struct stat st {};
    if (::fstat(read_fd_, &st) != 0 || st.st_size < payload + static_cast<std::int64_t>(n)) {
      return partial("CurrentReadFile", "unexpected EOF reading the payload");
    }
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = io_->Pread(read_fd_, out.data() + got, n - got,
                                   static_cast<off_t>(payload + static_cast<std::int64_t>(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) io_error = errno;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (io_error != 0) {
      out.clear();
      return failed();
    }
    if (got < n) {
      out.clear();
      return partial("CurrentReadFile", "unexpected EOF reading the payload");
    }
  }
  if (options_.entry_check && !options_.entry_check(out)) {
    out.clear();
    return Damaged(p, /*fits=*/true, n);
  }
  read_offset_.store(payload + n, std::memory_order_release);
  return ReadResult::kEntry;
}

// Skips the damage that starts at p (a frame that does not fit, fits = false,
// or an entry of length n that fails the entry check) up to the next sound
// frame. Returns kSkipped with the read offset moved, or kNone when the frame
// runs past the end of the write file with nothing sound behind it: it may
// still be being written.
absl::StatusOr<Queue::ReadResult> Queue::Damaged(std::int64_t p, bool fits, std::uint32_t n) {
  const std::string path = DataPath(read_index_.load());
  struct stat st {};
  if (::fstat(read_fd_, &st) != 0) {
    return absl::InternalError("get data file " + path + " info failed: " + ErrnoText(errno));
  }
  const bool write_file = read_index_.load() == write_index_.load(std::memory_order_acquire);
  FrameScanner scan(*io_, read_fd_, st.st_size, options_);
  auto next = scan.NextSound(p + 1, write_file);
  if (!next.ok()) {
    metric_->read_file_failed->Inc();
    return absl::InternalError("read data file " + path + " at offset " + std::to_string(p) +
                               " failed: " + std::string(next.status().message()));
  }
  std::int64_t to = *next;
  const bool nothing_behind = to >= st.st_size;
  if (nothing_behind && write_file) {
    if (!fits) return ReadResult::kNone;
    to = p + static_cast<std::int64_t>(kFrameHeader) + n;  // only the entry itself
  }
  SkipSpan(p, to, /*torn=*/!fits && nothing_behind);
  read_offset_.store(to, std::memory_order_release);
  return ReadResult::kSkipped;
}

// Logs one skipped span of the read file and keeps its bytes in the
// quarantine file while that has room.
void Queue::SkipSpan(std::int64_t from, std::int64_t to, bool torn) {
  const std::string path = DataPath(read_index_.load());
  std::string kept;
  const std::string& quarantine = options_.quarantine_path;
  if (!quarantine.empty()) {
    struct stat st {};
    const std::int64_t used = ::stat(quarantine.c_str(), &st) == 0 ? st.st_size : 0;
    if (used + (to - from) + static_cast<std::int64_t>(kFrameHeader) <=
        options_.max_quarantine_bytes) {
      std::string bytes(static_cast<std::size_t>(to - from), '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        const ssize_t r = io_->Pread(read_fd_, bytes.data() + got, bytes.size() - got,
                                     static_cast<off_t>(from + static_cast<std::int64_t>(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      absl::Status saved = got == bytes.size()
                               ? AppendFrames(quarantine, {bytes})
                               : absl::InternalError("read data file " + path + " failed");
      if (saved.ok()) {
        kept = quarantine;
      } else {
        logger_.Error("keep skipped data in the quarantine file failed",
                      {log::String("File", path), log::Error(saved)});
      }
    }
  }
  logger_.Error(torn ? "skip torn entry at the end of the data file"
                     : "skip damaged data in the data file",
                {log::String("File", path), log::Int("Offset", from), log::Int("To", to),
                 log::Int("Length", to - from), log::String("Quarantine", kept)});
}

bool Queue::GiveUpOn(std::int32_t index) {
  if (failing_index_ != index) {
    failing_index_ = index;
    read_failures_ = 0;
  }
  return ++read_failures_ >= options_.read_attempts;
}

// Renames data file `index` to <queue dir>.<what>.<index>, outside the
// scanned set, so that it is neither read nor deleted.
void Queue::MoveAside(std::int32_t index, const char* what) {
  const std::string path = DataPath(index);
  const std::string aside = dir_ + "." + what + "." + std::to_string(index);
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    logger_.Error("data file moved aside", {log::String("File", path), log::String("MovedTo", aside)});
  } else {
    logger_.Error("move data file aside failed",
                  {log::String("File", path), log::Error(ErrnoText(errno))});
  }
}

// Gives up on the current read file after repeated failures: it is moved
// aside and reading goes on with the next data file.
absl::Status Queue::SkipUnreadableFile(const absl::Status& why) {
  const std::int32_t index = read_index_.load();
  logger_.Error("skip unreadable data file",
                {log::String("File", DataPath(index)), log::Error(why)});
  CloseReadFile();
  MoveAside(index, "unreadable");
  failing_index_ = -1;
  return updateCurrentReadFile(/*keep_old=*/true);
}

// Moves to the next data file once the batches of this one have been
// accepted: the new position is saved before the old file is deleted, so a
// restart at any moment finds a record naming an existing file.
absl::Status Queue::updateCurrentReadFile(bool keep_old) {
  const std::int32_t old_index = read_index_.load();
  const std::int32_t write_index = write_index_.load(std::memory_order_acquire);
  if (old_index >= write_index) return absl::OkStatus();
  std::int32_t next = old_index + 1;
  int fd = -1;
  for (;; ++next) {
    fd = io_->Open(DataPath(next).c_str(), O_RDONLY, 0);
    if (fd >= 0 && IsRegularFd(fd)) break;
    const int err = fd >= 0 ? EISDIR : errno;
    const std::string error = fd >= 0 ? "not a regular file" : ErrnoText(err);
    if (fd >= 0) ::close(fd);
    if (err == ENOENT && next < write_index) {
      logger_.Error("data file not exist, skip it", {log::String("File", DataPath(next))});
      continue;
    }
    metric_->open_file_failed->Inc();
    const absl::Status failed =
        absl::InternalError("open file " + DataPath(next) + " for read failed: " + error);
    // A file that is not a regular one never becomes readable; others get a
    // few passes.
    if (next < write_index && (fd >= 0 || GiveUpOn(next))) {
      logger_.Error("skip unreadable data file",
                    {log::String("File", DataPath(next)), log::Error(failed)});
      MoveAside(next, "unreadable");
      continue;
    }
    return failed;
  }
  const int old_fd = read_fd_;
  read_fd_ = fd;
  ResetReadBuffer();
  read_index_.store(next, std::memory_order_release);
  read_offset_.store(0, std::memory_order_release);
  const std::string old_path = DataPath(old_index);
  if (old_fd >= 0 && ::close(old_fd) != 0) {
    metric_->close_file_failed->Inc();
    logger_.Error("update current read file failed",
                  {log::String("Dir", dir_),
                   log::Error("close current read file " + old_path + " failed: " +
                              ErrnoText(errno))});
  }
  if (absl::Status saved = saveReadRecord(); !saved.ok()) {
    // The old file stays until a later start removes it as read.
    logger_.Error("save read record failed", {log::String("Dir", dir_), log::Error(saved)});
    return absl::OkStatus();
  }
  // Files between the two were missing or have been moved aside; one that
  // could not be moved stays where it is.
  if (!keep_old && ::unlink(old_path.c_str()) != 0 && errno != ENOENT) {
    metric_->remove_file_failed->Inc();
    logger_.Error("update current read file failed",
                  {log::String("Dir", dir_),
                   log::Error("remove current read file " + old_path + " failed: " +
                              ErrnoText(errno))});
  }
  return absl::OkStatus();
}

absl::Status Queue::saveReadRecord() {
  const std::string text = FormatRecord(read_index_.load(), read_offset_.load());
  if (text.size() != kRecordSize) {
    return absl::InternalError("record " + text + " does not fit the record file");
  }
  ssize_t w;
  do {
    w = ::pwrite(record_fd_, text.data(), text.size(), 0);
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(text.size())) {
    metric_->write_file_failed->Inc();
    return absl::InternalError("write record " + text + " to record file failed: " +
                               (w < 0 ? ErrnoText(errno) : std::string("short write")));
  }
  return absl::OkStatus();
}

}  // namespace omra::filequeue
