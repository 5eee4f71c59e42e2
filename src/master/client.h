// Client of the agent master's three calls the agent makes, over one pooled
// connection. Every call carries a deadline, so a master that accepts the
// connection but never answers cannot hold the caller for ever.
//
// Thread-compatible; the connection may be shared.
#pragma once

#include <chrono>
#include <memory>

#include "absl/status/statusor.h"
#include "grpcpp/channel.h"
#include "kivoagentmaster/service.grpc.pb.h"

namespace omra::master {

class AgentMasterClient {
 public:
  AgentMasterClient(std::shared_ptr<grpc::Channel> channel,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Any transport or status error comes back as one error whose message names
  // the method, the gRPC status code and the server's text.
  [[nodiscard]] absl::StatusOr<kivoagentmaster::HeartbeatResp> Heartbeat(
      const kivoagentmaster::HeartbeatReq& req);
  [[nodiscard]] absl::StatusOr<kivoagentmaster::GetHostTaskResp> GetHostTask(
      const kivoagentmaster::GetHostTaskReq& req);
  [[nodiscard]] absl::StatusOr<kivoagentmaster::KernalLogConfResponse> KernalLogConf(
      const kivoagentmaster::KernalLogConfRequest& req);

 private:
  template <typename Resp, typename Req, typename Method>
  absl::StatusOr<Resp> Call(const char* name, Method method, const Req& req);

  std::unique_ptr<kivoagentmaster::KivoAgentMaster::Stub> stub_;
  const std::chrono::milliseconds deadline_;
};

}  // namespace omra::master
