#include "api/api.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "api/pprof.h"
#include "log/guard.h"
#include "log/log.h"

namespace omra::api {

std::atomic<std::int64_t> CollectCount{0};
std::atomic<std::int64_t> ErrorCount{0};

namespace {

using Request = HttpRequest;
using Response = HttpResponse;
using Server = HttpServer;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::mutex version_mu;
std::string& VersionValue() {
  static std::string* value = new std::string();  // guarded by version_mu
  return *value;
}

constexpr char kAllowMethods[] = "POST, OPTIONS, GET, PUT, DELETE";
constexpr char kAllowHeaders[] =
    "Content-Type,Content-Length,Accept-Encoding,X-CSRF-Token,Authorization,Cache-Control,"
    "X-Requested-With,TE,Accept-Transfer-Encoding,user_name,token,session_id,remote_user,"
    "credentials";

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void LogRequest(std::FILE* out, const Request& req, const Response& res,
                std::chrono::microseconds took) {
  const auto us = took.count();
  const std::string latency =
      absl::StrCat(us / 1000, ".", std::to_string(1000 + us % 1000).substr(1), "ms");
  std::string line = absl::StrCat("[omra-api] ", UtcNow(), " | ", res.status, " | ", latency,
                                  " | ", req.remote_addr, " | ");
  // The method and path come from outside: written as quoted, escaped text so
  // that a request cannot forge log lines.
  log::AppendJsonString(line, req.method);
  line += ' ';
  log::AppendJsonString(line, req.path);
  line += '\n';
  std::fputs(line.c_str(), out);
  std::fflush(out);
}

void AnswerFailure(std::FILE* err, const Request& req, Response& res, std::string_view what) {
  res.status = 500;
  res.body.clear();
  res.RemoveHeader("Content-Type");
  std::string text =
      absl::StrCat("[Recovery] ", UtcNow(), " panic recovered: ", std::string(what),
                   "\nrequest: ", req.method, " ");
  log::AppendJsonString(text, req.path);
  absl::StrAppend(&text, "\n", log::StackTrace(), "\n");
  std::fputs(text.c_str(), err);
  std::fflush(err);
}

// A handler whose escaping failure is answered 500 with an empty body and
// reported with its stack on standard error.
Server::Handler Guarded(std::FILE* err, Server::Handler handler) {
  return [err, handler = std::move(handler)](const Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      AnswerFailure(err, req, res, e.what());
    } catch (...) {
      AnswerFailure(err, req, res, "unknown failure");
    }
  };
}

void RenderJson(Response& res, const std::string& body) {
  res.status = 200;
  res.SetContent(body, kJsonContentType);
}

// The member `name` of `object`: the exact key when present, otherwise the
// last key equal to it without regard to case.
const json* FindKey(const json& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  const json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) found = &*it;
  }
  return found;
}

absl::Status TypeError(std::string_view field, std::string_view want, const json& got) {
  return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", got.type_name(),
                                                 " into field ", std::string(field), " of type ", std::string(want)));
}

absl::StatusOr<std::string> StringField(const json& object, std::string_view name) {
  const json* v = FindKey(object, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return TypeError(name, "string", *v);
  return v->get<std::string>();
}

absl::StatusOr<std::uint64_t> Uint64Field(const json& object, std::string_view name) {
  const json* v = FindKey(object, name);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_number_unsigned()) {
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return TypeError(name, "uint64", *v);
  }
  return v->get<std::uint64_t>();
}

absl::StatusOr<std::int32_t> Int32Field(const json& object, std::string_view name) {
  const json* v = FindKey(object, name);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_number_integer()) return TypeError(name, "int32", *v);
  const std::int64_t n = v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX
                             ? INT64_MAX
                             : v->get<std::int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) return TypeError(name, "int32", *v);
  return static_cast<std::int32_t>(n);
}

void JobUpdateHandler(master::TaskRegistry& jobs, const Request& req, Response& res) {
  const auto bad_request = [&](const absl::Status& status) {
    res.status = 400;
    res.SetContent(json{{"error", std::string(status.message())}}.dump(), kJsonContentType);
  };
  json body;
  try {
    body = json::parse(req.body);
  } catch (const json::exception& e) {
    bad_request(absl::InvalidArgumentError(e.what()));
    return;
  }
  if (!body.is_object()) {
    bad_request(absl::InvalidArgumentError(absl::StrCat(
        "json: cannot unmarshal ", body.type_name(), " into a job update request")));
    return;
  }
  absl::StatusOr<std::string> action = StringField(body, "action");
  if (!action.ok()) return bad_request(action.status());
  // "job_id" is read (and must be a number) but the task's own ID is the key.
  if (absl::StatusOr<std::uint64_t> id = Uint64Field(body, "job_id"); !id.ok()) {
    return bad_request(id.status());
  }
  const json* job = FindKey(body, "job");
  if (job == nullptr || job->is_null()) {
    // No task to apply: the same answer as a failed handler, nothing changed.
    res.status = 500;
    return;
  }
  absl::StatusOr<master::ProcessTask> task = TaskFromJson(*job);
  if (!task.ok()) return bad_request(task.status());
  jobs.UpdateJob(*task, *action);
  RenderJson(res, "null");
}

