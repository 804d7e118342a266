"""Attacks on the other clients: crowds of unfinished heads, a claim one client never reads,
and one connection's long pipeline beside a probe."""
import errno
import os
import resource
import select
import socket
import threading
import time

from .claims import check_claim_reply, CLAIM_HOLDER, fill_claim
from .common import check, percentile, PORT
from .memory import Flood
from .model import FLOOD_SIZES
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
