# Shell functions shared by the scripts that run the agent against a private
# etcd and the fake receiver on loopback (scripts/demo.sh, bench/agent/run.sh).
# Source it; it defines functions only.

# Prints a loopback TCP port that no local socket of any state uses.
free_port() {
  local p hex
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 30000))
    hex=$(printf '%04X' "$p")
    if ! grep -qiE "^ *[0-9]+: [0-9A-F]+:${hex} " /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# write_agent_config <file> <work dir> <etcd endpoint> <namespace> <receiver name> <token>
#                    <OS interval s> <hardware true|false> [agent master name]
# Writes an agent configuration whose log, queue and plugin directories are
# under <work dir> (created here) and whose local API listens on a free
# loopback port.
write_agent_config() {
  local file=$1 work=$2 etcd=$3 namespace=$4 register_name=$5 token=$6 interval=$7 hardware=$8
  local master_name=${9:-kivoagentmaster}
  mkdir -p "$work/log" "$work/data" "$work/plugins"
  cat >"$file" <<CONF
[Cgroup]
Enable = false

[Service]
IP = "127.0.0.1"
Port = "$(free_port)"
AgentMasterRegisterName = "$master_name"

[Plugin]
Dir = "$work/plugins/"

[Log]
Dir = "$work/log"
File = "omra-agent.log"
Level = "info"
Debug = false

[Naming]
Driver = "etcd"
Endpoints = ["$etcd"]
Username = ""
Password = ""

[Collector]
OsMetricScrapeEnable = true
OsMetricScrapeInterval = $interval
HardwareMetricScrapeEnable = $hardware
HardwareScrpaeInterval = 60

[Receiver]
DataDir = "$work/data"
Namespace = "$namespace"
RegisterName = "$register_name"
Token = "$token"
CONF
}
