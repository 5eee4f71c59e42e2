#!/usr/bin/env bash
# Whole-agent CPU and memory benchmark, one command: bench/agent/run.sh
#
# Builds (Release, own build directory) the agent, the fake receiver and
# agent-reads-only, a program that makes the OS collectors' /proc and /sys
# reads (process scan included) and nothing else. Starts a private etcd on
# loopback, the fake receiver registered in it, the agent with every OS
# collector at a 1 s interval, and the reads-only program at the same
# interval. After a warm-up it measures, in several rounds over the same
# window, the CPU time (utime+stime of /proc/<pid>/stat, and for finer
# resolution the run time summed over /proc/<pid>/task/*/schedstat) of both
# processes, reading them in alternating order from round to round. It prints
# CPU per cycle of each, their ratio, and the agent's resident set, thread
# count (and the threads by name) and voluntary context switches per second.
# Everything it started is stopped and its temporary files are removed when
# it ends.
#
#   OMRA_BENCH_ROUNDS=N        rounds (default 5)
#   OMRA_BENCH_WINDOW=S        seconds per round (default 20)
#   OMRA_BENCH_WARMUP=S        seconds before the first round (default 15)
#   OMRA_BENCH_EXTRA_PROCS=N   idle processes started for the run (default 0)
#   OMRA_BENCH_HARDWARE=1      also run the hardware collector (default off:
#                              the reads-only program makes the OS reads only)
#   OMRA_BENCH_MASTER=0        no fake agent master (default: one is started and
#                              registered, so the heartbeater talks to a master;
#                              it hands out no tasks, ports, plugins or rules)
#   OMRA_BENCH_RECEIVER_KEEPALIVE=S  seconds the fake receiver keeps an idle
#                              connection open (default 1: every 2 s post of a
#                              reporter opens a new one; 5 lets them reuse one)
#   OMRA_BENCH_BUILD_DIR=DIR   build directory (default build-bench)
#   OMRA_BENCH_NO_BUILD=1      use the binaries already in the build directory
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/local-agent.sh
source "$root/scripts/local-agent.sh"
build_dir=${OMRA_BENCH_BUILD_DIR:-$root/build-bench}
rounds=${OMRA_BENCH_ROUNDS:-5}
window=${OMRA_BENCH_WINDOW:-20}
warmup=${OMRA_BENCH_WARMUP:-15}
extra_procs=${OMRA_BENCH_EXTRA_PROCS:-0}
hardware=false
[[ ${OMRA_BENCH_HARDWARE:-0} == 1 ]] && hardware=true
with_master=${OMRA_BENCH_MASTER:-1}
interval=1

if [[ ${OMRA_BENCH_NO_BUILD:-0} != 1 ]]; then
  echo "bench: building omra-agent, fake-receiver and agent-reads-only (Release) in $build_dir"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMRA_SANITIZE=OFF \
    -DOMRA_WERROR=OFF -DOMRA_BUILD_TESTS=OFF -DOMRA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build_dir" --target omra-agent fake-receiver fake-master agent-reads-only >/dev/null
fi
agent_bin=$build_dir/omra-agent
receiver_bin=$build_dir/tools/fake-receiver/fake-receiver
master_bin=$build_dir/tools/fake-master/fake-master
reads_bin=$build_dir/bench/agent/agent-reads-only
needed=("$agent_bin" "$receiver_bin" "$reads_bin")
[[ $with_master == 1 ]] && needed+=("$master_bin")
for b in "${needed[@]}"; do
  [[ -x $b ]] || { echo "bench: $b is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/omra-bench.XXXXXX")
