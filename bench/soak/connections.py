"""Connection phases: many held at once, descriptors run out, bursts that come and go, slow
clients, resets, a 1 GiB body and a 512 MiB string under a key that binds to nothing."""
import resource
import socket
import threading
import time

from .common import check, PORT
from .node import fd_count, Node, rss_kib
from .wire import exchange_all, open_idle, request


def stream_watching(sock, chunk, size, pid, every):
    """Sends `size` bytes of `chunk` repeated; returns the peak resident KiB of `pid`, read
    every `every` chunks."""
    peak = 0
    for i in range(size // len(chunk)):
        sock.sendall(chunk)
        if i % every == 0:
            peak = max(peak, rss_kib(pid))
    return peak


def room_for(wanted):
    """`wanted` connections, or fewer where the descriptor limit (which main raises as far as
    it may, and the node inherits) leaves less room beside the node's own."""
    return min(wanted, resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 200)


def phase_connections():
    """Returns (connections held, KiB of resident memory each) for the summary."""
    n = room_for(10000)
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
    return n, per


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


def phase_burst():
    n = room_for(5000)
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
