#include "reporter/reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "hashring/hash_ring.h"
#include "log/guard.h"

namespace omra::reporter {

namespace {

constexpr char kReportPath[] = "/kivoreceiver/thirdpart";
constexpr char kQuarantineFile[] = "quarantine";

// Process-wide list of live reporters, for the shutdown.
std::mutex& LiveMu() {
  static std::mutex mu;
  return mu;
}
std::vector<MetricReporter*>& Live() {
  static std::vector<MetricReporter*> live;  // guarded by LiveMu()
  return live;
}

std::size_t HashEntries(const std::vector<std::string>& entries) {
  const std::hash<std::string_view> h;
  std::size_t id = entries.size();
  if (!entries.empty()) {
    id = id * 1000003 ^ h(entries.front());
    id = id * 1000003 ^ h(entries.back());
  }
  return id;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (strncasecmp(haystack.data() + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

// An XML answer is read for its Status code only: <Code>n</Code>. A body that is
// not XML at all fails like any other undecodable body.
absl::StatusOr<metric::MetricSamplesReportResponse> DecodeXmlResponse(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '<') {
    return absl::InvalidArgumentError("decode response: body is not XML");
  }
  metric::MetricSamplesReportResponse response;
  const auto open = body.find("<Code>");
  if (open == std::string_view::npos) return response;
  const auto start = open + 6;
  const auto close = body.find("</Code>", start);
  if (close == std::string_view::npos) {
    return absl::InvalidArgumentError("decode response: unterminated <Code> element");
  }
  const std::string text(body.substr(start, close - start));
  char* end = nullptr;
  errno = 0;
  const long code = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || code < INT32_MIN || code > INT32_MAX) {
    return absl::InvalidArgumentError("decode response: Code is not an integer: " + text);
  }
  response.Status = metric::Status{};
  response.Status->Code = static_cast<std::int32_t>(code);
  return response;
}

std::string SamplesJson(const std::vector<metric::MetricSample>& batch) {
  return metric::EncodeSamples(batch);
}

// The reporters' own pool, for the life of the process.
std::shared_ptr<HttpConnectionPool> ProcessPool() {
  static auto* pool =
      new std::shared_ptr<HttpConnectionPool>(std::make_shared<HttpConnectionPool>());
  return *pool;
}

}  // namespace

// The one task the reporters of the process share. It drains every attached
// reporter's queue and flushes their batches, reporters in turn (all of them
// on every round, so that a queue that fills up is emptied with the others),
// and looks the receiver up for the reporters whose refresh is due. It runs
// while any reporter is a member: the first Add starts it, and it ends when
// the last member has left. Each round it waits until the earliest member is
// due or it is woken, and serves the members with the lock released; a member
// being served is not removed before its turn is over.
class ReporterTask {
 public:
  using Clock = std::chrono::steady_clock;
  // What the task does for a member: drain its queue (from Attach until the
  // queue is closed and drained), refresh its receiver (for its life).
  enum Role : unsigned { kSend = 1, kRefresh = 2 };

  // Process-wide; never destroyed (reporters of static lifetime may use it
  // until the process ends).
  static ReporterTask& Get() {
    static ReporterTask* task = new ReporterTask();
    return *task;
  }

  void Add(MetricReporter* r, Role role) {
    std::lock_guard lock(mu_);
    auto it = Find(r);
    if (it == members_.end()) {
      members_.push_back(Member{r, role});
    } else {
      it->roles |= role;
    }
    woken_ = true;
    cv_.notify_one();
    if (running_) return;
    // A task that ended has returned or is about to: joining it is brief.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }

  // Ends every role of the member, once its turn (if any) is over.
  void Remove(MetricReporter* r) {
    std::unique_lock lock(mu_);
    if (auto it = Find(r); it != members_.end()) members_.erase(it);
    woken_ = true;  // the task ends with its last member
    cv_.notify_one();
    idle_cv_.wait(lock, [&] { return !busy_; });
  }

  bool Has(MetricReporter* r, Role role) {
    std::lock_guard lock(mu_);
    auto it = Find(r);
    return it != members_.end() && (it->roles & role) != 0;
  }

  // A member needs a turn now. Short: channels call it under their lock.
  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }

