#!/usr/bin/env python3
"""Load and fault soak for the node: connections held, memory per connection, descriptor
exhaustion and recovery, memory given back after bursts of connections, slow clients, resets, a
1 GiB request body, a 512 MiB string under a key that binds to nothing, a flood of new addresses
under a memory cgroup limit, texts that one address replaces again and again, and large claims:
one of 100,000 records under a memory cgroup and under an address-space limit, one of 1.5
million beside another client's calls, and waiting claims whose clients close; and attacks on
the other clients: a crowd of 19,900 connections whose heads never end, 19,000 claims for an
address whose claim one client never reads, one connection's pipeline of a million re-stakes
beside a probe, and allocations that fail for a window of time.

Runs the release binary on its fixed port (8080), one phase at a time, each bounded in time and
count. Prints the figures and exits non-zero when a phase fails its check.

    bench/soak.py [--short] [--binary PATH] [phase ...]
        phases: connections descriptors burst slow resets big-body unknown-member memory-flood
        one-address-texts head-flood long-value trickled-values pipelined claim-large
        claim-address-space claim-latency claim-fin head-crowd claim-held pipeline-fair
        alloc-failure (default: all, in that order); --short runs the cgroup phases and the
        attacks smaller and shorter, as `make check` does; --binary runs another build of the
        node (figures before and after a change)

The memory phases make a memory cgroup (v2, else v1) for the node and so need root; where one
cannot be made they say why and fail. alloc-failure preloads build/release/bench/
alloc_fail_shim.so (built with the tree) into the node.
"""
import errno
import json
import os
import resource
import select
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "release", "vedur-idovo")
PORT = 8080
failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stream_watching(sock, chunk, size, pid, every):
    """Sends `size` bytes of `chunk` repeated; returns the peak resident KiB of `pid`, read
    every `every` chunks."""
    peak = 0
    for i in range(size // len(chunk)):
        sock.sendall(chunk)
        if i % every == 0:
            peak = max(peak, rss_kib(pid))
    return peak


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def port_free():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", PORT)) != 0


class Node:
    def __init__(self, nofile=None, wrap=None):
        cmd = [BINARY]
        if nofile:
            cmd = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + cmd
        if wrap:
            cmd = wrap(cmd)
        self.log = open(os.path.join(ROOT, "build", "soak-node.log"), "w+")
        self.proc = subprocess.Popen(cmd, stderr=self.log, stdout=subprocess.DEVNULL)
        deadline = time.time() + 10
        while port_free():
            if time.time() > deadline or self.proc.poll() is not None:
                raise SystemExit("the node did not start listening on 8080")
            time.sleep(0.05)
        time.sleep(0.2)

    @property
    def pid(self):
        return self.proc.pid

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.log.close()

    def close(self):
        """Stops the node if it still runs (a phase may have seen it killed)."""
        if self.proc.poll() is None:
            self.stop()
        else:
            self.log.close()


def request(path="/claim-rewards?address=soak", method="GET", body=b"", timeout=10):
    """One request on a fresh connection; returns (status, elapsed seconds)."""
    start = time.time()
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return int(data.split(b" ", 2)[1]), time.time() - start


def open_idle(n):
    conns = []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(True)
        s.connect(("127.0.0.1", PORT))
        conns.append(s)
    return conns


def exchange_all(conns, req):
    """Sends one request on every connection and reads each reply head (keep-alive)."""
    sel = selectors.DefaultSelector()
    for s in conns:
        s.sendall(req)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, b"")
    pending = len(conns)
    answered = 0
    deadline = time.time() + 60
    while pending and time.time() < deadline:
        for key, _ in sel.select(timeout=1):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            buf = key.data + data
            if b"\r\n\r\n" in buf or not data:
                sel.unregister(key.fileobj)
                pending -= 1
                answered += buf.startswith(b"HTTP/1.1 400")
            else:
                sel.modify(key.fileobj, selectors.EVENT_READ, buf)
    for s in conns:
        s.setblocking(True)
    sel.close()
    return answered


def phase_connections(n):
    print(f"[connections] {n} concurrent keep-alive connections", flush=True)
    node = Node()
    base_fds, base_rss = fd_count(node.pid), rss_kib(node.pid)
    conns = open_idle(n)
    time.sleep(1)
    answered = exchange_all(conns, b"GET /claim-rewards?address=a HTTP/1.1\r\nHost: x\r\n\r\n")
    check(answered == n, f"{answered}/{n} connections answered")
    answered = exchange_all(conns, b"GET /claim-rewards?address=b HTTP/1.1\r\nHost: x\r\n\r\n")
    check(answered == n, f"{answered}/{n} answered again on the same connections")
    time.sleep(0.5)
    rss = rss_kib(node.pid)
    per = (rss - base_rss) / n
    print(f"  resident memory: {base_rss} KiB idle, {rss} KiB with {n} connections "
          f"= {per:.2f} KiB per connection", flush=True)
    check(fd_count(node.pid) >= base_fds + n, "one descriptor per connection held")
    for s in conns:
        s.close()
    deadline = time.time() + 10
    while fd_count(node.pid) > base_fds and time.time() < deadline:
        time.sleep(0.1)
    check(fd_count(node.pid) == base_fds, f"descriptors back to baseline ({base_fds})")
    node.stop()
    return per


def phase_exhaustion():
    limit = 128
    print(f"[descriptors] node limited to {limit} open files, 300 clients", flush=True)
    node = Node(nofile=limit)
    conns = []
    for _ in range(300):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", PORT))  # the kernel backlog accepts beyond the node's limit
            conns.append(s)
        except OSError:
            s.close()
    time.sleep(2)
    text = node.log_text()
    entries = [l for l in text.splitlines() if "accept" in l.lower()]
    check(len(entries) >= 1, "the accept failure is logged")
    check(len(entries) <= 40, f"and backed off, not a busy loop ({len(entries)} entries in 2 s)")
    for s in conns:
        s.close()
    ok = False
    deadline = time.time() + 10
    while time.time() < deadline and not ok:
        try:
            ok = request(timeout=2)[0] == 400
        except OSError:
            time.sleep(0.2)
    check(ok, "full service again once the clients left")
    statuses = [request()[0] for _ in range(20)]
    check(statuses == [400] * 20, "20 fresh requests served afterwards")
    node.stop()


def wait_for_fds(pid, count):
    deadline = time.time() + 10
    while fd_count(pid) > count and time.time() < deadline:
        time.sleep(0.1)
    return fd_count(pid) == count


def phase_burst(n):
    print(f"[burst] {n} connections come and go, twice: resident memory before and after",
          flush=True)
    node = Node()
    # What any node has after its first requests: the serving threads' buffers and caches.
    for _ in range(20):
        request()
    time.sleep(0.5)
    base_fds, before = fd_count(node.pid), rss_kib(node.pid)
    print(f"  before: {before} KiB", flush=True)
    kept = []

    def answered_and_idle(conns):
        answered = exchange_all(conns, b"GET /claim-rewards?address=a HTTP/1.1\r\nHost: x\r\n\r\n")
        check(answered == n, f"{answered}/{n} connections answered")
        time.sleep(0.5)

    def half_sent(conns):
        for s in conns:
            s.sendall(b"GET /claim-rewards?address=a HTTP/1.1\r\nHost: x\r\n")
        time.sleep(2)

    # Answered, then held idle: what a burst of keep-alive clients costs. Then each stops halfway
    # through its request head, so each holds a request's buffers.
    for label, load in (("answered and idle", answered_and_idle),
                        ("half-sent requests", half_sent)):
        conns = open_idle(n)
        load(conns)
        during = rss_kib(node.pid)
        for s in conns:
            s.close()
        check(wait_for_fds(node.pid, base_fds), "descriptors back to baseline")
        time.sleep(1)
        after = rss_kib(node.pid)
        kept.append(after - before)
        print(f"  {label}: {during} KiB held, {after} KiB after they closed "
              f"({after - before:+d} KiB)", flush=True)

    check(max(kept) <= 1024, "resident memory back within 1 MiB of before after each burst")
    check(request()[0] == 400, "still serving")
    node.stop()
    return max(kept)


