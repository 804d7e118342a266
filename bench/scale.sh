#!/usr/bin/env bash
# How the node's throughput grows with the cores it is given, beside nginx on the same cores:
# for N = 1, 2, 4, ... (and 6 where there is room), the node pinned to N CPUs (its serving
# threads size themselves from its affinity), nginx with N workers bound one to each of the same
# CPUs, and the node built from an earlier commit (the base: c40131d), each in turn under wrk
# with 256 keep-alive connections on CPUs of its own. Three workloads: a new validator with
# every request (the registry grows), re-stakes of as many validators as connections (it does
# not), and a claim answered "no rewards available". Rounds interleave the three servers, in
# the opposite order each round; medians of the rounds are printed with each server's CPU time
# a request (from /proc, over the run), its p99, and its scaling over N = 1.
#
# CPUs: those this process may run on (so `taskset -c 2-9 bench/scale.sh` stays on 2-9). wrk
# takes the upper half, with as many threads as CPUs; the servers take CPUs from the bottom,
# leaving the first one to the rest of the machine where the lower half has a CPU to spare,
# and N goes only as far as wrk has at least as many CPUs as the server. On 15 CPUs: wrk on
# 8-14, servers on 1..N, N = 1, 2, 4, 6. On two CPUs only N = 1 runs; on one it cannot run.
#
# Port 8080: the node always listens there, so the run moves into a network namespace of its
# own (unshare --net, loopback up) where nothing else does; where that is not allowed, it runs
# beside the machine's other servers and refuses to start while 8080 is taken.
#
# Every run is of a fresh server process with fresh connections, so each run of a workload
# starts from the same empty state and pays the same start. A node run that would reach the
# distribution ten seconds after start (SECONDS_PER_RUN of 8 or more) first waits it out, as it
# would otherwise charge the run with paying millions of new validators.
#
# Environment: BINARY (build/release/vedur-idovo), BASE (c40131d; "none" leaves it out),
# BASE_BINARY (a node already built to stand as the base), ROUNDS (3), SECONDS_PER_RUN (4),
# CONNECTIONS (256), SCALE_N (the N to run, e.g. "1 4"; else chosen as above), NGINX_PORT
# (18080), BENCH_OUT (build/bench: the medians go to scale.tsv there, every run as measured to
# scale-runs.txt). Missed goals are reported, never the exit status.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
script=bench/scale.sh
say() { echo "$script: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# Into a network namespace of its own first, where root may make one. (Not a user namespace:
# nginx, root there, would hand its workers to a user the namespace does not map.)
if [ -z "${SCALE_NETNS:-}" ]; then
  if command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    export SCALE_NETNS="a network namespace of its own (unshare --net, loopback up)"
    # shellcheck disable=SC2016 # expanded by that shell, not this one
    exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
  export SCALE_NETNS="the machine's own network (no namespace could be made): port 8080 must be free"
fi

binary=${BINARY:-$root/build/release/vedur-idovo}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-4}
connections=${CONNECTIONS:-256}
nginx_port=${NGINX_PORT:-18080}
bench_out=${BENCH_OUT:-$root/build/bench}
node_port=8080

