#include "collector/klog_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <utility>

#include "absl/status/status.h"
#include "base/command.h"
#include "base/str_util.h"
#include "log/guard.h"
#include "metric/metric.h"
#include "re2/re2.h"

namespace omra::collector {
namespace {

constexpr std::size_t kMaxScanLine = 64 * 1024;
// Pause before the follower task runs again after an escaping failure, so a
// failure that repeats on every line cannot spin.
constexpr std::chrono::milliseconds kRestartPause{1000};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether text contains "[" digits "." digits "]".
bool HasKernelTimestamp(std::string_view text) {
  for (std::size_t open = text.find('['); open != std::string_view::npos;
       open = text.find('[', open + 1)) {
    std::size_t i = open + 1;
    const std::size_t int_start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == int_start || i >= text.size() || text[i] != '.') continue;
    const std::size_t frac_start = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i > frac_start && i < text.size() && text[i] == ']') return true;
  }
  return false;
}

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads a file line by line the way the position lookup does: lines end at a
// newline, a carriage return before it is dropped, a last line without a
// newline counts, and a line longer than kMaxScanLine ends the scan. Calls
// fn(line, number) until it returns true. Returns false when the file cannot
// be opened or the scan ended early.
template <typename Fn>
bool ScanLines(const std::string& path, Fn&& fn) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf;
  std::array<char, 64 * 1024> chunk;
  std::uint64_t number = 0;
  bool ok = true;
  bool done = false;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    done = fn(line, ++number);
  };
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; !done && (nl = buf.find('\n', start)) != std::string::npos;) {
      if (nl - start > kMaxScanLine) {
        ok = false;
        break;
      }
      emit(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (done || !ok) break;
    if (buf.size() > kMaxScanLine) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (ok && !done && !buf.empty()) emit(buf);
  return ok;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool TwoDigits(std::string_view s, std::size_t at, int max, int* out) {
  if (at + 2 > s.size() || !IsDigit(s[at]) || !IsDigit(s[at + 1])) return false;
  *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return *out <= max;
}

}  // namespace

absl::StatusOr<std::int64_t> formatTime(std::string_view month, std::string_view day,
                                        std::string_view time_of_day) {
  const std::string text = Cat(month, ' ', day, ' ', time_of_day);
  const auto bad = [&text] {
    return absl::InvalidArgumentError(Cat("parsing time \"", text, "\": bad syslog time"));
  };
  // "Mmm D HH:MM:SS", "Mmm  D HH:MM:SS" or "Mmm DD HH:MM:SS".
  std::string_view s = text;
  if (s.size() < 4 || s[3] != ' ') return bad();
  const auto mon = std::find(kMonths.begin(), kMonths.end(), s.substr(0, 3));
  if (mon == kMonths.end()) return bad();
  std::size_t i = 4;
  if (i < s.size() && s[i] == ' ') ++i;  // the blank that pads a one-digit day
  int mday = 0;
  const std::size_t day_start = i;
  while (i < s.size() && IsDigit(s[i]) && i - day_start < 2) mday = mday * 10 + (s[i++] - '0');
  if (i == day_start || (day_start == 5 && i - day_start != 1)) return bad();
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int mon_index = static_cast<int>(mon - kMonths.begin());
  if (mday < 1 || mday > kDays[static_cast<std::size_t>(mon_index)]) return bad();
  if (i >= s.size() || s[i] != ' ') return bad();
  ++i;
  int hour = 0, minute = 0, second = 0;
  if (s.size() != i + 8 || !TwoDigits(s, i, 23, &hour) || s[i + 2] != ':' ||
      !TwoDigits(s, i + 3, 59, &minute) || s[i + 5] != ':' || !TwoDigits(s, i + 6, 59, &second)) {
    return bad();
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::tm tm{};
  tm.tm_year = local.tm_year;
  tm.tm_mon = mon_index;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::optional<klogInfo> analysisKlogString(const log::Log& logger, std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t sp = text.find(' ', start);
    if (sp == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
  if (pieces.size() < 6 || (pieces.size() < 7 && pieces[1].empty())) {
    logger.Error("[sys][analysisKlogString]klog parse failed", {log::String("text", text)});
    return std::nullopt;
  }
  const std::size_t L = pieces[1].empty() ? 7 : 6;
  std::string_view facility = pieces[L - 2];
  facility = facility.substr(0, facility.find(':'));
  if (facility != "kernel") {
    logger.Error("[sys][analysisKlogString]log not comes from kernel",
                 {log::String("facility", facility)});
    return std::nullopt;
  }
  absl::StatusOr<std::int64_t> ts = formatTime(pieces[0], pieces[L - 5], pieces[L - 4]);
  if (!ts.ok()) {
    logger.Error("[sys][analysisKlogString]failed to format log time", {log::Error(ts.status())});
    return std::nullopt;
  }
  klogInfo info;
  info.timeStamp = *ts;
  info.facility = "kernel";
  const std::size_t first = HasKernelTimestamp(pieces[L - 1]) ? L : L - 1;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) info.message.push_back(' ');
    info.message.append(pieces[i]);
  }
  return info;
}

std::uint64_t filescanline(const std::string& path, std::string_view line) {
  const std::string_view want = TrimNewlines(line);
  std::uint64_t found = 0;
  const bool ok = ScanLines(path, [&](std::string_view l, std::uint64_t n) {
    if (TrimNewlines(l) != want) return false;
    found = n;
    return true;
  });
  return ok ? found : 0;
}

std::uint64_t filescaneof(const std::string& path) {
  std::uint64_t count = 0;
  ScanLines(path, [&](std::string_view, std::uint64_t n) {
    count = n;
    return false;
  });
  return count;
}

absl::StatusOr<std::string> readOrWriteData(std::string_view text, int option,
                                            const std::string& path) {
  if (option == 0) return ToString(path);
  if (option != 1) return absl::InvalidArgumentError(Cat("unknown option ", option));
  // The copy of a kernel line is kept as private as the system log it came from.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return absl::ErrnoToStatus(errno, Cat("open ", tmp));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return absl::ErrnoToStatus(err, Cat("write ", tmp));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return absl::ErrnoToStatus(err, Cat("replace ", path));
  }
  return std::string(text);
}

KlogRules::KlogRules(std::shared_ptr<const std::vector<config::KlogConf>> rules)
    : rules_(std::move(rules)) {
  RE2::Options opts;
  opts.set_log_errors(false);
  compiled_.reserve(rules_->size());
  for (const config::KlogConf& rule : *rules_) {
    auto re = std::make_unique<RE2>(rule.Name, opts);
    compiled_.push_back(re->ok() ? std::move(re) : nullptr);
  }
}

KlogRules::~KlogRules() = default;
KlogRules::KlogRules(KlogRules&&) noexcept = default;
KlogRules& KlogRules::operator=(KlogRules&&) noexcept = default;

const config::KlogConf* KlogRules::Match(std::string_view message) const {
  for (std::size_t i = 0; i < compiled_.size(); ++i) {
    if (compiled_[i] != nullptr && RE2::PartialMatch(message, *compiled_[i])) {
      return &(*rules_)[i];
    }
  }
  return nullptr;
}

namespace {
std::chrono::milliseconds EmitPeriod(std::int64_t interval, const KlogOptions& options) {
  if (options.period) return *options.period;
  return std::chrono::milliseconds(interval > 0 ? interval * 1000 : 0);
}
}  // namespace

klogCollector::klogCollector(const log::Log& logger, std::int64_t interval, std::string ip,
                             std::string dir, KlogOptions options)
    : logger_(logger),
      ip_(std::move(ip)),
      interval_(interval),
      dir_(std::move(dir)),
      options_(std::move(options)),
      created_(std::chrono::steady_clock::now()),
      scheduler_(options_.scheduler != nullptr ? *options_.scheduler : Scheduler::Shared()) {}

klogCollector::~klogCollector() { Stop(); }

void klogCollector::Start() {
  if (!options_.start) return;
  std::lock_guard guard(stop_mu_);
  if (stopped_.load() || task_.joinable()) return;
  task_ = std::thread([this] { log::Catch(logger_, [this] { followerTask(); }); });
}

void klogCollector::Stop() {
  std::shared_ptr<Scheduler::Job> job;
  {
    std::lock_guard guard(report_mu_);
    closed_ = true;
    job = report_job_;
  }
  if (job != nullptr) scheduler_.Cancel(job);
  {
    std::unique_lock guard(report_mu_);
    report_cv_.wait(guard, [this] { return reports_ended_; });
  }
  stopFollower();
}

void klogCollector::stopFollower() {
  std::thread task;
  {
    std::lock_guard guard(stop_mu_);
    if (stopped_.exchange(true)) return;
    task = std::move(task_);
  }
  {
    std::lock_guard guard(follower_mu_);
    if (follower_) follower_->Stop();
  }
  stop_cv_.notify_all();
  if (task.joinable()) task.join();
}

bool klogCollector::waitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(follower_mu_);
  return stop_cv_.wait_for(lock, timeout, [this] { return stopped_.load(); });
}