def phase_slow_clients():
    print("[slow] 200 clients sending one byte every 20 ms, while a fast client works", flush=True)
    node = Node()
    stop = threading.Event()
    req = b"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"

    def dribble():
        socks = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(200)]
        i = 0
        while not stop.is_set() and i < len(req):
            for s in socks:
                s.send(req[i:i + 1])
            i += 1
            time.sleep(0.02)
        for s in socks:
            s.close()

    t = threading.Thread(target=dribble)
    t.start()
    time.sleep(0.3)
    worst = 0.0
    for _ in range(200):
        status, elapsed = request()
        worst = max(worst, elapsed)
    stop.set()
    t.join()
    print(f"  slowest of 200 fast requests: {worst * 1000:.1f} ms", flush=True)
    check(worst < 0.5, "slow clients never hold up the others")
    node.stop()


def phase_resets():
    print("[resets] 2,000 clients resetting mid-request and mid-reply", flush=True)
    node = Node()
    base = fd_count(node.pid)
    linger = (1).to_bytes(4, "little") + (0).to_bytes(4, "little")
    for i in range(2000):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        if i % 2:
            s.send(b"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"add")
        else:
            s.send(b"GET /claim-rewards?address=z HTTP/1.1\r\nHost: x\r\n\r\n" * 50)
        s.close()  # RST: linger 0
    deadline = time.time() + 10
    while fd_count(node.pid) > base and time.time() < deadline:
        time.sleep(0.1)
    check(fd_count(node.pid) == base, f"descriptors back to baseline ({base})")
    check(request()[0] == 400, "still serving")
    node.stop()


def phase_big_body():
    size = 1 << 30
    print("[big body] 1 GiB of whitespace before a JSON value, then 1 GiB after one", flush=True)
    node = Node()
    before = rss_kib(node.pid)
    value = b'{"address":"big","amount":1000,"stakeType":"validator"}'
    chunk = b" " * (1 << 20)
    peak = before

    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(f"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: {size + len(value)}\r\n\r\n"
                  .encode())
        peak = max(peak, stream_watching(s, chunk, size, node.pid, 64))
        s.sendall(value)
        reply = s.recv(4096)
    check(reply.startswith(b"HTTP/1.1 200"), "value after 1 GiB of whitespace accepted")

    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(f"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: {size + len(value)}\r\n\r\n"
                  .encode() + value)
        reply = s.recv(4096)
        check(reply.startswith(b"HTTP/1.1 200") and b"Connection: close" in reply,
              "value followed by 1 GiB answered at once, connection closed")
    peak = max(peak, rss_kib(node.pid))
    print(f"  resident memory {before} KiB before, peak {peak} KiB", flush=True)
    check(peak - before < 16 * 1024, "memory stays flat (under 16 MiB growth)")
    node.stop()


def phase_unknown_member():
    size = 512 << 20
    print("[unknown member] POST /stake with a 512 MiB string under a key no field has",
          flush=True)
    node = Node()
    before = rss_kib(node.pid)
    head = b'{"memo":"'
    tail = b'","address":"big","amount":1000,"stakeType":"validator"}'
    chunk = b"x" * (1 << 20)
    peak = before

    with socket.create_connection(("127.0.0.1", PORT)) as s:
        length = len(head) + size + len(tail)
        s.sendall(f"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n"
                  .encode() + head)
        peak = max(peak, stream_watching(s, chunk, size, node.pid, 16))
        s.sendall(tail)
        reply = s.recv(4096)
    check(reply.startswith(b"HTTP/1.1 200"), "the members after a 512 MiB unknown one bind")
    after = rss_kib(node.pid)
    peak = max(peak, after)
    print(f"  resident memory {before} KiB before, peak {peak} KiB, {after} KiB after",
          flush=True)
    check(peak - before < 16 * 1024, "memory stays flat (under 16 MiB growth)")
    node.stop()


# --- memory under a cgroup limit -------------------------------------------------------------

class CgroupUnavailable(Exception):
    pass


def _mounts(fstype, option=None):
    found = []
    with open("/proc/self/mounts") as f:
        for line in f:
            _, where, kind, options = line.split()[:4]
            if kind == fstype and (option is None or option in options.split(",")):
                found.append(where)
    return found


def _own_cgroup(controller):
    """This process's cgroup path in the hierarchy of `controller` ("" for the v2 one)."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers.split(",") == [controller] or (not controller and not controllers):
                return path
    return None


def _write(path, value):
    with open(path, "w") as f:
        f.write(str(value))


def _read(path):
    with open(path) as f:
        return f.read()


class MemoryCgroup:
    """A memory cgroup made for one node and removed after it: cgroup v2 where its memory
    controller is mounted, else the v1 memory hierarchy. Raises CgroupUnavailable, saying why,
    when neither lets us make one with a limit (not root, no memory controller, read-only)."""

    def __init__(self, limit):
        self.limit = limit
        self.path = None
        name = f"vedur-soak-{os.getpid()}"
        reasons = []
        for root in _mounts("cgroup2"):
            try:
                controllers = _read(os.path.join(root, "cgroup.controllers")).split()
            except OSError as e:
                reasons.append(f"{root}: {e.strerror}")
                continue
            if "memory" not in controllers:
                reasons.append(f"{root} (cgroup v2) offers no memory controller")
                continue
            try:
                self._make_v2(root, name)
                return
            except OSError as e:
                reasons.append(f"{root} (cgroup v2): {e.strerror} at {e.filename}")
        for root in _mounts("cgroup", "memory"):
            own = _own_cgroup("memory")
            # The hierarchy's top first; our own cgroup where the top is not ours to change.
            for parent in dict.fromkeys([root, os.path.join(root, (own or "/").lstrip("/"))]):
                try:
                    self._make_v1(parent, name)
                    return
                except OSError as e:
                    reasons.append(f"{parent} (cgroup v1): {e.strerror} at {e.filename}")
        if not reasons:
            reasons.append("no cgroup v2 mount and no v1 memory hierarchy in /proc/self/mounts")
        raise CgroupUnavailable("; ".join(reasons))

    def _make_v2(self, root, name):
        control = os.path.join(root, "cgroup.subtree_control")
        if "memory" not in _read(control).split():
            _write(control, "+memory")
        self.version, self.path = 2, os.path.join(root, name)
        os.mkdir(self.path)
        try:
            _write(os.path.join(self.path, "memory.max"), self.limit)
            if os.path.exists(os.path.join(self.path, "memory.swap.max")):
                _write(os.path.join(self.path, "memory.swap.max"), 0)
        except OSError:
            self.remove()
            raise

    def _make_v1(self, parent, name):
        self.version, self.path = 1, os.path.join(parent, name)
        os.mkdir(self.path)
        try:
            _write(os.path.join(self.path, "memory.limit_in_bytes"), self.limit)
            if int(_read(os.path.join(self.path, "memory.limit_in_bytes"))) != self.limit:
                raise OSError(0, "the limit did not hold", "memory.limit_in_bytes")
            # Memory plus swap at the same limit: nothing of the node can move out to swap.
            swap = os.path.join(self.path, "memory.memsw.limit_in_bytes")
            if os.path.exists(swap):
                _write(swap, self.limit)
        except OSError:
            self.remove()
            raise

    def wrap(self, cmd):
        """`cmd` run as a member of the cgroup from its first instruction: the shell moves
        itself in, then becomes the command."""
        procs = os.path.join(self.path, "cgroup.procs")
        return ["sh", "-c", f'echo $$ > "{procs}" && exec "$@"', "sh"] + cmd

    def holds(self, pid):
        own = self.path.split("/")[-1]
        with open(f"/proc/{pid}/cgroup") as f:
            return any(line.rstrip("\n").endswith("/" + own) for line in f)

    def _events(self):
        return dict(line.split() for line in _read(os.path.join(self.path, "memory.events"))
                    .splitlines())

    def peak(self):
        """The most the cgroup was ever charged, or None where the kernel does not tell."""
        name = "memory.peak" if self.version == 2 else "memory.max_usage_in_bytes"
        try:
            return int(_read(os.path.join(self.path, name)))
        except OSError:
            return None

    def limit_reached(self):
        """How many times a charge met the limit (and the kernel had to reclaim or kill)."""
        if self.version == 2:
            return int(self._events().get("max", 0))
        return int(_read(os.path.join(self.path, "memory.failcnt")))

    def oom_kills(self):
        if self.version == 2:
            return int(self._events().get("oom_kill", 0))
        lines = dict(l.split() for l in _read(os.path.join(self.path, "memory.oom_control"))
                     .splitlines())
        return int(lines.get("oom_kill", 0))

    def remove(self):
        deadline = time.time() + 5
        while self.path and os.path.isdir(self.path):
            try:
                os.rmdir(self.path)
            except OSError:
                if time.time() > deadline:
                    print(f"  could not remove {self.path}", flush=True)
                    return
                time.sleep(0.1)


def cgroup_or_fail(limit, label):
    """A MemoryCgroup of `limit` bytes, or None after a failed check that says why none could
    be made."""
    try:
        return MemoryCgroup(limit)
    except CgroupUnavailable as e:
        check(False, f"{label + ': ' if label else ''}a memory cgroup for the node could not be "
                     f"made: {e}")
        return None


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def parse_head(head):
    """(status, fields) of a reply head, the text before its blank line; field names in lower
    case."""
    fields = {}
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(head[9:12]), fields


def dechunk(raw, at):
    """The chunked body that starts at `at` in `raw`, as (body, where it ends); None while it
    is cut short."""
    body = []
    while True:
        line_end = raw.find(b"\r\n", at)
        if line_end < 0:
            return None
        size = int(raw[at:line_end], 16)
        if len(raw) < line_end + 2 + size + 2:
            return None
        body.append(raw[line_end + 2:line_end + 2 + size])
        at = line_end + 2 + size + 2
        if size == 0:
            return b"".join(body), at


class Replies:
    """Reads HTTP/1.1 replies off one keep-alive connection: status, headers, body."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def parse(self):
        """The next whole reply in the buffer as (status, head, body), or None."""
        end = self.buf.find(b"\r\n\r\n")
        if end < 0:
            return None
        head = self.buf[:end].decode("latin-1")
        status, fields = parse_head(head)
        if "content-length" in fields:
            size = int(fields["content-length"])
            if len(self.buf) < end + 4 + size:
                return None
            body, self.buf = self.buf[end + 4:end + 4 + size], self.buf[end + 4 + size:]
        elif fields.get("transfer-encoding") == "chunked":
            whole = dechunk(self.buf, end + 4)
            if whole is None:
                return None
            body, at = whole
            self.buf = self.buf[at:]
        else:
            raise ValueError(f"a reply without a length: {head!r}")
        return status, fields, body

    def read(self):
        while True:
            reply = self.parse()
            if reply:
                return reply
            data = self.sock.recv(1 << 16)
            if not data:
                raise ConnectionError("the node closed the connection")
            self.buf += data


def stake_body(address, amount, stake_type="validator", target=None):
    fields = {"address": address, "stakeType": stake_type, "amount": amount}
    if target is not None:
        fields["target"] = target
    return json.dumps(fields).encode()


class Client:
    """One keep-alive connection, one request at a time."""

    def __init__(self, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.replies = Replies(self.sock)

    def call(self, method, path, body=b""):
        head = f"{method} {path} HTTP/1.1\r\nHost: x\r\n"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + body)
        return self.replies.read()

    def stake(self, address, amount, stake_type="validator", target=None):
        return self.call("POST", "/stake", stake_body(address, amount, stake_type, target))

    def pipeline(self, path, bodies):
        """POSTs every body in one write; returns the replies in order."""
        self.sock.sendall(b"".join(
            b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (path.encode(), len(body), body)
            for body in bodies))
        return [self.replies.read() for _ in bodies]

    def unstake(self, address, amount):
        body = json.dumps({"address": address, "amount": amount}).encode()
        return self.call("POST", "/unstake", body)

    def claim(self, address):
        return self.call("GET", "/claim-rewards?" + urllib.parse.urlencode({"address": address}))

    def close(self):
        self.sock.close()


BUDGET_REFUSAL = b"node memory budget exhausted\n"


def is_budget_refusal(status, fields, body):
    """The plain-text error frame with its cross-origin headers, at 503."""
    return (status == 503 and body == BUDGET_REFUSAL
            and fields.get("content-type") == "text/plain; charset=utf-8"
            and fields.get("x-content-type-options") == "nosniff"
            and fields.get("access-control-allow-origin") == "*"
            and fields.get("access-control-allow-methods") == "POST, OPTIONS"
            and fields.get("access-control-allow-headers") == "Content-Type")


class Flood:
    """New validators staked from several keep-alive connections, `depth` requests in flight
    on each. Every address is new; their lengths cycle through `sizes`, so the flood is made
    of short addresses (where the per-entry overhead dominates) and long ones alike. Every
    stake has the same amount, so the flood adds `FLOOD_AMOUNT` times its accepted count to
    the total the distribution divides by. Every `sample`th accepted address is kept."""

    def __init__(self, connections, depth, sizes, tag, sample=1000):
        self.depth, self.sizes, self.tag, self.sample = depth, sizes, tag, sample
        self.samples = []
        self.sel = selectors.DefaultSelector()
        self.conns = []
        for i in range(connections):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.setblocking(False)
            conn = {"i": i, "sock": s, "replies": Replies(s), "out": b"", "inflight": [],
                    "n": 0}
            self.conns.append(conn)
            self.sel.register(s, selectors.EVENT_READ, conn)
        self.sent = self.accepted = self.refused = 0
        self.other = {}
        self.bad_refusals = 0
        self.first_refusal_at = None
        self.dead = 0

    def _address(self, conn):
        conn["n"] += 1
        stem = f"{self.tag}{conn['i']}-{conn['n']}-"
        size = self.sizes[(conn["n"] + conn["i"]) % len(self.sizes)]
        return stem + "x" * max(0, size - len(stem))

    def _fill(self, conn):
        parts = []
        while len(conn["inflight"]) < self.depth:
            address = self._address(conn)
            body = ('{"address":"%s","stakeType":"validator","amount":%d}'
                    % (address, FLOOD_AMOUNT)).encode()
            parts.append(b"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            conn["inflight"].append(address)
            self.sent += 1
        conn["out"] += b"".join(parts)

    def _drop(self, conn):
        self.sel.unregister(conn["sock"])
        conn["sock"].close()
        conn["inflight"] = []
        conn["dead"] = True
        self.dead += 1

    def _take(self, conn, now):
        while True:
            try:
                reply = conn["replies"].parse()
            except ValueError:
                self._drop(conn)
                return
            if reply is None:
                return
            status, fields, body = reply
            address = conn["inflight"].pop(0)
            if status == 200 and body == b"Stake successful":
                if self.accepted % self.sample == 0:
                    self.samples.append(address)
                self.accepted += 1
            elif status == 503:
                self.refused += 1
                if self.first_refusal_at is None:
                    self.first_refusal_at = now
                if not is_budget_refusal(status, fields, body):
                    self.bad_refusals += 1
                    if self.bad_refusals == 1:
                        print(f"  a refusal not in the error frame: {fields} {body!r}",
                              flush=True)
            else:
                key = f"{status} {body[:60]!r}"
                self.other[key] = self.other.get(key, 0) + 1

    def run(self, until, sending=lambda flood, now: True):
        """Floods until `until` (a time.time() value) or until `sending` says stop, then waits
        for every reply in flight. Returns False when replies were still missing at `until` +
        5 s or every connection was lost."""
        live = [c for c in self.conns if not c.get("dead")]
        while True:
            now = time.time()
            go = now < until and sending(self, now)
            waiting = False
            for conn in live:
                if conn.get("dead"):
                    continue
                if go:
                    self._fill(conn)
                if conn["out"]:
                    try:
                        sent = conn["sock"].send(conn["out"])
                        conn["out"] = conn["out"][sent:]
                    except BlockingIOError:
                        pass
                    except OSError:
                        self._drop(conn)
                        continue
                waiting = waiting or bool(conn["inflight"])
            if not go and not waiting:
                return True
            if self.dead == len(self.conns):
                return False
            if now > until + 5:
                return False
            for key, _ in self.sel.select(timeout=0.05):
                conn = key.data
                try:
                    data = conn["sock"].recv(1 << 18)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._drop(conn)
                    continue
                conn["replies"].buf += data
                self._take(conn, time.time())

    def close(self):
        for conn in self.conns:
            if not conn.get("dead"):
                self.sel.unregister(conn["sock"])
                conn["sock"].close()
        self.sel.close()


# Large enough that each flood validator is paid too: the distribution at the budget then
# has a record, a balance and an event to write for every one of them.
FLOOD_AMOUNT = 1_000_000
# Short addresses, where the per-entry overhead dominates, and long ones alike.
FLOOD_SIZES = [16, 40, 120, 400, 1500, 4000]
COMMISSION = 0.1
# Stakers made before the flood: three validators, one of them delegated to twice by one
# address (its later delegation goes to another validator: two records, one Stakes entry) and
# once by another. The first claim after the distribution is the probe's.
KNOWN = [
    ("mf-validator-1", 4_000_000_000, "validator", None),
    ("mf-validator-2", 2_500_000_000, "validator", None),
    ("mf-validator-3", 1_000_000_000, "validator", None),
    ("mf-probe", 500_000_000, "validator", None),
    ("mf-delegator-1", 300_000_000, "delegator", "mf-validator-1"),
    ("mf-delegator-2", 200_000_000, "delegator", "mf-validator-1"),
    ("mf-delegator-2", 150_000_000, "delegator", "mf-validator-2"),
]


def expected_rewards(known, flood_validators):
    """The epoch-1 payments by the rules: {address: sorted amounts} for the known stakers and
    what each flood validator gets (when the token takes its address), from the registry and
    the distribution played over the known stakes plus `flood_validators` more validators of
    FLOOD_AMOUNT each. A mint fails for a reward of 0 and for an address the token refuses
    (empty or over 255 bytes); a validator whose mint fails is skipped with its copies."""
    stakes, validators = {}, {}
    for address, amount, kind, target in known:
        stakes[address] = (amount, kind, target)
        if kind == "validator":
            validators[address] = {"total": amount, "copies": []}
        else:
            validators[target]["total"] += amount
            validators[target]["copies"].append((address, amount))
    total = sum(v["total"] for v in validators.values()) + flood_validators * FLOOD_AMOUNT
    new_tokens = int((float(total) * 0.05) / 365.0)
    paid = {}

    def validator_reward(own_total):
        return int((1.0 - COMMISSION) * ((float(own_total) * float(new_tokens)) / float(total)))

    def mints(address, reward):
        return reward > 0 and 1 <= len(address.encode()) <= 255

    for address, v in validators.items():
        reward = validator_reward(v["total"])
        if not mints(address, reward):
            continue
        paid.setdefault(address, []).append(reward)
        for copy_address, amount in v["copies"]:
            reward = int(((float(amount) * float(new_tokens)) / float(total)) * COMMISSION)
            if mints(copy_address, reward):
                paid.setdefault(copy_address, []).append(reward)
    flood_reward = validator_reward(FLOOD_AMOUNT)

    def flood_paid(address):
        return [flood_reward] if mints(address, flood_reward) else None

    return {a: sorted(r) for a, r in paid.items()}, flood_paid, total, new_tokens, stakes


def phase_memory_flood(short):
    limit = (128 if short else 320) << 20
    hold = 3 if short else 10
    bound = 40 if short else 150
    print(f"[memory flood] new addresses under a {limit >> 20} MiB memory cgroup until the node "
          f"refuses them, then {hold} s more", flush=True)
    cgroup = cgroup_or_fail(limit, "")
    if cgroup is None:
        return
    node = None
    flood = None
    try:
        print(f"  cgroup v{cgroup.version} {cgroup.path}, limit {limit} bytes", flush=True)
        started = time.time()  # the node's own ten seconds start after this
        node = Node(wrap=cgroup.wrap)
        check(cgroup.holds(node.pid), "the node runs inside the cgroup")
        base_rss = rss_kib(node.pid)
        client = Client()
        for address, amount, kind, target in KNOWN:
            status, _, body = client.stake(address, amount, kind, target)
            if (status, body) != (200, b"Stake successful"):
                check(False, f"known stake of {address}: {status} {body!r}")

        # Until just before the distribution: everything in flight is answered before the
        # node's ten seconds are up, so the flood's part of the total is known exactly.
        flood = Flood(8, 32, FLOOD_SIZES, "mf")
        before_pause = flood.run(started + 8.5)
        counted = flood.accepted
        answered_by = time.time() - started
        check(before_pause and answered_by < 9.8,
              f"the flood before the distribution fully answered {answered_by:.2f} s after "
              f"start: {flood.sent} sent, {counted} accepted, {flood.refused} refused")
        refused_before = flood.refused
        paid_sample = flood.samples[:]

        deadline = time.time() + 10
        while "Distributing rewards for epoch 1..." not in node.log_text():
            if time.time() > deadline or node.proc.poll() is not None:
                break
            time.sleep(0.05)
        # A claim waits for a distribution that may pay it: the probe's first 200 is the sign
        # that the distribution is over.
        expected, flood_paid, total, new_tokens, stakes = expected_rewards(KNOWN, counted)
        claimed = {}
        probe = None
        try:
            while time.time() < deadline and node.proc.poll() is None:
                probe = client.claim("mf-probe")
                if probe[0] == 200:
                    claimed["mf-probe"] = probe
                    break
                time.sleep(0.02)
        except OSError:
            pass  # the node is gone: the checks below say so
        distributed_at = time.time() - started
        check(probe is not None and probe[0] == 200,
              f"the distribution ran ({distributed_at:.2f} s after start)")

        # On after the distribution too: at least `hold` seconds, and `hold` seconds past the
        # first refusal.
        resumed = time.time()

        def sending(f, now):
            return f.first_refusal_at is None or now < max(f.first_refusal_at, resumed) + hold

        flood.run(started + bound, sending)
        seconds = time.time() - started
        print(f"  flood: {flood.sent} stakes sent, {flood.accepted} accepted, {flood.refused} "
              f"refused (503), {refused_before} of them before the distribution; others: "
              f"{flood.other or 'none'}", flush=True)
        alive = node.proc.poll() is None
        check(alive and cgroup.oom_kills() == 0,
              f"the node was never killed (exit status {node.proc.poll()}, "
              f"{cgroup.oom_kills()} OOM kills in the cgroup)")
        if not alive:
            return
        check(flood.refused > 0, f"the node refused new addresses ({flood.refused} x 503)")
        if flood.first_refusal_at is not None:
            print(f"  first refusal {flood.first_refusal_at - started:.2f} s after start, "
                  f"flooded until {seconds:.1f} s", flush=True)
        check(flood.bad_refusals == 0,
              'every refusal is 503 "node memory budget exhausted" in the plain-text error '
              "frame with the cross-origin headers")
        check(not flood.other and flood.dead == 0, "no other reply, no connection lost")

        # At the budget: what adds nothing still goes through, what adds state does not.
        status, _, body = client.stake("mf-validator-3", 1_000_000_000)
        check((status, body) == (200, b"Stake successful"),
              f"a re-stake that adds nothing is accepted at the budget ({status} {body!r})")
        # State is counted in whole chunks, blocks and tables, so a refused long address can
        # leave room for short ones until their own chunk runs out: delegations by new short
        # addresses go on until one is refused, and that one must be refused as above.
        topped, reply, give_up = 0, None, time.time() + 60
        while reply is None and time.time() < give_up:
            bodies = [stake_body(f"mf-late-{topped + i}", 5_000_000, "delegator",
                                 "mf-validator-1") for i in range(64)]
            for r in client.pipeline("/stake", bodies):
                if reply is None and r[0] != 200:
                    reply = r
                topped += reply is None
        check(reply is not None and is_budget_refusal(*reply),
              f"delegations by new addresses are refused at the budget ({topped} fitted first"
              f"{f', then {reply[0]} {reply[2]!r}' if reply else ''})")
        peak, hwm = cgroup.peak(), vm_kib(node.pid, "VmHWM")
        shown_peak = "not reported" if peak is None else f"{peak >> 10} KiB"
        print(f"  memory: limit {limit >> 10} KiB; cgroup peak {shown_peak}; node resident "
              f"{base_rss} KiB at start, peak {hwm} KiB, now {rss_kib(node.pid)} KiB",
              flush=True)
        check(hwm * 1024 < limit and (peak is None or peak < limit),
              "peak memory stayed under the limit")
        check(cgroup.limit_reached() == 0,
              f"no charge ever met the limit ({cgroup.limit_reached()} times)")
        status, _, body = client.call("POST", "/stake", b"{")
        check((status, body) == (400, b"Invalid request body\n"),
              f"a malformed body is answered as before ({status})")
        status, _, body = client.call("GET", "/nope")
        check((status, body) == (404, b"404 page not found\n"),
              f"routing answers as before ({status})")

        print(f"  model: total stake {total} ({counted} flood validators of {FLOOD_AMOUNT}), "
              f"new tokens {new_tokens}, {flood_paid('x')[0]} to each flood validator whose "
              "address the token takes", flush=True)
        for address in dict.fromkeys(a for a, *_ in KNOWN):
            status, _, body = claimed.get(address) or client.claim(address)
            got = (sorted(r["Amount"] for r in json.loads(body))
                   if status == 200 else f"{status} {body!r}")
            epochs = {r["Epoch"] for r in json.loads(body)} if status == 200 else set()
            check(got == expected.get(address) and epochs == {1},
                  f"{address} claims {got}, the rules say {expected.get(address)}")
        # Every thousandth flood validator: those staked before the distribution are paid what
        # the rules say (nothing where the address is too long for the token), those after it
        # nothing.
        wrong, paid = [], 0
        for address in flood.samples:
            status, _, body = client.claim(address)
            amounts = flood_paid(address) if address in paid_sample else None
            paid += amounts is not None
            want = amounts and [{"Address": address, "Amount": amounts[0], "Epoch": 1}]
            if (json.loads(body) if status == 200 else None) != want:
                wrong.append(f"{address[:24]}: {status} {body[:80]!r}")
        check(not wrong and flood.samples,
              f"{len(flood.samples)} sampled flood validators claim what the rules say: "
              f"{paid} paid, {len(paid_sample) - paid} from before the distribution with "
              f"addresses the token refuses, {len(flood.samples) - len(paid_sample)} from "
              f"after it{': ' + '; '.join(wrong[:3]) if wrong else ''}")
        for address, (amount, _, _) in stakes.items():
            status, _, body = client.unstake(address, amount)
            check((status, body) == (200, b"Unstake successful"),
                  f"{address} unstakes its {amount} ({status} {body!r})")
            status, _, body = client.unstake(address, 1)
            again = client.claim(address)[0]
            check(status == 400 and again == 400,
                  f"{address} has nothing left to unstake or claim")
        client.close()
    finally:
        if flood:
            flood.close()
        if node:
            node.close()
        cgroup.remove()


def phase_one_address_texts():
    count, size = 2000, 32 << 10
    print(f"[one-address texts] {count} stakes by one address with a new {size >> 10} KiB "
          f"target each, then {count} failing delegations with a new {size >> 10} KiB type",
          flush=True)
    node = Node()
    client = Client()
    client.claim("warm")
    before = rss_kib(node.pid)

    def text(i, letter):
        head = f"{letter}{i}-"
        return head + letter * (size - len(head))

    wrong = 0
    for i in range(count):
        reply = client.stake("one-address", 1000, "validator", text(i, "t"))
        wrong += reply[0] != 200
    after_targets = rss_kib(node.pid)
    for i in range(count):
        # The target is new each time as well, and long enough to show if it were kept.
        target = text(i, "v")[:1024]
        reply = client.stake("one-address", 1000, text(i, "s"), target)
        wrong += reply[:3:2] != (400, b"validator not found\n")
    after_types = rss_kib(node.pid)
    client.close()
    check(wrong == 0, f"every stake answered as the rules say ({wrong} otherwise)")
    # The last record holds one 32 KiB type and a 1 KiB target. The slack is what the allocator
    # keeps for itself, not texts: the connection's body buffers and malloc's free lists
    # (128 KiB may sit at the top of each thread's arena before it is trimmed).
    slack = 1024
    print(f"  resident memory {before} KiB before, {after_targets} KiB after the targets "
          f"({after_targets - before:+d}), {after_types} KiB after the types "
          f"({after_types - before:+d})", flush=True)
    check(after_targets - before <= size // 1024 + slack,
          f"{count} new targets grew it by no more than one target and {slack} KiB")
    check(after_types - before <= size // 1024 + 1 + slack,
          f"{count} new types grew it by no more than the last record and {slack} KiB")
    node.stop()

# --- claims ----------------------------------------------------------------------------------

# One address of 255 bytes that JSON writes six times as long: the largest reply per record.
CLAIM_HOLDER = "<" * 255
DELEGATION = 1_000_000


def stake_request(address, amount, stake_type="validator", target=None):
    body = stake_body(address, amount, stake_type, target)
    return (b"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


class StakeTally:
    """Counts the replies, and those that say "Stake successful", in the bytes of pipelined
    stake replies as they come, without parsing them: a match cut by a read is counted once."""

    def __init__(self):
        self.replies = self.ok = 0
        self.carry = b""

    def feed(self, data):
        buf = self.carry + data
        self.replies += buf.count(b"HTTP/1.1 ") - self.carry.count(b"HTTP/1.1 ")
        self.ok += buf.count(b"Stake successful") - self.carry.count(b"Stake successful")
        self.carry = buf[-16:]


def _stake_batches(requests, results, slot, batch):
    """Sends `requests` (a list of request bytes) in pipelined batches on one connection and
    counts the replies that say "Stake successful"."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=120)
    tally = StakeTally()
    for first in range(0, len(requests), batch):
        part = requests[first:first + batch]
        sock.sendall(b"".join(part))
        while tally.replies < first + len(part):
            data = sock.recv(1 << 20)
            if not data:
                results[slot] = tally.ok
                return
            tally.feed(data)
    sock.close()
    results[slot] = tally.ok


def stake_many(requests, connections=4, batch=2000):
    """Every request of the list, pipelined over `connections` connections at once; returns how
    many were answered "Stake successful"."""
    results = [0] * connections
    threads = [threading.Thread(target=_stake_batches,
                                args=(requests[i::connections], results, i, batch))
               for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(results)


def read_reply(sock):
    """One reply as (status, fields, body): framed by its length, its chunks, or the end of the
    connection; read in pieces and joined once, since a claim's reply may be large."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(1 << 16)
        if not data:
            raise ConnectionError("the connection ended before a reply")
        buf += data
    end = buf.index(b"\r\n\r\n")
    status, fields = parse_head(buf[:end].decode("latin-1"))
    parts = [buf[end + 4:]]
    have = len(parts[0])
    if "content-length" in fields:
        size = int(fields["content-length"])
        while have < size:
            data = sock.recv(1 << 20)
            if not data:
                raise ConnectionError("the reply was cut short")
            parts.append(data)
            have += len(data)
        return status, fields, b"".join(parts)[:size]
    chunked = fields.get("transfer-encoding") == "chunked"
    tail = parts[0][-8:]
    while not (chunked and tail.endswith(b"\r\n0\r\n\r\n")):
        data = sock.recv(1 << 20)
        if not data:
            if chunked:
                raise ConnectionError("the chunked reply was cut short")
            break
        parts.append(data)
        tail = (tail + data)[-8:]
    raw = b"".join(parts)
    if not chunked:
        return status, fields, raw
    whole = dechunk(raw, 0)
    if whole is None:
        raise ConnectionError("the chunked reply was cut short")
    return status, fields, whole[0]


def claim_once(address, timeout=120):
    """A claim on a connection of its own: (status, fields, body, seconds)."""
    start = time.time()
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(b"GET /claim-rewards?%s HTTP/1.1\r\nHost: x\r\n\r\n"
                  % urllib.parse.urlencode({"address": address}).encode())
        status, fields, body = read_reply(s)
    return status, fields, body, time.time() - start


def try_claim(address):
    """claim_once, with a failed connection (a node killed meanwhile) as status 0."""
    start = time.time()
    try:
        return claim_once(address)
    except OSError as e:
        return 0, {}, repr(e).encode(), time.time() - start


def reset_peak(pid):
    """From now on the node's VmHWM is the peak of what follows."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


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


def delegation_reward(count):
    """What each of `count` delegations of DELEGATION to one validator of DELEGATION gets."""
    total = DELEGATION * (count + 1)
    new_tokens = int((float(total) * 0.05) / 365.0)
    return int(((float(DELEGATION) * float(new_tokens)) / float(total)) * COMMISSION)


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



# --- transient memory: heads, values and pipelined replies under a cgroup limit ----------------
#
# Each phase runs the node alone in a memory cgroup, stakes an early validator and delegator,
# attacks with bytes that add no state, then checks that the node is alive, never met the limit,
# and that the early stakers are paid what the rules say and can claim and unstake.

EARLY = [
    ("tm-early-validator", 2_000_000_000, "validator", None),
    ("tm-early-delegator", 500_000_000, "delegator", "tm-early-validator"),
]


class CgroupNode:
    """The node in a memory cgroup of its own, with the early stakers staked."""

    def __init__(self, cgroup, label):
        self.limit = cgroup.limit
        self.cgroup = cgroup
        print(f"  cgroup v{self.cgroup.version} {self.cgroup.path}, limit {self.limit >> 20} MiB",
              flush=True)
        self.started = time.time()
        self.node = Node(wrap=self.cgroup.wrap)
        self.base_rss = rss_kib(self.node.pid)
        self.peak_rss = self.base_rss
        self.known = list(EARLY)
        # Flood validators staked before the distribution: their share of the total is paid.
        self.flood_validators = 0
        client = Client()
        for address, amount, kind, target in EARLY:
            status, _, body = client.stake(address, amount, kind, target)
            check((status, body) == (200, b"Stake successful"),
                  f"{label}: early stake of {address} ({status} {body!r})")
        client.close()

    def alive(self):
        return self.node.proc.poll() is None

    def sample(self):
        if self.alive():
            try:
                self.peak_rss = max(self.peak_rss, rss_kib(self.node.pid))
            except OSError:
                pass

    def finish(self, label, extra_known=()):
        """The checks every phase ends with; returns whether the node survived."""
        alive = self.alive()
        kills = self.cgroup.oom_kills()
        check(alive and kills == 0,
              f"{label}: the node was never killed (exit status {self.node.proc.poll()}, "
              f"{kills} OOM kills in the cgroup)")
        peak = self.cgroup.peak()
        if alive:
            self.peak_rss = max(self.peak_rss, vm_kib(self.node.pid, "VmHWM"))
        shown = "not reported" if peak is None else f"{peak >> 20} MiB"
        print(f"  memory: limit {self.limit >> 20} MiB; cgroup peak {shown}; node resident "
              f"{self.base_rss >> 10} MiB at start, peak {self.peak_rss >> 10} MiB", flush=True)
        if not alive:
            return False
        check(self.peak_rss * 1024 < self.limit and (peak is None or peak < self.limit)
              and self.cgroup.limit_reached() == 0,
              f"{label}: memory stayed under the limit ({self.cgroup.limit_reached()} charges "
              "met it)")
        lines = [l for l in self.node.log_text().splitlines() if "memory budget" in l]
        for line in lines[:4]:
            print(f"  log: {line}", flush=True)
        # The distribution, then the early stakers: paid as the rules say, then they leave.
        deadline = self.started + 25
        client = Client()
        expected, _, total, new_tokens, stakes = expected_rewards(
            self.known + list(extra_known), self.flood_validators)
        claimed = {}
        first = self.known[0][0]
        while time.time() < deadline:
            reply = client.claim(first)
            if reply[0] == 200:
                claimed[first] = reply
                break
            time.sleep(0.05)
        for address in dict.fromkeys(a for a, *_ in self.known):
            status, _, body = claimed.get(address) or client.claim(address)
            got = sorted(r["Amount"] for r in json.loads(body)) if status == 200 else status
            check(got == expected.get(address),
                  f"{label}: {address} claims {got}, the rules say {expected.get(address)}")
        for address, amount, kind, target in EARLY:
            status, _, body = client.unstake(address, amount)
            check((status, body) == (200, b"Unstake successful"),
                  f"{label}: {address} unstakes ({status} {body!r})")
        client.close()
        return True

    def close(self):
        self.node.close()
        self.cgroup.remove()


def with_cgroup_node(limit, label, body):
    cgroup = cgroup_or_fail(limit, label)
    if cgroup is None:
        return
    try:
        run = CgroupNode(cgroup, label)
    except BaseException:
        cgroup.remove()
        raise
    try:
        extra = body(run) or ()
        run.finish(label, extra)
    finally:
        run.close()


def stake_fresh(address, amount, timeout=10):
    """A validator's stake on a connection of its own: (status, seconds), status 0 when the
    connection failed."""
    start = time.perf_counter()
    try:
        c = Client(timeout=timeout)
        status = c.stake(address, amount)[0]
        c.close()
    except OSError:
        status = 0
    return status, time.perf_counter() - start


class Honest:
    """A client on a thread of its own that stakes a new small validator on a fresh connection
    every `every` seconds until stopped, as a wallet would during an attack."""

    def __init__(self, tag, until, every=0.2, restake=None):
        self.tag, self.every, self.until = tag, every, until
        # (address, amount): re-stake that validator with its own amount each time instead, the
        # one stake that still goes through once the state has filled the budget.
        self.restake = restake
        self.results = []  # (status, seconds)
        self.staked = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        i = 0
        # Only until the distribution's copy of the totals is near: what it pays is then known.
        while not self.stop.is_set() and time.time() < self.until:
            address, amount = self.restake or (f"{self.tag}-{i}", 1000)
            status, seconds = stake_fresh(address, amount)
            self.results.append((status, seconds))
            if status == 200 and not self.restake:
                self.staked.append((address, 1000, "validator", None))
            i += 1
            self.stop.wait(self.every)

    def end(self):
        self.stop.set()
        self.thread.join()
        ok = sum(1 for s, _ in self.results if s == 200)
        worst = max((t for _, t in self.results), default=0)
        return ok, len(self.results), worst


def read_replies_nonblocking(sock, state):
    """Takes what has arrived on `sock`; marks state['closed'] at its end."""
    while True:
        try:
            data = sock.recv(1 << 16)
        except BlockingIOError:
            return
        except OSError:
            state["closed"] = True
            return
        if not data:
            state["closed"] = True
            return
        state["data"] += data


def phase_head_flood(short):
    count = 150 if short else 400
    limit = (128 if short else 256) << 20
    seconds = 3.0 if short else 6.0
    size = 1 << 20
    pieces = 8
    print(f"[head flood] {count} connections each send a {size >> 20} MiB request head that "
          f"never ends ({pieces} pieces over {seconds:.0f} s), node under {limit >> 20} MiB",
          flush=True)

    def attack(run):
        honest = Honest("hf-honest", run.started + 9)
        conns = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.setblocking(False)
            conns.append({"sock": s, "data": b"", "closed": False, "sent": 0,
                          "out": b"POST /stake HTTP/1.1\r\nHost: x\r\nX-Pad: "})
        piece = b"p" * (size // pieces)
        for step in range(pieces):
            for c in conns:
                if not c["closed"]:
                    c["out"] += piece
            until = time.time() + seconds / pieces
            while time.time() < until:
                for c in conns:
                    if c["closed"]:
                        continue
                    if c["out"]:
                        try:
                            n = c["sock"].send(c["out"])
                            c["sent"] += n
                            c["out"] = c["out"][n:]
                        except BlockingIOError:
                            pass
                        except OSError:
                            c["closed"] = True
                    read_replies_nonblocking(c["sock"], c)
                run.sample()
                time.sleep(0.01)
            if not run.alive():
                break
        time.sleep(0.5)
        for c in conns:
            read_replies_nonblocking(c["sock"], c)
        ok, tried, worst = honest.end()
        refused = sum(1 for c in conns if c["data"].startswith(b"HTTP/1.1 503"))
        closed = sum(1 for c in conns if c["closed"])
        framed = sum(1 for c in conns if c["data"].startswith(b"HTTP/1.1 503")
                     and b"Access-Control-Allow-Origin: *" in c["data"]
                     and b"node memory budget exhausted\n" in c["data"])
        sent = sum(c["sent"] for c in conns)
        print(f"  attackers: {sent >> 20} MiB sent, {refused} answered 503 ({framed} in the "
              f"error frame with cross-origin headers), {closed} closed by the node", flush=True)
        print(f"  honest stakes during the flood: {ok}/{tried} accepted, slowest "
              f"{worst * 1000:.0f} ms", flush=True)
        check(tried > 0 and ok == tried, f"head flood: an honest client still stakes "
              f"({ok}/{tried})")
        check(refused > 0 and framed == refused, "head flood: refusals are 503 in the error "
              "frame with the cross-origin headers")
        for c in conns:
            c["sock"].close()
        return honest.staked

    with_cgroup_node(limit, "head flood", attack)


def phase_long_value(short):
    size = (160 if short else 300) << 20
    limit = (128 if short else 256) << 20
    print(f"[long value] one POST /stake whose address is {size >> 20} MiB, sent as fast as the "
          f"node reads, node under {limit >> 20} MiB", flush=True)

    def attack(run):
        head = b'{"address":"'
        tail = b'","stakeType":"validator","amount":1000}'
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(b"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % (len(head) + size + len(tail)) + head)
        s.setblocking(False)
        state = {"data": b"", "closed": False}
        chunk = b"a" * (1 << 20)
        sent, out = 0, b""
        start = time.time()
        while sent < size and not state["closed"] and run.alive():
            if not out:
                out = chunk
            try:
                n = s.send(out)
                out = out[n:]
                sent += n
            except BlockingIOError:
                select_read = selectors.DefaultSelector()
                select_read.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
                select_read.select(timeout=0.05)
                select_read.close()
            except OSError:
                state["closed"] = True
            read_replies_nonblocking(s, state)
            if state["data"]:
                break
            if sent % (16 << 20) < (1 << 16):
                run.sample()
        deadline = time.time() + 5
        while not state["data"] and not state["closed"] and time.time() < deadline:
            time.sleep(0.05)
            read_replies_nonblocking(s, state)
        run.sample()
        status = state["data"][9:12].decode() or "none"
        print(f"  {sent >> 20} MiB of the address sent in {time.time() - start:.1f} s; reply "
              f"{status}{' (connection closed)' if state['closed'] else ''}", flush=True)
        s.close()
        if run.alive():
            check(state["data"].startswith(b"HTTP/1.1 503")
                  and b"node memory budget exhausted\n" in state["data"]
                  and b"Access-Control-Allow-Origin: *" in state["data"],
                  "long value: refused with 503 in the error frame")
            c = Client()
            status, _, body = c.stake("lv-after", 1000)
            c.close()
            check(status == 200, f"long value: a stake right after is accepted ({status})")
            return [("lv-after", 1000, "validator", None)]

    with_cgroup_node(limit, "long value", attack)


def phase_trickle_values(short):
    count = 40
    rate = 1 << 20
    seconds = 4 if short else 12
    limit = (128 if short else 256) << 20
    print(f"[trickled values] {count} connections each trickle an ever longer address at "
          f"{rate >> 20} MiB/s for {seconds} s, node under {limit >> 20} MiB", flush=True)

    def attack(run):
        honest = Honest("tv-honest", run.started + 9, every=0.25)
        head = b'{"address":"'
        conns = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall(b"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % (1 << 40) + head)
            s.setblocking(False)
            conns.append({"sock": s, "data": b"", "closed": False, "sent": 0})
        tick = 0.1
        piece = b"a" * int(rate * tick)
        end = time.time() + seconds
        while time.time() < end and run.alive():
            t0 = time.time()
            for c in conns:
                if c["closed"] or c["data"]:
                    continue
                try:
                    c["sent"] += c["sock"].send(piece)
                except BlockingIOError:
                    pass
                except OSError:
                    c["closed"] = True
                read_replies_nonblocking(c["sock"], c)
            run.sample()
            time.sleep(max(0.0, tick - (time.time() - t0)))
        time.sleep(0.3)
        for c in conns:
            read_replies_nonblocking(c["sock"], c)
        ok, tried, worst = honest.end()
        refused = sum(1 for c in conns if c["data"].startswith(b"HTTP/1.1 503"))
        sent = sum(c["sent"] for c in conns)
        longest = max(c["sent"] for c in conns)
        print(f"  {sent >> 20} MiB trickled, longest value {longest >> 20} MiB; {refused}/{count} "
              f"refused with 503; honest stakes {ok}/{tried}, slowest {worst * 1000:.0f} ms",
              flush=True)
        if run.alive():
            check(refused > 0, "trickled values: the values that cannot fit are refused (503)")
            check(tried > 0 and ok == tried, f"trickled values: an honest client still stakes "
                  f"({ok}/{tried})")
        for c in conns:
            c["sock"].close()
        return honest.staked

    with_cgroup_node(limit, "trickled values", attack)


def sockstat_tcp_pages():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                parts = line.split()
                return int(parts[parts.index("mem") + 1])
    return 0


def node_socket_bytes():
    """The receive and send memory the kernel holds for the node's accepted sockets, from
    ss: (receive bytes, send bytes, sockets, the most one socket holds)."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "( sport = :8080 )"],
                         capture_output=True, text=True).stdout
    rmem = wmem = n = most = 0
    for line in out.splitlines():
        if "skmem:(" not in line:
            continue
        fields = line.split("skmem:(")[1].split(")")[0].split(",")
        values = {f.rstrip("0123456789"): int(f[len(f.rstrip("0123456789")):] or 0)
                  for f in fields}
        rmem += values.get("r", 0)
        wmem += values.get("w", 0)
        most = max(most, values.get("r", 0) + values.get("w", 0))
        n += 1
    return rmem, wmem, n, most


def phase_pipelined(short):
    count = 100 if short else 300
    seconds = 4 if short else 8
    limit = 256 << 20
    print(f"[pipelined] {count} clients pipeline requests and never read a reply, for "
          f"{seconds} s, node under {limit >> 20} MiB", flush=True)

    def attack(run):
        base_pages = sockstat_tcp_pages()
        req = b"GET /claim-rewards?address=" + b"n" * 200 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        batch = req * 256
        conns = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", PORT))
            s.setblocking(False)
            conns.append(s)
        end = time.time() + seconds
        sent = 0
        while time.time() < end and run.alive():
            moved = 0
            for s in conns:
                try:
                    n = s.send(batch)
                    sent += n
                    moved += n
                except BlockingIOError:
                    pass
                except OSError:
                    pass
            run.sample()
            if not moved:
                time.sleep(0.05)
        time.sleep(1)
        pages = sockstat_tcp_pages()
        rmem, wmem, n, most = node_socket_bytes()
        print(f"  {sent >> 20} MiB of requests sent; /proc/net/sockstat TCP mem {pages} pages "
              f"({pages * 4096 >> 20} MiB, {base_pages} before) for both ends; the node's "
              f"{n} sockets hold {rmem >> 20} MiB received and {wmem >> 20} MiB to send "
              f"({(rmem + wmem) // max(n, 1) >> 10} KiB per connection, at most "
              f"{most >> 10} KiB)", flush=True)
        if run.alive():
            # The node's own buffer sizes, doubled by the kernel, and the records of the
            # packets in them.
            check(most <= 640 << 10,
                  "pipelined: the kernel holds at most 640 KiB for any of the node's sockets")
            c = Client()
            status, _, _ = c.stake("pl-after", 1000)
            c.close()
            check(status == 200, f"pipelined: a stake meanwhile is accepted ({status})")
        for s in conns:
            s.close()
        return [("pl-after", 1000, "validator", None)] if run.alive() else ()

    with_cgroup_node(limit, "pipelined", attack)


# --- crowds, a held claim, a full pipeline and refused allocations ---------------------------

def parse_reply(data):
    """The first whole reply in `data` as (status, fields, body); None when it is cut short or
    is not HTTP."""
    replies = Replies(None)
    replies.buf = data
    try:
        return replies.parse()
    except ValueError:
        return None


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else 0.0


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pinned(cpus):
    """A Node wrapper that runs the node on `cpus` alone (a list of CPU numbers); the node
    starts as many serving threads as it may use CPUs."""
    return lambda cmd: ["taskset", "-c", ",".join(map(str, cpus))] + cmd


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


def claim_request(address):
    return (b"GET /claim-rewards?%s HTTP/1.1\r\nHost: x\r\n\r\n"
            % urllib.parse.urlencode({"address": address}).encode())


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


PHASES = ["connections", "descriptors", "burst", "slow", "resets", "big-body", "unknown-member",
          "memory-flood", "one-address-texts", "head-flood", "long-value", "trickled-values",
          "pipelined", "claim-large", "claim-address-space", "claim-latency", "claim-fin",
          "head-crowd", "claim-held", "pipeline-fair", "alloc-failure"]


def main():
    global BINARY
    args = sys.argv[1:]
    short = "--short" in args
    if "--binary" in args:
        # Another build of the node, for figures before and after a change.
        at = args.index("--binary")
        BINARY = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    chosen = [a for a in args if a != "--short"] or PHASES
    unknown = [p for p in chosen if p not in PHASES]
    if unknown:
        raise SystemExit(f"unknown phase {unknown[0]}; phases: {' '.join(PHASES)}")
    if not os.path.exists(BINARY):
        raise SystemExit(f"build the release binary first: {BINARY}")
    if not port_free():
        raise SystemExit("port 8080 is busy; stop whatever holds it first")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        # Root may raise the hard limit too: the crowds want 20,000 descriptors, here and in
        # the node, which inherits this limit.
        hard = max(hard, 1 << 16)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    n = min(10000, hard - 200)
    per = None
    if "connections" in chosen:
        per = phase_connections(n)
    if "descriptors" in chosen:
        phase_exhaustion()
    kept = None
    if "burst" in chosen:
        kept = phase_burst(min(5000, hard - 200))
    if "slow" in chosen:
        phase_slow_clients()
    if "resets" in chosen:
        phase_resets()
    if "big-body" in chosen:
        phase_big_body()
    if "unknown-member" in chosen:
        phase_unknown_member()
    if "memory-flood" in chosen:
        phase_memory_flood(short)
    if "one-address-texts" in chosen:
        phase_one_address_texts()
    if "head-flood" in chosen:
        phase_head_flood(short)
    if "long-value" in chosen:
        phase_long_value(short)
    if "trickled-values" in chosen:
        phase_trickle_values(short)
    if "pipelined" in chosen:
        phase_pipelined(short)
    if "claim-large" in chosen:
        phase_claim_large(short)
    if "claim-address-space" in chosen:
        phase_claim_address_space()
    if "claim-latency" in chosen:
        phase_claim_latency()
    if "claim-fin" in chosen:
        phase_claim_fin()
    if "head-crowd" in chosen:
        phase_head_crowd(short)
    if "claim-held" in chosen:
        phase_claim_held(short)
    if "pipeline-fair" in chosen:
        phase_pipeline_fair(short)
    if "alloc-failure" in chosen:
        phase_alloc_failure(short)
    held = f"{n} connections held, {per:.2f} KiB per connection, " if per is not None else ""
    burst = f"{kept:+d} KiB kept after a burst, " if kept is not None else ""
    print(f"\nsummary: {held}{burst}{len(failures)} failed checks", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
