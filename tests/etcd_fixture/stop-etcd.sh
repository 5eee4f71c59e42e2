#!/usr/bin/env bash
# Stops the etcd server started by start-etcd.sh and removes its data directory.
#
# usage: stop-etcd.sh <state-dir>
# With OMRA_ETCD_KEEP_DATA=1 the data directory and the state files stay, so that
# start-etcd.sh can bring the same server back (an outage, not a removal).
set -uo pipefail

state_dir=${1:?usage: stop-etcd.sh <state-dir>}
[[ -d $state_dir ]] || exit 0

if [[ -f $state_dir/pid ]]; then
  pid=$(cat "$state_dir/pid")
  data_dir=$(cat "$state_dir/datadir" 2>/dev/null || true)
  # Only signal the process if it still is the server we started (the pid may be reused).
  if [[ -n $pid && -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$data_dir"; then
    kill -CONT "$pid" 2>/dev/null  # a test may have paused it
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
fi
[[ ${OMRA_ETCD_KEEP_DATA:-} == 1 ]] && exit 0
if [[ -f $state_dir/datadir ]]; then
  data_dir=$(cat "$state_dir/datadir")
  case $data_dir in
    */omra-etcd.*) rm -rf -- "$data_dir" ;;
  esac
fi
rm -f "$state_dir/pid" "$state_dir/endpoint" "$state_dir/datadir" "$state_dir/peer_port"
exit 0