// The CORS middleware, in front of every request (routed or not): the
// request's origin echoed, the allowed methods and headers, credentials; an
// OPTIONS request is answered 204 here (true: answered).
bool cors(const Request& req, Response& res) {
  if (req.HasHeader("Origin")) {
    res.SetHeader("Access-Control-Allow-Origin", req.Header("Origin"));
  }
  res.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
  res.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
  res.SetHeader("Access-Control-Allow-Credentials", "true");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return true;
  }
  return false;
}

void status(const Request&, Response& res) {
  RenderJson(res, json{{"kivo.agent.collect_count", CollectCount.load()},
                       {"kivo.agent.error_count", ErrorCount.load()}}
                      .dump());
}

void version(const Request&, Response& res) { RenderJson(res, json(Version()).dump()); }

void JobQuery(const master::TaskRegistry& jobs, const Request&, Response& res) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const master::ProcessTask& task : jobs.GetJobs()) list.push_back(TaskJson(task));
  RenderJson(res, list.dump());
}

std::string MaskEndpoint(const std::string& endpoint) {
  const std::size_t scheme = endpoint.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(endpoint.find('/', start), endpoint.size());
  const std::size_t at = endpoint.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return endpoint;
  const std::size_t colon = endpoint.find(':', start);
  if (colon == std::string::npos || colon > at) return endpoint;
  return endpoint.substr(0, colon + 1) + kSecretMask + endpoint.substr(at);
}

std::string Mask(const std::string& secret) { return secret.empty() ? "" : kSecretMask; }

}  // namespace

void SetVersion(std::string version) {
  std::lock_guard lock(version_mu);
  VersionValue() = std::move(version);
}

std::string Version() {
  std::lock_guard lock(version_mu);
  return VersionValue();
}

json RouteTable() {
  return json{{"/metrics", "获取监控数据"},       {"/api/config", "查看配置文件"},
              {"/debug/pprof", "pprof性能检测"},  {"/api/stats", "查看统计信息"},
              {"/api/version", "查看版本信息"},    {"/api/jobs", "查看进程采集任务"}};
}

ordered_json ConfigView(const config::Config& cfg) {
  ordered_json endpoints = ordered_json::array();
  for (const std::string& e : cfg.Naming.Endpoints) endpoints.push_back(MaskEndpoint(e));
  ordered_json out;
  out["Cgroup"] = {{"Cpu", cfg.Cgroup.Cpu}, {"Memory", cfg.Cgroup.Memory},
                   {"Enable", cfg.Cgroup.Enable}};
  out["Service"] = {{"IP", cfg.Service.IP},
                    {"Port", cfg.Service.Port},
                    {"AgentMasterRegisterName", cfg.Service.AgentMasterRegisterName}};
  out["Plugin"] = {{"Dir", cfg.Plugin.Dir}};
  out["Log"] = {{"Dir", cfg.Log.Dir},
                {"File", cfg.Log.File},
                {"Level", cfg.Log.Level},
                {"Debug", cfg.Log.Debug}};
  out["Naming"] = {{"Driver", cfg.Naming.Driver},
                   {"Endpoints", endpoints},
                   {"Username", cfg.Naming.Username},
                   {"Password", Mask(cfg.Naming.Password)}};
  out["Collector"] = {{"OsMetricScrapeEnable", cfg.Collector.OsMetricScrapeEnable},
                      {"OsMetricScrapeInterval", cfg.Collector.OsMetricScrapeInterval},
                      {"HardwareMetricScrapeEnable", cfg.Collector.HardwareMetricScrapeEnable},
                      {"HardwareScrpaeInterval", cfg.Collector.HardwareScrpaeInterval}};
  if (cfg.HasReceiver) {
    out["Receiver"] = {{"DataDir", cfg.Receiver.DataDir},
                       {"Namespace", cfg.Receiver.Namespace},
                       {"RegisterName", cfg.Receiver.RegisterName},
                       {"Token", Mask(cfg.Receiver.Token)}};
  } else {
    out["Receiver"] = nullptr;
  }
  return out;
}

