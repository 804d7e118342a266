#!/usr/bin/env bash
# Builds an earlier commit's release node and state_bench once, so that a benchmark can run them
# beside this tree's in the same run: figures from different days on this machine do not compare.
# Prints the directory holding both binaries; a later call for the same commit reuses it.
#
#   bench/base-build.sh [COMMIT]     (default: $BASE, else dafb725, where scaling work began)
# Fails, saying so, when the commit is not in this clone (a shallow one): callers skip the base.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-${BASE:-dafb725}}
sha=$(git -C "$root" rev-parse --verify -q "$commit^{commit}") || {
  echo "base-build.sh: commit $commit is not in this clone's history" >&2
  exit 1
}
out="$root/build/base/${sha:0:12}"
if [ -x "$out/vedur-idovo" ] && [ -x "$out/state_bench" ]; then
  echo "$out"
  exit 0
fi
work=$(mktemp -d)
cleanup() {
  git -C "$root" worktree remove --force "$work/tree" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
git -C "$root" worktree add --detach "$work/tree" "$sha" >/dev/null 2>&1
# The base is built as it was written: warnings it had are not errors here.
env -u CI cmake -S "$work/tree" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  exit 1
}
env -u CI cmake --build "$work/build" -j "${JOBS:-$(nproc)}" --target vedur-idovo state_bench \
  >"$work/build.log" 2>&1 || {
  tail -50 "$work/build.log" >&2
  exit 1
}
mkdir -p "$out"
cp "$work/build/vedur-idovo" "$work/build/bench/state_bench" "$out/"
echo "$out"
