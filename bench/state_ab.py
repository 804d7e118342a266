#!/usr/bin/env python3
"""StakeTokens against an earlier tree, in one run.

This machine's speed swings by a third from one run to the next, so a figure measured today
cannot be set beside one measured last week. This builds `state_bench` from an earlier commit
in a temporary worktree, then runs it and today's build in turn, ROUNDS times each, and prints
the medians with their ranges and today's average over the base's (goal: at most 1.10).

The base defaults to 6bf6e13, the tree before the keyed hash and the memory budget: the cost of
both is what the ratio shows. A clone without that commit (a shallow one) skips the comparison
and says so; the run fails only when a build or a bench fails.

Environment: BASE (a commit), ROUNDS (7), NOW (default build/release/bench/state_bench).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE = os.environ.get("BASE", "6bf6e13")
ROUNDS = int(os.environ.get("ROUNDS", "7"))
NOW = os.environ.get("NOW", os.path.join(ROOT, "build", "release", "bench", "state_bench"))
GOAL = 1.10


def die(message):
    sys.exit(f"bench/state_ab.py: {message}")


def run(args, **kwargs):
    # The base is built as it was written: warnings it had are not errors here.
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env, **kwargs)


def build_base(workdir):
    tree = os.path.join(workdir, "tree")
    run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, BASE])
    try:
        build = os.path.join(tree, "build")
        run(["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release"])
        run(["cmake", "--build", build, "--target", "state_bench", "-j", str(os.cpu_count() or 1)])
        binary = os.path.join(workdir, "state_bench-base")
        shutil.copy(os.path.join(build, "bench", "state_bench"), binary)
        return binary
    finally:
        run(["git", "-C", ROOT, "worktree", "remove", "--force", tree])


def figures(binary):
    out = run([binary]).stdout
    average = re.search(r"StakeTokens\s+(\d+) ns/call", out)
    split = re.search(r"of which\s+(\d+) ns per validator, (\d+) ns per delegation", out)
    if not average or not split:
        die(f"{binary} printed no StakeTokens figures:\n{out}")
    return int(average.group(1)), int(split.group(1)), int(split.group(2))


def summary(values):
    return f"{statistics.median(values):.0f} ({min(values)}-{max(values)})"


def main():
    if not os.access(NOW, os.X_OK):
        die(f"{NOW} is missing: run `make test` or `make bench` first")
    known = subprocess.run(["git", "-C", ROOT, "cat-file", "-e", BASE + "^{commit}"],
                           capture_output=True)
    if known.returncode != 0:
        print(f"state A/B: skipped, commit {BASE} is not in this clone's history")
        return
    with tempfile.TemporaryDirectory(prefix="vedur-state-ab-") as workdir:
        try:
            base = build_base(workdir)
        except subprocess.CalledProcessError as e:
            die(f"building {BASE}'s state_bench failed: {' '.join(e.cmd)}\n{e.stderr}")
        runs = {"base": [], "now": []}
        for _ in range(ROUNDS):
            for name, binary in (("base", base), ("now", NOW)):
                runs[name].append(figures(binary))
    print(f"StakeTokens, {BASE} (base) against this tree (now), {ROUNDS} alternating rounds, "
          "medians (range):")
    for name in ("base", "now"):
        average, validator, delegation = zip(*runs[name])
        print(f"  {name:4}  {summary(average)} ns/call, {summary(validator)} per validator, "
              f"{summary(delegation)} per delegation")
    ratio = (statistics.median(r[0] for r in runs["now"]) /
             statistics.median(r[0] for r in runs["base"]))
    verdict = "ok" if ratio <= GOAL else "ABOVE GOAL"
    print(f"  now / base {ratio:.2f}x   goal <= {GOAL:.2f}   {verdict}")


if __name__ == "__main__":
    main()
