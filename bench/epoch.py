#!/usr/bin/env python3
"""The epoch boundary over HTTP: how long the registry stops answering while the distribution
ten seconds after start runs over a registry filled by clients.

A fresh release node is filled for its first FILL_SECONDS (8) by one wrk client
(bench/lua/epoch_fill.lua: new validators, delegations to earlier validators, unstakes and
claims, in turn). From PROBE_FROM (8.5 s) to PROBE_UNTIL (25 s) after start, one keep-alive
client sends GET /claim-rewards?address=<unknown> back to back and times each reply, taking
turns with a second connection that unstakes nothing for a staked validator, a call that goes
through the registry's lock. The worst of each is reported beside its goal of 50 ms; the run fails only when the measurement itself
could not be made (port 8080 taken, the node or wrk failing, no distribution seen).

Every probe's latency, with the moment it was sent, is written to $BENCH_OUT/epoch.tsv, from
which bench/charts.sh draws the latency over time across the distribution.

Environment: BINARY (default build/release/vedur-idovo), CONNECTIONS (50, the filler's
keep-alive connections), FILL_SECONDS, PROBE_FROM, PROBE_UNTIL, BENCH_OUT (build/bench).
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.environ.get("BINARY", os.path.join(ROOT, "build", "release", "vedur-idovo"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "50"))
FILL_SECONDS = float(os.environ.get("FILL_SECONDS", "8"))
PROBE_FROM = float(os.environ.get("PROBE_FROM", "8.5"))
PROBE_UNTIL = float(os.environ.get("PROBE_UNTIL", "25"))
BENCH_OUT = os.environ.get("BENCH_OUT", os.path.join(ROOT, "build", "bench"))
PORT = 8080
GOAL_MS = 50.0
UNKNOWN = "/claim-rewards?address=epoch-bench-unknown"
# Two probes take turns, each on a keep-alive connection of its own: a claim for an unknown
# address (the measure; the registry answers it from its address book alone), and an
# unstake of nothing by a staked validator, which goes through the registry's lock.
PROBE_VALIDATOR = "epoch-bench-probe"
PROBES = [
    ("claim, unknown address", "GET", UNKNOWN, None, 400, b"no rewards available\n"),
    ("unstake 0, staked validator", "POST", "/unstake",
     '{"address":"%s","amount":0}' % PROBE_VALIDATOR, 200, b"Unstake successful"),
]


def die(message):
    sys.exit(f"bench/epoch.py: {message}")


def port_taken():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def sleep_until(deadline):
    delay = deadline - time.perf_counter()
    if delay > 0:
        time.sleep(delay)


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    # Stopped from outside, the script still ends the processes it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench/epoch.py: stopped"))
    if not os.access(BINARY, os.X_OK):
        die(f"{BINARY} is missing; `make build` builds it")
    for tool in ("wrk",):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            die(f"{tool} is missing (scripts/install-deps bench installs it)")
    if port_taken():
        die(f"port {PORT} is in use; the node listens there and nothing else may during the run")

    # What the chart names as this run: when, from which commit, how loaded the machine was.
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    if subprocess.run(["git", "-C", ROOT, "diff", "--quiet", "HEAD", "--", "src", "CMakeLists.txt",
                       "bench"]).returncode:
        commit += "+changes"
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    run_line = (f"# run: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit {commit}, "
                f"load average {load}")

    work = tempfile.TemporaryDirectory()
    node_log = open(os.path.join(work.name, "node.log"), "w+")
    started = time.perf_counter()
    node = subprocess.Popen([BINARY], stdout=subprocess.DEVNULL, stderr=node_log)
    wrk = None
    try:
        while not port_taken():
            if node.poll() is not None or time.perf_counter() - started > 5:
                die("the node did not start listening on 8080")
            time.sleep(0.02)

        # wrk takes whole seconds; it is stopped by SIGINT at the mark instead, and still reports.
        wrk = subprocess.Popen(
            ["wrk", "-t1", f"-c{CONNECTIONS}", f"-d{int(FILL_SECONDS) + 2}s",
             "-s", os.path.join(ROOT, "bench", "lua", "epoch_fill.lua"), f"http://127.0.0.1:{PORT}"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sleep_until(started + FILL_SECONDS)
        stop(wrk, signal.SIGINT)
        fill_report = wrk.stdout.read()
        filled = re.search(r"(\d+) requests in ([\d.]+)(\w+)", fill_report)
        if not filled:
            die(f"wrk gave no figures:\n{fill_report}")
        fill_requests = int(filled.group(1))
        refused = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", fill_report)
        socket_errors = re.search(r"Socket errors:.*", fill_report)

        setup = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        setup.request("POST", "/stake", '{"address":"%s","stakeType":"validator","amount":1000000}'
                      % PROBE_VALIDATOR, {"Content-Type": "application/json"})
        if setup.getresponse().read() != b"Stake successful":
            die("the probe's validator could not stake")
        setup.close()

        sleep_until(started + PROBE_FROM)
        # The timeout keeps a node that stops answering from holding the run past its bound.
        conns = [http.client.HTTPConnection("127.0.0.1", PORT, timeout=10) for _ in PROBES]
        latencies = [[] for _ in PROBES]
        samples = []  # (seconds after start, probe, latency)
        worst = [(0.0, 0.0) for _ in PROBES]
        unexpected = 0
        now = time.perf_counter()
        turn = 0
        while now < started + PROBE_UNTIL:
            _, method, path, body, status, text = PROBES[turn]
            try:
                headers = {"Content-Type": "application/json"} if body else {}
                conns[turn].request(method, path, body, headers)
                reply = conns[turn].getresponse()
                got = reply.read()
            except (OSError, http.client.HTTPException) as e:
                die(f"the probe failed {now - started:.2f} s after start: {e!r}")
            done = time.perf_counter()
            if reply.status != status or got != text:
                unexpected += 1
            latency = done - now
            if latency > worst[turn][0]:
                worst[turn] = (latency, now - started)
            latencies[turn].append(latency)
            samples.append((now - started, turn, latency))
            now = done
            turn = (turn + 1) % len(PROBES)
        for conn in conns:
            conn.close()
    finally:
        if wrk is not None:
            stop(wrk)
        stop(node)
        node_log.seek(0)
        log_text = node_log.read()
        node_log.close()
        work.cleanup()

    if "Distributing rewards for epoch 1" not in log_text:
        die(f"the node did not distribute during the run; its log:\n{log_text}")
    if unexpected:
        die(f"{unexpected} probe replies were not the ones expected")

    os.makedirs(BENCH_OUT, exist_ok=True)
    with open(os.path.join(BENCH_OUT, "epoch.tsv"), "w") as tsv:
        tsv.write(run_line + "\n")
        tsv.write("seconds_after_start\tprobe\tlatency_ms\n")
        for at, probe, latency in samples:
            tsv.write(f"{at:.4f}\t{probe}\t{latency * 1e3:.3f}\n")

    print(f"\nEpoch boundary over HTTP ({os.path.basename(BINARY)}, distribution 10 s after start)")
    print(f"  filler: one wrk client, {CONNECTIONS} keep-alive connections, first "
          f"{FILL_SECONDS:g} s: {fill_requests} requests (about {fill_requests // 4} each of "
          f"validators, delegations, unstakes, claims); "
          f"{int(refused.group(1)) if refused else 0} refused replies"
          + (f"; {socket_errors.group(0)}" if socket_errors else ""))
    print(f"  probes, taking turns back to back, {PROBE_FROM:g}-{PROBE_UNTIL:g} s after start")
    print(f"  {'latency (ms)':<30}{'requests':>9}{'p50':>10}{'p99':>10}{'worst':>10}   goal")
    for (name, *_), times, (worst_s, worst_at) in zip(PROBES, latencies, worst):
        ordered = sorted(times)
        worst_ms = worst_s * 1e3
        print(f"  {name:<30}{len(ordered):>9}{percentile(ordered, 0.50) * 1e3:>10.3f}"
              f"{percentile(ordered, 0.99) * 1e3:>10.3f}{worst_ms:>10.3f}   worst <= {GOAL_MS:g}: "
              f"{'met' if worst_ms <= GOAL_MS else 'NOT MET'} ({worst_ms / GOAL_MS:.2f}x the goal, "
              f"at {worst_at:.2f} s)")


if __name__ == "__main__":
    main()
