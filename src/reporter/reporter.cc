#include "reporter/reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "hashring/hash_ring.h"
#include "log/guard.h"

namespace omra::reporter {

namespace {

constexpr char kReportPath[] = "/kivoreceiver/thirdpart";
constexpr char kQuarantineFile[] = "quarantine";

// libcurl's process-wide set-up must run once before any handle is made.
void EnsureCurlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

size_t AppendBody(char* data, size_t size, size_t nmemb, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * nmemb);
  return size * nmemb;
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

}  // namespace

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
      logger_(options_.logger.value_or(log::Logger())) {
  EnsureCurlGlobalInit();
  curl_ = curl_easy_init();
  headers_ = curl_slist_append(headers_, ("Namespace: " + namespace_).c_str());
  headers_ = curl_slist_append(headers_, ("Token: " + token).c_str());
  headers_ = curl_slist_append(headers_, "Content-Type: application/json; charset=utf-8");
  // Large bodies go out at once instead of waiting for a "100 Continue".
  headers_ = curl_slist_append(headers_, "Expect:");
}

MetricReporter::~MetricReporter() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  queue_.reset();  // joins the reader task before the HTTP handle goes away
  std::lock_guard lock(http_mu_);
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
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
  if (reporter->curl_ == nullptr) return absl::InternalError("cannot create an HTTP client handle");
  if (absl::Status st = reporter->mustCreateNewDisk(); !st.ok()) return st;
  reporter->refreshReceiverAddressOnce();
  MetricReporter* self = reporter.get();
  reporter->refresher_ = std::thread([self] {
    log::Catch(self->logger_, [self] { self->refreshReceiverAddress(); });
  });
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
    std::exit(1);
  }
  return *std::move(reporter);
}

absl::Status MetricReporter::mustCreateNewDisk() {
  queue_ = filequeue::New(
      dataDir, dirKey, options_.max_bytes_per_file, options_.queue_reader_period,
      options_.entries_per_replay,
      [this](const std::vector<std::string>& entries) { return onQueue(entries); }, logger_,
      options_.queue_options);
  if (absl::Status st = queue_->Init(); !st.ok()) {
    const std::string message =
        "init new file queue " + dataDir + "/" + dirKey + " failed" + std::string(st.message());
    queue_.reset();
    return absl::Status(st.code(), message);
  }
  return absl::OkStatus();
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
  absl::StatusOr<std::vector<naming::App>> apps = naming->DiscoverAll(receiverRegisterName);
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

void MetricReporter::refreshReceiverAddress() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, options_.refresh_period, [&] { return stopping_; })) {
    lock.unlock();
    refreshReceiverAddressOnce();
    lock.lock();
  }
}

void MetricReporter::Consume(metric::SampleQueue& queue) {
  using Clock = std::chrono::steady_clock;
  std::vector<metric::MetricSample> batch;
  batch.reserve(options_.batch_size);
  Clock::time_point next_tick = Clock::now() + options_.flush_period;
  while (true) {
    std::optional<metric::MetricSample> sample = queue.ReceiveUntil(next_tick);
    if (sample.has_value()) {
      batch.push_back(*std::move(sample));
      if (batch.size() >= options_.batch_size) {
        flush(batch);
        next_tick = Clock::now() + options_.flush_period;
      }
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now < next_tick) {  // closed and drained: only tests end the loop
      flush(batch);
      return;
    }
    flush(batch);
    // Like a ticker that keeps at most one missed tick: the next tick is due one
    // period after this one, or at once when a slow flush already passed it.
    next_tick += options_.flush_period;
    const Clock::time_point after_flush = Clock::now();
    while (next_tick + options_.flush_period <= after_flush) next_tick += options_.flush_period;
  }
}

void MetricReporter::flush(std::vector<metric::MetricSample>& batch) {
  if (batch.empty()) return;
  if (const std::size_t dropped = DropNonFinite(batch); dropped > 0) {
    logger_.Warn("[reporter] drop metrics with non-finite values",
                 {log::Uint("count", dropped)});
  }
  if (!batch.empty()) {
    logger_.Info("[reporter] prepare send metrics", {log::Uint("length", batch.size())});
    sendOrCache(batch);
  }
  batch = std::vector<metric::MetricSample>();
  batch.reserve(options_.batch_size);
}

void MetricReporter::sendOrCache(const std::vector<metric::MetricSample>& batch) {
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("sendOrCache metrics", {log::Any("metrics", SamplesJson(batch))});
  }
  if (!queue_->ReadOver()) {
    // Stored batches are waiting: this one goes behind them.
    writeWithAttempts(SamplesJson(batch));
    return;
  }
  if (!send(batch)) cache(batch);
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
  const std::string entry = SamplesJson(batch);
  if (writeWithAttempts(entry) && logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("write to cache queue", {log::Any("metrics", entry)});
  }
}