 private:
  struct Member {
    MetricReporter* reporter;
    unsigned roles;
  };

  std::vector<Member>::iterator Find(MetricReporter* r) {
    return std::find_if(members_.begin(), members_.end(),
                        [r](const Member& m) { return m.reporter == r; });
  }

  // When the member is due next. Under the lock, on the task.
  static Clock::time_point Due(const Member& m) {
    Clock::time_point due = Clock::time_point::max();
    if ((m.roles & kSend) != 0) due = std::min(due, m.reporter->next_flush_);
    if ((m.roles & kRefresh) != 0) due = std::min(due, m.reporter->next_refresh_);
    return due;
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!members_.empty()) {
      Clock::time_point due = Clock::time_point::max();
      for (const Member& m : members_) due = std::min(due, Due(m));
      cv_.wait_until(lock, due, [&] { return woken_; });
      woken_ = false;
      if (members_.empty()) break;
      const Clock::time_point now = Clock::now();
      const std::vector<Member> round = members_;
      busy_ = true;
      lock.unlock();
      const std::vector<MetricReporter*> drained = Send(round, now);
      Refresh(round, now);
      lock.lock();
      for (MetricReporter* r : drained) {
        if (auto it = Find(r); it != members_.end()) {
          it->roles &= ~static_cast<unsigned>(kSend);
          if (it->roles == 0) members_.erase(it);
        }
      }
      busy_ = false;
      idle_cv_.notify_all();
    }
    running_ = false;
  }

  // Drains the queues and flushes the batches of the sending members; returns
  // those whose queue is closed and drained. Lock released.
  static std::vector<MetricReporter*> Send(const std::vector<Member>& round,
                                           Clock::time_point now) {
    std::vector<MetricReporter*> drained;
    for (const Member& m : round) {
      if ((m.roles & kSend) == 0) continue;
      MetricReporter* r = m.reporter;
      bool ended = false;
      // A failure in one reporter's turn (an exception is logged) leaves the
      // others their turns.
      log::Catch(r->logger_, [&] { ended = r->serveQueue(now); });
      if (ended) {
        r->detachQueue();
        drained.push_back(r);
      }
    }
    return drained;
  }

