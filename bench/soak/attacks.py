"""Attacks on the other clients: crowds of unfinished heads, a claim one client never reads,
one connection's long pipeline beside a probe, and allocations that fail for a window."""
import errno
import json
import os
import resource
import select
import signal
import socket
import threading
import time

from .claims import check_claim_reply, CLAIM_HOLDER, fill_claim
from .common import check, percentile, PORT, ROOT
from .memory import Flood
from .model import expected_rewards, FLOOD_SIZES
from .node import cpu_seconds, fd_count, Node, pinned, with_cgroup_node
from .transient import Honest
from .wire import (
    claim_once, claim_request, Client, is_budget_refusal, parse_reply, read_reply, stake_fresh,
    stake_request, StakeTally, try_claim)


def in_child(target, *args):
    """Runs `target(*args, pipe)` in a forked process, so its Python work never holds this
    interpreter's lock while this one times the node; returns (process, receiving end)."""
    import multiprocessing
    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=target, args=args + (sender,), daemon=True)
    child.start()
    sender.close()
    return child, receiver


def child_result(child, receiver, timeout, meanwhile=lambda: None):
    """What the child sent, or None when it sent nothing within `timeout` s (it is then
    ended)."""
    deadline = time.time() + timeout
    while time.time() < deadline and not receiver.poll(0.1):
        if not child.is_alive():
            break
        meanwhile()
    result = receiver.recv() if receiver.poll(0) else None
    if result is None and child.is_alive():
        child.terminate()
    child.join(5)
    return result


class Crowd:
    """Connections that each send `payload` once and then hold still, all driven from one epoll
    set; what the node does with each (a reply, a close, a reset) is kept as it happens."""

    class Member:
        __slots__ = ("sock", "sent", "data", "ended", "sent_at", "answered_at")

    def __init__(self, payload):
        self.payload = payload
        self.epoll = select.epoll()
        self.live = {}
        self.members = []
        self.not_opened = 0  # no descriptor, or the connect failed at once

    def open(self, count, deadline):
        """Opens `count` connections, or as many as fit before `deadline`; returns how many."""
        while len(self.members) + self.not_opened < count and time.time() < deadline:
            for _ in range(min(256, count - len(self.members) - self.not_opened)):
                try:
                    s = socket.socket()
                except OSError:
                    self.not_opened += 1
                    continue
                s.setblocking(False)
                if s.connect_ex(("127.0.0.1", PORT)) not in (0, errno.EINPROGRESS):
                    s.close()
                    self.not_opened += 1
                    continue
                m = Crowd.Member()
                m.sock, m.sent, m.data, m.ended, m.sent_at, m.answered_at = (
                    s, 0, b"", None, None, None)
                self.members.append(m)
                self.live[s.fileno()] = m
                self.epoll.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN)
            self.poll(0)
        return len(self.members)

    def _end(self, m, how):
        fd = m.sock.fileno()
        self.epoll.unregister(fd)
        del self.live[fd]
        m.sock.close()
        m.ended = how

    def _read(self, m):
        while True:
            try:
                data = m.sock.recv(1 << 16)
            except BlockingIOError:
                return
            except ConnectionRefusedError:
                return self._end(m, "refused")
            except OSError:
                return self._end(m, "reset")
            if not data:
                return self._end(m, "closed")
            if m.answered_at is None:
                m.answered_at = time.time()
            if len(m.data) < 1 << 16:
                m.data += data

    def poll(self, timeout):
        for fd, events in self.epoll.poll(timeout, 4096):
            m = self.live.get(fd)
            if m is None:
                continue
            if m.sent < len(self.payload) and events & select.EPOLLOUT:
                try:
                    m.sent += m.sock.send(self.payload[m.sent:])
                except BlockingIOError:
                    pass
                except ConnectionRefusedError:
                    self._end(m, "refused")
                    continue
                except OSError:
                    self._end(m, "reset")
                    continue
                if m.sent == len(self.payload):
                    m.sent_at = time.time()
                    self.epoll.modify(fd, select.EPOLLIN)
            if events & (select.EPOLLIN | select.EPOLLHUP | select.EPOLLERR):
                self._read(m)

    def hold(self, until, done=lambda crowd: False):
        while time.time() < until and not done(self):
            self.poll(0.05)

    def settled(self):
        """Every member answered or ended."""
        return all(m.data or m.ended for m in self.members)

    def tally(self):
        """What the node did with the crowd, as plain data (it crosses a process pipe)."""
        statuses, unframed, latencies = {}, 0, []
        for m in self.members:
            if not m.data:
                continue
            reply = parse_reply(m.data)
            status = reply[0] if reply else "cut short"
            statuses[status] = statuses.get(status, 0) + 1
            if reply and reply[0] == 503 and not is_budget_refusal(*reply):
                unframed += 1
            if m.sent_at is not None:
                latencies.append(m.answered_at - m.sent_at)
        silent = [m for m in self.members if not m.data]
        # A member sends its first byte once its connection is made.
        connected = sum(1 for m in self.members if m.sent)
        return {
            "connected": connected,
            "not_opened": self.not_opened + len(self.members) - connected,
            "statuses": statuses,
            "unframed_503": unframed,
            "closed": sum(1 for m in silent if m.sent and m.ended in ("closed", "reset")),
            "held": sum(1 for m in silent if m.sent and not m.ended),
            "fully_sent": sum(1 for m in self.members if m.sent == len(self.payload)),
            "latencies": latencies,
            "bodies": sorted({(parse_reply(m.data) or (0, 0, m.data[:60]))[2]
                              for m in self.members if m.data})[:4],
        }

    def close(self):
        for m in list(self.live.values()):
            self._end(m, "ours")
        self.epoll.close()


