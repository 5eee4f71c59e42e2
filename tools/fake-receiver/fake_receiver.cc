#include "fake_receiver.h"

#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

namespace omra::tools {

namespace {

using json = nlohmann::json;

constexpr char kSamplePath[] = "/kivoreceiver/thirdpart";

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks a MetricSamplesReportRequest strictly: every member present with its
// JSON type, "Tags" an object (never null), "Timestamp" an integer.
absl::StatusOr<std::vector<ReceivedPost::SampleView>> ParseRequest(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::InvalidArgumentError("body is not JSON");
  if (!doc.is_object() || !doc.contains("MetricSamples") || !doc["MetricSamples"].is_array()) {
    return absl::InvalidArgumentError("body has no MetricSamples array");
  }
  std::vector<ReceivedPost::SampleView> out;
  for (const json& ms : doc["MetricSamples"]) {
    if (!ms.is_object()) return absl::InvalidArgumentError("a MetricSample is not an object");
    for (const char* key : {"Metric", "UUID"}) {
      if (!ms.contains(key) || !ms[key].is_string()) {
        return absl::InvalidArgumentError(std::string("a MetricSample has no text ") + key);
      }
    }
    if (!ms.contains("Tags") || !ms["Tags"].is_object()) {
      return absl::InvalidArgumentError("a MetricSample has no Tags object");
    }
    if (!ms.contains("Samples") || !ms["Samples"].is_array()) {
      return absl::InvalidArgumentError("a MetricSample has no Samples array");
    }
    std::map<std::string, std::string> tags;
    for (const auto& [k, v] : ms["Tags"].items()) {
      if (!v.is_string()) return absl::InvalidArgumentError("a tag value is not text");
      tags[k] = v.get<std::string>();
    }
    for (const json& s : ms["Samples"]) {
      if (!s.is_object() || !s.contains("Timestamp") || !s["Timestamp"].is_number_integer() ||
          !s.contains("Value") || !s["Value"].is_number()) {
        return absl::InvalidArgumentError("a Sample lacks an integer Timestamp or a Value");
      }
      out.push_back({ms["Metric"].get<std::string>(), ms["UUID"].get<std::string>(), tags,
                     s["Timestamp"].get<std::int64_t>(), s["Value"].get<double>()});
    }
  }
  return out;
}

json PostToJson(const ReceivedPost& post) {
  json headers = json::object();
  for (const auto& [k, v] : post.headers) headers[k] = v;
  return json{{"seq", post.seq},       {"time_ms", post.time_ms},
              {"path", post.path},     {"headers", headers},
              {"body", post.body},     {"status", post.status},
              {"answer", post.answer}, {"samples", post.samples.size()},
              {"rejected", post.rejected}};
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

absl::StatusOr<AnswerMode> ParseAnswerMode(std::string_view name) {
  static const std::map<std::string_view, AnswerMode> kModes = {
      {"ok", AnswerMode::kOk},           {"500", AnswerMode::kServerError},
      {"code", AnswerMode::kNonZeroCode}, {"notjson", AnswerMode::kNotJson},
      {"empty", AnswerMode::kEmptyBody},  {"hang", AnswerMode::kHang},
      {"status", AnswerMode::kStatus},    {"huge", AnswerMode::kHuge},
      {"endless", AnswerMode::kEndless}};
  auto it = kModes.find(name);
  if (it == kModes.end()) {
    return absl::InvalidArgumentError("unknown answer mode \"" + std::string(name) +
                                      "\" (ok, 500, code, notjson, empty, hang, status, huge, "
                                      "endless)");
  }
  return it->second;
}

std::string_view AnswerModeName(AnswerMode mode) {
  switch (mode) {
    case AnswerMode::kOk: return "ok";
    case AnswerMode::kServerError: return "500";
    case AnswerMode::kNonZeroCode: return "code";
    case AnswerMode::kNotJson: return "notjson";
    case AnswerMode::kEmptyBody: return "empty";
    case AnswerMode::kHang: return "hang";
    case AnswerMode::kStatus: return "status";
    case AnswerMode::kHuge: return "huge";
    case AnswerMode::kEndless: return "endless";
  }
  return "ok";
}

FakeReceiver::FakeReceiver(FakeReceiverOptions options)
    : options_(std::move(options)),
      mode_(options_.mode),
      hang_for_(options_.hang_for),
      status_code_(options_.status_code),
      body_bytes_(options_.body_bytes) {}

FakeReceiver::~FakeReceiver() { Stop(); }

absl::Status FakeReceiver::Start() {
  if (!IsLoopbackHost(options_.host)) {
    return absl::InvalidArgumentError("fake receiver listens on loopback only, not " +
                                      options_.host);
  }
  if (server_ != nullptr) return absl::FailedPreconditionError("fake receiver already started");
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  auto server = std::make_unique<httplib::Server>();
  // Hung answers and keep-alive connections each hold a worker; keep plenty.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_keep_alive_timeout(options_.keep_alive_s);
  server->set_tcp_nodelay(true);  // else Nagle holds back the answer body
  server->Post(kSamplePath, [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> headers;
    for (const auto& [k, v] : req.headers) {
      // The server library adds the socket addresses as pseudo headers.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        headers[k] = v;
      }
    }
    Answer answer{200, "", "", 0};
    HandleSamples(req.path, headers, req.body, req.get_header_value("Content-Type"), &answer);
    res.status = answer.status;
    if (answer.status >= 300 && answer.status < 400) res.set_header("Location", "/elsewhere");
    if (answer.stream_bytes == 0) {
      res.set_content(answer.body, "application/json");
      return;
    }
    // A long answer is streamed: the prefix, filler, then the suffix; the
    // endless one has no length and never ends.
    auto prefix = std::make_shared<std::string>(R"({"Status":{"Message":")");
    auto chunk = std::make_shared<std::string>(64 * 1024, 'x');
    if (answer.stream_bytes == kEndlessBody) {
      res.set_chunked_content_provider(
          "application/json", [this, prefix, chunk, first = true](std::size_t,
                                                                 httplib::DataSink& sink) mutable {
            {
              std::lock_guard lock(mu_);
              if (stopping_) return false;
            }
            if (first) {
              first = false;
              return sink.write(prefix->data(), prefix->size());
            }
            return sink.write(chunk->data(), chunk->size());
          });
      return;
    }
    const std::string suffix = "\"}}";
    const std::size_t total = std::max(answer.stream_bytes, prefix->size() + suffix.size());
    res.set_content_provider(
        total, "application/json",
        [prefix, chunk, suffix, total](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
          // Byte i of the body: prefix, then 'x' up to the suffix.
          std::string part;
          part.reserve(std::min<std::size_t>(length, chunk->size()));
          for (std::size_t i = offset; i < offset + length && part.size() < chunk->size(); ++i) {
            if (i < prefix->size()) {
              part.push_back((*prefix)[i]);
            } else if (i >= total - suffix.size()) {
              part.push_back(suffix[i - (total - suffix.size())]);
            } else {
              part.push_back('x');
            }
          }
          return sink.write(part.data(), part.size());
        });
  });
  auto control = [this](const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> params(req.params.begin(), req.params.end());
    int status = 200;
    std::string body = HandleControl(params, &status);
    res.status = status;
    res.set_content(body, "application/json");
  };
  server->Post("/control", control);
  server->Get("/control", control);
  server->Get("/stats", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::size_t accepted = 0;
    for (const auto& p : posts_) accepted += p.answer == "ok" ? 1 : 0;
    res.set_content(json{{"posts", posts_.size()},
                         {"accepted", accepted},
                         {"samples", accepted_samples_},
                         {"mode", AnswerModeName(mode_)}}
                        .dump(),
                    "application/json");
  });

