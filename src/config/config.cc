#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

#include "absl/status/status.h"
#include "base/str_util.h"

// toml++ is linked as a shared library; keep its inline parts consistent with it.
#include <toml++/toml.h>

namespace omra::config {
namespace {

// Where a value was found, for error texts: "Service.Port".
std::string KeyPath(std::string_view section, std::string_view key) {
  return section.empty() ? std::string(key) : omra::Cat(section, ".", key);
}

std::string Position(const toml::node& node) {
  const auto& src = node.source();
  if (src.begin.line == 0) return "";
  return omra::Cat(" (line ", src.begin.line, ", column ", src.begin.column, ")");
}

std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "none";
  }
}

absl::Status TypeError(std::string_view path, const toml::node& node, std::string_view want) {
  return absl::InvalidArgumentError(omra::Cat("toml: cannot load ", TypeName(node), " value of ",
                                                 path, Position(node), " into a ", want));
}

// Finds `key` in `table`: the exact name first, otherwise the first key (in the
// table's ascending key order) that equals it without regard to case.
const toml::node* Lookup(const toml::table& table, std::string_view key) {
  if (const toml::node* exact = table.get(key)) return exact;
  for (const auto& [name, node] : table) {
    if (omra::EqualsIgnoreCase(name.str(), key)) return &node;
  }
  return nullptr;
}

// Readers of one key. A missing key leaves the target at its zero value; a
// value of another type is an error.
class SectionReader {
 public:
  SectionReader(const toml::table* table, std::string_view section)
      : table_(table), section_(section) {}

  absl::Status Text(std::string_view key, std::string& out) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return absl::OkStatus();
    const auto* value = node->as_string();
    if (value == nullptr) return TypeError(KeyPath(section_, key), *node, "string");
    out = value->get();
    return absl::OkStatus();
  }

  absl::Status Integer(std::string_view key, std::int64_t& out) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return absl::OkStatus();
    const auto* value = node->as_integer();
    if (value == nullptr) return TypeError(KeyPath(section_, key), *node, "integer");
    out = value->get();
    return absl::OkStatus();
  }

  // An integer is accepted where a float belongs ("Cpu = 1" means one core).
  absl::Status Float(std::string_view key, double& out) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return absl::OkStatus();
    if (const auto* f = node->as_floating_point()) {
      out = f->get();
      return absl::OkStatus();
    }
    if (const auto* i = node->as_integer()) {
      out = static_cast<double>(i->get());
      return absl::OkStatus();
    }
    return TypeError(KeyPath(section_, key), *node, "float");
  }

  absl::Status Boolean(std::string_view key, bool& out) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return absl::OkStatus();
    const auto* value = node->as_boolean();
    if (value == nullptr) return TypeError(KeyPath(section_, key), *node, "boolean");
    out = value->get();
    return absl::OkStatus();
  }

  absl::Status TextList(std::string_view key, std::vector<std::string>& out) const {
    const toml::node* node = Find(key);
    if (node == nullptr) return absl::OkStatus();
    const auto* array = node->as_array();
    if (array == nullptr) return TypeError(KeyPath(section_, key), *node, "list of strings");
    std::vector<std::string> items;
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& item = *array->get(i);
      const auto* text = item.as_string();
      if (text == nullptr) {
        return TypeError(omra::Cat(KeyPath(section_, key), "[", i, "]"), item, "string");
      }
      items.push_back(text->get());
    }
    out = std::move(items);
    return absl::OkStatus();
  }

 private:
  const toml::node* Find(std::string_view key) const {
    return table_ == nullptr ? nullptr : Lookup(*table_, key);
  }

  const toml::table* table_;
  std::string_view section_;
};

// Resolves one section. Sets *present when the document has it.
absl::StatusOr<const toml::table*> Section(const toml::table& root, std::string_view name,
                                           bool* present = nullptr) {
  const toml::node* node = Lookup(root, name);
  if (present != nullptr) *present = node != nullptr;
  if (node == nullptr) return nullptr;
  const toml::table* table = node->as_table();
  if (table == nullptr) return TypeError(name, *node, "table");
  return table;
}

#define OMRA_RETURN_IF_ERROR(expr)          \
  do {                                      \
    if (absl::Status s_ = (expr); !s_.ok()) \
      return s_;                            \
  } while (0)

