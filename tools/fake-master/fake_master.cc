#include "fake_master.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "master/task_json.h"

namespace omra::tools {
namespace {

using nlohmann::json;

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Task-file values are read by hand in the JSON mapping of the protocol (its
// code is generated without descriptors): object keys are the protocol's field
// names, null leaves a field at its default, integers are JSON numbers or
// decimal strings, enumerations are names or numbers. `at` is where a value
// sits in the file ("tasks"[0].Conditions[1].Mode) and starts each error.

absl::Status NotA(const std::string& at, const std::string& what, const json& value) {
  return absl::InvalidArgumentError(at + " is not " + what + ": " + value.dump());
}

// The integer a value holds when it fits `Int`: an integral JSON number or a
// string of decimal digits.
template <typename Int>
std::optional<Int> IntegerValue(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (std::in_range<Int>(n)) return static_cast<Int>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (std::in_range<Int>(n)) return static_cast<Int>(n);
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    const double end = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    const double begin = std::numeric_limits<Int>::is_signed ? -end : 0;
    if (std::trunc(d) == d && d >= begin && d < end) return static_cast<Int>(d);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    Int n{};
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, n);
    if (!text.empty() && error == std::errc() && end == last) return n;
  }
  return std::nullopt;
}

// Stores one field's value in the message being read.
using FieldReader = std::function<absl::Status(const json& value, const std::string& at)>;

struct Field {
  const char* name;
  FieldReader read;
};

absl::Status ReadObject(const json& value, const std::string& at,
                        const std::vector<Field>& fields) {
  if (!value.is_object()) return NotA(at, "an object", value);
  for (const auto& [key, item] : value.items()) {
    const auto field = std::find_if(fields.begin(), fields.end(),
                                    [&key](const Field& f) { return key == f.name; });
    if (field == fields.end()) {
      std::string known;
      for (const Field& f : fields) known += (known.empty() ? "" : ", ") + std::string(f.name);
      return absl::InvalidArgumentError(at + " has an unknown field \"" + key + "\" (expected " +
                                        known + ")");
    }
    if (item.is_null()) continue;
    if (absl::Status s = field->read(item, at + "." + key); !s.ok()) return s;
  }
  return absl::OkStatus();
}

FieldReader String(std::string* out) {
  return [out](const json& value, const std::string& at) {
    if (!value.is_string()) return NotA(at, "a string", value);
    *out = value.get<std::string>();
    return absl::OkStatus();
  };
}

template <typename Int>
FieldReader Integer(std::function<void(Int)> set) {
  return [set = std::move(set)](const json& value, const std::string& at) {
    const std::optional<Int> n = IntegerValue<Int>(value);
    if (!n.has_value()) {
      return NotA(at,
                  std::numeric_limits<Int>::is_signed ? "a signed 64-bit integer"
                                                      : "an unsigned 64-bit integer",
                  value);
    }
    set(*n);
    return absl::OkStatus();
  };
}

// An enumeration value by name (as `name_of` gives them for min..max) or by
// number.
template <typename Enum>
FieldReader EnumValue(const char* type, Enum min, Enum max, const std::string& (*name_of)(Enum),
                      std::function<void(Enum)> set) {
  return [=](const json& value, const std::string& at) {
    std::string names;
    for (int v = min; v <= max; ++v) {
      const std::string& name = name_of(static_cast<Enum>(v));
      if (name.empty()) continue;
      if (value.is_string() && value.get_ref<const std::string&>() == name) {
        set(static_cast<Enum>(v));
        return absl::OkStatus();
      }
      names += (names.empty() ? "" : ", ") + name;
    }
    if (const std::optional<int> n = IntegerValue<int>(value); n.has_value()) {
      set(static_cast<Enum>(*n));
      return absl::OkStatus();
    }
    return NotA(at, std::string("a ") + type + " (" + names + " or a number)", value);
  };
}

template <typename Message>
using MessageReader = absl::Status (*)(const json& value, const std::string& at, Message* out);

// Each element of the array `value` read into a new message of `list`.
template <typename Message>
absl::Status ReadList(const json& value, const std::string& at,
                      google::protobuf::RepeatedPtrField<Message>* list,
                      MessageReader<Message> read) {
  if (!value.is_array()) return NotA(at, "a list", value);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (absl::Status s = read(value[i], at + "[" + std::to_string(i) + "]", list->Add()); !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

template <typename Message>
FieldReader List(google::protobuf::RepeatedPtrField<Message>* list, MessageReader<Message> read) {
  return [=](const json& value, const std::string& at) { return ReadList(value, at, list, read); };
}

absl::Status ReadCondition(const json& value, const std::string& at,
                           kivoagentmaster::ProcessCondition* c) {
  using kivoagentmaster::ProcessTaskMode;
  return ReadObject(
      value, at,
      {{"Mode", EnumValue<ProcessTaskMode>("ProcessTaskMode", kivoagentmaster::ProcessTaskMode_MIN,
                                           kivoagentmaster::ProcessTaskMode_MAX,
                                           kivoagentmaster::ProcessTaskMode_Name,
                                           [c](ProcessTaskMode m) { c->set_mode(m); })},
       {"Keyword", String(c->mutable_keyword())},
       {"Logic", String(c->mutable_logic())}});
}

absl::Status ReadProcessTask(const json& value, const std::string& at,
                             kivoagentmaster::ProcessTask* t) {
  return ReadObject(value, at,
                    {{"ID", Integer<std::uint64_t>([t](std::uint64_t n) { t->set_id(n); })},
                     {"Name", String(t->mutable_name())},
                     {"Conditions", List(t->mutable_conditions(), &ReadCondition)}});
}

absl::Status ReadPluginTask(const json& value, const std::string& at,
                            kivoagentmaster::PluginTask* p) {
  using kivoagentmaster::PluginType;
  return ReadObject(
      value, at,
      {{"ID", Integer<std::uint64_t>([p](std::uint64_t n) { p->set_id(n); })},
       {"Name", String(p->mutable_name())},
       {"MetricUuid", String(p->mutable_metricuuid())},
       {"Timeout", Integer<std::int64_t>([p](std::int64_t n) { p->set_timeout(n); })},
       {"Interval", Integer<std::int64_t>([p](std::int64_t n) { p->set_interval(n); })},
       {"MD5", String(p->mutable_md5())},
       {"DownloadURL", String(p->mutable_downloadurl())},
       {"Type",
        EnumValue<PluginType>("PluginType", kivoagentmaster::PluginType_MIN,
                              kivoagentmaster::PluginType_MAX, kivoagentmaster::PluginType_Name,
                              [p](PluginType type) { p->set_type(type); })}});
}

absl::Status ReadRule(const json& value, const std::string& at, kivoagentmaster::KernalLogConf* r) {
  return ReadObject(
      value, at,
      {{"ID", Integer<std::int64_t>([r](std::int64_t n) { r->set_id(n); })},
       {"Name", String(r->mutable_name())},
       {"Content", String(r->mutable_content())},
       {"ModifyTime", Integer<std::int64_t>([r](std::int64_t n) { r->set_modifytime(n); })},
       {"ShortName", String(r->mutable_shortname())}});
}

// The top-level list `key`, when present.
template <typename Message>
absl::Status ParseList(const json& doc, const char* key,
                       google::protobuf::RepeatedPtrField<Message>* list,
                       MessageReader<Message> read) {
  if (!doc.contains(key)) return absl::OkStatus();
  return ReadList(doc[key], std::string("\"") + key + "\"", list, read);
}

// Requests as recorded: protobuf's JSON mapping with the protocol's field
// names, fields at their default left out.
json RequestJson(const kivoagentmaster::HeartbeatReq& req) {
  return json::parse(
      master::JsonObjectWriter(false)
          .String("ClientUuid", req.clientuuid())
          .String("Version", req.version())
          .Enum("Type", req.type(), kivoagentmaster::HeartbeatClientType_Name(req.type()))
          .Finish());
}

json RequestJson(const kivoagentmaster::GetHostTaskReq& req) {
  return json::parse(master::JsonObjectWriter(false)
                         .String("ClientUuid", req.clientuuid())
                         .String("Token", req.token())
                         .Finish());
}

json RequestJson(const kivoagentmaster::KernalLogConfRequest& req) {
  return json::parse(master::JsonObjectWriter(false)
                         .String("SessionID", req.sessionid())
                         .String("IP", req.ip())
                         .Int64("Timestamp", req.timestamp())
                         .String("Token", req.token())
                         .Finish());
}

}  // namespace

absl::StatusOr<MasterTasks> ParseMasterTasks(const std::string& json_text) {
  json doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return absl::InvalidArgumentError("task file is not valid JSON");
  if (!doc.is_object()) return absl::InvalidArgumentError("task file is not a JSON object");
  for (const auto& [key, value] : doc.items()) {
    if (key != "tasks" && key != "ports" && key != "plugins" && key != "rules") {
      return absl::InvalidArgumentError("unknown key \"" + key +
                                        "\" (expected tasks, ports, plugins, rules)");
    }
  }
  MasterTasks tasks;
  absl::Status s =
      ParseList(doc, "tasks", tasks.host_tasks.mutable_processtaskset(), &ReadProcessTask);
  if (s.ok()) {
    s = ParseList(doc, "plugins", tasks.host_tasks.mutable_plugintaskset(), &ReadPluginTask);
  }
  if (s.ok()) s = ParseList(doc, "rules", tasks.rules.mutable_confs(), &ReadRule);
  if (!s.ok()) return s;
  if (doc.contains("ports")) {
    const json& ports = doc["ports"];
    if (!ports.is_array()) return absl::InvalidArgumentError("\"ports\" is not a list");
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (!ports[i].is_number_unsigned() || ports[i].get<std::uint64_t>() > 0xffffffffULL) {
        return absl::InvalidArgumentError("\"ports\"[" + std::to_string(i) +
                                          "] is not an unsigned 32-bit number: " + ports[i].dump());
      }
      tasks.host_tasks.add_porttaskset(ports[i].get<std::uint32_t>());
    }
  }
  return tasks;
}

class FakeMaster::Service final : public kivoagentmaster::KivoAgentMaster::Service {
 public:
  explicit Service(FakeMaster* master) : master_(master) {}

