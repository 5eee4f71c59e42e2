// Helpers for the tests that run the built agent (or other programs) as
// processes: start with extra environment, stop and reap, wait for a condition.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace omra::test_util {

// Polls pred every `step` until it holds or the timeout passes; returns the
// last answer.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// Starts bin (looked up in PATH) with args, standard input from /dev/null and
// standard output and error appended to out_path. The environment is ours
// without HOST (tests give the host IP in the configuration) plus extra_env
// ("NAME=value"). Returns the pid, or -1 when the start failed.
inline pid_t SpawnProcess(const std::string& bin, const std::vector<std::string>& args,
                          const std::string& out_path,
                          const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("HOST=")) continue;
    env_store.emplace_back(*e);
  }
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(bin.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Sends sig, waits up to 5 s for the process to end, then kills it; reaps it
// and sets *pid to -1. Does nothing when *pid is not positive.
inline void StopProcess(pid_t* pid, int sig) {
  if (*pid <= 0) return;
  ::kill(*pid, sig);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, &status, 0);
  *pid = -1;
}

}  // namespace omra::test_util