pids_to_stop=()
cleanup() {
  trap - EXIT INT TERM
  set +e
  for p in "${pids_to_stop[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids_to_stop[@]}"; do
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  "$root/tests/etcd_fixture/stop-etcd.sh" "$work/etcd" >/dev/null 2>&1
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$root/tests/etcd_fixture/start-etcd.sh" "$work/etcd" >/dev/null
etcd_endpoint=$(cat "$work/etcd/endpoint")

namespace=bench
token=bench-token
register_name=kivoreceiver
"$receiver_bin" --host 127.0.0.1 --port-file "$work/receiver.port" --record "$work/receiver.jsonl" \
  --namespace "$namespace" --token "$token" --etcd "$etcd_endpoint" \
  --register-name "$register_name" --keep-alive-s "${OMRA_BENCH_RECEIVER_KEEPALIVE:-1}" \
  >"$work/receiver.out" 2>&1 &
pids_to_stop+=($!)
for _ in $(seq 1 100); do
  [[ -s $work/receiver.port ]] && break
  sleep 0.1
done
[[ -s $work/receiver.port ]] || { echo "bench: the fake receiver did not start" >&2; cat "$work/receiver.out" >&2; exit 1; }

master_name=kivoagentmaster
if [[ $with_master == 1 ]]; then
  echo '{"tasks": [], "ports": [], "plugins": [], "rules": []}' >"$work/tasks.json"
  "$master_bin" --host 127.0.0.1 --port-file "$work/master.port" --tasks "$work/tasks.json" \
    --record "$work/master.jsonl" --token "$token" --etcd "$etcd_endpoint" \
    --register-name "$master_name" >"$work/master.out" 2>&1 &
  pids_to_stop+=($!)
  for _ in $(seq 1 100); do
    [[ -s $work/master.port ]] && break
    sleep 0.1
  done
  [[ -s $work/master.port ]] || { echo "bench: the fake master did not start" >&2; cat "$work/master.out" >&2; exit 1; }
fi

if ((extra_procs > 0)); then
  echo "bench: starting $extra_procs idle processes"
  for _ in $(seq 1 "$extra_procs"); do
    sleep 100000 &
    pids_to_stop+=($!)
  done
fi

write_agent_config "$work/config.toml" "$work" "$etcd_endpoint" "$namespace" "$register_name" "$token" \
  "$interval" "$hardware" "$master_name"

(cd "$work" && exec env -u HOST "$agent_bin" -c "$work/config.toml" >"$work/agent.out" 2>&1) &
agent_pid=$!
pids_to_stop+=("$agent_pid")
"$reads_bin" --interval-ms $((interval * 1000)) >"$work/reads.out" 2>&1 &
reads_pid=$!
pids_to_stop+=("$reads_pid")

echo "bench: agent pid $agent_pid, reads-only pid $reads_pid; warm-up ${warmup}s," \
  "then $rounds rounds of ${window}s at a ${interval}s interval"
sleep "$warmup"

hz=$(getconf CLK_TCK)
# utime+stime in clock ticks.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# Run time in ns summed over the process's threads.
runtime_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
# Voluntary context switches summed over the process's threads.
voluntary() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { s += $2 } END { printf "%.0f", s }'
}
alive() { kill -0 "$1" 2>/dev/null || { echo "bench: process $1 ended early" >&2; tail -20 "$work/agent.out" >&2; exit 1; }; }
snap() { echo "$(ticks "$1") $(runtime_ns "$1")"; }

vol_start=$(voluntary "$agent_pid")
vol_start_reads=$(voluntary "$reads_pid")
posts_start=$(wc -l <"$work/receiver.jsonl" 2>/dev/null || echo 0)
t_start=$(date +%s.%N)
sum_a_ticks=0 sum_b_ticks=0 sum_a_ns=0 sum_b_ns=0
printf '%-6s %20s %20s %8s %8s\n' round "agent ms/cycle" "reads ms/cycle" "ratio" "ratio"
printf '%-6s %9s %10s %9s %10s %8s %8s\n' "" stat schedstat stat schedstat stat schedstat
for r in $(seq 1 "$rounds"); do
  alive "$agent_pid"; alive "$reads_pid"
  if ((r % 2)); then a0=$(snap "$agent_pid"); b0=$(snap "$reads_pid"); else b0=$(snap "$reads_pid"); a0=$(snap "$agent_pid"); fi
  sleep "$window"
  if ((r % 2)); then b1=$(snap "$reads_pid"); a1=$(snap "$agent_pid"); else a1=$(snap "$agent_pid"); b1=$(snap "$reads_pid"); fi
  read -r at0 an0 <<<"$a0"; read -r at1 an1 <<<"$a1"
  read -r bt0 bn0 <<<"$b0"; read -r bt1 bn1 <<<"$b1"
  da_t=$((at1 - at0)) db_t=$((bt1 - bt0)) da_n=$((an1 - an0)) db_n=$((bn1 - bn0))
  sum_a_ticks=$((sum_a_ticks + da_t)) sum_b_ticks=$((sum_b_ticks + db_t))
  sum_a_ns=$((sum_a_ns + da_n)) sum_b_ns=$((sum_b_ns + db_n))
  awk -v r="$r" -v at="$da_t" -v bt="$db_t" -v an="$da_n" -v bn="$db_n" -v hz="$hz" \
    -v cycles=$((window / interval)) 'BEGIN {
      ams = at * 1000 / hz / cycles; bms = bt * 1000 / hz / cycles
      ans = an / 1e6 / cycles; bns = bn / 1e6 / cycles
      printf "%-6s %9.2f %10.2f %9.2f %10.2f %8s %8s\n", r, ams, ans, bms, bns,
        (bt > 0 ? sprintf("%.2f", at / bt) : "n/a"), (bn > 0 ? sprintf("%.2f", an / bn) : "n/a") }'