  // Looks the receiver up for the members whose refresh is due, and with them
  // those due within a tenth of their period, so that reporters built at about
  // the same time share their lookups from then on: one lookup per facade and
  // name for the round. Lock released.
  static void Refresh(const std::vector<Member>& round, Clock::time_point now) {
    std::map<std::pair<naming::Naming*, std::string>, absl::StatusOr<std::vector<naming::App>>>
        lookups;
    for (const Member& m : round) {
      MetricReporter* r = m.reporter;
      if ((m.roles & kRefresh) == 0 || r->next_refresh_ > now + r->refreshPeriod() / 10) continue;
      log::Catch(r->logger_, [&] {
        const auto key = std::make_pair(r->naming.get(), r->receiverRegisterName);
        auto it = lookups.find(key);
        if (it == lookups.end()) {
          it = lookups.emplace(key, r->naming->DiscoverAll(r->receiverRegisterName)).first;
        }
        r->applyLookup(it->second);
      });
      r->next_refresh_ = Clock::now() + r->refreshPeriod();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;       // wakes the task
  std::condition_variable idle_cv_;  // a round is over
  std::vector<Member> members_;      // guarded by mu_
  bool busy_ = false;                // guarded by mu_: a round is being served
  bool woken_ = false;               // guarded by mu_
  bool running_ = false;             // guarded by mu_
  std::thread thread_;               // guarded by mu_
};

PostOutcome OutcomeOfStatus(long status) {
  if (status >= 200 && status < 300) return PostOutcome::kDelivered;
  // Redirects are not followed (the post would lose its body); 408, 429 and
  // 5xx say "not now". None of them took the batch.
  if (status < 400 || status == 408 || status == 429 || status >= 500) {
    return PostOutcome::kNotDelivered;
  }
  return PostOutcome::kRejected;
}

bool FailureLog::ShouldLog(const std::string& key, std::chrono::steady_clock::time_point now,
                           std::uint64_t* repeats) {
  std::lock_guard lock(mu_);
  *repeats = 0;
  failing_ = true;
  if (key != last_key_) {
    last_key_ = key;
    last_at_ = now;
    suppressed_ = 0;
    return true;
  }
  if (now - last_at_ >= interval_) {
    *repeats = suppressed_;
    suppressed_ = 0;
    last_at_ = now;
    return true;
  }
  ++suppressed_;
  return false;
}

std::optional<std::uint64_t> FailureLog::Reset() {
  std::lock_guard lock(mu_);
  if (!failing_) return std::nullopt;
  const std::uint64_t left_out = suppressed_;
  failing_ = false;
  last_key_.clear();
  suppressed_ = 0;
  return left_out;
}

bool PersistAll(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(LiveMu());
  for (MetricReporter* r : Live()) r->RequestStop();
  bool all = true;
  for (MetricReporter* r : Live()) all = r->WaitStopped(deadline) && all;
  return all;
}

std::size_t DropNonFinite(std::vector<metric::MetricSample>& batch) {
  const auto before = batch.size();
  std::erase_if(batch, [](const metric::MetricSample& sample) {
    for (const auto& s : sample.Samples) {
      if (!std::isfinite(s.Value)) return true;
    }
    return false;
  });
  return before - batch.size();
}

std::string StatusJson(const metric::Status& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (status.Code != 0) out["Code"] = status.Code;
  if (!status.Message.empty()) out["Message"] = status.Message;
  if (!status.WarnMessage.empty()) out["WarnMessage"] = status.WarnMessage;
  if (!status.InvalidMetrics.empty()) out["InvalidMetrics"] = status.InvalidMetrics;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

MetricReporter::MetricReporter(std::shared_ptr<naming::Naming> naming_facade, std::string dir,
                               std::string key, std::string token_value, std::string ns,
                               std::string receiver_name, Options options)
    : dataDir(std::move(dir)),
      dirKey(std::move(key)),
      token(std::move(token_value)),
      namespace_(std::move(ns)),
      receiverRegisterName(std::move(receiver_name)),
      naming(std::move(naming_facade)),
      options_(std::move(options)),
      logger_(options_.logger.value_or(log::Logger())),
      metrics_(selfmetrics::ForPipeline(dirKey, options_.queue_options.registry != nullptr
                                                    ? *options_.queue_options.registry
                                                    : selfmetrics::Registry::Default())),
      http_(HttpClientOptions{.pool = options_.connection_pool != nullptr
                                          ? options_.connection_pool
                                          : ProcessPool()}),
      failure_log_(options_.failure_log_interval),
      jitter_state_(std::hash<std::string>()(dirKey) ^
                    static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count())) {
  post_.method = "POST";
  post_.headers = {{"Namespace", namespace_},
                   {"Token", token},
                   {"Content-Type", "application/json; charset=utf-8"}};
  post_.max_answer_bytes = options_.max_answer_bytes;
}

MetricReporter::~MetricReporter() {
  {
    std::lock_guard lock(LiveMu());
    std::erase(Live(), this);
  }
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ReporterTask::Get().Remove(this);
  if (queue_retrier_.joinable()) queue_retrier_.join();
  queue_.reset();  // joins the reader task before the HTTP client goes away
}

absl::StatusOr<std::unique_ptr<MetricReporter>> TryNewMetricReporter(
    std::shared_ptr<naming::Naming> naming, const std::string& dir, const std::string& key,
    const std::string& token, const std::string& ns, const std::string& receiver_name,
    Options options) {
  if (HasLineBreak(token) || HasLineBreak(ns)) {
    return absl::InvalidArgumentError(
        "receiver token and namespace must not contain line breaks (they are HTTP header values)");
  }
  std::unique_ptr<MetricReporter> reporter(new MetricReporter(
      std::move(naming), dir, key, token, ns, receiver_name, std::move(options)));
  const bool queue_ready = reporter->mustCreateNewDisk().ok();
  reporter->refreshReceiverAddressOnce();
  MetricReporter* self = reporter.get();
  if (!queue_ready) {
    reporter->queue_retrier_ = std::thread([self] {
      log::Catch(self->logger_, [self] { self->retryQueueInit(); });
    });
  }
  {
    std::lock_guard lock(LiveMu());
    Live().push_back(self);
  }
  self->next_refresh_ = std::chrono::steady_clock::now() + self->refreshPeriod();
  ReporterTask::Get().Add(self, ReporterTask::kRefresh);
  return reporter;
}

std::unique_ptr<MetricReporter> NewMetricReporter(std::shared_ptr<naming::Naming> naming,
                                                  const std::string& dir, const std::string& key,
                                                  const std::string& token, const std::string& ns,
                                                  const std::string& receiver_name,
                                                  Options options) {
  log::Log logger = options.logger.value_or(log::Logger());
  auto reporter = TryNewMetricReporter(std::move(naming), dir, key, token, ns, receiver_name,
                                       std::move(options));
  if (!reporter.ok()) {
    const std::string message(reporter.status().message());
    logger.Error(message);
    logger.Sync();
    std::cerr << message << std::endl;
    // Other tasks are running: exit handlers and static destructors must not
    // run under them.
    std::_Exit(1);
  }
  return *std::move(reporter);
}

// Builds the file queue and sets it up. Undecodable bytes of the queue are
// kept in <data dir>/<key>.quarantine, outside the directory the queue scans.
absl::Status MetricReporter::mustCreateNewDisk() {
  filequeue::Options queue_options = options_.queue_options;
  if (!queue_options.entry_check) queue_options.entry_check = filequeue::LooksLikeJsonArray;
  quarantine_path_ = filequeue::QueueDirectory(dataDir, dirKey) + ".quarantine";
  if (queue_options.quarantine_path.empty()) queue_options.quarantine_path = quarantine_path_;
  quarantine_path_ = queue_options.quarantine_path;
  queue_ = filequeue::New(
      dataDir, dirKey, options_.max_bytes_per_file, options_.queue_reader_period,
      options_.entries_per_replay,
      [this](const std::vector<std::string>& entries) { return onQueue(entries); }, logger_,
      std::move(queue_options));
  return initQueue();
}

// One attempt to set the file queue up. A queue that cannot be used stops only
// this reporter's queue, never the agent.
absl::Status MetricReporter::initQueue() {
  moveOldQuarantine();
  absl::Status st = queue_->Init();
  if (!st.ok()) {
    logger_.Error("init new file queue %s failed",
                  {log::String("path", queue_->Dir()), log::Error(st)});
    return st;
  }
  queue_ready_.store(true, std::memory_order_release);
  return absl::OkStatus();
}

void MetricReporter::retryQueueInit() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, options_.queue_retry_period, [&] { return stopping_; })) {
    lock.unlock();
    if (initQueue().ok()) {
      logger_.Info("init new file queue succeeded", {log::String("path", queue_->Dir())});
      return;
    }
    lock.lock();
  }
}

