#include "master/client.h"

#include <string>

#include "grpcpp/client_context.h"

namespace omra::master {
namespace {

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

AgentMasterClient::AgentMasterClient(std::shared_ptr<grpc::Channel> channel,
                                     std::chrono::milliseconds deadline)
    : stub_(kivoagentmaster::KivoAgentMaster::NewStub(std::move(channel))), deadline_(deadline) {}

template <typename Resp, typename Req, typename Method>
absl::StatusOr<Resp> AgentMasterClient::Call(const char* name, Method method, const Req& req) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline_);
  Resp resp;
  const grpc::Status status = ((*stub_).*method)(&context, req, &resp);
  if (!status.ok()) {
    return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                        std::string(name) + ": rpc error: code = " + CodeName(status.error_code()) +
                            " desc = " + status.error_message());
  }
  return resp;
}

absl::StatusOr<kivoagentmaster::HeartbeatResp> AgentMasterClient::Heartbeat(
    const kivoagentmaster::HeartbeatReq& req) {
  return Call<kivoagentmaster::HeartbeatResp>(
      "Heartbeat", &kivoagentmaster::KivoAgentMaster::Stub::Heartbeat, req);
}

absl::StatusOr<kivoagentmaster::GetHostTaskResp> AgentMasterClient::GetHostTask(
    const kivoagentmaster::GetHostTaskReq& req) {
  return Call<kivoagentmaster::GetHostTaskResp>(
      "GetHostTask", &kivoagentmaster::KivoAgentMaster::Stub::GetHostTask, req);
}

absl::StatusOr<kivoagentmaster::KernalLogConfResponse> AgentMasterClient::KernalLogConf(
    const kivoagentmaster::KernalLogConfRequest& req) {
  return Call<kivoagentmaster::KernalLogConfResponse>(
      "KernalLogConf", &kivoagentmaster::KivoAgentMaster::Stub::KernalLogConf, req);
}

}  // namespace omra::master