# "LOAD-CPUS SERVER-CPUS NMAX", the lists comma-separated, the server's in the order taken.
read -r load_list server_list nmax < <(python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
wrk = len(cpus) // 2
load, rest = cpus[len(cpus) - wrk:], cpus[:len(cpus) - wrk]
if len(rest) > wrk:
    rest = rest[1:]
print(",".join(map(str, load)) or "-", ",".join(map(str, rest)) or "-", min(wrk, len(rest)))')
if [ "$nmax" -lt 1 ]; then
  say "needs two CPUs, one for the server and one for wrk; this process may run on" \
    "$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))') only, so it does not run"
  exit 0
fi
IFS=, read -r -a server_cpus <<<"$server_list"
[ "$nmax" -gt 1 ] || say "note: two or three CPUs: only N = 1 fits (the server on CPU ${server_cpus[0]}, wrk on $load_list)"
wrk_cpus=$(echo "$load_list" | tr ',' '\n' | wc -l)
wrk_threads=$wrk_cpus
if [ -n "${SCALE_N:-}" ]; then
  read -r -a ns <<<"$SCALE_N"
  for n in "${ns[@]}"; do
    if [ "$n" -lt 1 ] || [ "$n" -gt "$nmax" ]; then
      die "SCALE_N: $n is out of reach: wrk's $wrk_cpus CPUs leave room for N = 1 to $nmax"
    fi
  done
else
  ns=()
  for ((n = 1; n <= nmax; n *= 2)); do ns+=("$n"); done
  if [ "$nmax" -ge 6 ]; then
    read -r -a ns <<<"$(printf '%s\n' "${ns[@]}" 6 | sort -n -u | tr '\n' ' ')"
  fi
fi
cpus_of() { # N: the first N server CPUs, as taskset takes them
  local list=("${server_cpus[@]:0:$1}")
  (IFS=,; echo "${list[*]}")
}

for tool in wrk nginx taskset curl python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps bench installs it)"
done
if [ ! -x "$binary" ]; then
  say "building $binary"
  cmake --preset release >/dev/null
  cmake --build --preset release -j 2 --target vedur-idovo
fi
if (exec 3<>/dev/tcp/127.0.0.1/$node_port) 2>/dev/null; then
  die "port $node_port is in use; the node listens there and nothing else may during the run"
fi

base=${BASE:-c40131d}
base_binary=${BASE_BINARY:-}
if [ "$base" = none ]; then
  base_binary=
elif [ -z "$base_binary" ]; then
  if base_dir=$("$root/bench/base-build.sh" "$base"); then
    base_binary=$base_dir/vedur-idovo
  else
    say "note: the base ($base) could not be built (above); running without it"
  fi
fi
[ -z "$base_binary" ] || [ -x "$base_binary" ] || die "the base's node $base_binary is missing"
base_label=$(git -C "$root" rev-parse --short "$base^{commit}" 2>/dev/null || echo "$base")

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ulimit -n "$(ulimit -Hn)"
. "$root/bench/nginx-conf.sh"

forget() { # pid: no longer running, so no longer to be stopped
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

wait_for() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# name | method | path | body: each workload and the sample request that shows its reply.
WORKLOADS=(
  "new|POST|/stake|{\"address\":\"sample\",\"stakeType\":\"validator\",\"amount\":1000}"
  "restake|POST|/stake|{\"address\":\"sample\",\"stakeType\":\"validator\",\"amount\":1000}"
  "claim_none|GET|/claim-rewards?address=nobody|"
)
per_thread=$((connections / wrk_threads))
[ "$per_thread" -ge 1 ] || die "CONNECTIONS ($connections) is fewer than wrk's $wrk_threads threads"
# wrk's script and the words after "--" for a workload's run.
wrk_args() { # workload prefix
  case $1 in
    new) sed "s/PREFIX/$2/g" "$root/bench/lua/stake_new.lua" >"$work/new.lua"
      echo "-s $work/new.lua http://127.0.0.1:PORT/stake" ;;
    restake) sed "s/PREFIX/$2/g" "$root/bench/lua/restake_own.lua" >"$work/restake.lua"
      echo "-s $work/restake.lua http://127.0.0.1:PORT/stake -- $per_thread" ;;
    claim_none) echo "http://127.0.0.1:PORT/claim-rewards?address=nobody" ;;
  esac
}