done
alive "$agent_pid"; alive "$reads_pid"
t_end=$(date +%s.%N)
vol_end=$(voluntary "$agent_pid")
vol_end_reads=$(voluntary "$reads_pid")
posts_end=$(wc -l <"$work/receiver.jsonl" 2>/dev/null || echo 0)
rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$agent_pid/status")
rss_anon_kb=$(awk '/^RssAnon/ { print $2 }' "/proc/$agent_pid/status")
rss_file_kb=$(awk '/^RssFile/ { print $2 }' "/proc/$agent_pid/status")
threads=$(awk '/^Threads/ { print $2 }' "/proc/$agent_pid/status")
rss_reads_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$reads_pid/status")
# Counted by the shell: a process that exits during the listing is no error.
procs=(/proc/[0-9]*)
nprocs=${#procs[@]}

awk -v at="$sum_a_ticks" -v bt="$sum_b_ticks" -v an="$sum_a_ns" -v bn="$sum_b_ns" -v hz="$hz" \
  -v cycles=$((rounds * window / interval)) 'BEGIN {
    printf "%-6s %9.2f %10.2f %9.2f %10.2f %8s %8s\n", "all", at * 1000 / hz / cycles, an / 1e6 / cycles,
      bt * 1000 / hz / cycles, bn / 1e6 / cycles,
      (bt > 0 ? sprintf("%.2f", at / bt) : "n/a"), (bn > 0 ? sprintf("%.2f", an / bn) : "n/a") }'
awk -v t0="$t_start" -v t1="$t_end" -v v0="$vol_start" -v v1="$vol_end" -v w0="$vol_start_reads" \
  -v w1="$vol_end_reads" -v rss="$rss_kb" -v rssb="$rss_reads_kb" -v th="$threads" \
  -v anon="$rss_anon_kb" -v file="$rss_file_kb" \
  -v p0="$posts_start" -v p1="$posts_end" -v np="$nprocs" 'BEGIN {
    s = t1 - t0
    printf "agent: resident %.1f MB, threads %d, voluntary context switches %.1f/s (reads-only: %.1f/s, resident %.1f MB)\n",
      rss / 1024, th, (v1 - v0) / s, (w1 - w0) / s, rssb / 1024
    printf "agent resident set: %.1f MB anonymous (heap, stacks), %.1f MB file-backed (binary, shared libraries)\n",
      anon / 1024, file / 1024
    printf "receiver: %d posts during the rounds; processes on the host: %d\n", p1 - p0, np }'
# Threads by name (gRPC names its own; the agent's carry the process name).
echo "agent threads by name: $(cat /proc/"$agent_pid"/task/*/comm 2>/dev/null | sort | uniq -c |
  awk '{ n = $1; $1 = ""; printf "%s%d%s", sep, n, $0; sep = ", " }')"
if $hardware && ! command -v lspci >/dev/null 2>&1; then
  echo "hardware: no lspci here, so the hardware collector's loading thread ended at detection" \
    "(where lspci exists it stays: one thread more)"
fi
if [[ $with_master == 1 ]]; then
  echo "master: $(wc -l <"$work/master.jsonl" 2>/dev/null || echo 0) calls from the agent since it started"
fi
if [[ $((posts_end - posts_start)) -le 0 ]]; then
  echo "bench: the agent posted nothing during the rounds; the figures do not describe a working agent" >&2
  exit 1
fi