// Earlier versions kept undecodable entries in a file "quarantine" inside the
// queue directory; it is moved (or appended) to the quarantine file beside it.
void MetricReporter::moveOldQuarantine() {
  const std::string old_path = queue_->Dir() + "/" + kQuarantineFile;
  struct stat st {};
  if (::lstat(old_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::access(quarantine_path_.c_str(), F_OK) != 0) {
    if (::rename(old_path.c_str(), quarantine_path_.c_str()) != 0) {
      logger_.Error("[reporter] move quarantine file out of the queue directory failed",
                    {log::String("path", old_path), log::Error(std::strerror(errno))});
    }
    return;
  }
  std::ifstream in(old_path, std::ios::binary);
  const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(quarantine_path_, std::ios::binary | std::ios::app);
  out << old;
  out.flush();
  if (!in || !out) {
    logger_.Error("[reporter] move quarantine file out of the queue directory failed",
                  {log::String("path", old_path), log::Error("copy to " + quarantine_path_)});
    return;
  }
  ::unlink(old_path.c_str());
}

// While the file queue is not set up a batch that cannot be posted is lost;
// the losses are counted and logged at most once per drop_log_interval.
void MetricReporter::dropUnqueued(std::size_t samples) {
  metrics_->dropped->Add(samples);
  dropped_ += samples;
  const auto now = std::chrono::steady_clock::now();
  if (last_drop_log_ != std::chrono::steady_clock::time_point{} &&
      now - last_drop_log_ < options_.drop_log_interval) {
    return;
  }
  logger_.Error("[reporter] file queue unusable, metrics dropped",
                {log::String("path", queue_->Dir()), log::Uint("count", dropped_)});
  dropped_ = 0;
  last_drop_log_ = now;
}

std::string MetricReporter::ReceiverAddress() const {
  std::lock_guard lock(address_mu_);
  return receiverAddress;
}

void MetricReporter::SetReceiverAddress(std::string address) {
  std::lock_guard lock(address_mu_);
  receiverAddress = std::move(address);
}

void MetricReporter::refreshReceiverAddressOnce() {
  applyLookup(naming->DiscoverAll(receiverRegisterName));
}

bool MetricReporter::Refreshing() const {
  return ReporterTask::Get().Has(const_cast<MetricReporter*>(this), ReporterTask::kRefresh);
}

void MetricReporter::applyLookup(const absl::StatusOr<std::vector<naming::App>>& apps) {
  if (!apps.ok()) {
    logger_.Error("discover receiver service from naming failed", {log::Error(apps.status())});
    return;
  }
  if (apps->empty()) {
    logger_.Error("discover receiver service from naming get empty");
    return;
  }
  std::vector<std::string> addresses;
  addresses.reserve(apps->size());
  for (const naming::App& app : *apps) addresses.push_back(app.Address);
  std::unique_ptr<hashring::HashRing> ring = hashring::NewHash();
  ring->Set(addresses);
  const std::string key =
      options_.ring_key.empty() ? config::GetConfig().Service.IP : options_.ring_key;
  absl::StatusOr<std::string> picked = ring->Get(key);
  if (!picked.ok()) {
    logger_.Error("hashring get receiver address err", {log::Error(picked.status())});
    return;
  }
  SetReceiverAddress(*std::move(picked));
}

std::chrono::milliseconds MetricReporter::refreshPeriod() const {
  return ReceiverAddress().empty()
             ? std::min(options_.refresh_period, options_.unknown_receiver_refresh_period)
             : options_.refresh_period;
}

void MetricReporter::RequestStop() {
  std::lock_guard lock(stop_mu_);
  persist_only_ = true;
  if (consuming_ != nullptr) consuming_->Close();
}

bool MetricReporter::WaitStopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(stop_mu_);
  return stop_cv_.wait_until(lock, deadline, [&] { return !consume_running_; });
}

