// The agent's link to the agent master. Every period it picks the agent-master
// instance for this host (discovery, then the hash ring keyed by the host IP),
// reports the agent version, fetches the host's process, port and plugin tasks
// into the task registry and the plugin table, and fetches the kernel-log rules
// into their cache. It also owns the queue through which plugin samples reach
// the plugin reporter.
//
// When a step cannot reach the master it stops early and leaves the last tasks
// and rules in force. Each step runs under the panic guard, so a failure ends
// that step only.
//
// Threading: Start runs the loop on the calling task; the steps run there one
// at a time, so the plugin table is changed by this task alone. Stop may be
// called from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/plugin_handoff.h"
#include "base/ticker.h"
#include "config/config.h"
#include "hashring/hash_ring.h"
#include "log/log.h"
#include "master/client.h"
#include "master/conn_pool.h"
#include "master/task_registry.h"
#include "metric/pipeline.h"
#include "naming/naming.h"

namespace omra::app {

// Periods and collaborators; the defaults are the production ones.
struct HeartbeaterOptions {
  std::chrono::milliseconds period = std::chrono::seconds(10);
  // Deadline of each of the three calls.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(10);
  std::size_t plugin_queue_capacity = 1000;
  // Sent in every Heartbeat; the build version when empty.
  std::string version;
  master::ConnPools* pools = nullptr;      // the process-wide pools when null
  master::TaskRegistry* jobs = nullptr;    // the process-wide registry when null
  config::KlogConfCache* klog = nullptr;   // the process-wide rule cache when null
  PluginHooks plugins = DefaultPluginHooks();
};

class HeartBeater {
 public:
  // `ip` is the host IP (sent as client id and used as ring key); `token` the
  // receiver token sent with task and rule requests.
  HeartBeater(std::string agentmaster_register_name, std::shared_ptr<naming::Naming> naming,
              std::shared_ptr<hashring::HashRing> ring, log::Log logger, std::string ip,
              std::string token, HeartbeaterOptions options = {});
  HeartBeater(const HeartBeater&) = delete;
  HeartBeater& operator=(const HeartBeater&) = delete;

  // Hands the plugin queue to its reader: returns at once, the reader draining
  // the queue from a task of its own (the reporters' shared task) until
  // the queue is closed.
  using AttachQueue = std::function<void(std::shared_ptr<metric::SampleQueue>)>;

  // Creates the plugin queue and attaches it, then on every tick (the first
  // one period after the call) runs refreshHostTasks and refreshKlogConfig.
  // Returns after Stop, once the plugin queue is closed; the reader then takes
  // what is left in it on its own.
  void Start(const AttachQueue& attach);
  // As above, with `consumer.Consume` draining the queue on a thread of this
  // call; returns only once the consumer has drained the closed queue.
  void Start(metric::Consumer& consumer);
  // Ends Start's loop after the current tick.
  void Stop();

  // One tick: both steps, in order.
  void Tick(metric::SampleQueue& plugin_queue);
  // Discovery, ring, version, then the host's tasks and plugins.
  void refreshHostTasks(metric::SampleQueue& plugin_queue);
  // Version again, then the kernel-log rules (ring as left by refreshHostTasks).
  void refreshKlogConfig();
  // Reports the version; a failure is logged and does not stop the caller.
  void HeartBeat(master::AgentMasterClient& client);
  // Addresses of the instances registered under `name`; empty on error.
  std::vector<std::string> getAddressFromDiscover(const std::string& name);

 private:
  // The agent master for this host and a connection to it; logs and returns
  // nothing when there is none.
  std::optional<master::PooledConn> Connect();
  void HandOutPlugins(const kivoagentmaster::GetHostTaskResp& resp,
                      metric::SampleQueue& plugin_queue);

  const std::string agentmaster_register_name_;
  const std::shared_ptr<naming::Naming> naming_;
  const std::shared_ptr<hashring::HashRing> ring_;
  const log::Log logger_;
  const std::string ip_;
  const std::string token_;
  const HeartbeaterOptions options_;
  master::ConnPools& pools_;
  master::TaskRegistry& jobs_;
  config::KlogConfCache& klog_;
  Ticker ticker_;
};

}  // namespace omra::app