void klogCollector::followerTask() {
  for (;;) {
    const bool ended = log::CatchWithFunc(
        logger_, "klogCollector exited by panic,will restart", [this] { collect(); },
        [this] {
          std::lock_guard guard(follower_mu_);
          if (follower_) follower_->Stop();
          follower_.reset();
        });
    if (ended || waitStopped(kRestartPause)) return;
  }
}

void klogCollector::collect() {
  while (!options_.rules_inited->load()) {
    if (waitStopped(options_.rules_poll)) return;
  }
  auto follower = std::make_shared<FileFollower>(options_.file);
  {
    std::lock_guard guard(follower_mu_);
    if (stopped_.load() || shutting_down_.load()) return;
    follower_ = follower;
  }
  offset_ = 0;
  const absl::Status status = follower->Run([this](bool reopen) { offset_ = lookupOffset(reopen); },
                                            [this](std::string_view text, std::uint64_t n) {
                                              onLine(text, n);
                                            });
  if (!status.ok()) {
    logger_.Error("[sys][CollectKernelLog] stop following file",
                  {log::String("path", options_.file), log::Error(status)});
  }
}

std::uint64_t klogCollector::lookupOffset(bool reopen) {
  const std::string& file = options_.file;
  absl::StatusOr<std::string> saved = readOrWriteData("", 0, RecordPath());
  if (!saved.ok()) {
    logger_.Error("[sys][CollectKernelLog] Read kernel.record failed", {log::Error(saved.status())});
    // After a rotation the new file holds only lines written since.
    return reopen ? 0 : filescaneof(file);
  }
  std::uint64_t offset = filescanline(file, *saved);
  if (offset != 0) {
    logger_.Info("[sys][CollectKernelLog] Tail file, firstopen or reopen, found in messages offset",
                 {log::String("text", *saved), log::Uint("offset", offset)});
    return offset;
  }
  if (!reopen) {
    // Nothing known about this file: what it holds already is history,
    // except a lone first line, which is taken as new.
    const std::uint64_t count = filescaneof(file);
    offset = count == 1 ? 0 : count;
  }
  logger_.Info("[sys][CollectKernelLog] Tail file, firstopen or reopen, not found in messages offset",
               {log::String("text", *saved), log::Uint("offset", offset)});
  return offset;
}