bool MetricReporter::send(const std::vector<metric::MetricSample>& batch) {
  logger_.Debug("receiver address:", {log::String("address", ReceiverAddress())});
  const PostOutcome outcome = httpReport(batch);
  if (outcome == PostOutcome::kTransportFailed) return false;
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("send metrics to receiver succeed", {log::Any("metrics", SamplesJson(batch))});
  }
  return true;
}

PostOutcome MetricReporter::httpReport(const std::vector<metric::MetricSample>& batch) {
  const std::string address = ReceiverAddress();
  if (address.empty()) {
    logger_.Error("report metric send failed", {log::Error("no receiver address")});
    return PostOutcome::kTransportFailed;
  }
  const std::string body = metric::EncodeReportRequest(batch);
  const std::string url = "http://" + address + kReportPath;

  std::string answer;
  long status = 0;
  std::string content_type;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURLcode rc;
  {
    std::lock_guard lock(http_mu_);
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.http_timeout.count()));
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer);
    rc = curl_easy_perform(curl_);
    if (rc == CURLE_OK) {
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
      char* type = nullptr;
      curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
      if (type != nullptr) content_type = type;
    }
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  }
  if (rc != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    logger_.Error("report metric send failed", {log::Error("post " + url + ": " + message)});
    return PostOutcome::kTransportFailed;
  }
  if (status >= 400) {
    logger_.Error("report metric receiver return failed");
    return PostOutcome::kRejected;
  }
  if (status >= 200 && status < 300 && status != 204) {
    const bool xml = ContainsNoCase(content_type, "xml") && !ContainsNoCase(content_type, "json");
    absl::StatusOr<metric::MetricSamplesReportResponse> response =
        xml ? DecodeXmlResponse(answer) : metric::DecodeResponse(answer);
    if (!response.ok()) {
      logger_.Error("report metric send failed", {log::Error(response.status())});
      return PostOutcome::kTransportFailed;
    }
    if (response->Status.has_value() && response->Status->Code != 0) {
      logger_.Error("receiver return err", {log::Any("status", StatusJson(*response->Status))});
      return PostOutcome::kReceiverError;
    }
  }
  return PostOutcome::kDelivered;
}

absl::Status MetricReporter::onQueue(const std::vector<std::string>& entries) {
  std::vector<metric::MetricSample> batch;
  for (const std::string& entry : entries) {
    absl::StatusOr<std::vector<metric::MetricSample>> decoded = metric::DecodeSamples(entry);
    if (!decoded.ok()) {
      logger_.Error("[reporter] onQueue unmarshal failed ", {log::Error(decoded.status())});
      // Decoding is deterministic: this entry would block every entry behind it
      // for ever. Set it aside and go on with the rest.
      if (absl::Status st = quarantine(entry, decoded.status()); !st.ok()) return st;
      continue;
    }
    std::move(decoded->begin(), decoded->end(), std::back_inserter(batch));
  }
  if (!batch.empty() && !send(batch)) return absl::UnavailableError("replay post failed");
  quarantined_.clear();  // the batch is accepted; its entries are never offered again
  return absl::OkStatus();
}

absl::Status MetricReporter::quarantine(const std::string& entry, const absl::Status& why) {
  if (quarantined_.contains(entry)) return absl::OkStatus();
  const std::string path = queue_->Dir() + "/" + kQuarantineFile;
  // Same framing as the data files: 4-byte little-endian length, then the bytes.
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(entry.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  frame += entry;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  std::string error = ok ? "" : std::strerror(errno);
  if (ok) {
    const off_t before = ::lseek(fd, 0, SEEK_END);
    const ssize_t written = ::write(fd, frame.data(), frame.size());
    if (written != static_cast<ssize_t>(frame.size()) || ::fsync(fd) != 0) {
      ok = false;
      error = written < 0 ? std::strerror(errno) : "short write or sync failure";
      // Keep the file a clean sequence of frames.
      if (before >= 0 && ::ftruncate(fd, before) != 0) error += " (and the cut-back failed)";
    }
    ::close(fd);
  }
  if (!ok) {
    logger_.Error("[reporter] move undecodable cache entry aside failed",
                  {log::String("path", path), log::Error(error)});
    return absl::InternalError("move undecodable cache entry to " + path + " failed: " + error);
  }
  quarantined_.insert(entry);
  logger_.Error("[reporter] undecodable cache entry moved to quarantine",
                {log::String("path", path), log::Uint("size", entry.size()),
                 log::String("reason", std::string(why.message()))});
  return absl::OkStatus();
}

}  // namespace omra::reporter
