# Shared by the benchmarks that start a node on port 8080 and drive it with wrk; sourced, not
# run. Each function takes the calling script's name first, for its messages.

# Fails unless every tool named is on the PATH.
need_tools() {
  local script=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$script: $tool is missing" >&2; exit 1; }
  done
}

# Fails when something already answers on port 8080: the node this script starts must be the
# one measured.
need_free_port() {
  if curl -s -o /dev/null -X OPTIONS http://127.0.0.1:8080/claim-rewards; then
    echo "$1: port 8080 is taken; run it where the port is free" >&2
    exit 1
  fi
}

# Makes $work, a directory removed at exit, and stops the node whose PID the script keeps in
# $node, if any, at exit too.
make_work_dir() {
  work=$(mktemp -d)
  node=""
  trap '[ -z "$node" ] || kill "$node" 2>/dev/null || true; rm -rf "$work"' EXIT
}

# Writes a wrk script to $1 whose every request re-stakes one validator: the state never grows.
write_restake_lua() {
  cat >"$1" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"address":"bench-restaker","stakeType":"validator","amount":1000}'
LUA
}