// A value outside [low, high] is an error naming the key: every later
// conversion (seconds to milliseconds, MiB to bytes, cores to a quota) stays
// far from overflowing, and a negative period never reaches a ticker.
template <typename T>
absl::Status CheckRange(std::string_view section, std::string_view key, T value, T low, T high,
                        std::string_view what) {
  if (value >= low && value <= high) return absl::OkStatus();  // false for NaN
  char text[32];
  const auto res = std::to_chars(text, text + sizeof(text), value);
  return absl::InvalidArgumentError(omra::Cat(KeyPath(section, key), " = ",
                                              std::string_view(text, res.ptr - text),
                                              " is out of range: ", what));
}

absl::Status CheckBounds(const Config& cfg) {
  constexpr std::string_view kPeriod = "a period is 0 (the default) to 86400 seconds (one day)";
  OMRA_RETURN_IF_ERROR(CheckRange<std::int64_t>("Collector", "OsMetricScrapeInterval",
                                                cfg.Collector.OsMetricScrapeInterval, 0,
                                                kMaxIntervalSeconds, kPeriod));
  OMRA_RETURN_IF_ERROR(CheckRange<std::int64_t>("Collector", "HardwareScrpaeInterval",
                                                cfg.Collector.HardwareScrpaeInterval, 0,
                                                kMaxIntervalSeconds, kPeriod));
  OMRA_RETURN_IF_ERROR(CheckRange<double>("Cgroup", "Cpu", cfg.Cgroup.Cpu, 0, kMaxCgroupCpu,
                                          "the CPU limit is 0 (the default) to 65536 cores"));
  OMRA_RETURN_IF_ERROR(CheckRange<std::int64_t>(
      "Cgroup", "Memory", cfg.Cgroup.Memory, 0, kMaxCgroupMemoryMiB,
      "the memory limit is 0 (the default) to 1073741824 MiB (1 PiB)"));
  return absl::OkStatus();
}

absl::Status Decode(const toml::table& root, Config& cfg) {
  auto section = [&](std::string_view name, bool* present = nullptr)
      -> absl::StatusOr<SectionReader> {
    absl::StatusOr<const toml::table*> table = Section(root, name, present);
    if (!table.ok()) return table.status();
    return SectionReader(*table, name);
  };

  absl::StatusOr<SectionReader> cgroup = section("Cgroup");
  if (!cgroup.ok()) return cgroup.status();
  OMRA_RETURN_IF_ERROR(cgroup->Float("Cpu", cfg.Cgroup.Cpu));
  OMRA_RETURN_IF_ERROR(cgroup->Integer("Memory", cfg.Cgroup.Memory));
  OMRA_RETURN_IF_ERROR(cgroup->Boolean("Enable", cfg.Cgroup.Enable));

  absl::StatusOr<SectionReader> service = section("Service");
  if (!service.ok()) return service.status();
  OMRA_RETURN_IF_ERROR(service->Text("IP", cfg.Service.IP));
  OMRA_RETURN_IF_ERROR(service->Text("Port", cfg.Service.Port));
  OMRA_RETURN_IF_ERROR(
      service->Text("AgentMasterRegisterName", cfg.Service.AgentMasterRegisterName));

  absl::StatusOr<SectionReader> plugin = section("Plugin");
  if (!plugin.ok()) return plugin.status();
  OMRA_RETURN_IF_ERROR(plugin->Text("Dir", cfg.Plugin.Dir));

  absl::StatusOr<SectionReader> log = section("Log");
  if (!log.ok()) return log.status();
  OMRA_RETURN_IF_ERROR(log->Text("Dir", cfg.Log.Dir));
  OMRA_RETURN_IF_ERROR(log->Text("File", cfg.Log.File));
  OMRA_RETURN_IF_ERROR(log->Text("Level", cfg.Log.Level));
  OMRA_RETURN_IF_ERROR(log->Boolean("Debug", cfg.Log.Debug));

  absl::StatusOr<SectionReader> naming = section("Naming");
  if (!naming.ok()) return naming.status();
  OMRA_RETURN_IF_ERROR(naming->Text("Driver", cfg.Naming.Driver));
  OMRA_RETURN_IF_ERROR(naming->TextList("Endpoints", cfg.Naming.Endpoints));
  OMRA_RETURN_IF_ERROR(naming->Text("Username", cfg.Naming.Username));
  OMRA_RETURN_IF_ERROR(naming->Text("Password", cfg.Naming.Password));

  absl::StatusOr<SectionReader> collector = section("Collector");
  if (!collector.ok()) return collector.status();
  OMRA_RETURN_IF_ERROR(
      collector->Boolean("OsMetricScrapeEnable", cfg.Collector.OsMetricScrapeEnable));
  OMRA_RETURN_IF_ERROR(
      collector->Integer("OsMetricScrapeInterval", cfg.Collector.OsMetricScrapeInterval));
  OMRA_RETURN_IF_ERROR(collector->Boolean("HardwareMetricScrapeEnable",
                                          cfg.Collector.HardwareMetricScrapeEnable));
  OMRA_RETURN_IF_ERROR(
      collector->Integer("HardwareScrpaeInterval", cfg.Collector.HardwareScrpaeInterval));

  absl::StatusOr<SectionReader> receiver = section("Receiver", &cfg.HasReceiver);
  if (!receiver.ok()) return receiver.status();
  OMRA_RETURN_IF_ERROR(receiver->Text("DataDir", cfg.Receiver.DataDir));
  OMRA_RETURN_IF_ERROR(receiver->Text("Namespace", cfg.Receiver.Namespace));
  OMRA_RETURN_IF_ERROR(receiver->Text("RegisterName", cfg.Receiver.RegisterName));
  OMRA_RETURN_IF_ERROR(receiver->Text("Token", cfg.Receiver.Token));
  return CheckBounds(cfg);
}

