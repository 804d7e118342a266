#!/usr/bin/env bash
# HTTP throughput, latency, CPU per request and idle memory per connection of the node, each as
# a ratio to nginx answering the same requests with the same replies, measured in the same run.
#
# The node runs as built (it always listens on 8080, so the script refuses to run while that
# port is taken); nginx runs with one process, no access log, on 127.0.0.1:$NGINX_PORT. The load
# generator and the server under test are pinned to different cores, and the two servers take
# turns, case by case, over several short rounds; medians are reported.
#
# Adding a request type: add a line to CASES below, and make the nginx configuration (the
# heredoc in write_nginx_conf) give the same reply for it.
#
# The medians are also written to $BENCH_OUT/http.tsv, from which bench/charts.sh draws the
# performance document's chart.
#
# Environment: BINARY (default build/release/vedur-idovo), ROUNDS (3), SECONDS_PER_RUN (5),
# CONNECTIONS (50), IDLE_CONNECTIONS (5000), NGINX_PORT (18080), BENCH_OUT (build/bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${BINARY:-$root/build/release/vedur-idovo}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-5}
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

write_nginx_conf() {
  cat >"$1" <<EOF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 30000;
pid $work/nginx.pid;
error_log $work/nginx-error.log error;
events { worker_connections 20000; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /stake {
      if (\$request_method = OPTIONS) {
        add_header Access-Control-Allow-Origin "*" always;
        add_header Access-Control-Allow-Methods "POST, OPTIONS" always;
        add_header Access-Control-Allow-Headers "Content-Type" always;
        return 200;
      }
      if (\$request_method = POST) {
        add_header Access-Control-Allow-Origin "*" always;
        add_header Access-Control-Allow-Methods "POST, OPTIONS" always;
        add_header Access-Control-Allow-Headers "Content-Type" always;
        return 200 "Stake successful";
      }
      return 405;
    }
    location = /unstake {
      default_type "text/plain; charset=utf-8";
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "POST, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type" always;
      return 200 "Unstake successful";
    }
    location = /claim-rewards {
      if (\$arg_address = nobody) {
        rewrite ^ /claim-refused last;
      }
      default_type "application/json";
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "GET, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type" always;
      return 200 '[{"Address":"c1234567","Amount":122,"Epoch":1}]\n';
    }
    location = /claim-refused {
      internal;
      default_type "text/plain; charset=utf-8";
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "GET, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type" always;
      add_header X-Content-Type-Options nosniff always;
      return 400 "no rewards available\n";
    }
    location / {
      default_type "text/plain; charset=utf-8";
      add_header X-Content-Type-Options nosniff always;
      return 404 "404 page not found\n";
    }
  }
}
EOF
}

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
cpus=$(nproc)
[ "$cpus" -ge 2 ] || die "needs two CPUs: one for the load generator, one for the server"
load_cpu=0
server_cpu=1

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

taskset -c $server_cpu "$binary" 2>"$work/node.log" &
node_pid=$!
pids+=("$node_pid")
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
wait_for $node_port || die "the node did not start: $(cat "$work/node.log")"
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

# State the cases need, made before the distribution ten seconds after start: the sample
# addresses, the unstaker, and validators c1, c2, ... of 1,000,000 each, so that each is paid.
node_started=$(date +%s)
# What the charts name as this run: when, from which commit (marked when the sources differed
# from it), and how loaded the machine was as it began.
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD -- src CMakeLists.txt bench 2>/dev/null || commit="$commit+changes"
run_line="# run: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for address in sample bench-unstaker; do
  curl -s -o /dev/null -X POST --data-binary \
    "{\"address\":\"$address\",\"stakeType\":\"validator\",\"amount\":1000000}" \
    "http://127.0.0.1:$node_port/stake"
done
write_case_lua prestake POST /stake "" stake_distinct c 0 1000000
taskset -c $load_cpu wrk -t1 -c"$connections" -d"${prestake_seconds}s" -s "$work/prestake.lua" \
  "http://127.0.0.1:$node_port" >"$work/prestake.out"
# Requests still in flight when wrk stopped may not have been served; leave them out.
# wrk builds a connection's first request before it is sent, and not every one of those is: the
# claims start past the first hundred addresses.
paid=$(($(requests_done "$work/prestake.out") - connections))
[ "$paid" -gt 100 ] || die "staking the paid validators failed: $(cat "$work/prestake.out")"
while [ $(($(date +%s) - node_started)) -lt 12 ]; do sleep 0.5; done
grep -q "Distributing rewards for epoch 1" "$work/node.log" || die "the node did not distribute"
claimed=100

