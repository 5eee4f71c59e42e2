// fake-master: a stand-in agent master for tests and the demo.
//
//   fake-master --tasks FILE [--host 127.0.0.1] [--port N] [--port-file PATH]
//               [--record PATH] [--token TOKEN] [--etcd HOST:PORT --register-name NAME]
//               [--delay-ms MS] [--verbose]
//
// Answers Heartbeat, GetHostTask and KernalLogConf from the task file (see
// fake_master.h for its format; edits are picked up on the next call) and
// appends every call to the record file as one JSON line. Serves until SIGINT
// or SIGTERM, then revokes its etcd registration and exits 0.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "fake_master.h"
#include "fake_receiver.h"  // EtcdAnnouncer

namespace {

constexpr const char* kUsage =
    "usage: fake-master --tasks FILE [--host 127.0.0.1] [--port N] [--port-file PATH]\n"
    "         [--record PATH] [--token TOKEN] [--etcd HOST:PORT --register-name NAME]\n"
    "         [--delay-ms MS] [--verbose]\n";

// Options of the form --name VALUE or --name=VALUE; false (after a message) on
// an unknown option or a missing value.
bool ParseArgs(int argc, char** argv, std::map<std::string, std::string>& args) {
  static const std::map<std::string, bool> kTakesValue = {
      {"--tasks", true},    {"--host", true},  {"--port", true},          {"--port-file", true},
      {"--record", true},   {"--token", true}, {"--etcd", true},          {"--register-name", true},
      {"--delay-ms", true}, {"--verbose", false}, {"--help", false}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    const bool inline_value = arg.find('=') != std::string::npos;
    if (inline_value) {
      value = arg.substr(arg.find('=') + 1);
      arg.resize(arg.find('='));
    }
    const auto it = kTakesValue.find(arg);
    if (it == kTakesValue.end()) {
      std::cerr << "fake-master: unknown option " << arg << '\n' << kUsage;
      return false;
    }
    if (it->second && !inline_value) {
      if (i + 1 >= argc) {
        std::cerr << "fake-master: option " << arg << " needs a value\n";
        return false;
      }
      value = argv[++i];
    }
    args[arg] = value;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  if (!ParseArgs(argc, argv, args)) return 2;
  if (args.count("--help")) {
    std::cout << kUsage;
    return 0;
  }
  if (!args.count("--tasks") || args.count("--etcd") != args.count("--register-name")) {
    std::cerr << "fake-master: --tasks is required; --etcd and --register-name go together\n"
              << kUsage;
    return 2;
  }
  omra::tools::FakeMasterOptions options;
  options.task_file = args["--tasks"];
  options.record_path = args["--record"];
  options.expect_token = args["--token"];
  options.verbose = args.count("--verbose") > 0;
  if (args.count("--host")) options.host = args["--host"];
  long delay_ms = 0;
  try {
    if (args.count("--port")) options.port = std::stoi(args["--port"]);
    if (args.count("--delay-ms")) delay_ms = std::stol(args["--delay-ms"]);
  } catch (const std::exception&) {
    std::cerr << "fake-master: --port and --delay-ms take integers\n";
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  omra::tools::FakeMaster master(options);
  if (auto st = master.Start(); !st.ok()) {
    std::cerr << "fake-master: " << st.message() << '\n';
    return 1;
  }
  master.SetDelay(std::chrono::milliseconds(delay_ms));
  absl::StatusOr<std::unique_ptr<omra::tools::EtcdAnnouncer>> announcer = omra::tools::Announce(
      args["--etcd"], args["--register-name"], options.host, master.port(), args["--port-file"]);
  if (!announcer.ok()) {
    std::cerr << "fake-master: etcd registration failed: " << announcer.status().message() << '\n';
    master.Stop();
    return 1;
  }

  int sig = 0;
  sigwait(&signals, &sig);
  if (*announcer) (*announcer)->Stop();
  master.Stop();
  return 0;
}
