#include "fake_master.h"

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "google/protobuf/util/json_util.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/security/server_credentials.h"
#include "nlohmann/json.hpp"

namespace omra::tools {
namespace {

using nlohmann::json;

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Parses each element of the array `key` into a new message of `list`.
template <typename Message>
absl::Status ParseList(const json& doc, const char* key,
                       google::protobuf::RepeatedPtrField<Message>* list) {
  if (!doc.contains(key)) return absl::OkStatus();
  const json& items = doc[key];
  if (!items.is_array()) return absl::InvalidArgumentError(std::string("\"") + key + "\" is not a list");
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto status =
        google::protobuf::util::JsonStringToMessage(items[i].dump(), list->Add(), options);
    if (!status.ok()) {
      return absl::InvalidArgumentError(std::string("\"") + key + "\"[" + std::to_string(i) +
                                        "]: " + std::string(status.message()));
    }
  }
  return absl::OkStatus();
}

std::string ToJson(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(message, &out, options);
  return out.empty() ? "{}" : out;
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
  if (absl::Status s = ParseList(doc, "tasks", tasks.host_tasks.mutable_processtaskset()); !s.ok()) {
    return s;
  }
  if (absl::Status s = ParseList(doc, "plugins", tasks.host_tasks.mutable_plugintaskset()); !s.ok()) {
    return s;
  }
  if (absl::Status s = ParseList(doc, "rules", tasks.rules.mutable_confs()); !s.ok()) return s;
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
    master_->Record("Heartbeat", *req);
    master_->Delay();
    return grpc::Status::OK;
  }

  grpc::Status GetHostTask(grpc::ServerContext*, const kivoagentmaster::GetHostTaskReq* req,
                           kivoagentmaster::GetHostTaskResp* resp) override {
    master_->Record("GetHostTask", *req);
    master_->Delay();
    *resp = master_->CurrentTasks().host_tasks;
    return grpc::Status::OK;
  }

  grpc::Status KernalLogConf(grpc::ServerContext*, const kivoagentmaster::KernalLogConfRequest* req,
                             kivoagentmaster::KernalLogConfResponse* resp) override {
    master_->Record("KernalLogConf", *req);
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

void FakeMaster::Record(const std::string& method, const google::protobuf::Message& request) {
  json req = json::parse(ToJson(request), nullptr, false);
  json record = json::object();
  record["method"] = method;
  if (req.is_object() && req.contains("Token")) {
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
