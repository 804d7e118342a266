"""Large claims: one of many records under a memory cgroup and under an address-space limit,
one beside another client's calls, and waiting claims whose clients close."""
import json
import os
import signal
import socket
import subprocess
import threading
import time

from .common import check, PORT, ROOT
from .model import DELEGATION, delegation_reward
from .node import cgroup_or_fail, Node, reset_peak, rss_kib, vm_kib
from .wire import claim_once, Client, stake_many, stake_request, try_claim


# One address of 255 bytes that JSON writes six times as long: the largest reply per record.
CLAIM_HOLDER = "<" * 255


def wait_for_distribution(node, started, payee):
    """Waits for the distribution's log line, then until a claim for `payee` (which the
    distribution pays) is answered 200; returns when, in seconds after `started`, or None."""
    deadline = started + 40
    while "Distributing rewards for epoch 1..." not in node.log_text():
        if time.time() > deadline or node.proc.poll() is not None:
            return None
        time.sleep(0.05)
    while time.time() < deadline and node.proc.poll() is None:
        try:
            if claim_once(payee)[0] == 200:
                return time.time() - started
        except OSError:
            return None
        time.sleep(0.02)
    return None


def fill_claim(node, started, count, holder, validator):
    """`count` delegations by `holder` to `validator`, the distribution, and the reward each
    record must carry; None when the stakes were not all in before the distribution."""
    client = Client()
    status, _, body = client.stake(validator, DELEGATION)
    client.close()
    check((status, body) == (200, b"Stake successful"), f"{validator} stakes")
    request = stake_request(holder, DELEGATION, "delegator", validator)
    ok = stake_many([request] * count)
    staked_by = time.time() - started
    check(ok == count and staked_by < 9.5,
          f"{ok} of {count} delegations staked {staked_by:.2f} s after start (before the "
          f"distribution at 10 s)")
    at = wait_for_distribution(node, started, validator)
    check(at is not None, f"the distribution ran ({at or 0:.2f} s after start)")
    return delegation_reward(count) if ok == count and at is not None else None


def check_claim_reply(reply, holder, count, amount):
    status, fields, body, _ = reply
    if status != 200:
        return f"{status} {body[:80]!r}"
    records = json.loads(body)
    want = {"Address": holder, "Amount": amount, "Epoch": 1}
    wrong = sum(1 for r in records if r != want)
    if len(records) != count or wrong:
        return f"{len(records)} records, {wrong} of them not {want}"
    return None


def phase_claim_large(short):
    limit = (128 if short else 256) << 20
    count = 20_000 if short else 100_000
    print(f"[large claim] {count} delegations of {DELEGATION} by one 255-byte address of '<', "
          f"then one claim for it, under a {limit >> 20} MiB memory cgroup", flush=True)
    cgroup = cgroup_or_fail(limit, "")
    if cgroup is None:
        return
    node = None
    try:
        started = time.time()
        node = Node(wrap=cgroup.wrap)
        check(cgroup.holds(node.pid), "the node runs inside the cgroup")
        amount = fill_claim(node, started, count, CLAIM_HOLDER, "lc-validator")
        if amount is None:
            return
        before = rss_kib(node.pid)
        reset_peak(node.pid)
        reply = try_claim(CLAIM_HOLDER)
        try:
            hwm = vm_kib(node.pid, "VmHWM")
        except OSError:
            hwm = 0  # killed during the claim
        wrong = check_claim_reply(reply, CLAIM_HOLDER, count, amount)
        framing = "chunked" if reply[1].get("transfer-encoding") == "chunked" else "length"
        print(f"  claim: {len(reply[2])} body bytes ({framing}) in {reply[3]:.2f} s; node "
              f"resident {before} KiB before, peak during the claim {hwm} KiB "
              f"({hwm - before:+d} KiB)", flush=True)
        check(wrong is None, f"one 200 reply holds all {count} records, each of {amount} "
                             f"for epoch 1{': ' + wrong if wrong else ''}")
        status, _, body, _ = try_claim(CLAIM_HOLDER)
        check((status, body) == (400, b"no rewards available\n"),
              f"a second claim: {status} {body[:80]!r}")
        if not short and node.proc.poll() is None:
            time.sleep(10)
        if node.proc.poll() is None:
            print(f"  resident {rss_kib(node.pid)} KiB {'10 s ' if not short else ''}after the "
                  f"claim", flush=True)
        alive = node.proc.poll() is None
        check(alive and cgroup.oom_kills() == 0,
              f"the node was never killed (exit status {node.proc.poll()}, "
              f"{cgroup.oom_kills()} OOM kills in the cgroup)")
        peak = cgroup.peak()
        check(peak is None or peak < limit,
              f"the cgroup's peak {'not reported' if peak is None else f'{peak >> 10} KiB'} "
              f"stayed under the limit")
    finally:
        if node:
            node.close()
        cgroup.remove()


