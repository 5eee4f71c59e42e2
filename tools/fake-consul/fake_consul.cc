#include "fake_consul.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace omra::fakeconsul {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kDefaultWaitMs = 5 * 60 * 1000;
constexpr std::int64_t kMaxWaitMs = 10 * 60 * 1000;

// Whether a TCP connection to "host:port" opens within timeout_ms.
bool TcpConnects(const std::string& target, std::int64_t timeout_ms) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = target.substr(0, colon);
  if (host.empty()) host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), target.substr(colon + 1).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      ok = poll(&p, 1, static_cast<int>(timeout_ms)) == 1 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

void Error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

}  // namespace

std::int64_t ParseDurationMs(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 12) return -1;
  const std::int64_t n = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  if (unit == "ms") return n;
  if (unit == "s") return n * 1000;
  if (unit == "m") return n * 60 * 1000;
  if (unit == "h") return n * 3600 * 1000;
  return -1;
}

FakeConsul::FakeConsul(Options options) : options_(std::move(options)) {
  const int threads = options_.threads;
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  Routes();
  if (options_.run_checks) checker_ = std::thread([this] { RunChecks(); });
}

FakeConsul::~FakeConsul() {
  Stop();
  if (checker_.joinable()) checker_.join();
}

void FakeConsul::RunChecks() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    // Due checks, run outside the lock.
    std::vector<std::pair<std::string, Service>> due;
    for (auto& [id, s] : services_) {
      if (s.tcp.empty() || s.next_check > now) continue;
      s.next_check = now + std::chrono::milliseconds(s.interval_ms);
      due.emplace_back(id, s);
    }
    lock.unlock();
    std::vector<std::pair<std::string, bool>> results;
    for (const auto& [id, s] : due) results.emplace_back(id, TcpConnects(s.tcp, s.timeout_ms));
    lock.lock();
    const auto after = Clock::now();
    for (const auto& [id, up] : results) {
      auto it = services_.find(id);
      if (it == services_.end()) continue;
      Service& s = it->second;
      const std::string status = up ? "passing" : "critical";
      if (!up && s.status != "critical") s.critical_since = after;
      s.check_output = "TCP connect " + s.tcp + (up ? ": Success" : ": failed");
      if (s.status != status) {
        s.status = status;
        Touch(s.name);
      }
      if (!up && s.deregister_after_ms > 0 &&
          after - s.critical_since >= std::chrono::milliseconds(s.deregister_after_ms)) {
        const std::string name = s.name;
        services_.erase(it);
        Touch(name);
      }
    }
    changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; });
  }
}

int FakeConsul::Bind(const std::string& host, int port) {
  if (port == 0) return server_.bind_to_any_port(host);
  return server_.bind_to_port(host, port) ? port : -1;
}

void FakeConsul::Serve() { server_.listen_after_bind(); }

void FakeConsul::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

std::uint64_t FakeConsul::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeConsul::Authorized(const httplib::Request& req, httplib::Response& res) const {
  if (options_.token.empty() || req.get_header_value("X-Consul-Token") == options_.token) {
    return true;
  }
  Error(res, 403, "ACL not found");
  return false;
}

void FakeConsul::Touch(const std::string& name) {
  name_index_[name] = ++index_;
  changed_.notify_all();
}

std::string FakeConsul::HealthBody(const std::string& name, bool passing_only) const {
  ordered_json out = ordered_json::array();
  for (const auto& [id, s] : services_) {
    if (s.name != name) continue;
    if (passing_only && s.status != "passing") continue;
    ordered_json entry;
    entry["Node"] = {{"Node", options_.node}, {"Address", options_.node_address}};
    entry["Service"] = {{"ID", s.id},     {"Service", s.name}, {"Address", s.address},
                        {"Port", s.port}, {"Meta", s.meta},    {"Tags", json::array()}};
    entry["Checks"] = ordered_json::array({
        {{"Node", options_.node},
         {"CheckID", "serfHealth"},
         {"Name", "Serf Health Status"},
         {"Status", "passing"},
         {"ServiceID", ""},
         {"ServiceName", ""}},
        {{"Node", options_.node},
         {"CheckID", "service:" + s.id},
         {"Name", "Service '" + s.name + "' check"},
         {"Status", s.status},
         {"Output", s.check_output},
         {"ServiceID", s.id},
         {"ServiceName", s.name}},
    });
    out.push_back(std::move(entry));
  }
  return out.dump();
}