#undef OMRA_RETURN_IF_ERROR

std::mutex g_config_mu;
Config g_config;  // guarded by g_config_mu

}  // namespace

absl::StatusOr<Config> ParseConfig(std::string_view toml_text) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return absl::InvalidArgumentError(omra::Cat("toml: line ", begin.line, ", column ",
                                                   begin.column, ": ", e.description()));
  }
  Config cfg;
  if (absl::Status s = Decode(root, cfg); !s.ok()) return s;
  return cfg;
}

absl::StatusOr<Config> ReadConfigFile(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer is refused below instead of
  // hanging the start; it has no effect on a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return absl::NotFoundError(omra::Cat("open ", path, ": ", std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return absl::DataLossError(omra::Cat("stat ", path, ": ", std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const std::string kind = S_ISDIR(st.st_mode)    ? std::strerror(EISDIR)
                             : S_ISFIFO(st.st_mode) ? "is a FIFO"
                             : S_ISCHR(st.st_mode)  ? "is a character device"
                             : S_ISBLK(st.st_mode)  ? "is a block device"
                             : S_ISSOCK(st.st_mode) ? "is a socket"
                                                    : "is not a regular file";
    return absl::InvalidArgumentError(
        omra::Cat(path, ": ", kind, ": the configuration must be a regular file"));
  }
  const auto too_large = [&path] {
    return absl::InvalidArgumentError(omra::Cat(path, " is larger than ", kMaxConfigFileBytes,
                                                " bytes (1 MiB), the limit for a configuration"));
  };
  if (st.st_size > static_cast<off_t>(kMaxConfigFileBytes)) {
    ::close(fd);
    return too_large();
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      // The file may grow while it is read; never hold more than the limit.
      if (text.size() > kMaxConfigFileBytes) {
        ::close(fd);
        return too_large();
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return absl::DataLossError(omra::Cat("read ", path, ": ", std::strerror(err)));
    }
    break;
  }
  ::close(fd);
  return ParseConfig(text);
}

void SetConfig(const Config& config) {
  std::lock_guard lock(g_config_mu);
  g_config = config;
}

Config GetConfig() {
  std::lock_guard lock(g_config_mu);
  return g_config;
}

std::atomic<bool> KlogConfInited{false};

std::size_t KlogConfCache::UpdateKlogConfCache(std::vector<KlogConf> confs) {
  if (confs.empty()) return 0;
  auto items = std::make_shared<const std::vector<KlogConf>>(std::move(confs));
  const std::size_t n = items->size();
  std::unique_lock lock(mu_);
  items_ = std::move(items);
  KlogConfInited.store(true);
  return n;
}

std::vector<KlogConf> KlogConfCache::GetItems() const { return *Snapshot(); }

std::shared_ptr<const std::vector<KlogConf>> KlogConfCache::Snapshot() const {
  std::shared_lock lock(mu_);
  return items_;
}

KlogConfCache& KlogConfPointer() {
  static KlogConfCache* cache = new KlogConfCache();
  return *cache;
}

}  // namespace omra::config
