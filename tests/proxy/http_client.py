"""A raw HTTP/1.1 client: the exact status line, headers in order, and the body as sent, so
that a reply through the proxy can be compared with the node's own field by field."""

import socket

class Reply:
    def __init__(self, status_line, headers, body, chunked):
        self.status_line = status_line
        self.headers = headers  # [(name, value)] in wire order
        self.body = body  # bytes, chunk framing removed
        self.chunked = chunked

    @property
    def status(self):
        return int(self.status_line.split(" ")[1])

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if len(values) == 1 else (None if not values else values)

    def to_json(self):
        return {
            "status_line": self.status_line,
            "headers": self.headers,
            "body": self.body.decode("latin1"),
            "chunked": self.chunked,
        }

    @staticmethod
    def from_json(d):
        return Reply(d["status_line"], [tuple(h) for h in d["headers"]],
                     d["body"].encode("latin1"), d["chunked"])

    def __repr__(self):
        head = "".join(f"\n  {n}: {v}" for n, v in self.headers)
        return f"{self.status_line}{head}\n  body {self.body!r}"


class Closed(Exception):
    pass


def read_reply(f, method):
    status_line = f.readline()
    if not status_line:
        raise Closed("connection closed before a reply")
    status_line = status_line.rstrip(b"\r\n").decode("latin1")
    headers = []
    while True:
        line = f.readline()
        if line in (b"\r\n", b"\n", b""):
            break
        name, _, value = line.decode("latin1").rstrip("\r\n").partition(":")
        headers.append((name, value.strip()))
    lower = {n.lower(): v for n, v in headers}
    status = int(status_line.split(" ")[1])
    if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
        return Reply(status_line, headers, b"", False)
    if lower.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                while f.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return Reply(status_line, headers, body, True)
            body += f.read(size)
            f.readline()
    if "content-length" in lower:
        return Reply(status_line, headers, f.read(int(lower["content-length"])), False)
    return Reply(status_line, headers, f.read(), False)


class Client:
    """One connection, kept alive across requests, plain or TLS."""

    def __init__(self, port, tls=None, timeout=20):
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            sock = tls.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.f = sock.makefile("rb")

    def send(self, raw):
        self.sock.sendall(raw)

    def request(self, raw):
        self.send(raw)
        return read_reply(self.f, raw.split(b" ", 1)[0].decode())

    def close(self):
        self.f.close()
        self.sock.close()


def request(method, target, body=None, headers=(), http="HTTP/1.1"):
    lines = [f"{method} {target} {http}", "Host: localhost"]
    lines += headers
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin1")
    return raw + (body or b"")


def stake(address, kind, amount, target=None):
    member = f',"target":"{target}"' if target else ""
    body = f'{{"address":"{address}"{member},"stakeType":"{kind}","amount":{amount}}}'
    return request("POST", "/stake", body.encode())