void MetricReporter::Attach(std::shared_ptr<metric::SampleQueue> queue) {
  {
    std::lock_guard lock(stop_mu_);
    consuming_ = queue;
    consume_running_ = true;
    if (persist_only_) queue->Close();  // stopped before the batching began
  }
  feed_ = queue.get();
  pending_.reserve(options_.batch_size);
  next_flush_ = std::chrono::steady_clock::now() + options_.flush_period;
  // Woken once the queue holds a full batch (or is full, or closed).
  queue->Watch([] { ReporterTask::Get().Wake(); }, options_.batch_size);
  ReporterTask::Get().Add(this, ReporterTask::kSend);
}

void MetricReporter::Consume(metric::SampleQueue& queue) {
  // The caller owns the queue and keeps it until this returns.
  Attach(std::shared_ptr<metric::SampleQueue>(&queue, [](metric::SampleQueue*) {}));
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait(lock, [&] { return !consume_running_; });
}

bool MetricReporter::serveQueue(std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  const std::size_t batch_size = std::max<std::size_t>(options_.batch_size, 1);
  // Full batches go out at once, and their flush restarts the period.
  while (true) {
    const std::size_t got = feed_->ReceiveAvailable(pending_, batch_size - pending_.size());
    if (got > 0) metrics_->collected->Add(got);
    if (pending_.size() < batch_size) break;
    flush(pending_);
    next_flush_ = Clock::now() + options_.flush_period;
  }
  feed_->SetWatchThreshold(batch_size - pending_.size());
  if (feed_->Drained()) {  // closed and drained: only tests and the shutdown end the batching
    flush(pending_);
    return true;
  }
  // The tick of this reporter, or one close enough to share this round's.
  if (next_flush_ <= now + options_.flush_period / 4) {
    flush(pending_);
    // Like a ticker that keeps at most one missed tick: the next tick is due
    // one period after this one (a tick taken early counts from this round,
    // which keeps the reporters on one tick), or at once when slow flushes
    // already passed it.
    next_flush_ = std::min(next_flush_, now) + options_.flush_period;
    const Clock::time_point after_flush = Clock::now();
    while (next_flush_ + options_.flush_period <= after_flush) next_flush_ += options_.flush_period;
  }
  return false;
}