def _crowd_child(payload, count, open_seconds, hold_seconds, pipe):
    crowd = Crowd(payload)
    start = time.time()
    crowd.open(count, start + open_seconds)
    opened_in = time.time() - start
    crowd.hold(time.time() + hold_seconds)
    result = crowd.tally()
    result["opened_in"] = opened_in
    pipe.send(result)
    crowd.close()


def wait_distribution_over(node, started, watch):
    """Waits for the distribution's log line, then for a claim by `watch` (a validator the
    distribution pays nothing) to be answered, which it is only once the distribution is over;
    returns when, in seconds after `started`, or None."""
    deadline = started + 30
    while "Distributing rewards for epoch 1..." not in node.log_text():
        if time.time() > deadline or node.proc.poll() is not None:
            return None
        time.sleep(0.05)
    try:
        status = claim_once(watch, timeout=deadline - time.time())[0]
    except OSError:
        return None
    return time.time() - started if status == 400 else None


def describe_crowd(t):
    statuses = ", ".join(f"{n} x {s}" for s, n in sorted(t["statuses"].items(), key=str))
    return (f"{t['connected']} connections made, {t['not_opened']} not (opened over "
            f"{t['opened_in']:.1f} s), {t['fully_sent']} sent their whole head; answered: "
            f"{statuses or 'none'}; "
            f"closed without a reply: {t['closed']}; still held: {t['held']}")


def head_crowd_run(count, size, filled, limit, hold, goal):
    label = f"head crowd {size >> 10} KiB {'filled' if filled else 'empty'}"
    print(f"[head crowd] {count} connections each send a {size >> 10} KiB request head that "
          f"never ends, to a node under {limit >> 20} MiB "
          f"{'whose state was first filled until it refused' if filled else 'with no state'}",
          flush=True)
    head = b"POST /stake HTTP/1.1\r\nHost: x\r\nX-Pad: "
    payload = head + b"p" * (size - len(head))
    # Paid nothing (its reward truncates to 0): its claim shows when the distribution is over.
    watch = ("hc-watch", 1000, "validator", None)
    # On a full node new validators are refused: the honest client re-stakes this one instead.
    restaked = ("hc-restaked", 300_000_000, "validator", None)

    def attack(run):
        c = Client()
        for address, amount, kind, target in (watch, restaked):
            check(c.stake(address, amount, kind, target)[0] == 200, f"{label}: {address} stakes")
        c.close()
        run.known.append(restaked)
        if filled:
            flood = Flood(8, 32, FLOOD_SIZES, "hc")
            answered = flood.run(run.started + 8.5, lambda f, now: f.first_refusal_at is None)
            flood.close()
            run.flood_validators = flood.accepted
            check(answered and flood.refused > 0 and not flood.other,
                  f"{label}: state filled until the first 503 ({flood.accepted} validators "
                  f"accepted, {flood.refused} refused, by {time.time() - run.started:.1f} s)")
        at = wait_distribution_over(run.node, run.started, watch[0])
        check(at is not None, f"{label}: the distribution ran ({at or 0:.2f} s after start)")
        if at is None:
            return [watch]
        child, receiver = in_child(_crowd_child, payload, count, 60, hold)
        honest = Honest("hc-honest", float("inf"), every=0.1,
                        restake=restaked[:2] if filled else None)
        most = [0]

        def watch_node():
            run.sample()
            try:
                most[0] = max(most[0], fd_count(run.node.pid))
            except OSError:
                pass  # gone

        crowd = child_result(child, receiver, 90 + hold, watch_node)
        ok, tried, worst = honest.end()
        latencies = [t for _, t in honest.results]
        if crowd is None:
            check(False, f"{label}: the crowd's process reported nothing")
            return [watch]
        print(f"  crowd: {describe_crowd(crowd)}; the node held at most {most[0]} "
              "descriptors", flush=True)
        if crowd["bodies"]:
            print(f"  replies: {crowd['bodies']}", flush=True)
        print(f"  honest stakes on fresh connections meanwhile: {ok}/{tried} accepted; p50 "
              f"{percentile(latencies, 0.5) * 1e3:.1f} ms, slowest {worst * 1e3:.1f} ms",
              flush=True)
        check(crowd["connected"] == count, f"{label}: all {count} connections were made "
              f"({crowd['connected']})")
        check(crowd["unframed_503"] == 0, f"{label}: every 503 is the plain-text error frame "
              f"with the cross-origin headers ({crowd['unframed_503']} otherwise)")
        check(tried > 0 and ok == tried and worst < goal,
              f"{label}: an honest stake is answered 200 within {goal * 1e3:.0f} ms while the "
              f"crowd holds ({ok}/{tried}, slowest {worst * 1e3:.1f} ms)")
        return [watch]

    with_cgroup_node(limit, label, attack)


