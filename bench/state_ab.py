#!/usr/bin/env python3
"""The state figures against an earlier tree, in one run.

This machine's speed swings by a third from one run to the next, so a figure measured today
cannot be set beside one measured last week. This builds `state_bench` from an earlier commit
(bench/base-build.sh, which keeps it for the next run), then runs it and today's build in turn,
ROUNDS times each, and prints the medians with their ranges: StakeTokens per call (goal: today's
average at most 1.10 times the base's), the distribution, memory per stake, and one thread
against two.

The base defaults to 6bf6e13, the tree before the keyed hash and the memory budget: the cost of
both is what the ratio shows. A clone without that commit (a shallow one) skips the comparison
and says so; the run fails only when a build or a bench fails.

Environment: BASE (a commit), ROUNDS (7), NOW (default build/release/bench/state_bench).
"""
import math
import os
import re
import statistics
import subprocess
import sys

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


def build_base():
    out = run([os.path.join(ROOT, "bench", "base-build.sh"), BASE]).stdout.strip()
    return os.path.join(out, "state_bench")


def figures(binary):
    out = run([binary]).stdout
    average = re.search(r"StakeTokens\s+(\d+) ns/call", out)
    split = re.search(r"of which\s+(\d+) ns per validator, (\d+) ns per delegation", out)
    if not average or not split:
        die(f"{binary} printed no StakeTokens figures:\n{out}")
    distribution = re.search(r"DistributeRewards\s+([\d.]+) s", out)
    memory = re.search(r"memory after fill\s+(\d+) B/stake", out)
    threads = re.search(r"two threads staking\s+([\d.]+)x", out)
    restakes = re.search(r"re-stakes\s+([\d.]+)x", out)
    return (int(average.group(1)), int(split.group(1)), int(split.group(2)),
            float(distribution.group(1)) if distribution else float("nan"),
            int(memory.group(1)) if memory else float("nan"),
            float(threads.group(1)) if threads else float("nan"),
            float(restakes.group(1)) if restakes else float("nan"))


def median(values, form):
    known = [v for v in values if not math.isnan(v)]
    return form.format(statistics.median(known)) if known else "not measured by this build"


def spread(values):
    """A ratio's median and range, or what is missing: a build that predates the figure has none."""
    known = [v for v in values if not math.isnan(v)]
    if not known:
        return "not measured by this build"
    return f"{statistics.median(known):.2f}x one ({min(known):.2f}-{max(known):.2f})"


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
    try:
        base = build_base()
    except subprocess.CalledProcessError as e:
        die(f"building {BASE}'s state_bench failed: {' '.join(e.cmd)}\n{e.stderr}")
    runs = {"base": [], "now": []}
    for _ in range(ROUNDS):
        for name, binary in (("base", base), ("now", NOW)):
            runs[name].append(figures(binary))
    print(f"State figures, {BASE} (base) against this tree (now), {ROUNDS} alternating rounds, "
          "medians (range):")
    for name in ("base", "now"):
        average, validator, delegation, distribution, memory, threads, restakes = zip(*runs[name])
        print(f"  {name:4}  StakeTokens {summary(average)} ns/call, {summary(validator)} per "
              f"validator, {summary(delegation)} per delegation")
        print(f"        DistributeRewards {median(distribution, '{:.3f} s')}, memory "
              f"{median(memory, '{:.0f} B/stake')}, two threads {spread(threads)}, "
              f"re-staking {spread(restakes)}")
    ratio = (statistics.median(r[0] for r in runs["now"]) /
             statistics.median(r[0] for r in runs["base"]))
    verdict = "ok" if ratio <= GOAL else "MISSED (reported only: the exit status stays 0)"
    print(f"  now / base {ratio:.2f}x   goal <= {GOAL:.2f}   {verdict}")


if __name__ == "__main__":
    main()
