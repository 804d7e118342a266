#!/usr/bin/env python3
"""Load and fault soak for the node: connections held, memory per connection, descriptor
exhaustion and recovery, memory given back after bursts of connections, slow clients, resets, a
1 GiB request body, and a 512 MiB string under a key that binds to nothing.

Runs the release binary on its fixed port (8080), one phase at a time, each bounded in time and
count. Prints the figures and exits non-zero when a phase fails its check.

    bench/soak.py [phase ...]    phases: connections descriptors burst slow resets big-body
                                 unknown-member (default: all, in that order)
"""
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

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
    def __init__(self, nofile=None):
        cmd = [BINARY]
        if nofile:
            cmd = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + cmd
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

    # Answered, then held idle: what a burst of keep-alive clients costs.
    conns = open_idle(n)
    answered = exchange_all(conns, b"GET /claim-rewards?address=a HTTP/1.1\r\nHost: x\r\n\r\n")
    check(answered == n, f"{answered}/{n} connections answered")
    time.sleep(0.5)
    during = rss_kib(node.pid)
    for s in conns:
        s.close()
    check(wait_for_fds(node.pid, base_fds), "descriptors back to baseline")
    time.sleep(1)
    after = rss_kib(node.pid)
    kept.append(after - before)
    print(f"  answered and idle: {during} KiB held, {after} KiB after they closed "
          f"({after - before:+d} KiB)", flush=True)

    # Each stops halfway through its request head, so each holds a request's buffers.
    conns = open_idle(n)
    for s in conns:
        s.sendall(b"GET /claim-rewards?address=a HTTP/1.1\r\nHost: x\r\n")
    time.sleep(2)
    during = rss_kib(node.pid)
    for s in conns:
        s.close()
    check(wait_for_fds(node.pid, base_fds), "descriptors back to baseline")
    time.sleep(1)
    after = rss_kib(node.pid)
    kept.append(after - before)
    print(f"  half-sent requests: {during} KiB held, {after} KiB after they closed "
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


PHASES = ["connections", "descriptors", "burst", "slow", "resets", "big-body", "unknown-member"]


def main():
    chosen = sys.argv[1:] or PHASES
    unknown = [p for p in chosen if p not in PHASES]
    if unknown:
        raise SystemExit(f"unknown phase {unknown[0]}; phases: {' '.join(PHASES)}")
    if not os.path.exists(BINARY):
        raise SystemExit(f"build the release binary first: {BINARY}")
    if not port_free():
        raise SystemExit("port 8080 is busy; stop whatever holds it first")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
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
    held = f"{n} connections held, {per:.2f} KiB per connection, " if per is not None else ""
    burst = f"{kept:+d} KiB kept after a burst, " if kept is not None else ""
    print(f"\nsummary: {held}{burst}{len(failures)} failed checks", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