  grpc::Status Heartbeat(grpc::ServerContext*, const kivoagentmaster::HeartbeatReq* req,
                         kivoagentmaster::HeartbeatResp*) override {
    master_->Record("Heartbeat", RequestJson(*req));
    master_->Delay();
    return grpc::Status::OK;
  }

  grpc::Status GetHostTask(grpc::ServerContext*, const kivoagentmaster::GetHostTaskReq* req,
                           kivoagentmaster::GetHostTaskResp* resp) override {
    master_->Record("GetHostTask", RequestJson(*req));
    master_->Delay();
    *resp = master_->CurrentTasks().host_tasks;
    return grpc::Status::OK;
  }

  grpc::Status KernalLogConf(grpc::ServerContext*, const kivoagentmaster::KernalLogConfRequest* req,
                             kivoagentmaster::KernalLogConfResponse* resp) override {
    master_->Record("KernalLogConf", RequestJson(*req));
    master_->Delay();
    *resp = master_->CurrentTasks().rules;
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  FakeMaster* const master_;
};

FakeMaster::FakeMaster(FakeMasterOptions options)
    : options_(std::move(options)), service_(std::make_unique<Service>(this)) {}

FakeMaster::~FakeMaster() { Stop(); }

std::string FakeMaster::address() const { return options_.host + ":" + std::to_string(port_); }

absl::Status FakeMaster::Start() {
  if (!IsLoopback(options_.host)) {
    return absl::InvalidArgumentError("fake master listens on loopback only, not " + options_.host);
  }
  if (!options_.task_file.empty()) {
    std::ifstream in(options_.task_file);
    if (!in) return absl::NotFoundError("cannot read task file " + options_.task_file);
    std::stringstream text;
    text << in.rdbuf();
    if (absl::StatusOr<MasterTasks> parsed = ParseMasterTasks(text.str()); !parsed.ok()) {
      return absl::InvalidArgumentError(options_.task_file + ": " +
                                        std::string(parsed.status().message()));
    }
    CurrentTasks();  // loads it and remembers its size and time
  }
  stopping_ = false;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options_.host + ":" + std::to_string(options_.port),
                           grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    return absl::UnavailableError("fake master cannot listen on " + options_.host + ":" +
                                  std::to_string(options_.port));
  }
  return absl::OkStatus();
}

void FakeMaster::Stop() {
  stopping_ = true;
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
    server_.reset();
  }
}