  int port = options_.port != 0 ? options_.port : bound_port_;
  if (port != 0) {
    if (!server->bind_to_port(options_.host, port)) {
      return absl::UnavailableError("cannot listen on " + options_.host + ":" +
                                    std::to_string(port));
    }
  } else {
    port = server->bind_to_any_port(options_.host);
    if (port < 0) return absl::UnavailableError("cannot listen on " + options_.host);
  }
  bound_port_ = port;
  server_ = std::move(server);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  return absl::OkStatus();
}

void FakeReceiver::Stop() {
  if (server_ == nullptr) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

int FakeReceiver::port() const { return bound_port_; }

std::string FakeReceiver::address() const {
  return options_.host + ":" + std::to_string(bound_port_);
}

void FakeReceiver::SetMode(AnswerMode mode, int count) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  mode_count_ = count;
}

void FakeReceiver::SetHangFor(std::chrono::milliseconds hang_for) {
  std::lock_guard lock(mu_);
  hang_for_ = hang_for;
}

void FakeReceiver::SetStatusCode(int status) {
  std::lock_guard lock(mu_);
  status_code_ = status;
}

void FakeReceiver::SetBodyBytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  body_bytes_ = bytes;
}

FakeReceiver::Answer FakeReceiver::NextAnswer(std::chrono::milliseconds* hang) {
  // Called with mu_ held.
  AnswerMode mode = mode_;
  if (mode_count_ > 0 && --mode_count_ == 0) {
    mode_ = AnswerMode::kOk;
    mode_count_ = -1;
  }
  *hang = std::chrono::milliseconds(0);
  std::string name(AnswerModeName(mode));
  switch (mode) {
    case AnswerMode::kOk: return {200, "{}", name};
    case AnswerMode::kServerError:
      return {500, R"({"error":"fake receiver told to fail"})", name};
    case AnswerMode::kNonZeroCode:
      return {200,
              R"({"Status":{"Code":1,"Message":"rejected by fake receiver",)"
              R"("InvalidMetrics":["all"]}})",
              name};
    case AnswerMode::kNotJson: return {200, "<html>not json</html>", name};
    case AnswerMode::kEmptyBody: return {200, "", name};
    case AnswerMode::kHang:
      *hang = hang_for_;
      return {200, "{}", name};
    case AnswerMode::kStatus:
      return {status_code_, R"({"error":"fake receiver told to answer this status"})", name};
    case AnswerMode::kHuge: return {200, "", name, body_bytes_};
    case AnswerMode::kEndless: return {200, "", name, kEndlessBody};
  }
  return {200, "{}", name};
}