void MetricReporter::detachQueue() {
  feed_->Watch(nullptr, 1);
  feed_ = nullptr;
  {
    std::lock_guard lock(stop_mu_);
    consuming_.reset();
    consume_running_ = false;
  }
  stop_cv_.notify_all();
}

void MetricReporter::flush(std::vector<metric::MetricSample>& batch) {
  if (batch.empty()) return;
  if (const std::size_t dropped = DropNonFinite(batch); dropped > 0) {
    metrics_->dropped->Add(dropped);
    logger_.Warn("[reporter] drop metrics with non-finite values",
                 {log::Uint("count", dropped)});
  }
  if (!batch.empty()) {
    logger_.Info("[reporter] prepare send metrics", {log::Uint("length", batch.size())});
    if (persist_only_) {
      cache(batch);  // shutting down: kept for the next run, not posted
    } else {
      sendOrCache(batch);
    }
  }
  // The capacity stays for the next batch: a fresh reservation would be a
  // large allocation on every flush.
  batch.clear();
}

void MetricReporter::sendOrCache(const std::vector<metric::MetricSample>& batch) {
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("sendOrCache metrics", {log::Any("metrics", SamplesJson(batch))});
  }
  if (!QueueReady()) {
    if (!send(batch, options_.http_timeout)) dropUnqueued(batch.size());
    return;
  }
  if (!queue_->ReadOver()) {
    // Stored batches are waiting: this one goes behind them.
    (writeWithAttempts(SamplesJson(batch)) ? metrics_->queued : metrics_->dropped)
        ->Add(batch.size());
    return;
  }
  if (!send(batch, options_.http_timeout)) cache(batch);
}

bool MetricReporter::writeWithAttempts(const std::string& entry) {
  for (int attempt = 1; attempt <= options_.write_attempts; ++attempt) {
    absl::Status st = queue_->Write(entry);
    if (st.ok()) return true;
    logger_.Error("queue %s write %d times failed: metrics :%s",
                  {log::String("namespace", namespace_), log::Int("attempt", attempt),
                   log::String("metrics", entry), log::Error(st)});
  }
  return false;
}

void MetricReporter::cache(const std::vector<metric::MetricSample>& batch) {
  if (!QueueReady()) {
    dropUnqueued(batch.size());
    return;
  }
  const std::string entry = SamplesJson(batch);
  const bool written = writeWithAttempts(entry);
  (written ? metrics_->queued : metrics_->dropped)->Add(batch.size());
  if (written && logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("write to cache queue", {log::Any("metrics", entry)});
  }
}

bool MetricReporter::send(const std::vector<metric::MetricSample>& batch,
                          std::chrono::milliseconds timeout) {
  logger_.Debug("receiver address:", {log::String("address", ReceiverAddress())});
  const auto started = std::chrono::steady_clock::now();
  const PostOutcome outcome = httpReport(batch, timeout);
  metrics_->last_post_seconds->Set(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (outcome == PostOutcome::kDelivered) {
    metrics_->posted->Add(batch.size());
  } else {
    metrics_->posts_failed->Inc();
    // A refused batch is given up; the others are kept for later.
    if (outcome == PostOutcome::kRejected || outcome == PostOutcome::kReceiverError) {
      metrics_->dropped->Add(batch.size());
    }
  }
  if (outcome == PostOutcome::kTransportFailed || outcome == PostOutcome::kNotDelivered) {
    return false;
  }
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("send metrics to receiver succeed", {log::Any("metrics", SamplesJson(batch))});
  }
  return true;
}

