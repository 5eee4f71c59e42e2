#include "app/flags.h"

#include <string_view>

#include "absl/status/status.h"

namespace omra::app {

std::string Usage() {
  return "Usage: omra-agent [options]\n"
         "  -c string\n"
         "        config file path (default \"config.toml\")\n"
         "  -service string\n"
         "        Control the system service.\n"
         "  -v    version\n";
}

absl::StatusOr<Flags> ParseFlags(int argc, const char* const* argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    if (arg == "--") break;
    const std::string_view original = arg;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (arg.empty() || arg[0] == '-' || arg[0] == '=') {
      return absl::InvalidArgumentError("bad option syntax: " + std::string(original));
    }
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }

    if (name == "v" || name == "h" || name == "help") {
      bool on = true;
      if (has_value) {
        if (value == "true" || value == "1") {
          on = true;
        } else if (value == "false" || value == "0") {
          on = false;
        } else {
          return absl::InvalidArgumentError("invalid value \"" + std::string(value) +
                                            "\" for option -" + std::string(name));
        }
      }
      (name == "v" ? flags.version : flags.help) = on;
      continue;
    }
    if (name == "c" || name == "service") {
      if (!has_value) {
        if (i + 1 >= argc) {
          return absl::InvalidArgumentError("option needs a value: -" + std::string(name));
        }
        value = argv[++i];
      }
      (name == "c" ? flags.config_path : flags.service_action) = std::string(value);
      continue;
    }
    return absl::InvalidArgumentError("option provided but not defined: -" + std::string(name));
  }
  return flags;
}

}  // namespace omra::app
