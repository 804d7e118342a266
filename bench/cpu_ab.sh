#!/usr/bin/env bash
# CPU a request of node builds against each other and against nginx answering the same replies,
# on one core, for new-validator stakes, re-stakes of one address and claims refused with "no
# rewards". Every server runs at once, each node in a network namespace of its own (they all
# listen on 8080), so the runs can alternate every few seconds, round after round, without a
# node being started between them: on a machine others are using, drift then falls alike on
# every server, and each build is read against nginx's run of the same round (paired ratios;
# medians and quartiles). Runs as root (namespaces), under `unshare --net` itself:
#
#   unshare --net bench/cpu_ab.sh BINARY...
#
# Environment: ROUNDS (8), SECONDS_PER_RUN (2), CONNECTIONS (256), SERVER_CPU (0), LOAD_CPUS
# (7), WRK_THREADS (1), CASES ("new restake claim").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-8} seconds=${SECONDS_PER_RUN:-2} connections=${CONNECTIONS:-256}
server_cpu=${SERVER_CPU:-0} load_cpus=${LOAD_CPUS:-7} wrk_threads=${WRK_THREADS:-1}
cases=${CASES:-new restake claim}
[ $# -gt 0 ] || { echo "usage: unshare --net bench/cpu_ab.sh BINARY..." >&2; exit 1; }
for tool in wrk nginx nsenter unshare taskset curl python3; do
  command -v "$tool" >/dev/null || { echo "bench/cpu_ab.sh: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
ip link set lo up

# nginx's replies are the node's, fields included: the configuration the other HTTP benches use.
nginx_port=18080
. "$root/bench/nginx-conf.sh"
write_nginx_conf "$work/nginx.conf"
# Each request built by the script, as for new validators, so the three cases are sent alike.
cat >"$work/restake.lua" <<'LUA'
local req
request = function()
  req = req or wrk.format("POST", "/stake", {["Content-Type"] = "application/json"},
    '{"address":"bench-restaker","stakeType":"validator","amount":1000}')
  return req
end
LUA
echo 'wrk.path = "/claim-rewards?address=nobody"' >"$work/claim.lua"

taskset -c "$server_cpu" nginx -c "$work/nginx.conf" -p "$work" 2>"$work/nginx.out" &
pids+=($!)
declare -A pid_of
targets=()
for i in $(seq 0 $(($# - 1))); do
  binary=${*:$((i + 1)):1}
  unshare --net sh -c "ip link set lo up && exec taskset -c $server_cpu $binary" \
    2>"$work/b$i.log" &
  pids+=($!)
  pid_of[b$i]=$!
  targets+=("b$i")
done
pid_of[nginx]=${pids[0]}
targets+=(nginx)
sleep 1.5

# Runs a command where target $1 is reached on 127.0.0.1.
in_target() {
  local target=$1
  shift
  if [ "$target" = nginx ]; then "$@"; else nsenter --net="/proc/${pid_of[$target]}/ns/net" "$@"; fi
}
url_of() { if [ "$1" = nginx ]; then echo http://127.0.0.1:18080; else echo http://127.0.0.1:8080; fi; }
for target in "${targets[@]}"; do
  in_target "$target" curl -s -o /dev/null --retry 20 --retry-connrefused --retry-delay 0 -X POST \
    --data-binary '{"address":"bench-restaker","stakeType":"validator","amount":1000}' \
    "$(url_of "$target")/stake"
done
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

: >"$work/results"
for round in $(seq "$rounds"); do
  order=("${targets[@]}")
  if [ $((round % 2)) = 0 ]; then
    order=()
    for ((k = ${#targets[@]} - 1; k >= 0; k--)); do order+=("${targets[k]}"); done
  fi
  for name in $cases; do
    for target in "${order[@]}"; do
      [ "$name" = new ] && sed -e "s/PREFIX/r$round$target-/" -e "s/AMOUNT/1000/" \
        "$root/bench/lua/stake_distinct.lua" >"$work/new.lua"
      before=$(ticks "${pid_of[$target]}")
      in_target "$target" taskset -c "$load_cpus" wrk -t"$wrk_threads" -c"$connections" \
        -d"${seconds}s" --latency -s "$work/$name.lua" "$(url_of "$target")" >"$work/wrk.out"
      after=$(ticks "${pid_of[$target]}")
      echo "$name $target $round $((after - before)) $(tr '\n' ' ' <"$work/wrk.out")" >>"$work/results"
    done
  done
done

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "servers on CPU $server_cpu, wrk ($wrk_threads threads, $connections connections) on $load_cpus"
python3 - "$work/results" "$(getconf CLK_TCK)" "$seconds" "$@" <<'PY'
import collections, re, statistics, sys
results, hz, seconds, binaries = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
runs = collections.defaultdict(dict)
for line in open(results):
    name, target, rnd, ticks, out = line.split(" ", 4)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = re.search(r"\s99%\s+(\S+)", out).group(1)
    runs[(name, target)][rnd] = (int(ticks) / hz * 1e6 / requests, requests / seconds, p99)
label = lambda t: "nginx" if t == "nginx" else binaries[int(t[1:])]

def spread(ratios):
    r = sorted(ratios)
    return f"{statistics.median(r):.3f} [{r[len(r) // 4]:.3f}..{r[3 * len(r) // 4]:.3f}]"

for name in dict.fromkeys(k[0] for k in runs):
    nginx = runs[(name, "nginx")]
    for target in dict.fromkeys(k[1] for k in runs):
        got = runs[(name, target)]
        cpu = statistics.median(v[0] for v in got.values())
        rps = statistics.median(v[1] for v in got.values())
        p99 = sorted(v[2] for v in got.values())[len(got) // 2]
        print(f"{name:8} {label(target)[-28:]:28} CPU {cpu:6.3f} us a request, / nginx "
              f"{spread(got[r][0] / nginx[r][0] for r in got)}, {rps:9.0f} req/s, p99 {p99}")
    for target in [t for t in dict.fromkeys(k[1] for k in runs) if t not in ("b0", "nginx")]:
        first = runs[(name, "b0")]
        print(f"{name:8} {label(target)[-28:]:28} / {label('b0')[-28:]}: "
              f"{spread(runs[(name, target)][r][0] / first[r][0] for r in first)}")
PY