void FakeReceiver::HandleSamples(const std::string& path,
                                 const std::map<std::string, std::string>& headers,
                                 const std::string& body, const std::string& content_type,
                                 Answer* out) {
  ReceivedPost post;
  post.time_ms = NowMs();
  post.path = path;
  post.headers = headers;
  post.body = body;

  auto header = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  };
  auto ns = header("Namespace");
  auto token = header("Token");
  if (!ns) {
    post.rejected = "missing Namespace header";
  } else if (!options_.expect_namespace.empty() && *ns != options_.expect_namespace) {
    post.rejected = "unexpected Namespace header";
  } else if (!token) {
    post.rejected = "missing Token header";
  } else if (!options_.expect_token.empty() && *token != options_.expect_token) {
    post.rejected = "wrong Token header";
  } else if (content_type.find("application/json") == std::string::npos) {
    post.rejected = "content type is not application/json: " + content_type;
  } else {
    auto samples = ParseRequest(body);
    if (!samples.ok()) {
      post.rejected = std::string(samples.status().message());
    } else {
      post.samples = *std::move(samples);
    }
  }

  std::chrono::milliseconds hang(0);
  if (!post.rejected.empty()) {
    *out = Answer{400, json{{"Status", {{"Code", 400}, {"Message", post.rejected}}}}.dump(),
                  "rejected", 0};
    post.status = 400;
    post.answer = "rejected";
  } else {
    std::lock_guard lock(mu_);
    *out = NextAnswer(&hang);
    post.status = out->status;
    post.answer = out->mode_name;
  }
  if (hang.count() > 0) {
    // The request is recorded once the wait is over (or the server stops), so a
    // client that gave up never sees its timed-out post counted as delivered early.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, hang, [&] { return stopping_; });
  }
  if (options_.verbose) {
    std::set<std::string> metrics;
    std::set<std::string> uuids;
    for (const auto& s : post.samples) {
      metrics.insert(s.metric);
      uuids.insert(s.uuid);
    }
    std::string line = "[fake-receiver] " + std::to_string(post.status) + " " + post.answer +
                       " samples=" + std::to_string(post.samples.size());
    if (!uuids.empty()) line += " uuid=" + *uuids.begin();
    line += " metrics=" + std::to_string(metrics.size());
    if (!metrics.empty()) line += " (" + *metrics.begin() + (metrics.size() > 1 ? ", ...)" : ")");
    if (!post.rejected.empty()) line += " rejected: " + post.rejected;
    std::cout << line << std::endl;
  }
  Record(std::move(post));
}

