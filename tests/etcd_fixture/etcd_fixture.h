// Helpers for tests that talk to a real etcd server.
//
// FixtureEndpoint() reads the endpoint of the server shared by all tests that
// declare `FIXTURES etcd`. LocalEtcd starts a private server (for settings the
// shared one must not have, such as authentication) and stops it when
// destroyed. Etcdctl runs the etcdctl tool, so tests can set up and check keys
// independently of the code under test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace omra::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs argv[0] (looked up on PATH) without a shell and waits for it.
inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::vector<std::string>& extra_env = {}) {
  ProcessResult result;
  int fds[2];
  // Close-on-exec: only the duplicates on 1 and 2 reach the child, so a server the
  // child leaves running does not hold the pipe open.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  for (const auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0)
    result.output.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string ReadFileOrEmpty(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "127.0.0.1:<port>" of the shared server; empty when the fixture has not run
// (run the test through ctest, which starts it).
inline std::string FixtureEndpoint() {
  return ReadFileOrEmpty(std::filesystem::path(OMRA_BINARY_DIR) / "etcd-fixture" / "endpoint");
}

// etcdctl against `endpoint`, optionally as "user:password".
inline ProcessResult Etcdctl(const std::string& endpoint, std::vector<std::string> args,
                             const std::string& user = "") {
  std::vector<std::string> argv = {"etcdctl", "--endpoints=" + endpoint, "--dial-timeout=3s",
                                   "--command-timeout=5s"};
  if (!user.empty()) argv.push_back("--user=" + user);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {"ETCDCTL_API=3"});
}

// A private etcd server on free loopback ports, stopped and removed on destruction.
class LocalEtcd {
 public:
  explicit LocalEtcd(const std::string& extra_args = "") : extra_args_(extra_args) {
    char dir_template[] = "/tmp/omra-etcd-state.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    state_dir_ = dir_template;
    const std::string scripts = std::string(OMRA_SOURCE_DIR) + "/tests/etcd_fixture/";
    start_ = RunProcess({scripts + "start-etcd.sh", state_dir_}, {"ETCD_EXTRA_ARGS=" + extra_args});
    endpoint_ = ReadFileOrEmpty(std::filesystem::path(state_dir_) / "endpoint");
  }
  ~LocalEtcd() {
    if (state_dir_.empty()) return;
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(state_dir_, ignored);
  }
  // Stops the server and removes its data; the endpoint then refuses connections.
  void Stop() {
    if (!state_dir_.empty()) {
      RunProcess({std::string(OMRA_SOURCE_DIR) + "/tests/etcd_fixture/stop-etcd.sh", state_dir_});
    }
  }
  LocalEtcd(const LocalEtcd&) = delete;
  LocalEtcd& operator=(const LocalEtcd&) = delete;

  // Stops the server but keeps its data and ports: its endpoint refuses
  // connections until Restart brings the same server back.
  void Halt() {
    if (state_dir_.empty()) return;
    RunProcess({std::string(OMRA_SOURCE_DIR) + "/tests/etcd_fixture/stop-etcd.sh", state_dir_},
               {"OMRA_ETCD_KEEP_DATA=1"});
  }
  // Starts the halted server again on the same ports with the same data; true
  // when it answers.
  bool Restart() {
    if (state_dir_.empty() || endpoint_.empty()) return false;
    const std::filesystem::path dir(state_dir_);
    const std::string data = ReadFileOrEmpty(dir / "datadir");
    const std::string peer = ReadFileOrEmpty(dir / "peer_port");
    const std::string client = endpoint_.substr(endpoint_.rfind(':') + 1);
    if (data.empty() || peer.empty()) return false;
    start_ = RunProcess({std::string(OMRA_SOURCE_DIR) + "/tests/etcd_fixture/start-etcd.sh",
                         state_dir_},
                        {"ETCD_EXTRA_ARGS=" + extra_args_, "OMRA_ETCD_CLIENT_PORT=" + client,
                         "OMRA_ETCD_PEER_PORT=" + peer, "OMRA_ETCD_DATA_DIR=" + data});
    return start_.exit_code == 0;
  }

  // Sends a signal to the server (SIGSTOP makes it hang without closing connections).
  bool Signal(int sig) const {
    const std::string pid = ReadFileOrEmpty(std::filesystem::path(state_dir_) / "pid");
    return !pid.empty() && kill(static_cast<pid_t>(std::stol(pid)), sig) == 0;
  }

  bool ok() const { return !endpoint_.empty(); }
  const std::string& endpoint() const { return endpoint_; }
  // Output of the start script, for failure messages.
  const std::string& start_output() const { return start_.output; }

 private:
  std::string extra_args_;
  std::string state_dir_;
  std::string endpoint_;
  ProcessResult start_;
};

}  // namespace omra::testing
