"""The soak's side of HTTP/1.1: one-shot and keep-alive clients, pipelined stakes, and the
reader that frames a reply by its length, its chunks or the end of the connection."""
import json
import selectors
import socket
import threading
import time
import urllib.parse

from .common import PORT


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


def parse_reply(data):
    """The first whole reply in `data` as (status, fields, body); None when it is cut short or
    is not HTTP."""
    replies = Replies(None)
    replies.buf = data
    try:
        return replies.parse()
    except ValueError:
        return None


BUDGET_REFUSAL = b"node memory budget exhausted\n"


def is_budget_refusal(status, fields, body):
    """The plain-text error frame with its cross-origin headers, at 503."""
    return (status == 503 and body == BUDGET_REFUSAL
            and fields.get("content-type") == "text/plain; charset=utf-8"
            and fields.get("x-content-type-options") == "nosniff"
            and fields.get("access-control-allow-origin") == "*"
            and fields.get("access-control-allow-methods") == "POST, OPTIONS"
            and fields.get("access-control-allow-headers") == "Content-Type")


def stake_body(address, amount, stake_type="validator", target=None):
    fields = {"address": address, "stakeType": stake_type, "amount": amount}
    if target is not None:
        fields["target"] = target
    return json.dumps(fields).encode()


def stake_request(address, amount, stake_type="validator", target=None):
    body = stake_body(address, amount, stake_type, target)
    return (b"POST /stake HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


def claim_request(address):
    return (b"GET /claim-rewards?%s HTTP/1.1\r\nHost: x\r\n\r\n"
            % urllib.parse.urlencode({"address": address}).encode())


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
