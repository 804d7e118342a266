"""Clients that hold a connection through the proxy without finishing with it: one that sends
its request a byte a second, one that goes silent after a request. Each runs on a thread of its
own beside the other checks and records what the proxy did to it and when."""

import select
import socket
import threading
import time

from http_client import Client, request


def readable(sock, wait):
    """True when the peer sent something or closed the connection within `wait` seconds."""
    return bool(select.select([sock], [], [], wait)[0])


def drain(sock):
    data = b""
    try:
        sock.settimeout(2)
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece
    except OSError:
        return data


class SlowClient(threading.Thread):
    """Sends `head`, then one byte of `drip` a second, until the proxy answers or closes the
    connection, or `drip` runs out. Records when that happened and what the proxy sent."""

    def __init__(self, port, head, drip):
        super().__init__(daemon=True)
        self.port, self.head, self.drip = port, head, drip
        self.cut_at = self.cut_after = None
        self.sent = 0
        self.answer = b""

    def run(self):
        sock = socket.create_connection(("127.0.0.1", self.port))
        start = time.monotonic()
        try:
            sock.sendall(self.head)
            for byte in self.drip:
                if readable(sock, 1.0):
                    break
                sock.sendall(bytes([byte]))
                self.sent += 1
            else:
                if not readable(sock, 20):
                    return
        except OSError:
            pass
        self.cut_at = time.monotonic()
        self.cut_after = self.cut_at - start
        self.answer = drain(sock)
        sock.close()


class IdleClient(threading.Thread):
    """One request, then silence: records when the proxy closes the kept-alive connection."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.reply = None
        self.closed_after = None

    def run(self):
        client = Client(self.port)
        self.reply = client.request(request("OPTIONS", "/stake"))
        start = time.monotonic()
        if readable(client.sock, 40) and client.sock.recv(1) == b"":
            self.closed_after = time.monotonic() - start
        client.close()
