#!/usr/bin/env python3
"""Resident memory one idle keep-alive connection adds to a server: COUNT clients each send one
request, read its reply, then stay open, and the server's VmRSS is read before and after.

    bench/idle_kib.py PID PORT COUNT

Prints "KiB-per-connection VmRSS-before VmRSS-after" (KiB).
"""
import resource
import socket
import sys
import time

pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])


request = b"OPTIONS /stake HTTP/1.1\r\nHost: bench\r\n\r\n"
time.sleep(0.5)
before = rss()
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("idle_kib.py: an idle client's connection closed before its reply")
        reply += chunk
    held.append(s)
time.sleep(1.0)
after = rss()
print(f"{(after - before) / count:.3f} {before} {after}")
