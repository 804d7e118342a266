#!/usr/bin/env bash
# HTTP throughput, latency, CPU per request and idle memory per connection of the node, each as
# a ratio to nginx answering the same requests with the same replies, measured in the same run;
# and the same figures for the node as it was at an earlier commit (the base: dafb725, where the
# scaling work began), so that a change is read against both nginx and where it started from.
#
# The node runs as built (it always listens on 8080, so the script refuses to run while that
# port is taken); nginx runs with one process, no access log, on 127.0.0.1:$NGINX_PORT. The base
# is built once by bench/base-build.sh; it listens on 8080 too, so it and this tree's node never
# run at once: each round, the three servers take turns (this tree's node, nginx, the base; the
# next round in the opposite order), each turn running every case, and a node process is
# started, filled and stopped as its turns come. Where base-build.sh cannot build the base (a
# shallow clone), the run goes on without it and says so. The load generator and the server
# under test are pinned to different cores; medians of the rounds are reported.
#
# Adding a request type: add a line to CASES below, and make the nginx configuration
# (bench/nginx-conf.sh) give the same reply for it.
#
# The medians are also written to $BENCH_OUT/http.tsv, from which bench/charts.sh draws the
# performance document's chart; the base's columns follow nginx's, so readers of the first
# seven columns see the same table as before.
#
# Environment: BINARY (default build/release/vedur-idovo), BASE (the base's commit, dafb725;
# "none" runs without it), BASE_BINARY (a node already built to stand as the base: BASE then
# only names it), ROUNDS (3), SECONDS_PER_RUN (4), CONNECTIONS (50), IDLE_CONNECTIONS (5000),
# NGINX_PORT (18080), BENCH_OUT (build/bench), BENCH_LOAD_CPUS and BENCH_SERVER_CPUS (wrk's
# CPUs and the servers'; bench/cpus.sh: else the first two CPUs this process may run on).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${BINARY:-$root/build/release/vedur-idovo}
rounds=${ROUNDS:-3}
# 4 s rather than 5 since the base joined: three servers, and a node started and filled for
# each run of turns, kept the whole run within half as long again as with two.
seconds=${SECONDS_PER_RUN:-4}
connections=${CONNECTIONS:-50}
idle_connections=${IDLE_CONNECTIONS:-5000}
nginx_port=${NGINX_PORT:-18080}
bench_out=${BENCH_OUT:-$root/build/bench}
node_port=8080

# name | method | path | request body (sent as application/json when not empty) | generator
# A generator (bench/lua/<name>.lua) builds each request itself, so every request can differ;
# the path and body given here are then a sample request used to compare the two replies.
CASES=(
  "options_stake|OPTIONS|/stake|"
  "not_found|GET|/nope|"
  "stake|POST|/stake|{\"address\":\"sample\",\"stakeType\":\"validator\",\"amount\":1000}|stake_distinct"
  "unstake|POST|/unstake|{\"address\":\"bench-unstaker\",\"amount\":0}|"
  "claim_none|GET|/claim-rewards?address=nobody|"
  "claim_paid|GET|/claim-rewards?address=sample||claim_next"
)
# Addresses staked as validators before the distribution, so that claim_paid finds a paid
# address for every request; its runs are kept short enough not to run out of them.
prestake_seconds=${PRESTAKE_SECONDS:-6}
claim_seconds=${CLAIM_SECONDS:-1}

. "$root/bench/nginx-conf.sh"

die() {
  echo "bench/http.sh: $*" >&2
  exit 1
}

for tool in wrk nginx taskset curl python3; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps bench installs it)"
done
if [ ! -x "$binary" ]; then
  echo "bench/http.sh: building $binary" >&2
  cmake --preset release >/dev/null
  cmake --build --preset release -j 2 --target vedur-idovo
fi
if (exec 3<>/dev/tcp/127.0.0.1/$node_port) 2>/dev/null; then
  die "port $node_port is in use; the node listens there and nothing else may during the run"
fi
# One CPU set for wrk, another for the server under test (bench/cpus.sh: from the environment,
# else the first two this process may run on).
. "$root/bench/cpus.sh"
load_cpu=$load_cpus
server_cpu=$server_cpus

# The base, built (or found built) before any server starts, so its build times nothing.
base=${BASE:-dafb725}
base_binary=${BASE_BINARY:-}
if [ "$base" = none ]; then
  base_binary=
elif [ -z "$base_binary" ]; then
  if base_dir=$(BASE=$base "$root/bench/base-build.sh"); then
    base_binary=$base_dir/vedur-idovo
  else
    echo "bench/http.sh: note: the base ($base) could not be built (above); running without it" >&2
  fi