def phase_head_crowd(short):
    limit = (128 if short else 256) << 20
    count = crowd_size(10_000 if short else 19_900)
    hold = 3 if short else 5
    # The long form's goal; the short one, on a busy CI machine, only rules out stalls.
    goal = 0.5 if short else 0.1
    runs = ([(12 << 10, False), (12 << 10, True)] if short else
            [(8 << 10, False), (8 << 10, True), (12 << 10, False), (12 << 10, True)])
    for size, filled in runs:
        head_crowd_run(count, size, filled, limit, hold, goal)


def crowd_size(wanted):
    """`wanted`, or as many connections as this process can hold beside the node's where its
    descriptor limit (which the node inherits) is lower, saying so."""
    room = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 100
    if room < wanted:
        print(f"  the descriptor limit leaves room for {room} connections, not {wanted}",
              flush=True)
    return min(wanted, room)


def phase_claim_held(short):
    records = 20_000 if short else 100_000
    claims = crowd_size(5_000 if short else 19_000)
    cpus = sorted(os.sched_getaffinity(0))[:3]
    late = 2.0 if short else 1.0
    print(f"[claim held] one client claims {records} records and never reads the reply; "
          f"{claims} more claims for the same address, each on a connection of its own; node "
          f"on {len(cpus)} CPUs", flush=True)
    started = time.time()
    node = Node(wrap=pinned(cpus))
    crowd = holder = None
    try:
        amount = fill_claim(node, started, records, CLAIM_HOLDER, "ch-validator")
        if amount is None:
            return
        holder = socket.socket()
        # A small window: the reply stops at once, the node's writer waits on the socket.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        holder.settimeout(120)
        holder.connect(("127.0.0.1", PORT))
        holder.sendall(claim_request(CLAIM_HOLDER))
        began, deadline = b"", time.time() + 5
        while not began.startswith(b"HTTP/1.1 200") and time.time() < deadline:
            began = holder.recv(64, socket.MSG_PEEK)
            time.sleep(0.05)
        check(began.startswith(b"HTTP/1.1 200"),
              f"the held claim began its 200 reply ({began[:12]!r})")
        time.sleep(0.5)

        crowd = Crowd(claim_request(CLAIM_HOLDER))
        crowd.open(claims, time.time() + 60)
        crowd.hold(time.time() + 10, Crowd.settled)
        last = max((m.answered_at for m in crowd.members if m.answered_at), default=time.time())
        time.sleep(max(0.0, last + 1 - time.time()))
        before = cpu_seconds(node.pid)
        time.sleep(1)
        busy = cpu_seconds(node.pid) - before
        t = crowd.tally()
        refused = sum(1 for m in crowd.members
                      if (parse_reply(m.data) or (0,))[:3:2] == (400, b"no rewards available\n"))
        lat = t["latencies"]
        print(f"  claims: {t['connected']} connections made; answered: {t['statuses'] or 'none'}; "
              f"{t['closed']} closed without a reply, {t['held']} still waiting after 10 s",
              flush=True)
        if lat:
            print(f"  reply after the request: p50 {percentile(lat, 0.5) * 1e3:.1f} ms, p99 "
                  f"{percentile(lat, 0.99) * 1e3:.1f} ms, max {max(lat) * 1e3:.1f} ms",
                  flush=True)
        print(f"  node CPU over 1 s, from 1 s after the last reply (or the wait's end): {busy:.2f} "
              f"CPU-seconds "
              f"({busy:.2f} of the {len(cpus)} CPUs it may use)", flush=True)
        check(refused == claims and max(lat, default=0) < late,
              f'claim held: each of {claims} claims answered 400 "no rewards available" within '
              f"{late:.0f} s ({refused} were)")
        check(busy < 0.1, f"claim held: the node is idle a second later ({busy:.2f} CPUs busy)")
        crowd.close()
        crowd = None
        reply = read_reply(holder) + (0,)
        wrong = check_claim_reply(reply, CLAIM_HOLDER, records, amount)
        check(wrong is None, f"claim held: the held claim, read at last, has all {records} "
                             f"records{': ' + wrong if wrong else ''}")
        status, _, body, _ = try_claim(CLAIM_HOLDER)
        check((status, body) == (400, b"no rewards available\n"),
              f"claim held: a claim after it finds none ({status} {body[:60]!r})")
        check(node.proc.poll() is None, f"claim held: the node is alive (exit status "
                                        f"{node.proc.poll()})")
    finally:
        if crowd:
            crowd.close()
        if holder:
            holder.close()
        node.close()


