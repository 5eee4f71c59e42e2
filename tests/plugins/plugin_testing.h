// Helpers of the plugin tests: a loopback HTTP server that serves script
// files, a temporary plugin directory and a reader of captured log entries.
#pragma once

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "test_util/loopback.h"

namespace omra::plugins::testing {

// Serves GET /scripts/<name> from a table; unknown names answer 404. Counts
// the requests per name.
class ScriptServer {
 public:
  ScriptServer() {
    server_.Get(R"(/scripts/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      std::lock_guard lock(mu_);
      ++requests_[name];
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, "application/octet-stream");
    });
    // Bound before the serving thread starts: connections wait in the backlog.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptServer() {
    server_.stop();
    thread_.join();
  }

  void Serve(const std::string& name, std::string body, int status = 200,
             std::string location = "") {
    std::lock_guard lock(mu_);
    files_[name] = File{status, std::move(body), std::move(location)};
  }
  int Requests(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = requests_.find(name);
    return it == requests_.end() ? 0 : it->second;
  }
  int TotalRequests() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [name, count] : requests_) n += count;
    return n;
  }
  // The URL prefix to which a script name is appended.
  std::string Prefix() const { return "http://127.0.0.1:" + std::to_string(port_) + "/scripts/"; }

 private:
  struct File {
    int status = 200;
    std::string body;
    std::string location;  // Location header, when set
  };
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;    // guarded by mu_
  std::map<std::string, int> requests_;  // guarded by mu_
};

// A fresh, empty directory under the test's temporary directory.
inline std::string FreshDir(const std::string& label) {
  static std::atomic<int> counter{0};
  const std::string dir = ::testing::TempDir() + "/omra_plugins_" + label + "_" +
                          std::to_string(::getpid()) + "_" + std::to_string(counter++);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Captured log entries, parsed.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<log::MemorySink>()), log_(sink_, log::Level::kDebug) {}
  const log::Log& logger() const { return log_; }

  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> entries;
    for (const std::string& line : sink_->Lines()) entries.push_back(nlohmann::json::parse(line));
    return entries;
  }
  // Entries with this message.
  std::vector<nlohmann::json> With(const std::string& msg) const {
    std::vector<nlohmann::json> found;
    for (nlohmann::json& e : Entries()) {
      if (e["msg"] == msg) found.push_back(std::move(e));
    }
    return found;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> msgs;
    for (const nlohmann::json& e : Entries()) msgs.push_back(e["msg"]);
    return msgs;
  }

 private:
  std::shared_ptr<log::MemorySink> sink_;
  log::Log log_;
};

}  // namespace omra::plugins::testing