fi
[ -z "$base_binary" ] || [ -x "$base_binary" ] || die "the base's node $base_binary is missing"
base_label=$(git -C "$root" rev-parse --short "$base^{commit}" 2>/dev/null || echo "$base")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

write_nginx_conf "$work/nginx.conf"
taskset -c $server_cpu nginx -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.out" &
nginx_pid=$!
pids+=("$nginx_pid")

wait_for() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
wait_for "$nginx_port" || die "nginx did not start: $(cat "$work/nginx.out" "$work/nginx-error.log" 2>/dev/null)"

# wrk's own script for a case: a generator with its placeholders filled in, or a fixed request.
write_case_lua() { # name method path body generator prefix start
  if [ -n "$5" ]; then
    sed -e "s/PREFIX/$6/g" -e "s/AMOUNT/${8:-1000}/g" -e "s/START/${7:-0}/g" \
      "$root/bench/lua/$5.lua" >"$work/$1.lua"
    return
  fi
  {
    echo "wrk.method = \"$2\""
    echo "wrk.path = \"$3\""
    if [ -n "$4" ]; then
      printf 'wrk.body = [==[%s]==]\n' "$4"
      echo 'wrk.headers["Content-Type"] = "application/json"'
    fi
  } >"$work/$1.lua"
}

