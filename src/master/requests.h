// The three requests the agent sends to the agent master, filled the way the
// master expects them. Kept apart from the calls so their wire form can be
// checked on its own.
#pragma once

#include <string>

#include "kivoagentmaster/kernal_log.pb.h"
#include "kivoagentmaster/service.pb.h"

namespace omra::master {

// ClientUuid = host IP, Version = build version, Type = HostAgent (absent on
// the wire, being the zero value).
kivoagentmaster::HeartbeatReq NewHeartbeatReq(const std::string& ip, const std::string& version);
// ClientUuid = host IP, Token = the receiver token.
kivoagentmaster::GetHostTaskReq NewGetHostTaskReq(const std::string& ip, const std::string& token);
// IP = host IP, Token = the receiver token; SessionID empty, Timestamp 0.
kivoagentmaster::KernalLogConfRequest NewKernalLogConfRequest(const std::string& ip,
                                                              const std::string& token);

}  // namespace omra::master
