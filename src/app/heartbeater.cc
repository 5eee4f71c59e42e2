#include "app/heartbeater.h"

#include <optional>
#include <thread>
#include <utility>

#include "app/build_info.h"
#include "log/guard.h"
#include "master/requests.h"
#include "master/task_json.h"

namespace omra::app {
namespace {

std::string PortsJson(const google::protobuf::RepeatedField<std::uint32_t>& ports) {
  std::string out = "[";
  for (const std::uint32_t port : ports) {
    if (out.size() > 1) out += ',';
    out += std::to_string(port);
  }
  return out + "]";
}

std::vector<config::KlogConf> ToKlogConfs(const kivoagentmaster::KernalLogConfResponse& resp) {
  std::vector<config::KlogConf> confs;
  confs.reserve(static_cast<std::size_t>(resp.confs_size()));
  for (const kivoagentmaster::KernalLogConf& c : resp.confs()) {
    confs.push_back(config::KlogConf{c.id(), c.name(), c.content(), c.shortname()});
  }
  return confs;
}

}  // namespace

HeartBeater::HeartBeater(std::string agentmaster_register_name,
                         std::shared_ptr<naming::Naming> naming,
                         std::shared_ptr<hashring::HashRing> ring, log::Log logger, std::string ip,
                         std::string token, HeartbeaterOptions options)
    : agentmaster_register_name_(std::move(agentmaster_register_name)),
      naming_(std::move(naming)),
      ring_(std::move(ring)),
      logger_(std::move(logger)),
      ip_(std::move(ip)),
      token_(std::move(token)),
      options_(std::move(options)),
      pools_(options_.pools != nullptr ? *options_.pools : master::Pools()),
      jobs_(options_.jobs != nullptr ? *options_.jobs : master::Jobs()),
      klog_(options_.klog != nullptr ? *options_.klog : config::KlogConfPointer()),
      ticker_(options_.period) {}

void HeartBeater::Start(const AttachQueue& attach) {
  auto plugin_queue = std::make_shared<metric::SampleQueue>(options_.plugin_queue_capacity);
  attach(plugin_queue);
  ticker_.Reset();  // the first tick comes one period from now
  while (ticker_.Wait()) Tick(*plugin_queue);
  plugin_queue->Close();
}

void HeartBeater::Start(metric::Consumer& consumer) {
  std::thread drain;
  Start([&](std::shared_ptr<metric::SampleQueue> queue) {
    drain = std::thread([this, &consumer, queue = std::move(queue)] {
      log::Catch(logger_, [&] { consumer.Consume(*queue); });
    });
  });
  drain.join();
}

void HeartBeater::Stop() { ticker_.Stop(); }

void HeartBeater::Tick(metric::SampleQueue& plugin_queue) {
  refreshHostTasks(plugin_queue);
  refreshKlogConfig();
}

std::vector<std::string> HeartBeater::getAddressFromDiscover(const std::string& name) {
  absl::StatusOr<std::vector<naming::App>> apps = naming_->DiscoverAll(name);
  if (!apps.ok()) {
    logger_.Error("register find failed", {log::String("target", name), log::Error(apps.status())});
    return {};
  }
  std::vector<std::string> addresses;
  addresses.reserve(apps->size());
  for (const naming::App& app : *apps) addresses.push_back(app.Address);
  return addresses;
}

void HeartBeater::HeartBeat(master::AgentMasterClient& client) {
  const std::string& version =
      options_.version.empty() ? GetBuildInfo().Version : options_.version;
  absl::StatusOr<kivoagentmaster::HeartbeatResp> resp =
      client.Heartbeat(master::NewHeartbeatReq(ip_, version));
  if (!resp.ok()) logger_.Error("report version failed", {log::Error(resp.status())});
}

std::optional<master::PooledConn> HeartBeater::Connect() {
  absl::StatusOr<std::string> address = ring_->Get(ip_);
  if (!address.ok()) {
    logger_.Error("get agent master address from ring failed", {log::Error(address.status())});
    return std::nullopt;
  }
  absl::StatusOr<master::PooledConn> conn = pools_.GetConn(*address);
  if (!conn.ok()) {
    logger_.Error("reporter get conn failed", {log::Error(conn.status())});
    return std::nullopt;
  }
  return std::move(*conn);
}

void HeartBeater::refreshHostTasks(metric::SampleQueue& plugin_queue) {
  log::Catch(logger_, [&] {
    ring_->Set(getAddressFromDiscover(agentmaster_register_name_));
    // Returned to its pool when this step ends, on every path.
    std::optional<master::PooledConn> conn = Connect();
    if (!conn.has_value()) return;
    master::AgentMasterClient client(conn->channel(), options_.call_timeout);
    HeartBeat(client);

    absl::StatusOr<kivoagentmaster::GetHostTaskResp> resp =
        client.GetHostTask(master::NewGetHostTaskReq(ip_, token_));
    if (!resp.ok()) {
      logger_.Error("grpc exec monitor jobs failed", {log::Error(resp.status())});
      return;
    }
    jobs_.SetPorts(master::PortList(resp->porttaskset().begin(), resp->porttaskset().end()));
    logger_.Info("[PortJobs]:", {log::Any("ports", PortsJson(resp->porttaskset()))});
    jobs_.UpdateJobs(resp->processtaskset());
    logger_.Info("[ProcessJobs]:",
                 {log::Any("process", master::ToJsonArray(resp->processtaskset()))});
    logger_.Info("[PluginJobs]:",
                 {log::Any("plugins", master::ToJsonArray(resp->plugintaskset()))});
    HandOutPlugins(*resp, plugin_queue);
  });
}

void HeartBeater::HandOutPlugins(const kivoagentmaster::GetHostTaskResp& resp,
                                 metric::SampleQueue& plugin_queue) {
  PluginTable table;
  for (const kivoagentmaster::PluginTask& task : resp.plugintaskset()) {
    if (task.md5().empty()) continue;  // cannot be verified, so never run
    table.insert_or_assign(task.metricuuid(), task);
  }
  if (!table.empty()) {
    options_.plugins.DelNoUsePlugins(table);
    options_.plugins.AddNewPlugins(table, plugin_queue, logger_);
  } else {
    logger_.Info("empty plugins from heartbeat, clear all task");
    options_.plugins.ClearAllPlugins();
  }
}

void HeartBeater::refreshKlogConfig() {
  log::Catch(logger_, [&] {
    std::optional<master::PooledConn> conn = Connect();
    if (!conn.has_value()) return;
    master::AgentMasterClient client(conn->channel(), options_.call_timeout);
    HeartBeat(client);

    absl::StatusOr<kivoagentmaster::KernalLogConfResponse> resp =
        client.KernalLogConf(master::NewKernalLogConfRequest(ip_, token_));
    if (!resp.ok()) {
      logger_.Error("grpc exec kernal jobs failed", {log::Error(resp.status())});
      return;
    }
    logger_.Debug("klog config count", {log::Int("count", resp->confs_size())});
    klog_.UpdateKlogConfCache(ToKlogConfs(*resp));
  });
}

}  // namespace omra::app