# The running nginx: its master, or its only process.
nginx_pid=
start_nginx() { # N
  local cpus
  read -r -a cpus <<<"$(cpus_of "$1" | tr ',' ' ')"
  write_nginx_conf "$work/nginx.conf" "${cpus[@]}"
  taskset -c "$(cpus_of "$1")" nginx -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.out" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_for "$nginx_port" || die "nginx did not start: $(cat "$work/nginx.out" "$work/nginx-error.log" 2>/dev/null)"
  # Every worker up before it is measured: a worker still starting takes no connections.
  local workers=0
  for _ in $(seq 100); do
    workers=$(pgrep -c -P "$nginx_pid" || true)
    [ "$workers" -ge "$1" ] && return 0
    sleep 0.05
  done
  die "nginx started $workers of $1 workers"
}
stop_nginx() {
  [ -n "$nginx_pid" ] || return 0
  kill "$nginx_pid"
  wait "$nginx_pid" 2>/dev/null || true
  forget "$nginx_pid"
  nginx_pid=
}

node_pid=
declare -A threads_seen
start_node() { # node|base N
  local exe=$binary
  [ "$1" = base ] && exe=$base_binary
  taskset -c "$(cpus_of "$2")" "$exe" 2>"$work/$1.log" &
  node_pid=$!
  pids+=("$node_pid")
  wait_for $node_port || die "the $1 node did not start: $(cat "$work/$1.log")"
  threads_seen[$1:$2]=$(find "/proc/$node_pid/task" -mindepth 1 -maxdepth 1 | wc -l)
  if [ $((seconds + 2)) -ge 10 ]; then
    for _ in $(seq 150); do
      grep -q "Distributing rewards for epoch 1" "$work/$1.log" && return 0
      sleep 0.1
    done
    die "the $1 node did not distribute: $(tail -3 "$work/$1.log")"
  fi
}
stop_node() {
  kill "$node_pid" 2>/dev/null || die "the node had stopped: $(tail -5 "$work"/*.log)"
  wait "$node_pid" 2>/dev/null || true
  forget "$node_pid"
  node_pid=
}

# "user system" clock ticks of a process and of its children (nginx's workers).
ticks() {
  local pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    cat "/proc/$pid/stat" 2>/dev/null || true
  done | awk '{ user += $14; kernel += $15 } END { print user + 0, kernel + 0 }'
}

# "user busy" clock ticks spent on the CPUs named (a list of single CPUs), by anything: busy
# is user, system, interrupts and steal. Less the server's own user time, the user ticks are
# what the machine's other work took from the server's CPUs during a run; on wrk's CPUs, busy
# says how near the load generator came to being the limit.
cpu_ticks() { # cpus
  awk -v want=",$1," '$1 ~ /^cpu[0-9]/ && index(want, "," substr($1, 4) ",") {
      user += $2 + $3; busy += $2 + $3 + $4 + $7 + $8 + $9 }
    END { print user + 0, busy + 0 }' /proc/stat
}