requests_done() { sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$1"; }

# What the charts name as this run: when, from which commit (marked when the sources differed
# from it), against which base, and how loaded the machine was as it began.
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- src CMakeLists.txt bench 2>/dev/null || commit="$commit+changes"
base_note=
[ -z "$base_binary" ] || base_note=", base $base_label"
run_line="# run: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit$base_note, load average $(cut -d' ' -f1-3 /proc/loadavg), wrk on CPUs $load_cpu, servers on CPUs $server_cpu"

# Idle keep-alive connections: "KiB-per-connection VmRSS-before VmRSS-after".
idle_kib() {
  "$root/bench/idle_kib.py" "$1" "$2" "$idle_connections"
}

# The node process on 8080 (this tree's or the base's), started and filled by start_node.
running=
node_pid=
paid=0
claimed=0

# Starts a fresh node of the kind given, makes the state the cases need before its distribution
# ten seconds after start (the sample addresses, the unstaker, and validators c1, c2, ... of
# 1,000,000 each, so that each is paid), then checks that it and nginx give each case's sample
# request the same status.
start_node() { # node|base
  local exe=$binary
  [ "$1" = base ] && exe=$base_binary
  taskset -c $server_cpu "$exe" 2>"$work/$1.log" &
  node_pid=$!
  pids+=("$node_pid")
  running=$1
  local started
  started=$(date +%s)
  wait_for $node_port || die "the $1 node did not start: $(cat "$work/$1.log")"
  for address in sample bench-unstaker; do
    curl -s -o /dev/null -X POST --data-binary \
      "{\"address\":\"$address\",\"stakeType\":\"validator\",\"amount\":1000000}" \
      "http://127.0.0.1:$node_port/stake"
  done
  write_case_lua prestake POST /stake "" stake_distinct c 0 1000000
  taskset -c $load_cpu wrk -t1 -c"$connections" -d"${prestake_seconds}s" -s "$work/prestake.lua" \
    "http://127.0.0.1:$node_port" >"$work/prestake.out"
  # Requests still in flight when wrk stopped may not have been served; leave them out.
  # wrk builds a connection's first request before it is sent, and not every one of those is:
  # the claims start past the first hundred addresses.
  paid=$(($(requests_done "$work/prestake.out") - connections))
  [ "$paid" -gt 100 ] || die "$1: staking the paid validators failed: $(cat "$work/prestake.out")"
  while [ $(($(date +%s) - started)) -lt 12 ]; do sleep 0.5; done
  grep -q "Distributing rewards for epoch 1" "$work/$1.log" || die "the $1 node did not distribute"
  claimed=100

  local case_line name method path body generator statuses port args
  for case_line in "${CASES[@]}"; do
    IFS='|' read -r name method path body generator <<<"$case_line"
    statuses=()
    for port in $node_port "$nginx_port"; do
      args=(-s -o /dev/null -w '%{http_code}' -X "$method")
      [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
      statuses+=("$(curl "${args[@]}" "http://127.0.0.1:$port$path")")
    done
    [ "${statuses[0]}" = "${statuses[1]}" ] || die "$name: the $1 node answers ${statuses[0]}," \
      "nginx ${statuses[1]}; make the nginx reply match"
  done
}

# Stops the node process; the idle connections are measured on the last process of each kind,
# after all its turns, as they were on the single node process before the base joined.
stop_node() { # measure-idle?
  [ -n "$running" ] || return 0
  [ "$1" = yes ] && idle[$running]=$(idle_kib "$node_pid" $node_port)
  kill "$node_pid" 2>/dev/null || die "the $running node had stopped: $(tail -5 "$work/$running.log")"
  wait "$node_pid" 2>/dev/null || true
  pids=("$nginx_pid")
  running=
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Each round the servers take turns, nginx between the two nodes, and the next round in the
# opposite order, so that drift in the machine's load falls alike on all three; a node process
# lives across the round boundary where its turns meet, which saves a start and its 12 s.
turns=()
for round in $(seq "$rounds"); do
  order=(node nginx)
  [ -z "$base_binary" ] || order+=(base)
  if [ $((round % 2)) = 0 ]; then
    reversed=()
    for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
    order=("${reversed[@]}")
  fi
  for target in "${order[@]}"; do turns+=("$round:$target"); done
done
declare -A idle last_turn
for i in "${!turns[@]}"; do last_turn[${turns[i]#*:}]=$i; done

results="$work/results"
: >"$results"
for i in "${!turns[@]}"; do
  round=${turns[i]%%:*} target=${turns[i]#*:}
  if [ "$target" = nginx ]; then
    pid=$nginx_pid port=$nginx_port
  else
    if [ "$running" != "$target" ]; then
      if [ -n "$running" ]; then
        measure=no
        [ "${last_turn[$running]}" -lt "$i" ] && measure=yes
        stop_node $measure
      fi
      start_node "$target"
    fi
    pid=$node_pid port=$node_port
  fi
  for case_line in "${CASES[@]}"; do
    IFS='|' read -r name method path body generator <<<"$case_line"
    run_seconds=$seconds
    [ "$generator" = claim_next ] && run_seconds=$claim_seconds
    write_case_lua "$name" "$method" "$path" "$body" "$generator" "r$round$target-" "$claimed"
    before=$(cpu_ticks "$pid")
    taskset -c $load_cpu wrk -t1 -c"$connections" -d"${run_seconds}s" --latency \
      -s "$work/$name.lua" "http://127.0.0.1:$port" >"$work/wrk.out"
    after=$(cpu_ticks "$pid")
    grep -q "Socket errors" "$work/wrk.out" && { cat "$work/wrk.out" >&2; die "$name on $target: socket errors"; }
    echo "$name $target $round $((after - before)) $(tr '\n' ' ' <"$work/wrk.out")" >>"$results"
    if [ "$generator" = claim_next ] && [ "$target" != nginx ]; then
      claimed=$((claimed + $(requests_done "$work/wrk.out")))
      [ "$claimed" -le "$paid" ] || echo "bench/http.sh: note: $target ran out of paid addresses" \
        "($claimed claimed of $paid); the rest were refused" >&2
    fi
  done
done
stop_node yes
idle[nginx]=$(idle_kib "$nginx_pid" "$nginx_port")

mkdir -p "$bench_out"
python3 - "$results" "$(getconf CLK_TCK)" "$connections" "$seconds" "$rounds" "$bench_out/http.tsv" \
  "$run_line" "$base_label" "${idle[node]}" "${idle[nginx]}" "${idle[base]:-}" <<'EOF'
import re, statistics, sys
results, hz, connections, seconds, rounds, table, run_line, base_label = sys.argv[1:9]
hz = int(hz)
idle = {server: text.split() for server, text in zip(("node", "nginx", "base"), sys.argv[9:12])}
# The requests as a reader knows them, for the chart.
titles = {
    "options_stake": "OPTIONS /stake", "not_found": "GET /nope (404)",
    "stake": "POST /stake (new validator)", "unstake": "POST /unstake",
    "claim_none": "GET /claim-rewards (refused)", "claim_paid": "GET /claim-rewards (paid)",
}

def micros(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]

runs = {}
for line in open(results):
    name, target, _round, ticks, out = line.split(" ", 4)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    runs.setdefault((name, target), []).append({
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": micros(re.search(r"\s50%\s+(\S+)", out).group(1)),
        "p99": micros(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "cpu": int(ticks) / hz * 1e6 / requests,
        "refused": int((re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out) or [0, 0])[1]),
        "requests": requests,
    })
has_base = any(target == "base" for _, target in runs)

# The goals, each a test of one server's median against nginx's.
goals = {
    "rps": (">= 0.9x nginx", lambda server, nginx: server >= 0.9 * nginx),
    "p50": ("", None),
    "p99": ("<= nginx + 300us", lambda server, nginx: server <= nginx + 300),
    "cpu": ("<= 1.10x nginx", lambda server, nginx: server <= 1.10 * nginx),
}
labels = {"rps": "requests/s", "p50": "p50 us", "p99": "p99 us", "cpu": "CPU us/request"}

def verdict(metric, server, nginx):
    test = goals[metric][1]
    return "" if test is None else ("met" if test(server, nginx) else "MISSED")

print(f"\nHTTP: {connections} keep-alive connections, {rounds} rounds x {seconds} s, medians; "
      "ratio = node / nginx")
if has_base:
    print(f"base = the node built from {base_label}; base ratio = base / nginx; "
          "vs base = node / base")
    print(f"{'case':<15}{'metric':<16}{'node':>10}{'nginx':>10}{'ratio':>7}{'base':>10}"
          f"{'base ratio':>11}{'vs base':>9}  {'goal':<18}{'node':<7}{'base'}")
else:
    print("base: not measured in this run")
    print(f"{'case':<15}{'metric':<16}{'node':>10}{'nginx':>10}{'ratio':>7}  {'goal':<18}{'node'}")
with open(table, "w") as tsv:
    tsv.write(run_line + "\n")
    # The base's columns come last, so that readers of the first seven keep working.
    servers = ("node", "nginx", "base") if has_base else ("node", "nginx")
    # Then the lowest and highest round of each, for the chart's ranges.
    tsv.write("request\tnode_rps\tnginx_rps\tnode_cpu_us\tnginx_cpu_us\tnode_p99_us\tnginx_p99_us"
              + ("\tbase_rps\tbase_cpu_us\tbase_p99_us" if has_base else "")
              + "".join(f"\t{s}_{m}_{end}" for s in servers for m in ("rps", "cpu_us")
                        for end in ("lo", "hi")) + "\n")
    for name in dict.fromkeys(n for n, _ in runs):
        medians = {}
        for metric in ("rps", "p50", "p99", "cpu"):
            m = {server: statistics.median(r[metric] for r in runs[(name, server)])
                 for server in ("node", "nginx", "base") if (name, server) in runs}
            medians[metric] = m
            node, nginx = m["node"], m["nginx"]
            line = f"{name:<15}{labels[metric]:<16}{node:>10.2f}{nginx:>10.2f}{node / nginx:>7.2f}"
            if has_base:
                base = m["base"]
                line += (f"{base:>10.2f}{base / nginx:>11.2f}{node / base:>9.2f}  "
                         f"{goals[metric][0]:<18}{verdict(metric, node, nginx):<7}"
                         f"{verdict(metric, base, nginx)}")
            else:
                line += f"  {goals[metric][0]:<18}{verdict(metric, node, nginx)}"
            print(line.rstrip())
        tsv.write(f"\"{titles.get(name, name)}\"\t{medians['rps']['node']:.0f}\t"
                  f"{medians['rps']['nginx']:.0f}\t{medians['cpu']['node']:.2f}\t"
                  f"{medians['cpu']['nginx']:.2f}\t{medians['p99']['node']:.0f}\t"
                  f"{medians['p99']['nginx']:.0f}")
        if has_base:
            tsv.write(f"\t{medians['rps']['base']:.0f}\t{medians['cpu']['base']:.2f}\t"
                      f"{medians['p99']['base']:.0f}")
        for server in servers:
            for metric in ("rps", "cpu"):
                values = [r[metric] for r in runs[(name, server)]]
                tsv.write(f"\t{min(values):.2f}\t{max(values):.2f}")
        tsv.write("\n")
for (name, target), rs in runs.items():
    refused = sum(r["refused"] for r in rs)
    if refused and target != "nginx" and name in ("options_stake", "stake", "unstake", "claim_paid"):
        why = (": each claim takes the next paid address, and once a round has claimed every"
               " address staked for it the rest are answered 400 no rewards available"
               if name == "claim_paid" else "")
        print(f"note: {name}: {refused} of {sum(r['requests'] for r in rs)} {target} replies were "
              f"not 2xx{why}")
kib = {server: float(figures[0]) for server, figures in idle.items() if figures}
line = (f"{'idle':<15}{'KiB/connection':<16}{kib['node']:>10.2f}{kib['nginx']:>10.2f}"
        f"{kib['node'] / kib['nginx'] if kib['nginx'] else float('nan'):>7.2f}")
if has_base:
    line += (f"{kib['base']:>10.2f}{kib['base'] / kib['nginx'] if kib['nginx'] else float('nan'):>11.2f}"
             f"{kib['node'] / kib['base'] if kib['base'] else float('nan'):>9.2f}  {'<= 0.5 KiB':<18}"
             f"{'met' if kib['node'] <= 0.5 else 'MISSED':<7}{'met' if kib['base'] <= 0.5 else 'MISSED'}")
else:
    line += f"  {'<= 0.5 KiB':<18}{'met' if kib['node'] <= 0.5 else 'MISSED'}"
print(line)
print("Missed goals are reported only: the exit status stays 0, since a loaded machine's figures "
      "are no fault of the code.")
print("(VmRSS KiB before/after: "
      + ", ".join(f"{server} {figures[1]}/{figures[2]}" for server, figures in idle.items() if figures)
      + ")")
EOF
