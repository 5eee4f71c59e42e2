// What a round of posts costs the posting side: eight clients post one small
// body each to a loopback server, as the reporters do on their shared task
// every 2 s. Between rounds every idle connection is dropped, as a receiver
// that closes idle connections after a second does.
//
//   BM_Round_OneKeptConnection  the floor: the same posts over one connection
//                               that stays open (no connection is set up)
//   BM_Round_OwnConnections     each client keeps its own connection: eight
//                               connections set up per round
//   BM_Round_SharedPool         the clients share one HttpConnectionPool: one
//                               connection set up per round
//
// CPU time is the posting thread's (the server's threads are not counted).
// The ratios printed at the end are over BM_Round_OneKeptConnection.
#include <httplib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "bench/common/cpu_time_reporter.h"
#include "benchmark/benchmark.h"

namespace omra {
namespace {

constexpr int kClients = 8;

class Receiver {
 public:
  Receiver() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(2 * kClients); };
    server_.set_tcp_nodelay(true);
    server_.Post("/kivoreceiver/thirdpart", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/kivoreceiver/thirdpart";
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

HttpRequest Post(const std::string& url, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.timeout = std::chrono::seconds(5);
  return req;
}

const std::string& Body() {
  static const std::string body =
      R"({"MetricSamples":[{"Name":"sys_host_cpu_usage","IP":"10.0.0.1","Tags":{"cpu":"cpu0"},)"
      R"("Samples":[{"Timestamp":1700000000,"Value":12.5}]}]})";
  return body;
}

void Check(benchmark::State& state, const absl::StatusOr<HttpResponse>& r) {
  if (!r.ok() || r->status != 200) state.SkipWithError("post failed");
}

void BM_Round_OneKeptConnection(benchmark::State& state) {
  Receiver receiver;
  const HttpRequest req = Post(receiver.Url(), Body());
  HttpClient client;
  for (auto _ : state) {
    for (int i = 0; i < kClients; ++i) Check(state, client.Do(req));
  }
}

void BM_Round_OwnConnections(benchmark::State& state) {
  Receiver receiver;
  const HttpRequest req = Post(receiver.Url(), Body());
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<HttpClient>());
  for (auto _ : state) {
    for (auto& c : clients) Check(state, c->Do(req));
    for (auto& c : clients) c->Close();  // the receiver dropped them while idle
  }
}

void BM_Round_SharedPool(benchmark::State& state) {
  Receiver receiver;
  const HttpRequest req = Post(receiver.Url(), Body());
  for (auto _ : state) {
    state.PauseTiming();
    HttpClientOptions o;
    o.pool = std::make_shared<HttpConnectionPool>();  // the receiver dropped the idle ones
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<HttpClient>(o));
    state.ResumeTiming();
    for (auto& c : clients) Check(state, c->Do(req));
    state.PauseTiming();
    clients.clear();
    o.pool.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Round_OneKeptConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Round_OwnConnections)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Round_SharedPool)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace omra

int main(int argc, char** argv) {
  return omra::bench::RunAndSummarize(argc, argv, [](const omra::bench::CpuTimeReporter& reporter) {
    const double base = reporter.Cpu("BM_Round_OneKeptConnection");
    if (base > 0) {
      for (const char* name : {"BM_Round_OwnConnections", "BM_Round_SharedPool"}) {
        std::printf("%-28s %.2f x BM_Round_OneKeptConnection CPU time\n", name,
                    reporter.Cpu(name) / base);
      }
    }
    return 0;
  });
}
