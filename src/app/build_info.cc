#include "app/build_info.h"

#ifndef OMRA_GIT_COMMIT
#define OMRA_GIT_COMMIT ""
#endif
#ifndef OMRA_GIT_BRANCH
#define OMRA_GIT_BRANCH ""
#endif
#ifndef OMRA_BUILT_TIME
#define OMRA_BUILT_TIME ""
#endif

namespace omra::app {

const BuildInfo& GetBuildInfo() {
  static const BuildInfo info{"0.0.10", OMRA_GIT_COMMIT, OMRA_GIT_BRANCH, OMRA_BUILT_TIME};
  return info;
}

std::string VersionText(const BuildInfo& info) {
  return "\nversion: " + info.Version + ", commit: " + info.GitCommit + ", branch: " +
         info.GitBranch + ", built at: " + info.BuiltTime + "\n";
}

}  // namespace omra::app