void MetricReporter::logFailure(std::string_view msg, const std::string& key,
                                std::vector<log::Field> fields) {
  std::uint64_t repeats = 0;
  if (!failure_log_.ShouldLog(std::string(msg) + '\n' + key, std::chrono::steady_clock::now(),
                              &repeats)) {
    return;
  }
  if (repeats > 0) fields.push_back(log::Uint("repeats", repeats));
  logger_.Write(log::Level::kError, msg, fields);
}

PostOutcome MetricReporter::httpReport(const std::vector<metric::MetricSample>& batch,
                                       std::chrono::milliseconds timeout) {
  const std::string address = ReceiverAddress();
  if (address.empty()) {
    logFailure("report metric send failed", "no address", {log::Error("no receiver address")});
    return PostOutcome::kTransportFailed;
  }
  const std::string body = metric::EncodeReportRequest(batch);
  const std::string url = "http://" + address + kReportPath;

  absl::StatusOr<HttpResponse> answer;
  {
    std::lock_guard lock(http_mu_);
    post_.url = url;
    post_.body = body;
    post_.timeout = timeout;
    answer = http_.Do(post_);
    post_.body = {};
  }
  if (!answer.ok()) {
    // The key leaves out the message, which may carry addresses and sizes.
    logFailure("report metric send failed",
               "transport " + absl::StatusCodeToString(answer.status().code()),
               {log::Error("post " + url + ": " + std::string(answer.status().message()))});
    return PostOutcome::kTransportFailed;
  }
  const int status = answer->status;
  const std::string* type = answer->Header("Content-Type");
  const std::string content_type = type != nullptr ? *type : "";
  const std::string answer_text = std::move(answer->body);
  const PostOutcome by_status = OutcomeOfStatus(status);
  if (by_status == PostOutcome::kNotDelivered) {
    logFailure("report metric send failed", "status " + std::to_string(status),
               {log::Error("post " + url + ": receiver answered status " + std::to_string(status)),
                log::Int("status", status), log::Uint("count", batch.size())});
    return PostOutcome::kNotDelivered;
  }
  if (by_status == PostOutcome::kRejected) {
    logFailure("report metric receiver return failed", "status " + std::to_string(status),
               {log::Int("status", status), log::Uint("count", batch.size())});
    return PostOutcome::kRejected;
  }
  if (status != 204) {
    const bool xml = ContainsNoCase(content_type, "xml") && !ContainsNoCase(content_type, "json");
    absl::StatusOr<metric::MetricSamplesReportResponse> response =
        xml ? DecodeXmlResponse(answer_text) : metric::DecodeResponse(answer_text);
    if (!response.ok()) {
      logFailure("report metric send failed", "undecodable answer", {log::Error(response.status())});
      return PostOutcome::kTransportFailed;
    }
    if (response->Status.has_value() && response->Status->Code != 0) {
      logFailure("receiver return err", "code " + std::to_string(response->Status->Code),
                 {log::Any("status", StatusJson(*response->Status)),
                  log::Uint("count", batch.size())});
      return PostOutcome::kReceiverError;
    }
  }
  if (const std::optional<std::uint64_t> left_out = failure_log_.Reset()) {
    logger_.Info("[reporter] receiver accepts metrics again", {log::Uint("repeats", *left_out)});
  }
  return PostOutcome::kDelivered;
}

absl::Status MetricReporter::onQueue(const std::vector<std::string>& entries) {
  absl::Status status = replay(entries);
  if (status.ok()) {
    replay_failures_ = 0;
    quarantined_.clear();  // the batch is accepted; its entries are never offered again
    replay_posts_done_ = 0;
  } else {
    backOff();
  }
  return status;
}

