#!/usr/bin/env bash
# Whether growing the state stalls the node: a fresh node pinned to one core serves, in turn,
# one wrk client re-staking a single address (which grows nothing) and one staking a new
# validator with every request (so every array and address-book table keeps growing). The two
# take turns rather than share the node: its one serving thread makes every request in flight
# wait out a stall, whichever kind caused it, so side by side both would show the same tail.
# The p99 of each and their ratio are printed: adding validators should cost the tail no more
# than re-staking does (goal: ratio at most 2). Each binary named takes its turn in every round,
# so builds compare under the same conditions; medians of the rounds are printed.
#
#   bench/growth.sh [BINARY...]   (default: build/release/vedur-idovo, then the base's node that
#                                  bench/base-build.sh prints, when the base can be built)
# Environment: ROUNDS (5), SECONDS_PER_RUN (3), CONNECTIONS (50), BENCH_SERVER_CPUS and
# BENCH_LOAD_CPUS (bench/cpus.sh: else the first two CPUs this process may run on). Needs wrk,
# curl, taskset, python3 and a free port 8080.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/node-bench.sh"
binaries=("$@")
if [ ${#binaries[@]} -eq 0 ]; then
  binaries=("$root/build/release/vedur-idovo")
  if base=$("$root/bench/base-build.sh"); then
    binaries+=("$base/vedur-idovo")
  else
    echo "growth.sh: the base could not be built; measuring this tree alone" >&2
  fi
fi
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_RUN:-3}
connections=${CONNECTIONS:-50}
. "$root/bench/cpus.sh"
node_cpu=$server_cpus
load_cpu=$load_cpus
echo "growth.sh: $("$root/bench/cpus.sh" describe)" >&2
need_tools growth.sh wrk curl taskset python3
need_free_port growth.sh
make_work_dir
write_restake_lua "$work/restake.lua"
sed -n '/^-- wrk prints percentiles/,$p' "$root/bench/lua/stake_new.lua" >>"$work/restake.lua"

# The p99, p99.9 and worst latency wrk printed, in milliseconds.
tail_ms() {
  python3 -c '
import re, sys
text = open(sys.argv[1]).read()
value, unit = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", text).groups()
further = re.search(r"tail: (\d+) us at 99.9%, (\d+) us at most", text)
print(float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit],
      int(further.group(1)) / 1000, int(further.group(2)) / 1000)' "$1"
}
# wrk's count of requests, and of replies that were not 2xx or 3xx.
counts() {
  python3 -c '
import re, sys
text = open(sys.argv[1]).read()
bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print(re.search(r"(\d+) requests in", text).group(1), bad.group(1) if bad else 0)' "$1"
}

# One measured run of one binary: "p99-new p99.9-new max-new p99-restake p99.9-restake
# max-restake" in ms, then "new-requests restake-requests refused".
measure() {
  taskset -c "$node_cpu" "$1" 2>"$work/node.log" &
  node=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null -X OPTIONS http://127.0.0.1:8080/claim-rewards && break
    sleep 0.05
  done
  # Addresses of this round only: the node is fresh each time, but a distinct prefix is free.
  sed "s/PREFIX/new-$2/" "$root/bench/lua/stake_new.lua" >"$work/new.lua"
  taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"${seconds}s" --latency \
    -s "$work/restake.lua" http://127.0.0.1:8080/stake >"$work/restake.out"
  taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"${seconds}s" --latency -s "$work/new.lua" \
    http://127.0.0.1:8080/stake >"$work/new.out"
  kill "$node"
  wait "$node" 2>/dev/null || true
  node=""
  read -r new_requests new_bad < <(counts "$work/new.out")
  read -r restake_requests restake_bad < <(counts "$work/restake.out")
  echo "$(tail_ms "$work/new.out") $(tail_ms "$work/restake.out") $new_requests" \
    "$restake_requests $((new_bad + restake_bad))"
}

echo "growth.sh: $(uptime)"
declare -A results
for round in $(seq "$rounds"); do
  for i in "${!binaries[@]}"; do
    results[$i]+="$(measure "${binaries[$i]}" "$round")"$'\n'
  done
done
for i in "${!binaries[@]}"; do
  printf '%s\n' "${results[$i]}" | python3 -c '
import statistics, sys
name, seconds = sys.argv[1], float(sys.argv[2])
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
med = lambda k: statistics.median(r[k] for r in rows)
ratios = sorted(r[0] / r[3] for r in rows)
print(f"{name}: p99 new validator {med(0):.2f} ms, re-stake {med(3):.2f} ms, "
      f"ratio {statistics.median(ratios):.2f} (rounds {ratios[0]:.2f} to {ratios[-1]:.2f}; goal <= 2); "
      f"p99.9 {med(1):.2f} / {med(4):.2f} ms, worst {med(2):.2f} / {med(5):.2f} ms; "
      f"{med(6) / seconds:,.0f} new validators/s, {med(7) / seconds:,.0f} re-stakes/s; "
      f"{int(sum(r[8] for r in rows))} refused; medians of {len(rows)}")
' "${binaries[$i]}" "$seconds"
done