# A check that both servers give each case's sample request the same status.
for case_line in "${CASES[@]}"; do
  IFS='|' read -r name method path body generator <<<"$case_line"
  statuses=()
  for port in $node_port "$nginx_port"; do
    args=(-s -o /dev/null -w '%{http_code}' -X "$method")
    [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
    statuses+=("$(curl "${args[@]}" "http://127.0.0.1:$port$path")")
  done
  [ "${statuses[0]}" = "${statuses[1]}" ] ||
    die "$name: the node answers ${statuses[0]}, nginx ${statuses[1]}; make the nginx reply match"
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

results="$work/results"
: >"$results"
for round in $(seq "$rounds"); do
  for case_line in "${CASES[@]}"; do
    IFS='|' read -r name method path body generator <<<"$case_line"
    for target in node nginx; do
      if [ $target = node ]; then pid=$node_pid port=$node_port; else pid=$nginx_pid port=$nginx_port; fi
      run_seconds=$seconds
      [ "$generator" = claim_next ] && run_seconds=$claim_seconds
      write_case_lua "$name" "$method" "$path" "$body" "$generator" "r$round$target-" "$claimed"
      before=$(cpu_ticks "$pid")
      taskset -c $load_cpu wrk -t1 -c"$connections" -d"${run_seconds}s" --latency \
        -s "$work/$name.lua" "http://127.0.0.1:$port" >"$work/wrk.out"
      after=$(cpu_ticks "$pid")
      grep -q "Socket errors" "$work/wrk.out" && { cat "$work/wrk.out" >&2; die "$name on $target: socket errors"; }
      echo "$name $target $round $((after - before)) $(tr '\n' ' ' <"$work/wrk.out")" >>"$results"
      if [ "$generator" = claim_next ] && [ $target = node ]; then
        claimed=$((claimed + $(requests_done "$work/wrk.out")))
      fi
    done
  done
done

# Idle keep-alive connections: each sends one request, reads its reply, then stays open.
idle_kib() {
  python3 - "$1" "$2" "$idle_connections" <<'EOF'
import resource, socket, sys, time
pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
request = b"OPTIONS /stake HTTP/1.1\r\nHost: bench\r\n\r\n"
time.sleep(0.5)
before = rss()
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed before the reply")
        reply += chunk
    held.append(s)
time.sleep(1.0)
after = rss()
print(f"{(after - before) / count:.2f} {before} {after}")
EOF
}
node_idle=$(idle_kib "$node_pid" $node_port)
nginx_idle=$(idle_kib "$nginx_pid" "$nginx_port")

mkdir -p "$bench_out"
python3 - "$results" "$node_idle" "$nginx_idle" "$(getconf CLK_TCK)" "$connections" "$seconds" "$rounds" \
  "$bench_out/http.tsv" "$run_line" <<'EOF'
import re, statistics, sys
results, node_idle, nginx_idle, hz = sys.argv[1], sys.argv[2].split(), sys.argv[3].split(), int(sys.argv[4])
connections, seconds, rounds, table, run_line = sys.argv[5:10]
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

print(f"\nHTTP: {connections} keep-alive connections, {rounds} rounds x {seconds} s, medians; "
      "ratio = node / nginx")
print(f"{'case':<16}{'metric':<16}{'node':>12}{'nginx':>12}{'ratio':>8}  goal")
goals = {"rps": ">= 0.9", "p50": "", "p99": "", "cpu": "<= 1.2"}
labels = {"rps": "requests/s", "p50": "p50 us", "p99": "p99 us", "cpu": "CPU us/request"}
with open(table, "w") as tsv:
    tsv.write(run_line + "\n")
    tsv.write("request\tnode_rps\tnginx_rps\tnode_cpu_us\tnginx_cpu_us\tnode_p99_us\tnginx_p99_us\n")
    for name in dict.fromkeys(n for n, _ in runs):
        medians = {}
        for metric in ("rps", "p50", "p99", "cpu"):
            node = statistics.median(r[metric] for r in runs[(name, "node")])
            nginx = statistics.median(r[metric] for r in runs[(name, "nginx")])
            medians[metric] = (node, nginx)
            print(f"{name:<16}{labels[metric]:<16}{node:>12.2f}{nginx:>12.2f}{node / nginx:>8.2f}  "
                  f"{goals[metric]}")
        tsv.write(f"\"{titles.get(name, name)}\"\t{medians['rps'][0]:.0f}\t{medians['rps'][1]:.0f}\t"
                  f"{medians['cpu'][0]:.2f}\t{medians['cpu'][1]:.2f}\t"
                  f"{medians['p99'][0]:.0f}\t{medians['p99'][1]:.0f}\n")
for (name, target), rs in runs.items():
    refused = sum(r["refused"] for r in rs)
    if refused and target == "node" and name in ("options_stake", "stake", "unstake", "claim_paid"):
        print(f"note: {name}: {refused} of {sum(r['requests'] for r in rs)} node replies were "
              "not 2xx")
node_kib, nginx_kib = float(node_idle[0]), float(nginx_idle[0])
print(f"{'idle':<16}{'KiB/connection':<16}{node_kib:>12.2f}{nginx_kib:>12.2f}"
      f"{node_kib / nginx_kib if nginx_kib else float('nan'):>8.2f}  node <= 0.5")
print(f"(VmRSS KiB before/after: node {node_idle[1]}/{node_idle[2]}, "
      f"nginx {nginx_idle[1]}/{nginx_idle[2]})")
EOF