void FakeReceiver::Record(ReceivedPost post) {
  std::lock_guard lock(mu_);
  post.seq = ++seq_;
  if (!options_.record_path.empty()) {
    std::ofstream out(options_.record_path, std::ios::app);
    out << PostToJson(post).dump() << '\n';
    if (!out) std::cerr << "fake-receiver: cannot append to " << options_.record_path << '\n';
  }
  if (post.answer == "ok") accepted_samples_ += post.samples.size();
  posts_.push_back(std::move(post));
  cv_.notify_all();
}

std::string FakeReceiver::HandleControl(const std::map<std::string, std::string>& params,
                                        int* status) {
  auto mode_it = params.find("mode");
  auto hang_it = params.find("hang_ms");
  auto count_it = params.find("count");
  auto status_it = params.find("status");
  auto bytes_it = params.find("body_bytes");
  int count = -1;
  try {
    if (count_it != params.end()) count = std::stoi(count_it->second);
    if (status_it != params.end()) SetStatusCode(std::stoi(status_it->second));
    if (bytes_it != params.end()) SetBodyBytes(std::stoull(bytes_it->second));
    if (hang_it != params.end()) SetHangFor(std::chrono::milliseconds(std::stoll(hang_it->second)));
  } catch (const std::exception&) {
    *status = 400;
    return json{{"error", "count, hang_ms, status and body_bytes must be integers"}}.dump();
  }
  if (mode_it != params.end()) {
    auto mode = ParseAnswerMode(mode_it->second);
    if (!mode.ok()) {
      *status = 400;
      return json{{"error", std::string(mode.status().message())}}.dump();
    }
    SetMode(*mode, count);
  }
  std::lock_guard lock(mu_);
  return json{{"mode", AnswerModeName(mode_)},
              {"count", mode_count_},
              {"hang_ms", hang_for_.count()},
              {"status", status_code_},
              {"body_bytes", body_bytes_}}
      .dump();
}

std::vector<ReceivedPost> FakeReceiver::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

std::vector<ReceivedPost> FakeReceiver::AcceptedPosts() const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedPost> out;
  for (const auto& p : posts_) {
    if (p.answer == "ok") out.push_back(p);
  }
  return out;
}

std::size_t FakeReceiver::AcceptedSampleCount() const {
  std::lock_guard lock(mu_);
  return accepted_samples_;
}

bool FakeReceiver::WaitForPosts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
}

bool FakeReceiver::WaitForAcceptedSamples(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_samples_ >= n; });
}

// ---------------------------------------------------------------------------

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8) |
                      std::uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint8_t(data[i]) << 16;
    if (rest == 2) v |= std::uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

EtcdAnnouncer::EtcdAnnouncer(std::string endpoint, std::string service_name, std::string host,
                             int port, std::chrono::seconds ttl)
    : endpoint_(std::move(endpoint)),
      service_name_(std::move(service_name)),
      host_(std::move(host)),
      port_(port),
      ttl_(ttl) {}

EtcdAnnouncer::~EtcdAnnouncer() { Stop(); }

std::string EtcdAnnouncer::key() const {
  return "/naming/" + service_name_ + "/" + host_ + "_" + std::to_string(port_);
}

