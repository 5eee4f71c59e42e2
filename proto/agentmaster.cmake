# The agent-master protocol (package kivoagentmaster) and its status record
# (package common).
omra_add_proto_library(omra_proto_agentmaster PROTOS
  common/common.proto
  kivoagentmaster/host.proto
  kivoagentmaster/kernal_log.proto
  kivoagentmaster/netdevice.proto
  kivoagentmaster/probe.proto
  kivoagentmaster/service.proto)