def _pipeline_child(request, total, cpus, pipe):
    """`total` copies of `request` on one connection, sent as fast as the socket takes them,
    the replies counted on a second thread so the pipeline never stops for want of reading."""
    os.sched_setaffinity(0, cpus)
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=120)
    tally = StakeTally()

    def read():
        while tally.replies < total:
            try:
                data = sock.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            tally.feed(data)

    reader = threading.Thread(target=read)
    start = time.time()
    reader.start()
    batch = request * 1000
    try:
        for _ in range(total // 1000):
            sock.sendall(batch)
    except OSError:
        pass
    reader.join()
    pipe.send((tally.replies, tally.ok, time.time() - start))
    sock.close()


def phase_pipeline_fair(short):
    total = 200_000 if short else 1_000_000
    goal = 0.1 if short else 0.010
    cpus = sorted(os.sched_getaffinity(0))
    node_cpu, others = cpus[-1], cpus[:-1] or cpus
    print(f"[pipeline fair] the node on CPU {node_cpu} alone; one connection pipelines {total} "
          f"re-stakes while a probe re-stakes on a fresh connection every 50 ms", flush=True)
    node = Node(wrap=pinned([node_cpu]))
    amount = 1_000_000_000
    try:
        c = Client()
        for address in ("pf-pipe", "pf-probe"):
            check(c.stake(address, amount)[0] == 200, f"{address} stakes")
        c.close()
        # The clients keep off the node's CPU, so what the probe waits for is the node.
        os.sched_setaffinity(0, others)
        alone = [stake_fresh("pf-probe", amount, 30) for _ in range(20)]
        child, receiver = in_child(_pipeline_child, stake_request("pf-pipe", amount), total,
                                   others)
        probes = []
        while child.is_alive() and len(probes) < 5000:
            probes.append(stake_fresh("pf-probe", amount, 30))
            time.sleep(0.05)
        result = child_result(child, receiver, 120)
        replies, ok, seconds = result or (0, 0, 0)
        lat = [t for _, t in probes]
        print(f"  pipeline: {replies} replies ({ok} accepted) in {seconds:.1f} s "
              f"({replies / max(seconds, 1e-9):,.0f} a second)", flush=True)
        print(f"  probes alone: max {max(t for _, t in alone) * 1e3:.1f} ms; beside the "
              f"pipeline ({len(probes)}): p50 {percentile(lat, 0.5) * 1e3:.1f} ms, p99 "
              f"{percentile(lat, 0.99) * 1e3:.1f} ms, max {max(lat, default=0) * 1e3:.1f} ms",
              flush=True)
        check(ok == total, f"pipeline fair: all {total} pipelined re-stakes accepted ({ok})")
        check(probes and all(s == 200 for s, _ in probes),
              f"pipeline fair: every probe accepted ({sum(s == 200 for s, _ in probes)}"
              f"/{len(probes)})")
        check(max(lat, default=goal) < goal,
              f"pipeline fair: the slowest probe within {goal * 1e3:.0f} ms "
              f"({max(lat, default=0) * 1e3:.1f} ms)")
        check(node.proc.poll() is None, "pipeline fair: the node is alive")
    finally:
        os.sched_setaffinity(0, cpus)
        node.close()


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
