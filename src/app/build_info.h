// Build information shown by -v and sent with every heartbeat.
#pragma once

#include <string>

namespace omra::app {

struct BuildInfo {
  std::string Version;
  std::string GitCommit;
  std::string GitBranch;
  std::string BuiltTime;
};

// The values fixed when this binary was built (commit, branch and time come
// from git and the build clock; empty when git was not available).
const BuildInfo& GetBuildInfo();

// The -v output: an empty line, then
// "version: %s, commit: %s, branch: %s, built at: %s" and a line end.
std::string VersionText(const BuildInfo& info);

}  // namespace omra::app
