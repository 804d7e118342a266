"""Allocations that fail for a window: the node must live through every one, and pay exactly
what its accepted stakes earned."""
import json
import os
import signal
import threading
import time

from .common import check, ROOT
from .model import expected_rewards
from .node import Node
from .wire import claim_request, Client, stake_fresh, stake_request, try_claim


# Probability, start and length (seconds after the node's start) of the windows in which
# allocations fail: early, among plain requests, and around the distribution at 10 s.
ALLOC_WINDOWS = ([(p, 3.0, 0.5) for p in (0.02, 0.05, 0.2, 1)]
                 + [(p, 9.6, 0.8) for p in (0.02, 0.05, 0.2, 1)])
ALLOC_SHIM = os.path.join(ROOT, "build", "release", "bench", "alloc_fail_shim.so")
# Staked before the window. The re-staked validators have no delegations, so a re-stake of
# their own amount leaves the state as it was whether or not it went through.
AF_KNOWN = [
    ("af-validator-1", 3_000_000_000, "validator", None),
    ("af-validator-2", 1_500_000_000, "validator", None),
    ("af-delegator-1", 400_000_000, "delegator", "af-validator-1"),
    ("af-delegator-2", 250_000_000, "delegator", "af-validator-2"),
    ("af-restaked-1", 2_000_000_000, "validator", None),
    ("af-restaked-2", 700_000_000, "validator", None),
]


def idempotent_requests():
    """Requests whose effect, whether they are served, refused or lost, leaves the state as it
    was: re-stakes of their own amount, unstakes of 0, claims of addresses with no records,
    bodies and paths the node refuses."""
    def post(path, body):
        return b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (
            path, len(body), body)

    restakes = [stake_request(a, amount) for a, amount, _, _ in AF_KNOWN if "restaked" in a]
    return restakes + [
        post(b"/unstake", b'{"address":"af-restaked-2","amount":0}'),
        claim_request("af-nobody"),
        post(b"/stake", b"{"),
        post(b"/stake", b'{"amount":"x"}'),
        b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
    ]


def idempotent_load(until, outcomes):
    """Cycles through idempotent_requests() on keep-alive connections until `until`, a new
    connection whenever the node closes one; counts the outcomes by status (0: no reply)."""
    requests = idempotent_requests()
    c, i = None, 0
    while time.time() < until:
        try:
            if c is None:
                c = Client(timeout=5)
            c.sock.sendall(requests[i % len(requests)])
            status, fields, _ = c.replies.read()
            if fields.get("connection") == "close":
                c.close()
                c = None
        except (OSError, ValueError):
            status = 0
            if c:
                c.close()
            c = None
            time.sleep(0.01)
        outcomes[status] = outcomes.get(status, 0) + 1
        i += 1
    if c:
        c.close()


def stake_until_accepted(address, amount, within):
    """Stakes `address` until a 200 (a new validator's stake of one amount may be repeated
    safely); returns the seconds it took, or None."""
    start = time.time()
    while time.time() < start + within:
        if stake_fresh(address, amount, 2)[0] == 200:
            return time.time() - start
        time.sleep(0.05)
    return None


def alloc_failure_run(run, p, start, length):
    label = f"alloc failure run {run} (p={p:g} at {start:g} s for {length:g} s)"
    env = [f"LD_PRELOAD={ALLOC_SHIM}", f"VEDUR_ALLOC_FAIL_P={p}",
           f"VEDUR_ALLOC_FAIL_START={start}", f"VEDUR_ALLOC_FAIL_SECONDS={length}"]
    started = time.time()
    node = Node(wrap=lambda cmd: ["env"] + env + cmd)
    try:
        c = Client()
        wrong = [a for a, amount, kind, target in AF_KNOWN
                 if c.stake(a, amount, kind, target)[:3:2] != (200, b"Stake successful")]
        c.close()
        check(not wrong, f"{label}: the known stakes are accepted{' but ' if wrong else ''}"
                         f"{', '.join(wrong)}")
        time.sleep(max(0.0, started + start - 0.3 - time.time()))
        outcomes = {}
        loads = [threading.Thread(target=idempotent_load,
                                  args=(started + start + length + 0.2, outcomes))
                 for _ in range(3)]
        for t in loads:
            t.start()
        for t in loads:
            t.join()
        status = node.proc.poll()
        refused = [l for l in node.log_text().splitlines() if "alloc-fail shim" in l]
        print(f"  run {run}: p={p:g} from {start:g} s for {length:g} s; load "
              f"{sum(outcomes.values())} requests, by status {dict(sorted(outcomes.items()))}; "
              f"shim: {refused[0].split('window over: ')[-1] if refused else 'no word'}; "
              f"node {'alive' if status is None else f'ended, exit status {status}'}",
              flush=True)
        if status is not None:
            # Its last words: what escaped, where the node could still say so.
            for line in node.log_text().splitlines()[-2:]:
                print(f"  log: {line}", flush=True)
            name = signal.Signals(-status).name if status < 0 else status
            check(False, f"{label}: the node is alive (exit status {name})")
            return status
        # New validators once the window is over: before the distribution they are paid too.
        after = [(f"af-after-{i}", 1_000_000_000, "validator", None) for i in range(3)]
        took = [stake_until_accepted(a, amount, 5) for a, amount, _, _ in after]
        paid_known = AF_KNOWN + (after if time.time() - started < 9.5 else [])
        expected = expected_rewards(paid_known, 0)[0]
        got, deadline = {}, started + 16
        while node.proc.poll() is None and time.time() < deadline and not got:
            reply = try_claim("af-validator-1")
            if reply[0] == 200:
                got["af-validator-1"] = reply
            time.sleep(0.05)
        for address in dict.fromkeys(a for a, *_ in paid_known):
            reply = got.get(address) or try_claim(address)
            got[address] = (sorted(r["Amount"] for r in json.loads(reply[2]))
                            if reply[0] == 200 else reply[0])
        wrong = [f"{a} {got[a]} (the rules say {expected.get(a)})" for a in got
                 if got[a] != expected.get(a)]
        if wrong:
            for line in node.log_text().splitlines():
                if "reward" in line.lower() or "distribut" in line.lower():
                    print(f"  log: {line}", flush=True)
        status = node.proc.poll()
        check(status is None, f"{label}: the node is alive at the end (exit status {status})")
        check(all(t is not None for t in took),
              f"{label}: it serves again after the window (new stakes accepted in "
              f"{', '.join('-' if t is None else f'{t:.2f} s' for t in took)})")
        check(not wrong, f"{label}: every known staker claims what the rules say"
                         f"{': ' + '; '.join(wrong[:3]) if wrong else ''}")
        return status
    finally:
        node.close()


def phase_alloc_failure(short):
    if not os.path.exists(ALLOC_SHIM):
        check(False, f"alloc failure: the shim is missing: {ALLOC_SHIM} (make build)")
        return
    # The short form: a light and a total window in each place.
    windows = ([ALLOC_WINDOWS[i] for i in (0, 3, 5, 7)] if short else
               [ALLOC_WINDOWS[i % len(ALLOC_WINDOWS)] for i in range(20)])
    print(f"[alloc failure] {len(windows)} runs of the node with allocations failing for a "
          f"window, load whose outcome changes nothing meanwhile", flush=True)
    ends = [alloc_failure_run(i + 1, *w) for i, w in enumerate(windows)]
    aborted = sum(1 for s in ends if s == -signal.SIGABRT)
    print(f"  {len(windows)} runs: {ends.count(None)} alive at the end, {aborted} aborted "
          f"(SIGABRT), {len(ends) - ends.count(None) - aborted} ended otherwise", flush=True)
