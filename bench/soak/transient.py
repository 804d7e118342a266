"""Transient memory under a cgroup limit: request heads that never end, one value far longer
than the node has room for, values trickled in, and pipelined replies nobody reads.

Each phase runs the node alone in a memory cgroup, stakes an early validator and delegator,
attacks with bytes that add no state, then checks that the node is alive, never met the limit,
and that the early stakers are paid what the rules say and can claim and unstake."""
import selectors
import socket
import subprocess
import threading
import time

from .common import check, PORT
from .node import with_cgroup_node
from .wire import Client, stake_fresh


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
