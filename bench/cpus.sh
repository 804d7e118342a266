#!/usr/bin/env bash
# The CPUs the benches pin the load generator and the server to, for bench/http.sh,
# bench/growth.sh and `make bench`'s bench/syscalls.sh runs. Sourced, it sets load_cpus and
# server_cpus; run as `bench/cpus.sh pin` it prints "SERVER:LOAD", as bench/syscalls.sh's PIN
# takes it, and as `bench/cpus.sh describe` one line saying which were used.
#
# Environment: BENCH_LOAD_CPUS and BENCH_SERVER_CPUS, CPU lists as taskset takes them ("3",
# "4-5"). Unset, the first two CPUs this process may run on: 0 and 1 on an unrestricted machine,
# and under `taskset -c 11-12 make bench`, 11 and 12, so a run stays on the CPUs it was given.
bench_cpus_allowed() {
  python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'
}

bench_cpus_choose() {
  local allowed
  read -r -a allowed <<<"$(bench_cpus_allowed)"
  if [ -z "${BENCH_LOAD_CPUS:-}" ] || [ -z "${BENCH_SERVER_CPUS:-}" ]; then
    if [ "${#allowed[@]}" -lt 2 ]; then
      echo "bench/cpus.sh: needs two CPUs, one for the load generator and one for the server;" \
        "this process may run on ${allowed[*]} (set BENCH_LOAD_CPUS and BENCH_SERVER_CPUS)" >&2
      return 1
    fi
  fi
  load_cpus=${BENCH_LOAD_CPUS:-${allowed[0]}}
  server_cpus=${BENCH_SERVER_CPUS:-${allowed[1]}}
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  bench_cpus_choose
  case "${1:-}" in
    pin) echo "$server_cpus:$load_cpus" ;;
    describe) echo "load generator on CPUs $load_cpus, server on CPUs $server_cpus" ;;
    *) echo "usage: bench/cpus.sh pin|describe" >&2; exit 2 ;;
  esac
else
  bench_cpus_choose || exit 1
fi
