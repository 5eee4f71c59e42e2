#!/usr/bin/env bash
# One-command local demonstration of omra-agent.
#
# Builds the agent, the fake receiver and the fake agent master (Release, own
# build directory), starts a private etcd on free loopback ports, starts the
# fake receiver and the fake master and registers both in that etcd, writes a
# configuration into a temporary directory and runs the agent in the foreground
# with OS and hardware collection enabled. The fake master hands out one
# process task (a marked sleep process the demo starts), one port task (the
# receiver's port), one kernel-log rule and one plugin (a small script served
# over HTTP from a loopback directory); it re-reads its task file
# (tasks.json in the temporary directory) when it changes. Every post that
# reaches the receiver and every call the agent makes to the master is shown
# as one line. Ctrl-C stops the agent;
# everything the demo started is stopped and its temporary files are removed.
#
# usage: scripts/demo.sh
#   OMRA_DEMO_SECONDS=N   stop by itself after N seconds (unattended runs)
#   OMRA_DEMO_KEEP=1      keep the temporary directory (receiver record, agent log)
#   OMRA_DEMO_BUILD_DIR   build directory (default: build-demo in the repository)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/local-agent.sh
source "$root/scripts/local-agent.sh"
build_dir=${OMRA_DEMO_BUILD_DIR:-$root/build-demo}

need_deps=0
for tool in cmake ninja etcd etcdctl; do
  command -v "$tool" >/dev/null 2>&1 || need_deps=1
done
if [[ $need_deps == 1 ]]; then
  echo "demo: installing the build dependencies"
  "$root/scripts/install-deps.sh"
fi

echo "demo: building omra-agent, fake-receiver and fake-master in $build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMRA_SANITIZE=OFF -DOMRA_WERROR=OFF \
  -DOMRA_BUILD_TESTS=OFF -DOMRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target omra-agent fake-receiver fake-master -- -j"$(nproc)"
agent_bin=$build_dir/omra-agent
receiver_bin=$build_dir/tools/fake-receiver/fake-receiver
master_bin=$build_dir/tools/fake-master/fake-master

work=$(mktemp -d "${TMPDIR:-/tmp}/omra-demo.XXXXXX")
receiver_pid=""
master_pid=""
worker_pid=""
plugin_server_pid=""
tail_pid=""
agent_pid=""

cleanup() {
  trap - EXIT INT TERM
  set +e
  [[ -n $agent_pid ]] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [[ -n $receiver_pid ]] && kill -TERM "$receiver_pid" 2>/dev/null && wait "$receiver_pid" 2>/dev/null
  [[ -n $master_pid ]] && kill -TERM "$master_pid" 2>/dev/null && wait "$master_pid" 2>/dev/null
  [[ -n $worker_pid ]] && kill -TERM "$worker_pid" 2>/dev/null && wait "$worker_pid" 2>/dev/null
  [[ -n $plugin_server_pid ]] && kill -TERM "$plugin_server_pid" 2>/dev/null && wait "$plugin_server_pid" 2>/dev/null
  [[ -n $tail_pid ]] && kill "$tail_pid" 2>/dev/null && wait "$tail_pid" 2>/dev/null
  "$root/tests/etcd_fixture/stop-etcd.sh" "$work/etcd" >/dev/null 2>&1
  if [[ -f $work/receiver.jsonl ]]; then
    echo "demo: the receiver recorded $(wc -l <"$work/receiver.jsonl") posts"
  fi
  if [[ -f $work/master.jsonl ]]; then
    echo "demo: the agent made $(wc -l <"$work/master.jsonl") calls to the agent master"
  fi
  if [[ ${OMRA_DEMO_KEEP:-0} == 1 ]]; then
    echo "demo: kept $work"
  else
    rm -rf -- "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "demo: starting etcd on loopback"
"$root/tests/etcd_fixture/start-etcd.sh" "$work/etcd"
etcd_endpoint=$(cat "$work/etcd/endpoint")

namespace=demo
token=demo-token
register_name=kivoreceiver
"$receiver_bin" --host 127.0.0.1 --port-file "$work/receiver.port" --record "$work/receiver.jsonl" \
  --namespace "$namespace" --token "$token" --etcd "$etcd_endpoint" \
  --register-name "$register_name" --verbose >"$work/receiver.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 1 100); do
  [[ -s $work/receiver.port ]] && break
  kill -0 "$receiver_pid" 2>/dev/null || { cat "$work/receiver.out" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/receiver.port ]] || { echo "demo: the fake receiver did not start" >&2; exit 1; }
receiver_port=$(cat "$work/receiver.port")
echo "demo: fake receiver on 127.0.0.1:$receiver_port, registered as $register_name"

# A process for the process task to find: a sleep whose argv[0] carries a marker.
bash -c 'exec -a omra-demo-worker sleep 86400' &
worker_pid=$!

# A plugin script served over HTTP from a loopback directory; the agent
# downloads it, checks its MD5 and runs it every 10 seconds.
mkdir -p "$work/plugin-src"
cat >"$work/plugin-src/demo_uptime.sh" <<'EOF'
#!/bin/sh
read -r up _ </proc/uptime
printf '[{"Tags":{"source":"demo"},"Samples":[{"Value":%s}]}]\n' "$up"
EOF
plugin_md5=$(md5sum "$work/plugin-src/demo_uptime.sh" | cut -d' ' -f1)
plugin_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/plugin-src" "$plugin_port" \
  >"$work/plugin-server.out" 2>&1 &
plugin_server_pid=$!

master_name=kivoagentmaster
cat >"$work/tasks.json" <<EOF
{
  "tasks": [{"ID": 1, "Name": "demo-worker",
             "Conditions": [{"Mode": "MatchArgv", "Keyword": "omra-demo-worker"}]}],
  "ports": [$receiver_port],
  "plugins": [{"ID": 1, "Name": "demo_uptime.sh", "MetricUuid": "demo.uptime", "MD5": "$plugin_md5",
               "DownloadURL": "http://127.0.0.1:$plugin_port/", "Interval": 10, "Timeout": 5}],
  "rules": [{"ID": 1, "Name": "Out of memory", "ShortName": "oom"}]
}
EOF
"$master_bin" --host 127.0.0.1 --port-file "$work/master.port" --tasks "$work/tasks.json" \
  --record "$work/master.jsonl" --token "$token" --etcd "$etcd_endpoint" \
  --register-name "$master_name" --verbose >"$work/master.out" 2>&1 &
master_pid=$!
for _ in $(seq 1 100); do
  [[ -s $work/master.port ]] && break
  kill -0 "$master_pid" 2>/dev/null || { cat "$work/master.out" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/master.port ]] || { echo "demo: the fake master did not start" >&2; exit 1; }
echo "demo: fake agent master on 127.0.0.1:$(cat "$work/master.port"), registered as" \
  "$master_name; its tasks are in $work/tasks.json"

write_agent_config "$work/config.toml" "$work" "$etcd_endpoint" "$namespace" "$register_name" "$token" 5 true \
  "$master_name"

echo "demo: agent log in $work/log/omra-agent.log; posts appear below within a few seconds"
echo "demo: press Ctrl-C to stop"
tail -q -n +1 -f "$work/receiver.out" "$work/master.out" &
tail_pid=$!

cd "$work"
if [[ -n ${OMRA_DEMO_SECONDS:-} ]]; then
  env -u HOST "$agent_bin" -c "$work/config.toml" &
  agent_pid=$!
  sleep "$OMRA_DEMO_SECONDS"
else
  env -u HOST "$agent_bin" -c "$work/config.toml" || true
fi
