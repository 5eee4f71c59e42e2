// omra-agent: host-monitoring agent.
//
//   omra-agent [-c config.toml] [-v] [-service start|stop|restart|install|uninstall]
//
// Options take one dash or two, with the value after a blank or after "=".
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "absl/synchronization/mutex.h"
#include "api/api.h"
#include "app/app.h"
#include "app/build_info.h"
#include "app/flags.h"

int main(int argc, char** argv) {
  // Abseil as packaged tracks the order in which every Mutex is taken, to
  // report lock-order cycles: a graph update on each lock of gRPC's many
  // mutexes. That is a debugging aid the running agent pays for on every
  // call and would only ever act on by printing or aborting.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The agent runs many mostly idle threads; glibc would give them up to
  // eight malloc arenas per core, each keeping freed memory resident. Two
  // arenas bound that: the threads seldom allocate at the same moment.
  ::mallopt(M_ARENA_MAX, 2);
  // Blocks of 64 KiB and more (read buffers of large /proc files, bodies of
  // posts, answers) get pages of their own that go back to the system when
  // freed. Left to glibc's moving threshold they come from the heap after the
  // first such free, and a small block allocated after one keeps its pages
  // resident: about 1.5 MB of the agent's 2.6 MB of heap after minutes of work.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  // Before any thread exists, so that only the runner receives SIGINT/SIGTERM.
  omra::app::BlockStopSignals();

  absl::StatusOr<omra::app::Flags> flags = omra::app::ParseFlags(argc, argv);
  if (!flags.ok()) {
    std::fprintf(stderr, "%s\n%s", std::string(flags.status().message()).c_str(),
                 omra::app::Usage().c_str());
    return 2;
  }
  if (flags->help) {
    std::fputs(omra::app::Usage().c_str(), stderr);
    return 0;
  }
  if (flags->version) {
    std::fputs(omra::app::VersionText(omra::app::GetBuildInfo()).c_str(), stdout);
    return 0;
  }
  omra::api::SetVersion(omra::app::GetBuildInfo().Version);
  const int code = omra::app::RunService(flags->config_path, flags->service_action);
  // Long-lived tasks end with the process; skip static destructors they may
  // still be using.
  std::fflush(nullptr);
  std::_Exit(code);
}