# Status and body of each workload's sample request on a port, one line each.
replies() { # port
  local line name method path body args
  for line in "${WORKLOADS[@]}"; do
    IFS='|' read -r name method path body <<<"$line"
    args=(-s -w ' %{http_code}' -X "$method")
    [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
    echo "$name: $(curl -m 5 "${args[@]}" "http://127.0.0.1:$1$path" | tr '\n' ' ')"
  done
}

# Before anything is measured: nginx and each node give every sample the same status and body.
start_nginx 1
replies "$nginx_port" >"$work/nginx.replies"
for kind in node ${base_binary:+base}; do
  start_node "$kind" 1
  replies $node_port >"$work/$kind.replies"
  stop_node
  diff "$work/nginx.replies" "$work/$kind.replies" >&2 ||
    die "the $kind node and nginx answer differently (above: nginx <, node >); make nginx's replies match"
done
stop_nginx

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- src CMakeLists.txt bench 2>/dev/null || commit="$commit+changes"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# One measured run: "workload N target round server-ticks others'-user-ticks wrk-CPUs'-busy-ticks
# wrk's output on one line".
measure() { # workload N target round
  local port=$nginx_port pid args before after wrk cpus busy_before busy_after
  local user_before system_before user_after system_after own others load_before load_after
  local _
  if [ "$3" = nginx ]; then
    start_nginx "$2"
    pid=$nginx_pid
  else
    start_node "$3" "$2"
    pid=$node_pid port=$node_port
  fi
  args=$(wrk_args "$1" "r$4n$2$3")
  cpus=$(cpus_of "$2")
  before=$(ticks "$pid")
  read -r busy_before _ < <(cpu_ticks "$cpus")
  read -r _ load_before < <(cpu_ticks "$load_list")
  # shellcheck disable=SC2086 # wrk's words, split on purpose
  timeout -k 2 $((seconds + 20)) taskset -c "$load_list" wrk -t"$wrk_threads" -c"$connections" \
    -d"${seconds}s" --latency ${args//PORT/$port} >"$work/wrk.out" 2>&1 &
  wrk=$!
  pids+=("$wrk")
  wait "$wrk" || die "wrk failed on $3 ($1, N = $2): $(cat "$work/wrk.out")"
  forget "$wrk"
  after=$(ticks "$pid")
  read -r busy_after _ < <(cpu_ticks "$cpus")
  read -r _ load_after < <(cpu_ticks "$load_list")
  if [ "$3" = nginx ]; then stop_nginx; else stop_node; fi
  read -r user_before system_before <<<"$before"
  read -r user_after system_after <<<"$after"
  own=$((user_after - user_before + system_after - system_before))
  others=$((busy_after - busy_before - (user_after - user_before)))
  echo "$1 $2 $3 $4 $own $others $((load_after - load_before)) $(tr '\n' ' ' <"$work/wrk.out")" \
    >>"$work/results"
}

servers=2
[ -z "$base_binary" ] || servers=3
[ $((seconds + 2)) -lt 10 ] ||
  say "note: runs of $seconds s would reach the distribution ten seconds after start; each node waits it out first"
say "$(date -u '+%H:%M:%S UTC'): N = ${ns[*]}, $rounds rounds of $seconds s for each of 3 workloads" \
  "and $servers servers"
: >"$work/results"
for round in $(seq "$rounds"); do
  order=(node nginx ${base_binary:+base})
  if [ $((round % 2)) = 0 ]; then
    reversed=()
    for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
    order=("${reversed[@]}")
  fi
  for n in "${ns[@]}"; do
    for target in "${order[@]}"; do
      for line in "${WORKLOADS[@]}"; do measure "${line%%|*}" "$n" "$target" "$round"; done
    done
  done
done

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
threads_line=
for n in "${ns[@]}"; do
  threads_line+=" N=$n: ${threads_seen[node:$n]}${base_binary:+ (base ${threads_seen[base:$n]:-?})};"
done
# The node's serving threads follow its CPUs: one more thread for each CPU more.
for kind in node ${base_binary:+base}; do
  first=${threads_seen[$kind:${ns[0]}]}
  for n in "${ns[@]}"; do
    [ $((${threads_seen[$kind:$n]} - first)) -eq $((n - ns[0])) ] ||
      threads_line+=" NOTE: the $kind's threads do not follow its CPUs at N=$n;"
  done
done
run_line="run: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit${base_binary:+, base $base_label},"
run_line+=" $(nproc --all) CPUs, wrk on $load_list ($wrk_threads threads, $((per_thread * wrk_threads)) connections),"
run_line+=" servers on $(cpus_of "${ns[-1]}") (the first N), load average $load_before before,"
run_line+=" $load_after after"
echo
echo "Scaling over cores: $rounds rounds x $seconds s, medians; $run_line"
echo "Network: $SCALE_NETNS. nginx: N workers, one bound to each server CPU."
echo "Threads of each node process (serving threads follow its CPUs):${threads_line%;}"
[ "$nmax" -gt 1 ] || echo "Only N = 1 fits: a server CPU and wrk's must not overlap, and wrk needs as many as the server."
mkdir -p "$bench_out"
# Every run as measured, for a second look at what the medians hide.
cp "$work/results" "$bench_out/scale-runs.txt"
python3 "$root/bench/scale_report.py" "$bench_out/scale-runs.txt" "$(getconf CLK_TCK)" "$bench_out/scale.tsv" \
  "# $run_line" "$base_label" "$wrk_cpus"