def phase_claim_address_space():
    limit = 480 << 20
    count = 100_000
    print(f"[claim under prlimit --as] {count} delegations by one 255-byte address of '<', "
          f"then claims for it, the node limited to {limit >> 20} MiB of address space",
          flush=True)
    started = time.time()
    node = Node(wrap=lambda cmd: ["prlimit", f"--as={limit}", "--"] + cmd)
    try:
        amount = fill_claim(node, started, count, CLAIM_HOLDER, "as-validator")
        if amount is None:
            return
        first = try_claim(CLAIM_HOLDER)
        first_wrong = check_claim_reply(first, CLAIM_HOLDER, count, amount)
        print(f"  first claim: {first[0]}, {len(first[2])} body bytes"
              f"{'' if first_wrong is None else ': ' + first_wrong}", flush=True)
        second = try_claim(CLAIM_HOLDER)
        if first_wrong is None:
            check(second[:3:2] == (400, b"no rewards available\n"),
                  f"all records came in the first reply, and a second claim finds none "
                  f"({second[0]})")
        else:
            wrong = check_claim_reply(second, CLAIM_HOLDER, count, amount)
            check(wrong is None, f"the first claim failed and the second has every record"
                                 f"{': ' + wrong if wrong else ''}")
        check(node.proc.poll() is None, f"the node is alive (exit status {node.proc.poll()})")
        failed = [l for l in node.log_text().splitlines() if "failed" in l or "bad_alloc" in l]
        print(f"  node log: {len(failed)} failure lines{': ' + failed[0] if failed else ''}",
              flush=True)
    finally:
        node.close()


def probe_unstakes(address, until):
    """Unstakes of nothing by `address`, back to back on one connection, until `until()` is
    true: (worst seconds, calls)."""
    client = Client()
    worst, calls = 0.0, 0
    while not until():
        start = time.perf_counter()
        status, _, body = client.unstake(address, 0)
        worst = max(worst, time.perf_counter() - start)
        calls += 1
        if (status, body) != (200, b"Unstake successful"):
            raise RuntimeError(f"the probe's unstake: {status} {body!r}")
    client.close()
    return worst, calls