void FakeConsul::Routes() {
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    if (req.path.starts_with("/fake/")) return;
    std::lock_guard lock(mu_);
    ++requests_;
  });

  server_.Put(
      "/v1/agent/service/register", [this](const httplib::Request& req, httplib::Response& res) {
        if (!Authorized(req, res)) return;
        json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (body.is_discarded() || !body.is_object())
          return Error(res, 400, "Request decode failed");
        Service s;
        try {
          if (body.contains("Name") && !body["Name"].is_null())
            s.name = body["Name"].get<std::string>();
          if (body.contains("ID") && !body["ID"].is_null()) s.id = body["ID"].get<std::string>();
          if (body.contains("Address") && !body["Address"].is_null()) {
            s.address = body["Address"].get<std::string>();
          }
          if (body.contains("Port") && !body["Port"].is_null()) {
            // Any number is kept as sent (a bad one is the client's to refuse);
            // another kind of value is a decode error, as with a real agent.
            if (!body["Port"].is_number()) return Error(res, 400, "Request decode failed: Port");
            s.port = body["Port"];
          }
          if (body.contains("Meta") && !body["Meta"].is_null()) {
            s.meta = body["Meta"].get<std::map<std::string, std::string>>();
          }
          if (body.contains("Check") && !body["Check"].is_null()) {
            const json& check = body["Check"];
            if (!check.is_object()) return Error(res, 400, "Invalid check");
            for (const char* key : {"TCP", "Interval", "Timeout"}) {
              if (!check.contains(key) || !check[key].is_string() ||
                  check[key].get<std::string>().empty()) {
                return Error(res, 400, std::string("Invalid check: missing ") + key);
              }
            }
            for (const char* key : {"Interval", "Timeout", "DeregisterCriticalServiceAfter"}) {
              if (check.contains(key) && ParseDurationMs(check[key].get<std::string>()) < 0) {
                return Error(res, 400, std::string("Invalid check: bad ") + key);
              }
            }
            s.check_output = "TCP connect " + check["TCP"].get<std::string>();
            if (options_.run_checks) {
              s.tcp = check["TCP"].get<std::string>();
              s.interval_ms =
                  std::max<std::int64_t>(ParseDurationMs(check["Interval"].get<std::string>()), 10);
              s.timeout_ms =
                  std::max<std::int64_t>(ParseDurationMs(check["Timeout"].get<std::string>()), 1);
              if (check.contains("DeregisterCriticalServiceAfter")) {
                s.deregister_after_ms =
                    ParseDurationMs(check["DeregisterCriticalServiceAfter"].get<std::string>());
              }
            }
          }
        } catch (const json::exception& e) {
          return Error(res, 400, std::string("Request decode failed: ") + e.what());
        }
        if (s.name.empty()) return Error(res, 400, "Missing service name");
        if (s.id.empty()) s.id = s.name;
        std::lock_guard lock(mu_);
        auto it = services_.find(s.id);
        s.status = it == services_.end() ? options_.initial_status : it->second.status;
        // A check run here starts critical, as a real agent's does, and runs at once.
        if (!s.tcp.empty() && it == services_.end()) {
          s.status = "critical";
          s.critical_since = std::chrono::steady_clock::now();
        }
        if (it != services_.end() && it->second.name != s.name) Touch(it->second.name);
        const std::string name = s.name;
        services_[s.id] = std::move(s);
        Touch(name);
      });

  server_.Put(R"(/v1/agent/service/deregister/(.+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (!Authorized(req, res)) return;
                const std::string id = req.matches[1];
                std::lock_guard lock(mu_);
                auto it = services_.find(id);
                if (it == services_.end())
                  return Error(res, 404, "Unknown service ID \"" + id + "\"");
                const std::string name = it->second.name;
                services_.erase(it);
                Touch(name);
              });

  server_.Put(R"(/v1/agent/check/(pass|warn|fail)/service:(.+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (!Authorized(req, res)) return;
                const std::string verb = req.matches[1];
                const std::string id = req.matches[2];
                const std::string status = verb == "pass"   ? "passing"
                                           : verb == "warn" ? "warning"
                                                            : "critical";
                std::lock_guard lock(mu_);
                auto it = services_.find(id);
                if (it == services_.end())
                  return Error(res, 404, "Unknown check ID \"service:" + id + "\"");
                if (it->second.status != status) {
                  it->second.status = status;
                  Touch(it->second.name);
                }
              });

  server_.Get(R"(/v1/health/service/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (!Authorized(req, res)) return;
                const std::string name = req.matches[1];
                const bool passing_only = req.has_param("passing");
                std::uint64_t want = 0;
                std::int64_t wait_ms = kDefaultWaitMs;
                try {
                  if (req.has_param("index")) want = std::stoull(req.get_param_value("index"));
                } catch (const std::exception&) {
                  return Error(res, 400, "Invalid index");
                }
                if (req.has_param("wait")) {
                  wait_ms = ParseDurationMs(req.get_param_value("wait"));
                  if (wait_ms < 0) return Error(res, 400, "Invalid wait time");
                  wait_ms = std::min(wait_ms, kMaxWaitMs);
                }
                std::unique_lock lock(mu_);
                auto current = [&] {
                  auto it = name_index_.find(name);
                  return it == name_index_.end() ? std::uint64_t{1} : it->second;
                };
                if (want > 0 && options_.blocking == "hold") {
                  changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                    [&] { return stopping_ || current() > want; });
                }
                const bool zero = options_.blocking == "zero-index";
                res.set_header("X-Consul-Index", zero ? std::string("0") : std::to_string(current()));
                res.set_header("X-Consul-KnownLeader", "true");
                res.set_content(HealthBody(name, passing_only), "application/json");
              });

  server_.Put(R"(/fake/status/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1];
    std::lock_guard lock(mu_);
    auto it = services_.find(id);
    if (it == services_.end()) return Error(res, 404, "Unknown service ID \"" + id + "\"");
    it->second.status = req.body;
    Touch(it->second.name);
  });

  server_.Get("/fake/stats", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.set_content(json{{"requests", requests_}, {"index", index_}}.dump(), "application/json");
  });
}

}  // namespace omra::fakeconsul
