// fake-receiver: a stand-in metric receiver for tests and the demo.
//
//   fake-receiver [--host 127.0.0.1] [--port N] [--port-file PATH] [--record PATH]
//                 [--namespace NS] [--token TOKEN]
//                 [--mode ok|500|code|notjson|empty|hang|status|huge|endless]
//                 [--hang-ms MS] [--status CODE] [--body-bytes N] [--keep-alive-s N]
//                 [--etcd HOST:PORT --register-name NAME] [--verbose]
//
// Serves until SIGINT or SIGTERM, then revokes its etcd registration and exits 0.
// The chosen port is printed as "listening on HOST:PORT" and, with --port-file,
// written to that file once the server accepts connections.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "fake_receiver.h"

namespace {

void Usage() {
  std::cerr << "usage: fake-receiver [--host 127.0.0.1] [--port N] [--port-file PATH]\n"
               "         [--record PATH] [--namespace NS] [--token TOKEN]\n"
               "         [--mode ok|500|code|notjson|empty|hang|status|huge|endless]\n"
               "         [--hang-ms MS] [--status CODE] [--body-bytes N] [--keep-alive-s N]\n"
               "         [--etcd HOST:PORT --register-name NAME] [--verbose]\n";
}

}  // namespace

int main(int argc, char** argv) {
  using omra::tools::FakeReceiverOptions;
  static const std::map<std::string, bool> kFlags = {
      {"--host", true},   {"--port", true},          {"--port-file", true}, {"--record", true},
      {"--namespace", true}, {"--token", true},      {"--mode", true},      {"--hang-ms", true},
      {"--status", true}, {"--body-bytes", true},    {"--keep-alive-s", true},
      {"--etcd", true},   {"--register-name", true}, {"--verbose", false},  {"--help", false}};
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto it = kFlags.find(arg);
    if (it == kFlags.end()) {
      std::cerr << "fake-receiver: unknown option " << arg << '\n';
      Usage();
      return 2;
    }
    if (it->second && value.empty()) {
      if (i + 1 >= argc) {
        std::cerr << "fake-receiver: option " << arg << " needs a value\n";
        return 2;
      }
      value = argv[++i];
    }
    args[arg] = value;
  }
  if (args.count("--help")) {
    Usage();
    return 0;
  }

  FakeReceiverOptions options;
  try {
    if (args.count("--host")) options.host = args["--host"];
    if (args.count("--port")) options.port = std::stoi(args["--port"]);
    if (args.count("--hang-ms")) options.hang_for = std::chrono::milliseconds(std::stoll(args["--hang-ms"]));
    if (args.count("--status")) options.status_code = std::stoi(args["--status"]);
    if (args.count("--body-bytes")) options.body_bytes = std::stoull(args["--body-bytes"]);
    if (args.count("--keep-alive-s")) options.keep_alive_s = std::stoi(args["--keep-alive-s"]);
  } catch (const std::exception&) {
    std::cerr << "fake-receiver: --port, --hang-ms, --status, --body-bytes and --keep-alive-s take "
                 "integers\n";
    return 2;
  }
  options.record_path = args["--record"];
  options.expect_namespace = args["--namespace"];
  options.expect_token = args["--token"];
  options.verbose = args.count("--verbose") > 0;
  if (args.count("--mode")) {
    auto mode = omra::tools::ParseAnswerMode(args["--mode"]);
    if (!mode.ok()) {
      std::cerr << "fake-receiver: " << mode.status().message() << '\n';
      return 2;
    }
    options.mode = *mode;
  }
  if (args.count("--etcd") != args.count("--register-name")) {
    std::cerr << "fake-receiver: --etcd and --register-name go together\n";
    return 2;
  }

  // Signals are taken by sigwait below, not by handlers.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  omra::tools::FakeReceiver receiver(options);
  if (auto st = receiver.Start(); !st.ok()) {
    std::cerr << "fake-receiver: " << st.message() << '\n';
    return 1;
  }
  absl::StatusOr<std::unique_ptr<omra::tools::EtcdAnnouncer>> announcer = omra::tools::Announce(
      args["--etcd"], args["--register-name"], options.host, receiver.port(), args["--port-file"]);
  if (!announcer.ok()) {
    std::cerr << "fake-receiver: etcd registration failed: " << announcer.status().message() << '\n';
    receiver.Stop();
    return 1;
  }

  int sig = 0;
  sigwait(&signals, &sig);
  if (*announcer) (*announcer)->Stop();
  receiver.Stop();
  return 0;
}