def phase_claim_latency():
    target, fill_until = 1_500_000, 8.5
    print(f"[claim beside an unstaking client] one address delegates as often as it can until "
          f"{fill_until:g} s after start (aiming at {target}); its claim is then made while "
          f"another client unstakes back to back", flush=True)
    started = time.time()
    node = Node()
    try:
        client = Client()
        for address in ("cl-probe", "cl-validator"):
            status, _, _ = client.stake(address, DELEGATION)
            check(status == 200, f"{address} stakes")
        client.close()
        # wrk pipelines a hundred delegations to a write; Python could not keep up.
        wrk = subprocess.Popen(
            ["wrk", "-t2", "-c8", f"-d{int(fill_until) + 2}s", "-s",
             os.path.join(ROOT, "bench", "lua", "delegate_pipelined.lua"),
             f"http://127.0.0.1:{PORT}", "--", "cl-claimer", "cl-validator"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(max(0.0, started + fill_until - time.time()))
        wrk.send_signal(signal.SIGINT)
        wrk.communicate(timeout=30)
        at = wait_for_distribution(node, started, "cl-validator")
        check(at is not None, f"the distribution ran ({at or 0:.2f} s after start)")
        if at is None:
            return
        # The claim is read by curl, in a process of its own: read here, it would hold this
        # interpreter's lock for long stretches and the probe's figures would be Python's.
        result = {}
        done = threading.Event()
        prober = threading.Thread(
            target=lambda: result.setdefault("during", probe_unstakes("cl-probe", done.is_set)))
        body_file = os.path.join(ROOT, "build", "soak-claim.json")
        prober.start()
        time.sleep(0.1)
        claim_start = time.time()
        curl = subprocess.run(
            ["curl", "-s", "-o", body_file, "-w", "%{http_code}",
             f"http://127.0.0.1:{PORT}/claim-rewards?address=cl-claimer"],
            capture_output=True, text=True, timeout=120)
        claim_seconds = time.time() - claim_start
        done.set()
        prober.join()
        finish = time.time() + claim_seconds + 0.1
        alone = probe_unstakes("cl-probe", lambda: time.time() > finish)
        during = result["during"]
        with open(body_file, "rb") as f:
            body = f.read()
        os.unlink(body_file)
        records = json.loads(body) if curl.stdout == "200" else []
        count = len(records)
        amounts = {r["Amount"] for r in records}
        check(count > 0 and amounts == {delegation_reward(count)}
              and all(r["Address"] == "cl-claimer" and r["Epoch"] == 1 for r in records),
              f"the claim got its {count} records in one reply ({len(body)} bytes in "
              f"{claim_seconds:.2f} s), each of {delegation_reward(count)} for epoch 1")
        status, _, body, _ = try_claim("cl-claimer")
        check((status, body) == (400, b"no rewards available\n"), "a second claim finds none")
        print(f"  another client's unstake: worst {during[0] * 1e3:.2f} ms over {during[1]} calls "
              f"during the claim; worst {alone[0] * 1e3:.2f} ms over {alone[1]} calls for as long "
              f"without it (goal under 5 ms)", flush=True)
        check(node.proc.poll() is None, "the node is alive")
    finally:
        node.close()


def phase_claim_fin():
    validators, leavers = 300_000, 24
    print(f"[waiting claims whose clients close] {leavers} claims sent while the distribution "
          f"over {validators} validators runs, each client closing at once", flush=True)
    started = time.time()
    node = Node()
    try:
        requests = [stake_request(f"fin-v{i}", DELEGATION) for i in range(validators)]
        requests += [stake_request(f"fin-{i}", DELEGATION) for i in range(leavers)]
        # Paid nothing (its reward truncates to 0), so its claim shows when the distribution
        # ends without taking anything.
        requests.append(stake_request("fin-watch", 1000))
        ok = stake_many(requests)
        check(ok == len(requests) and time.time() - started < 9.5,
              f"{ok} of {len(requests)} stakes in {time.time() - started:.2f} s after start")
        deadline = started + 30
        while "Distributing rewards for epoch 1..." not in node.log_text():
            if time.time() > deadline or node.proc.poll() is not None:
                check(False, "the distribution started")
                return
            time.sleep(0.001)
        sent = time.time()
        for i in range(leavers):
            with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
                s.sendall(b"GET /claim-rewards?address=fin-%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
        status, _, body, waited = try_claim("fin-watch")
        running = status == 400 and waited > 0.005
        print(f"  claims sent {(sent - started):.2f} s after start; the watching claim sent after "
              f"them waited {waited * 1e3:.1f} ms for the distribution", flush=True)
        check(running, "the distribution was still running when the clients had closed")
        time.sleep(0.5)
        kept = 0
        for i in range(leavers):
            status, _, body, _ = try_claim(f"fin-{i}")
            kept += status == 200 and len(json.loads(body)) == 1
        check(kept == leavers, f"{kept} of {leavers} records kept for a later claim")
    finally:
        node.close()
