// The agent's configuration record, read once from a TOML file at startup,
// and the kernel-log rule cache filled by the heartbeater.
//
// Keys are matched by exact name first, then without regard to case. Missing
// keys take the zero value; defaults are applied where a value is used. A
// syntax error or a value of the wrong type for a known key fails the read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace omra::config {

struct CgroupConfig {
  double Cpu = 0;
  std::int64_t Memory = 0;
  bool Enable = false;
};

struct ServiceConfig {
  std::string IP;
  std::string Port;
  std::string AgentMasterRegisterName;
};

struct PluginConfig {
  std::string Dir;
};

struct LogConfig {
  std::string Dir;
  std::string File;
  std::string Level;
  bool Debug = false;
};

struct NamingConfig {
  std::string Driver;
  std::vector<std::string> Endpoints;
  std::string Username;
  std::string Password;  // a secret: never logged
};

struct CollectorConfig {
  bool OsMetricScrapeEnable = false;
  std::int64_t OsMetricScrapeInterval = 0;
  bool HardwareMetricScrapeEnable = false;
  std::int64_t HardwareScrpaeInterval = 0;
};

struct ReceiverConfig {
  std::string DataDir;
  std::string Namespace;
  std::string RegisterName;
  std::string Token;  // a secret: never logged
};

struct Config {
  CgroupConfig Cgroup;
  ServiceConfig Service;
  PluginConfig Plugin;
  LogConfig Log;
  NamingConfig Naming;
  CollectorConfig Collector;
  ReceiverConfig Receiver;
  // The [Receiver] table is required by startup; false when the file has none.
  bool HasReceiver = false;
};

// Bounds the reader enforces; a value outside them fails the read with a
// message that names the key.
inline constexpr std::int64_t kMaxIntervalSeconds = 86400;  // both collector periods
inline constexpr double kMaxCgroupCpu = 65536;                // cores
inline constexpr std::int64_t kMaxCgroupMemoryMiB = std::int64_t{1} << 30;
// The largest configuration file read.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Decodes a whole TOML document. The error message is the decoder's text, or
// names the key whose value is out of bounds.
[[nodiscard]] absl::StatusOr<Config> ParseConfig(std::string_view toml_text);
// Reads the file at `path`: it must be a regular file of at most
// kMaxConfigFileBytes (a directory, FIFO, device or larger file is refused
// with a message that says so, without blocking or reading past the limit).
[[nodiscard]] absl::StatusOr<Config> ReadConfigFile(const std::string& path);

// Publishes the process-wide configuration; GetConfig returns a copy of it
// (an all-zero Config before the first SetConfig).
void SetConfig(const Config& config);
Config GetConfig();

// One kernel-log rule.
struct KlogConf {
  std::int64_t Id = 0;
  std::string Name;  // the match pattern
  std::string Content;
  std::string ShortName;
};

// The current kernel-log rules. The list is replaced whole, never changed in
// place, so a list returned by GetItems stays valid. Thread-safe.
class KlogConfCache {
 public:
  // Replaces the rules unless `confs` is empty (an empty answer never clears
  // them); sets KlogConfInited. Returns the number of rules now cached, 0 for
  // an empty answer.
  std::size_t UpdateKlogConfCache(std::vector<KlogConf> confs);
  std::vector<KlogConf> GetItems() const;
  // The current list itself, without a copy. A new rule set is a new list,
  // so readers can tell a change by comparing the pointers.
  std::shared_ptr<const std::vector<KlogConf>> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_; never null, replaced whole.
  std::shared_ptr<const std::vector<KlogConf>> items_ =
      std::make_shared<const std::vector<KlogConf>>();
};

KlogConfCache& KlogConfPointer();
// True once a rule set has ever arrived.
extern std::atomic<bool> KlogConfInited;

}  // namespace omra::config