absl::Status MetricReporter::replay(const std::vector<std::string>& entries) {
  // Decoded per entry, with each entry's share of its bytes per sample, so that
  // the posts can be cut to size without encoding twice.
  std::vector<metric::MetricSample> batch;
  std::vector<std::size_t> sample_bytes;
  // Decoding is deterministic: an undecodable entry would block every entry
  // behind it for ever. Such entries are set aside together, with one log
  // entry for the batch, and the rest go on.
  std::vector<std::string_view> undecodable;
  absl::Status first_error;
  for (const std::string& entry : entries) {
    absl::StatusOr<std::vector<metric::MetricSample>> decoded = metric::DecodeSamples(entry);
    if (!decoded.ok()) {
      if (!quarantined_.contains(entry)) undecodable.push_back(entry);
      if (first_error.ok()) first_error = decoded.status();
      continue;
    }
    const std::size_t each = entry.size() / std::max<std::size_t>(decoded->size(), 1) + 1;
    sample_bytes.insert(sample_bytes.end(), decoded->size(), each);
    std::move(decoded->begin(), decoded->end(), std::back_inserter(batch));
  }
  if (!undecodable.empty()) {
    logger_.Error("[reporter] onQueue unmarshal failed ",
                  {log::Error(first_error), log::Uint("count", undecodable.size())});
    if (absl::Status st = quarantine(undecodable, first_error); !st.ok()) return st;
  }
  // The same batch offered again after a failure resumes after its last
  // delivered post.
  const std::size_t id = HashEntries(entries);
  if (id != replay_id_) {
    replay_id_ = id;
    replay_posts_done_ = 0;
  }
  std::size_t post_index = 0;
  std::size_t begin = 0;
  while (begin < batch.size()) {
    std::size_t end = begin;
    std::size_t bytes = 0;
    while (end < batch.size() && end - begin < options_.replay_max_samples &&
           (end == begin || bytes + sample_bytes[end] <= options_.replay_max_body_bytes)) {
      bytes += sample_bytes[end];
      ++end;
    }
    if (post_index >= replay_posts_done_) {
      const std::vector<metric::MetricSample> part(std::make_move_iterator(batch.begin() + begin),
                                                   std::make_move_iterator(batch.begin() + end));
      if (!send(part, options_.replay_http_timeout)) {
        return absl::UnavailableError("replay post failed");
      }
      replay_posts_done_ = post_index + 1;
    }
    ++post_index;
    begin = end;
  }
  return absl::OkStatus();
}

void MetricReporter::backOff() {
  ++replay_failures_;
  // initial * 2^(failures-1), capped, then drawn from the upper half so that
  // reporters that failed together do not retry together.
  auto ceiling = options_.replay_backoff_initial;
  for (int i = 1; i < replay_failures_ && ceiling < options_.replay_backoff_max; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, options_.replay_backoff_max);
  jitter_state_ = jitter_state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  const auto half = ceiling.count() / 2;
  const auto delay = std::chrono::milliseconds(
      ceiling.count() - half + (half > 0 ? static_cast<std::int64_t>((jitter_state_ >> 33) %
                                                                     static_cast<std::uint64_t>(half + 1))
                                         : 0));
  // The file queue itself pauses for its retry interval before the next offer.
  const auto extra = delay - options_.queue_options.retry_interval;
  if (extra.count() <= 0) return;
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait_for(lock, extra, [&] { return stopping_; });
}

absl::Status MetricReporter::quarantine(const std::vector<std::string_view>& entries,
                                        const absl::Status& why) {
  // Same framing as the data files: 4-byte little-endian length, then the bytes.
  if (absl::Status st = filequeue::AppendFrames(quarantine_path_, entries); !st.ok()) {
    logger_.Error("[reporter] move undecodable cache entry aside failed",
                  {log::String("path", quarantine_path_), log::Error(st)});
    return st;
  }
  std::size_t bytes = 0;
  for (std::string_view entry : entries) {
    quarantined_.emplace(entry);
    bytes += entry.size();
  }
  logger_.Error("[reporter] undecodable cache entry moved to quarantine",
                {log::String("path", quarantine_path_), log::Uint("count", entries.size()),
                 log::Uint("size", bytes), log::String("reason", std::string(why.message()))});
  return absl::OkStatus();
}

}  // namespace omra::reporter
