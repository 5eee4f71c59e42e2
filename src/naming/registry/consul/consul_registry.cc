#include "naming/registry/consul/consul_registry.h"

#include <charconv>

namespace omra::naming {

namespace {

absl::Status UnexpectedStatus(const HttpResponse& resp) {
  return absl::UnavailableError("Unexpected response code: " + std::to_string(resp.status) + " (" +
                                resp.body + ")");
}

std::string WaitText(std::chrono::milliseconds wait) {
  return std::to_string(std::max<long long>(wait.count(), 1)) + "ms";
}

}  // namespace

Consul::Consul(std::string base_url, std::string token, ConsulOptions options)
    : options_(options),
      client_(std::move(base_url),
              token.empty() ? std::vector<std::pair<std::string, std::string>>{}
                            : std::vector<std::pair<std::string, std::string>>{{"X-Consul-Token",
                                                                                std::move(token)}}),
      watch_chan_(std::make_shared<Channel<WatchResponse>>(0)) {}

Consul::~Consul() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  watch_chan_->Close();  // releases a plan waiting to hand over a response
  std::vector<std::thread> plans;
  {
    std::lock_guard lock(mu_);
    plans.swap(plans_);
  }
  for (std::thread& t : plans) t.join();
}

absl::StatusOr<NotifyStream> Consul::Register(const App& app) {
  // Consul removes an instance whose check stays critical; nothing is ever sent here.
  auto notify = std::make_shared<Channel<NotifyMessage>>(1);
  absl::StatusOr<HttpResponse> resp =
      client_.Do("PUT", "/v1/agent/service/register", consul::RegistrationBody(app),
                 options_.request_timeout, &stopping_);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return UnexpectedStatus(*resp);
  return notify;
}

absl::Status Consul::Deregister(const App& app) {
  absl::StatusOr<HttpResponse> resp =
      client_.Do("PUT", "/v1/agent/service/deregister/" + EscapeSegment(app.ID), "",
                 options_.request_timeout, &stopping_);
  if (!resp.ok()) return resp.status();
  // 404: the agent does not know the ID, which is what deregistering wants.
  if (resp->status == 200 || resp->status == 404) return absl::OkStatus();
  return UnexpectedStatus(*resp);
}

absl::StatusOr<std::pair<std::vector<consul::HealthEntry>, std::uint64_t>> Consul::Health(
    const std::string& name, std::uint64_t index, bool blocking) {
  std::string path = "/v1/health/service/" + EscapeSegment(name);
  std::chrono::milliseconds timeout = options_.request_timeout;
  if (blocking) {
    path += "?index=" + std::to_string(index) + "&wait=" + WaitText(options_.wait);
    // The agent may add up to wait/16 of its own before answering.
    timeout += options_.wait + options_.wait / 16;
  }
  absl::StatusOr<HttpResponse> resp = client_.Do("GET", path, "", timeout, &stopping_);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return UnexpectedStatus(*resp);
  absl::StatusOr<std::vector<consul::HealthEntry>> entries = consul::ParseHealthEntries(resp->body);
  if (!entries.ok()) return entries.status();
  std::uint64_t new_index = 0;
  if (const std::string* index_header = resp->Header("X-Consul-Index")) {
    const std::string& v = *index_header;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), new_index);
    if (ec != std::errc() || ptr != v.data() + v.size()) {
      return absl::InvalidArgumentError("bad X-Consul-Index header: " + v);
    }
  } else if (blocking) {
    return absl::InvalidArgumentError("health answer without X-Consul-Index header");
  }
  return std::make_pair(*std::move(entries), new_index);
}

absl::StatusOr<std::vector<App>> Consul::Discover(const std::string& name) {
  auto health = Health(name, 0, /*blocking=*/false);
  if (!health.ok()) return health.status();
  return PassingApps(health->first, /*with_metadata=*/false);
}

std::vector<App> Consul::PassingApps(const std::vector<consul::HealthEntry>& entries,
                                     bool with_metadata) const {
  std::vector<App> apps;
  for (const consul::HealthEntry& e : entries) {
    if (!e.Unusable.empty()) {
      options_.logger.Print("consul: skip instance " + e.ID + " of service " + e.Service + ": " +
                            e.Unusable);
      continue;
    }
    if (consul::AggregatedStatus(e.Checks) != "passing") continue;
    apps.push_back(with_metadata ? NewApp(e.Service, e.Address, e.Port, e.Meta)
                                 : NewApp(e.Service, e.Address, e.Port));
  }
  return apps;
}

absl::StatusOr<WatchStream> Consul::Watch(const std::string& name) {
  std::lock_guard lock(mu_);
  if (stopping_) return absl::CancelledError("consul driver stopped");
  plans_.emplace_back([this, name] { RunPlan(name); });
  return watch_chan_;
}

bool Consul::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void Consul::RunPlan(const std::string& name) {
  std::uint64_t index = 0;
  bool delivered = false;
  int failures = 0;
  while (!stopping_) {
    const auto started = std::chrono::steady_clock::now();
    auto health = Health(name, index, /*blocking=*/index > 0);
    if (!health.ok()) {
      if (stopping_) return;
      ++failures;
      const std::chrono::milliseconds delay =
          RetryDelay(failures, options_.retry_base, options_.retry_max);
      options_.logger.Print("consul: watch of service " + name +
                            " failed: " + std::string(health.status().message()) +
                            ", retrying in " + std::to_string(delay.count()) + "ms");
      if (!SleepFor(delay)) return;
      continue;
    }
    failures = 0;
    auto& [entries, got] = *health;
    if (got == 0) got = 1;  // never block on index 0, which means "answer at once"
    const bool changed = !delivered || got != index;
    const bool advanced = got > index;
    // An index that goes backwards (the agent restarted) starts the plan over.
    index = got < index ? 0 : got;
    if (changed) {
      delivered = true;
      if (!serviceHandler(name, index, entries)) return;
    }
    if (!advanced) {
      // A blocking query that came back without a newer index: either its wait
      // ran out (then this pause is nothing) or the server answers at once,
      // which must not turn the plan into a busy loop.
      const auto next = started + options_.min_query_interval;
      const auto now = std::chrono::steady_clock::now();
      if (next > now &&
          !SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                    std::chrono::milliseconds(1))) {
        return;
      }
    }
  }
}

bool Consul::serviceHandler(const std::string& name, std::uint64_t,
                            const std::vector<consul::HealthEntry>& entries) {
  // Filed under the watched name even when nothing passes: the cache then
  // shows the service without instances instead of keeping dead ones.
  return watch_chan_->Send(WatchResponse{name, PassingApps(entries, /*with_metadata=*/true),
                                         false, absl::OkStatus()});
}

absl::StatusOr<std::shared_ptr<Registry>> NewConsul(const Config& config, ConsulOptions options) {
  if (config.Servers.empty() || config.Servers.front().empty()) {
    return absl::InvalidArgumentError("consul: no endpoint configured");
  }
  std::string base = config.Servers.front();
  if (base.find("://") == std::string::npos) base = "http://" + base;
  while (base.ends_with("/")) base.pop_back();
  // Checked once here rather than failing every request later; in
  // particular an https:// endpoint is refused, never used in plain text.
  if (absl::StatusOr<HttpUrl> url = ParseHttpUrl(base); !url.ok()) {
    return absl::InvalidArgumentError("consul: bad endpoint: " +
                                      std::string(url.status().message()));
  }
  return std::make_shared<Consul>(std::move(base), config.Password, options);
}

}  // namespace omra::naming
