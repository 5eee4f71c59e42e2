#!/usr/bin/env bash
# Starts a single-member etcd server on free loopback ports for tests.
#
# usage: start-etcd.sh <state-dir> [etcd-binary]
#
# Writes into <state-dir>:
#   endpoint  "127.0.0.1:<client port>" (no line end)
#   pid       the server's process id
#   datadir   the temporary data directory (removed by stop-etcd.sh)
#   etcd.log  the server's output
# Extra server flags may be given in ETCD_EXTRA_ARGS (split on white space).
# OMRA_ETCD_CLIENT_PORT, OMRA_ETCD_PEER_PORT and OMRA_ETCD_DATA_DIR (all three together)
# restart a server on the ports and data of an earlier start (see
# stop-etcd.sh's OMRA_ETCD_KEEP_DATA); there is then a single attempt.
# Exits non-zero when no server answered within the time limit.
set -euo pipefail

state_dir=${1:?usage: start-etcd.sh <state-dir> [etcd-binary]}
etcd_bin=${2:-${ETCD_BIN:-/usr/bin/etcd}}
etcdctl_bin=${ETCDCTL_BIN:-$(dirname "$etcd_bin")/etcdctl}

if [[ ! -x $etcd_bin ]]; then
  echo "etcd server not found at $etcd_bin (install the etcd-server package)" >&2
  exit 1
fi
mkdir -p "$state_dir"
state_dir=$(cd "$state_dir" && pwd)
# A server left by an earlier start on this state directory is stopped first,
# so that no server outlives the files that name it.
# A restart keeps the data it is about to reuse.
if [[ -n ${OMRA_ETCD_DATA_DIR:-} ]]; then
  OMRA_ETCD_KEEP_DATA=1 "$(dirname "$0")/stop-etcd.sh" "$state_dir"
else
  "$(dirname "$0")/stop-etcd.sh" "$state_dir"
fi

# A port counts as free when no TCP socket of any state uses it locally.
port_in_use() {
  local hex
  hex=$(printf '%04X' "$1")
  grep -qiE "^ *[0-9]+: [0-9A-F]+:${hex} " /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

pick_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 30000))
    if ! port_in_use "$p"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Answers once the member serves reads over its client port.
# (endpoint status needs no user, so this also works once authentication is on.)
answers() {
  ETCDCTL_API=3 "$etcdctl_bin" --endpoints="127.0.0.1:$1" --dial-timeout=1s --command-timeout=2s \
    endpoint status >/dev/null 2>&1
}

attempts="1 2 3 4 5"
[[ -n ${OMRA_ETCD_DATA_DIR:-} ]] && attempts=1
for attempt in $attempts; do
  if [[ -n ${OMRA_ETCD_DATA_DIR:-} ]]; then
    client_port=${OMRA_ETCD_CLIENT_PORT:?OMRA_ETCD_CLIENT_PORT is required with OMRA_ETCD_DATA_DIR}
    peer_port=${OMRA_ETCD_PEER_PORT:?OMRA_ETCD_PEER_PORT is required with OMRA_ETCD_DATA_DIR}
    data_dir=$OMRA_ETCD_DATA_DIR
    mkdir -p "$data_dir"
  else
    client_port=$(pick_port)
    peer_port=$(pick_port)
    [[ $client_port == "$peer_port" ]] && continue
    data_dir=$(mktemp -d "${TMPDIR:-/tmp}/omra-etcd.XXXXXX")
  fi
  setsid "$etcd_bin" \
    --name omra-test \
    --data-dir "$data_dir" \
    --listen-client-urls "http://127.0.0.1:$client_port" \
    --advertise-client-urls "http://127.0.0.1:$client_port" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "omra-test=http://127.0.0.1:$peer_port" \
    --initial-cluster-state new \
    ${ETCD_EXTRA_ARGS:-} \
    >"$state_dir/etcd.log" 2>&1 </dev/null &
  pid=$!
  # Up to 15 s for the first answer; a port taken in between makes the server exit at once.
  for _ in $(seq 1 150); do
    if ! kill -0 "$pid" 2>/dev/null; then
      break
    fi
    if answers "$client_port"; then
      printf '%s' "$data_dir" >"$state_dir/datadir"
      printf '%s' "$pid" >"$state_dir/pid"
      printf '127.0.0.1:%s' "$client_port" >"$state_dir/endpoint"
      printf '%s' "$peer_port" >"$state_dir/peer_port"
      echo "etcd $pid serving on 127.0.0.1:$client_port (data $data_dir)"
      exit 0
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ -z ${OMRA_ETCD_DATA_DIR:-} ]] && rm -rf "$data_dir"
  echo "etcd attempt $attempt on port $client_port failed; log:" >&2
  tail -n 5 "$state_dir/etcd.log" >&2 || true
done
echo "no etcd server answered" >&2
exit 1