void FakeMaster::Delay() {
  const auto start = std::chrono::steady_clock::now();
  while (!stopping_.load() &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(delay_ms_.load())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

MasterTasks FakeMaster::CurrentTasks() {
  std::lock_guard lock(mu_);
  if (options_.task_file.empty()) return tasks_;
  struct stat st {};
  if (::stat(options_.task_file.c_str(), &st) != 0) {
    std::cerr << "fake-master: cannot stat " << options_.task_file << "; keeping the last tasks\n";
    return tasks_;
  }
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                             st.st_mtim.tv_nsec;
  if (mtime == file_mtime_ns_ && st.st_size == file_size_ &&
      static_cast<std::uint64_t>(st.st_ino) == file_inode_) {
    return tasks_;
  }
  std::ifstream in(options_.task_file);
  std::stringstream text;
  text << in.rdbuf();
  absl::StatusOr<MasterTasks> parsed = ParseMasterTasks(text.str());
  if (!parsed.ok()) {
    // A half-written file gets another chance on the next call.
    std::cerr << "fake-master: " << options_.task_file << ": " << parsed.status().message()
              << "; keeping the last tasks\n";
    return tasks_;
  }
  tasks_ = std::move(*parsed);
  file_mtime_ns_ = mtime;
  file_size_ = st.st_size;
  file_inode_ = static_cast<std::uint64_t>(st.st_ino);
  if (options_.verbose) std::cerr << "fake-master: loaded " << options_.task_file << '\n';
  return tasks_;
}

void FakeMaster::Record(const std::string& method, json req) {
  json record = json::object();
  record["method"] = method;
  if (req.contains("Token")) {
    if (!options_.expect_token.empty()) {
      record["token_ok"] = req["Token"] == options_.expect_token;
    }
    req["Token"] = "<redacted>";
  }
  record["request"] = req;
  const std::string line = record.dump();
  std::lock_guard lock(mu_);
  calls_.push_back(RecordedCall{method, line});
  if (!options_.record_path.empty()) {
    std::ofstream out(options_.record_path, std::ios::app);
    out << line << '\n';
  }
  if (options_.verbose) std::cerr << "fake-master: " << line << '\n';
}

std::vector<RecordedCall> FakeMaster::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const RecordedCall& c : calls_) {
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}

std::size_t FakeMaster::CallCount(const std::string& method) const {
  return Calls(method).size();
}

void FakeMaster::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace omra::tools