void klogCollector::onLine(std::string_view text, std::uint64_t number) {
  if (number <= offset_) return;
  std::optional<klogInfo> info = analysisKlogString(logger_, text);
  if (!info) return;
  auto [matched, name] = errorKeywordMatch(info->message);
  if (matched) {
    logger_.Info("[sys] match kernel error", {log::String("shortname", name)});
    std::lock_guard guard(items_mu_);
    // A name listed once reports the same as a name listed many times.
    if (std::find(Items.begin(), Items.end(), name) == Items.end()) Items.push_back(std::move(name));
  }
  absl::StatusOr<std::string> saved = readOrWriteData(text, 1, RecordPath());
  if (!saved.ok()) {
    logger_.Error("[sys][CollectKernelLog] Save log time failed", {log::Error(saved.status())});
  }
}

std::pair<bool, std::string> klogCollector::errorKeywordMatch(std::string_view message) {
  std::shared_ptr<const std::vector<config::KlogConf>> rules = options_.rules->Snapshot();
  if (!compiled_ || compiled_->rules() != rules) compiled_.emplace(std::move(rules));
  const config::KlogConf* rule = compiled_->Match(message);
  if (rule == nullptr) return {false, std::string()};
  return {true, rule->Name};
}

std::vector<std::string> klogCollector::TakeItems() {
  std::lock_guard guard(items_mu_);
  std::vector<std::string> taken;
  taken.swap(Items);
  return taken;
}

