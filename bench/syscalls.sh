#!/usr/bin/env bash
# System calls, CPU time and p99 latency per keep-alive `POST /stake`, counted by the kernel's
# tracepoints and the node's own CPU clock while wrk keeps 50 connections busy re-staking one
# address; then, on the same node, the resident memory each idle keep-alive connection costs
# (IDLE_CONNECTIONS clients send one request each and stay open). Fewer system calls must not
# be bought with memory per idle connection, so both are measured in one run. Each binary named
# takes its turn in every round, so the figures of one run compare builds under the same
# conditions; medians are printed.
#
#   bench/syscalls.sh [BINARY...]      (default: build/release/vedur-idovo)
# Environment: ROUNDS (3), SECONDS_PER_RUN (3), CONNECTIONS (50), IDLE_CONNECTIONS (5000; 0
# skips the idle measure), PIN (unset: node and wrk share every CPU; "NODE:WRK", CPU lists for
# taskset, as bench/http.sh runs them). Needs perf, wrk, curl and a free port 8080; run as root, or where
# perf may trace system calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/node-bench.sh"
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$root/build/release/vedur-idovo")
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-3}
connections=${CONNECTIONS:-50}
idle_connections=${IDLE_CONNECTIONS:-5000}
node_run=() wrk_run=()
if [ -n "${PIN:-}" ]; then
  node_run=(taskset -c "${PIN%%:*}")
  wrk_run=(taskset -c "${PIN#*:}")
fi
need_tools syscalls.sh perf wrk curl python3
need_free_port syscalls.sh
# The node inherits the limit: thousands of idle clients need as many descriptors.
ulimit -n "$(ulimit -Hn)"
make_work_dir
write_restake_lua "$work/stake.lua"
events=raw_syscalls:sys_enter,syscalls:sys_enter_futex,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendto,syscalls:sys_enter_recvmsg

# Resident KiB one idle keep-alive connection adds to the node: each client sends one request,
# reads its reply, then stays open. "0" when skipped.
idle_kib() {
  [ "$idle_connections" -gt 0 ] || { echo 0; return; }
  "$root/bench/idle_kib.py" "$1" 8080 "$idle_connections" | cut -d' ' -f1
}

# One measured run of one binary: "requests total futex epoll_ctl epoll_wait recvfrom sendto
# recvmsg cpu-ticks p99-ms idle-KiB".
measure() {
  "${node_run[@]}" "$1" 2>"$work/node.log" &
  node=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -X OPTIONS http://127.0.0.1:8080/claim-rewards && break
    sleep 0.05
  done
  perf stat -x, -e "$events" -p "$node" -o "$work/perf.csv" -- sleep "$seconds" &
  local perf=$!
  local before after
  before=$(awk '{print $14 + $15}' "/proc/$node/stat")
  "${wrk_run[@]}" wrk -t1 -c"$connections" -d"${seconds}s" --latency -s "$work/stake.lua" \
    http://127.0.0.1:8080/stake >"$work/wrk.out"
  after=$(awk '{print $14 + $15}' "/proc/$node/stat")
  wait "$perf"
  local idle
  idle=$(idle_kib "$node")
  kill "$node"
  wait "$node" 2>/dev/null || true
  node=""
  python3 - "$work/wrk.out" "$work/perf.csv" "$((after - before))" "$idle" <<'PY'
import re, sys
wrk = open(sys.argv[1]).read()
requests = int(re.search(r"(\d+) requests in", wrk).group(1))
value, unit = re.search(r"99%\s+([\d.]+)(us|ms|s)", wrk).groups()
p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
counts = {}
for line in open(sys.argv[2]):
    parts = line.strip().split(",")
    if len(parts) > 2 and parts[0].isdigit():
        counts[parts[2]] = int(parts[0])
names = ["raw_syscalls:sys_enter", "syscalls:sys_enter_futex", "syscalls:sys_enter_epoll_ctl",
         "syscalls:sys_enter_epoll_wait", "syscalls:sys_enter_recvfrom", "syscalls:sys_enter_sendto",
         "syscalls:sys_enter_recvmsg"]
print(requests, *(counts.get(n, 0) for n in names), sys.argv[3], p99, sys.argv[4])
PY
}

declare -A results
for round in $(seq "$rounds"); do
  for i in "${!binaries[@]}"; do
    results[$i]+="$(measure "${binaries[$i]}")"$'\n'
  done
done
for i in "${!binaries[@]}"; do
  printf '%s\n' "${results[$i]}" | python3 -c '
import statistics, sys
name = sys.argv[1]
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
per = lambda k: statistics.median(r[k] / r[0] for r in rows)
rps = statistics.median(r[0] for r in rows) / float(sys.argv[2])
cpu = statistics.median(r[8] * 10000.0 / r[0] for r in rows)  # clock ticks of 10 ms, in us
p99 = statistics.median(r[9] for r in rows)
idle = statistics.median(r[10] for r in rows)
print(f"{name}: {rps:,.0f} requests/s, {cpu:.1f} us CPU a request, p99 {p99:.2f} ms; "
      f"per request: {per(1):.2f} system calls (futex {per(2):.3f}, epoll_ctl {per(3):.3f}, "
      f"epoll_wait {per(4):.3f}, recvfrom {per(5):.2f}, recvmsg {per(7):.2f}, sendto {per(6):.2f}); "
      f"idle: {idle:.2f} KiB a connection; medians of {len(rows)}")
' "${binaries[$i]}" "$seconds"
done