std::string EtcdAnnouncer::value() const {
  // App JSON as the agent's registry records it: members in field order,
  // empty ones left out.
  nlohmann::ordered_json app = nlohmann::ordered_json::object();
  app["id"] = service_name_ + ":" + host_ + ":" + std::to_string(port_);
  app["name"] = service_name_;
  app["host"] = host_;
  app["port"] = port_;
  app["address"] = host_ + ":" + std::to_string(port_);
  return app.dump();
}

absl::StatusOr<std::string> EtcdAnnouncer::Post(const std::string& path,
                                                const std::string& body) const {
  const auto colon = endpoint_.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError("etcd endpoint must be host:port: " + endpoint_);
  }
  const std::string host = endpoint_.substr(0, colon);
  if (!IsLoopbackHost(host)) {
    return absl::InvalidArgumentError("etcd endpoint must be a loopback address: " + endpoint_);
  }
  int port = 0;
  try {
    port = std::stoi(endpoint_.substr(colon + 1));
  } catch (const std::exception&) {
    return absl::InvalidArgumentError("bad etcd port in " + endpoint_);
  }
  httplib::Client client(host, port);
  client.set_connection_timeout(2);
  client.set_read_timeout(3);
  auto res = client.Post(path.c_str(), body, "application/json");
  if (!res) {
    return absl::UnavailableError("etcd " + path + ": " + httplib::to_string(res.error()));
  }
  if (res->status != 200) {
    return absl::UnavailableError("etcd " + path + " answered " + std::to_string(res->status) +
                                  ": " + res->body);
  }
  return res->body;
}

absl::Status EtcdAnnouncer::Start() {
  auto granted = Post("/v3/lease/grant", json{{"TTL", ttl_.count()}}.dump());
  if (!granted.ok()) return granted.status();
  json grant = json::parse(*granted, nullptr, false);
  if (grant.is_discarded() || !grant.contains("ID")) {
    return absl::InternalError("etcd lease grant answer has no ID: " + *granted);
  }
  lease_id_ = grant["ID"].is_string() ? grant["ID"].get<std::string>()
                                      : std::to_string(grant["ID"].get<std::int64_t>());
  auto put = Post("/v3/kv/put", json{{"key", Base64Encode(key())},
                                     {"value", Base64Encode(value())},
                                     {"lease", lease_id_}}
                                    .dump());
  if (!put.ok()) return put.status();
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  renewer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::seconds(3), [&] { return stop_; })) {
      lock.unlock();
      auto renewed = Post("/v3/lease/keepalive", json{{"ID", lease_id_}}.dump());
      if (!renewed.ok()) {
        std::cerr << "fake-receiver: lease keep-alive failed: " << renewed.status().message()
                  << '\n';
      }
      lock.lock();
    }
  });
  return absl::OkStatus();
}

void EtcdAnnouncer::Stop() {
  if (!renewer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  renewer_.join();
  auto revoked = Post("/v3/lease/revoke", json{{"ID", lease_id_}}.dump());
  if (!revoked.ok()) {
    std::cerr << "fake-receiver: lease revoke failed: " << revoked.status().message() << '\n';
  }
}

absl::StatusOr<std::unique_ptr<EtcdAnnouncer>> Announce(const std::string& etcd,
                                                        const std::string& register_name,
                                                        const std::string& host, int port,
                                                        const std::string& port_file) {
  std::unique_ptr<EtcdAnnouncer> announcer;
  if (!etcd.empty()) {
    announcer = std::make_unique<EtcdAnnouncer>(etcd, register_name, host, port);
    if (absl::Status st = announcer->Start(); !st.ok()) return st;
    std::cout << "registered " << announcer->key() << " = " << announcer->value() << std::endl;
  }
  std::cout << "listening on " << host << ":" << port << std::endl;
  if (!port_file.empty()) {
    {
      std::ofstream out(port_file + ".tmp");
      out << port << '\n';
    }
    std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  }
  return announcer;
}

}  // namespace omra::tools
