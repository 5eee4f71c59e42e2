// The agent's command line: -c <path>, -v, -service <action>.
// Options take one dash or two ("-c", "--c"), and a value either as the next
// argument or after "=" ("-c=/etc/omra.toml"). A flag also accepts "=true" or
// "=false". Parsing stops at the first argument that is not an option or at
// "--"; the rest is ignored.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace omra::app {

struct Flags {
  std::string config_path = "config.toml";
  bool version = false;
  std::string service_action;
  bool help = false;  // -h or -help: print the usage and exit 0
};

// Fails, with the text to print before the usage, for an unknown option, a
// missing value or a bad flag value.
[[nodiscard]] absl::StatusOr<Flags> ParseFlags(int argc, const char* const* argv);

// The option usage, printed to standard error.
std::string Usage();

}  // namespace omra::app
