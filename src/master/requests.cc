#include "master/requests.h"

namespace omra::master {

kivoagentmaster::HeartbeatReq NewHeartbeatReq(const std::string& ip, const std::string& version) {
  kivoagentmaster::HeartbeatReq req;
  req.set_clientuuid(ip);
  req.set_version(version);
  req.set_type(kivoagentmaster::HostAgent);
  return req;
}

kivoagentmaster::GetHostTaskReq NewGetHostTaskReq(const std::string& ip, const std::string& token) {
  kivoagentmaster::GetHostTaskReq req;
  req.set_clientuuid(ip);
  req.set_token(token);
  return req;
}

kivoagentmaster::KernalLogConfRequest NewKernalLogConfRequest(const std::string& ip,
                                                              const std::string& token) {
  kivoagentmaster::KernalLogConfRequest req;
  req.set_ip(ip);
  req.set_token(token);
  return req;
}

}  // namespace omra::master
