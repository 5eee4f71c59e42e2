// fake-consul: a stand-in Consul agent for the naming driver's tests.
//
//   fake-consul [--host 127.0.0.1] [--port 8500] [--token T]
//               [--initial-status passing|warning|critical] [--threads 64] [--run-checks]
//               [--blocking hold|at-once|zero-index]
//
// --run-checks: run the registrations' TCP checks instead of keeping the status
// set by hand (PUT /v1/agent/check/{pass,warn,fail}/service:<id>).
//
// Prints "fake-consul listening on <host>:<port>" once it accepts requests
// (--port 0 picks a free port). Ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "fake_consul.h"

namespace {

constexpr char kUsage[] =
    "usage: fake-consul [--host H] [--port P] [--token T] [--initial-status S] [--threads N] "
    "[--run-checks] [--blocking hold|at-once|zero-index]\n";

int Usage(const char* why) {
  std::fprintf(stderr, "fake-consul: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  omra::fakeconsul::Options options;
  std::string host = "127.0.0.1";
  int port = 8500;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--run-checks") {
      options.run_checks = true;
      continue;
    }
    if (i + 1 >= argc) return Usage(("missing value for " + flag).c_str());
    const std::string value = argv[++i];
    try {
      if (flag == "--host")
        host = value;
      else if (flag == "--port")
        port = std::stoi(value);
      else if (flag == "--token")
        options.token = value;
      else if (flag == "--initial-status")
        options.initial_status = value;
      else if (flag == "--threads")
        options.threads = std::stoi(value);
      else if (flag == "--blocking")
        options.blocking = value;
      else
        return Usage(("unknown flag " + flag).c_str());
    } catch (const std::exception&) {
      return Usage(("bad value for " + flag).c_str());
    }
  }
  if (options.initial_status != "passing" && options.initial_status != "warning" &&
      options.initial_status != "critical") {
    return Usage("--initial-status must be passing, warning or critical");
  }
  if (options.blocking != "hold" && options.blocking != "at-once" &&
      options.blocking != "zero-index") {
    return Usage("--blocking must be hold, at-once or zero-index");
  }
  if (port < 0 || port > 65535 || options.threads < 2) return Usage("bad --port or --threads");

  // Signals are taken by one thread, which stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  omra::fakeconsul::FakeConsul server(options);
  const int bound = server.Bind(host, port);
  if (bound < 0) {
    std::fprintf(stderr, "fake-consul: cannot listen on %s:%d: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  std::thread([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Stop();
  }).detach();
  std::printf("fake-consul listening on %s:%d\n", host.c_str(), bound);
  std::fflush(stdout);
  server.Serve();
  return 0;
}