std::size_t klogCollector::EmitCycle(metric::SampleQueue& queue) {
  const std::vector<std::string> items = TakeItems();
  const std::shared_ptr<const std::vector<config::KlogConf>> rules = options_.rules->Snapshot();
  std::size_t put = 0;
  for (const config::KlogConf& rule : *rules) {
    const bool seen = std::find(items.begin(), items.end(), rule.Name) != items.end();
    if (!queue.Send(metric::NewMetric("sys_host_kernal_log", ip_, seen ? 1 : 0,
                                      {{"type", rule.ShortName}}))) {
      break;
    }
    ++put;
  }
  return put;
}

bool klogCollector::Attach(std::shared_ptr<metric::SampleQueue> queue,
                           std::function<void()> done) {
  std::shared_ptr<Scheduler::Job> last_report;
  bool stopped = false;
  {
    std::lock_guard guard(report_mu_);
    if (queue_ != nullptr) return false;
    queue_ = std::move(queue);
    stopped = closed_;
    if (!stopped) {
      // Without a usable period the job only waits for the shutdown report.
      const std::chrono::milliseconds period = EmitPeriod(interval_, options_);
      const Scheduler::Clock::duration every =
          period > std::chrono::milliseconds::zero() ? period : std::chrono::hours(1);
      reports_ended_ = false;
      done_ = std::move(done);
      report_job_ = scheduler_.Add(
          created_ + every, every, [this] { return reportRun(); }, [this] { onReportsEnded(); });
      if (shutting_down_.load()) last_report = report_job_;
    }
  }
  // Stopped before it was attached: nothing will be reported.
  if (stopped && done) done();
  if (last_report != nullptr) scheduler_.RunNow(last_report);
  return true;
}

bool klogCollector::reportRun() {
  const bool can_tick = EmitPeriod(interval_, options_) > std::chrono::milliseconds::zero();
  bool more = false;
  log::Catch(logger_, [&] {
    if (!shutting_down_.load()) {
      if (can_tick) EmitCycle(*queue_);
      more = true;
      return;
    }
    // Lines analysed since the last report are already behind the saved
    // position: report them now or they are never reported.
    stopFollower();
    bool pending = false;
    {
      std::lock_guard guard(items_mu_);
      pending = !Items.empty();
    }
    if (pending && can_tick) EmitCycle(*queue_);
  });
  return more;
}

void klogCollector::onReportsEnded() {
  std::function<void()> done;
  {
    std::lock_guard guard(report_mu_);
    reports_ended_ = true;
    done = std::move(done_);
    report_cv_.notify_all();
  }
  if (done) done();
}

void klogCollector::Collect(metric::SampleQueue& queue) {
  // The queue outlives the reports: Collect returns only after the last.
  Attach(std::shared_ptr<metric::SampleQueue>(std::shared_ptr<void>(), &queue), nullptr);
  std::unique_lock guard(report_mu_);
  report_cv_.wait(guard, [this] { return reports_ended_; });
}

bool klogCollector::StopEmitting() {
  shutting_down_.store(true);
  {
    std::lock_guard guard(follower_mu_);
    if (follower_) follower_->Stop();
  }
  std::shared_ptr<Scheduler::Job> job;
  {
    std::lock_guard guard(report_mu_);
    job = report_job_;
  }
  if (job != nullptr) scheduler_.RunNow(job);  // the last report, at once
  return true;
}

std::shared_ptr<klogCollector> NewKLogCollector(const log::Log& logger, std::int64_t interval,
                                                const std::string& ip, const std::string& dir,
                                                KlogOptions options) {
  auto c = std::make_shared<klogCollector>(logger, interval, ip, dir, std::move(options));
  c->Start();
  return c;
}

}  // namespace omra::collector
