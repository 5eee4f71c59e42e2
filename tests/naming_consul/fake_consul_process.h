// Runs the fake-consul tool as a child process on a free loopback port.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace omra::naming::testing {

class FakeConsulProcess {
 public:
  explicit FakeConsulProcess(std::vector<std::string> extra_args = {}) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {FAKE_CONSUL_PATH, "--host", "127.0.0.1", "--port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start fake-consul");
    }
    // The first line names the bound address once the server accepts connections.
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const std::string text = got ? line : "";
    const std::string marker = "listening on ";
    const auto at = text.find(marker);
    if (at == std::string::npos) throw std::runtime_error("fake-consul did not start: " + text);
    address_ = text.substr(at + marker.size());
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
      address_.pop_back();
    }
  }

  ~FakeConsulProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  FakeConsulProcess(const FakeConsulProcess&) = delete;
  FakeConsulProcess& operator=(const FakeConsulProcess&) = delete;

  // "127.0.0.1:<port>"
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace omra::naming::testing