ordered_json TaskJson(const master::ProcessTask& task) {
  ordered_json out = ordered_json::object();
  if (task.id() != 0) out["ID"] = task.id();
  if (!task.name().empty()) out["Name"] = task.name();
  if (task.conditions_size() > 0) {
    ordered_json conditions = ordered_json::array();
    for (const auto& c : task.conditions()) {
      ordered_json item = ordered_json::object();
      if (c.mode() != 0) item["Mode"] = static_cast<int>(c.mode());
      if (!c.keyword().empty()) item["Keyword"] = c.keyword();
      if (!c.logic().empty()) item["Logic"] = c.logic();
      conditions.push_back(std::move(item));
    }
    out["Conditions"] = std::move(conditions);
  }
  return out;
}

absl::StatusOr<master::ProcessTask> TaskFromJson(const json& value) {
  if (!value.is_object()) return TypeError("job", "object", value);
  master::ProcessTask task;
  absl::StatusOr<std::uint64_t> id = Uint64Field(value, "ID");
  if (!id.ok()) return id.status();
  absl::StatusOr<std::string> name = StringField(value, "Name");
  if (!name.ok()) return name.status();
  task.set_id(*id);
  task.set_name(*name);
  const json* conditions = FindKey(value, "Conditions");
  if (conditions == nullptr || conditions->is_null()) return task;
  if (!conditions->is_array()) return TypeError("Conditions", "array", *conditions);
  for (const json& c : *conditions) {
    auto* out = task.add_conditions();
    if (c.is_null()) continue;
    if (!c.is_object()) return TypeError("Conditions", "object", c);
    absl::StatusOr<std::int32_t> mode = Int32Field(c, "Mode");
    if (!mode.ok()) return mode.status();
    absl::StatusOr<std::string> keyword = StringField(c, "Keyword");
    if (!keyword.ok()) return keyword.status();
    absl::StatusOr<std::string> logic = StringField(c, "Logic");
    if (!logic.ok()) return logic.status();
    out->set_mode(static_cast<kivoagentmaster::ProcessTaskMode>(*mode));
    out->set_keyword(*keyword);
    out->set_logic(*logic);
  }
  return task;
}

void NewEngine(Server& engine, const Options& options) {
  std::FILE* out = options.out;
  std::FILE* err = options.err;
  engine.SetLogger([out](const Request& req, const Response& res, std::chrono::microseconds took) {
    LogRequest(out, req, res, took);
  });
  // Backstop for failures outside a guarded handler.
  engine.SetFailureHandler([err](const Request& req, Response& res, std::string_view what) {
    AnswerFailure(err, req, res, what);
  });
  engine.SetNotFound([](const Request&, Response& res) {
    res.status = 404;
    res.SetContent("404 page not found", "text/plain");
  });
}

void Route(Server& engine, const Options& options) {
  // The client address is always the connection's peer (Request::remote_addr);
  // forwarding headers are never consulted.
  engine.SetFilter(cors);

  const bool debug = options.config().Log.Debug;
  const auto add = [&engine, &options, debug](const std::string& method, const std::string& path,
                                              Server::Handler handler) {
    Server::Handler guarded = Guarded(options.err, std::move(handler));
    if (method == "GET") {
      engine.Get(path, std::move(guarded));
    } else {
      engine.Post(path, std::move(guarded));
    }
    if (debug) std::fprintf(options.out, "[omra-api-debug] %-6s %s\n", method.c_str(), path.c_str());
  };

  master::TaskRegistry& jobs = options.jobs != nullptr ? *options.jobs : master::Jobs();
  selfmetrics::Registry& metrics =
      options.metrics != nullptr ? *options.metrics : selfmetrics::Registry::Default();
  const std::function<config::Config()> get_config = options.config;

  add("POST", "/job", [&jobs](const Request& req, Response& res) {
    JobUpdateHandler(jobs, req, res);
  });
  add("GET", "/api", [](const Request&, Response& res) { RenderJson(res, RouteTable().dump()); });
  add("GET", "/api/config", [get_config](const Request&, Response& res) {
    RenderJson(res, ConfigView(get_config()).dump());
  });
  add("GET", "/api/status", status);
  add("GET", "/api/version", version);
  add("GET", "/api/jobs", [&jobs](const Request& req, Response& res) { JobQuery(jobs, req, res); });
  add("GET", "/metrics", [&metrics](const Request&, Response& res) {
    res.SetContent(metrics.Render(), kMetricsContentType);
  });
  RegisterProfiling(add, options);
  if (debug) std::fflush(options.out);
}

}  // namespace omra::api
