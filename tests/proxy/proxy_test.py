#!/usr/bin/env python3
"""The shipped nginx site (deploy/nginx) in front of a real node, driven by a raw HTTP client.

Run by scripts/test-proxy inside a fresh network namespace, as root: it starts the release node
on port 8080 and nginx on ports 80 and 443 in that namespace, and a second node in a namespace
of its own that the same staking walkthrough reaches directly. It then shows, each with a real
client: a client that sends its head one byte a second, or stalls in its body, is cut off while
others are served, and an idle keep-alive connection is closed; an over-long body or header is
refused, a burst is rate-limited and too many requests in progress are refused, each with the
node's cross-origin headers; the walkthrough gives the same replies through the proxy (plain and
TLS) as without it; keep-alive to the node is used; a node that is down or silent gets 502 or 504
with the cross-origin headers.

The node distributes ten seconds after start and nginx's limits are seconds long, so the checks
run side by side where they can; the whole run takes about 30 seconds.
"""

import argparse
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from http_client import Client, Reply, request, stake
from nginx_site import check_debian_layout, nginx_conf, self_signed
from report import check, failures, say
from slow_clients import IdleClient, SlowClient, readable

NODE_PORT = 8080
PLAIN_PORT = 80
TLS_PORT = 443
DISTRIBUTING = b"Distributing rewards for epoch 1..."

# Headers nginx writes itself on every reply it passes on: its name, its own clock, and its own
# handling of the client's connection.
PROXY_OWN = {"server", "date", "connection", "keep-alive"}
# Headers nginx writes from its own fields, ahead of the ones it copies in order; their place in
# the head moves, their value does not.
PROXY_PLACED = {"content-type", "content-length", "location", "transfer-encoding"}

# The node's cross-origin headers on each of its routes.
CORS = {
    "/stake": "POST, OPTIONS",
    "/unstake": "POST, OPTIONS",
    "/claim-rewards": "GET, OPTIONS",
}


# --- The staking walkthrough, sent alike to the node and to the proxy -----------------------------

# A delegator whose address is long enough that its eight rewards make a claim of more than 2048
# bytes, which the node sends chunked.
LONG = "long-" + "x" * 245

BEFORE = [
    ("preflight /stake", request("OPTIONS", "/stake")),
    ("stake validator", stake("alice", "validator", 1000000)),
    ("stake delegator", stake("bob", "delegator", 500000, target="alice")),
    ("stake under the minimum", stake("carol", "validator", 999)),
    ("stake to no validator", stake("dave", "delegator", 10, target="nobody")),
    ("stake with a text amount",
     request("POST", "/stake", b'{"address":"erin","stakeType":"validator","amount":"1000"}')),
    ("stake with an empty body", request("POST", "/stake", b"")),
    *[(f"delegation {i} of a long address", stake(LONG, "delegator", 100000, target="alice"))
      for i in range(8)],
    ("unstake", request("POST", "/unstake", b'{"address":"bob","amount":100000}')),
    ("unstake without stake", request("POST", "/unstake", b'{"address":"zed","amount":1}')),
    ("preflight /unstake", request("OPTIONS", "/unstake")),
    ("preflight /claim-rewards", request("OPTIONS", "/claim-rewards")),
    ("claim before the distribution", request("GET", "/claim-rewards?address=alice")),
    ("claim without an address", request("GET", "/claim-rewards")),
    ("301 for //stake", request("POST", "//stake", b"{}")),
    ("301 keeps the query", request("GET", "/a/../claim-rewards?address=x")),
    ("404 for /Stake", request("POST", "/Stake", b"{}")),
    ("404 for /stake/", request("POST", "/stake/", b"{}")),
    ("405 for GET /stake", request("GET", "/stake")),
    ("405 for HEAD /claim-rewards", request("HEAD", "/claim-rewards")),
    ("405 for POST /claim-rewards", request("POST", "/claim-rewards", b"")),
]

AFTER = [
    ("claim of a validator", request("GET", "/claim-rewards?address=alice")),
    ("second claim of a validator", request("GET", "/claim-rewards?address=alice")),
    ("claim of a delegator", request("GET", "/claim-rewards?address=bob")),
    ("chunked claim of eight rewards", request("GET", f"/claim-rewards?address={LONG}")),
    ("claim after the distribution, no rewards", request("GET", "/claim-rewards?address=carol")),
]

# The proxy allows 10 requests a second per client; the walkthrough keeps to that.
PACE = 0.1


def walk(port, steps, tls=None):
    client = Client(port, tls)
    replies = []
    for name, raw in steps:
        replies.append((name, client.request(raw)))
        time.sleep(PACE)
    client.close()
    return replies


def comparable(reply, through_proxy):
    """The reply less what the proxy must change: its own headers dropped (the node's Date too,
    since the proxy sends its own), and the headers nginx places itself taken out of the order."""
    drop = PROXY_OWN if through_proxy else {"date"}
    kept = [(n, v) for n, v in reply.headers if n.lower() not in drop]
    ordered = [h for h in kept if h[0].lower() not in PROXY_PLACED]
    return reply.status_line, sorted(kept), ordered, reply.body, reply.chunked


def compare_walk(label, direct, proxied):
    moved = 0
    for (name, d), (_, p) in zip(direct, proxied):
        names = [n.lower() for n, _ in p.headers]
        check(comparable(d, False) == comparable(p, True) and len(names) == len(set(names)),
              f"{label}: {name}: {p.status_line[9:]}, same reply as from the node",
              f"node:  {d!r}\n     proxy: {p!r}")
        if [n for n, _ in d.headers if n.lower() != "date"] != \
                [n for n, _ in p.headers if n.lower() not in PROXY_OWN]:
            moved += 1
    if moved:
        say(f"note {label}: nginx writes Content-Type, Content-Length, Location and "
            f"Transfer-Encoding ahead of the node's other headers ({moved} of {len(direct)} "
            "replies)")


# --- Processes -------------------------------------------------------------------------------


def wait_port(port, deadline=10):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start_node(node_bin, log_path):
    log = open(log_path, "wb")
    proc = subprocess.Popen([node_bin], stdout=log, stderr=log)
    if not wait_port(NODE_PORT):
        sys.exit(f"proxy_test: the node did not listen on {NODE_PORT}; see {log_path}")
    return proc


def wait_distribution(log_path, deadline=30):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        with open(log_path, "rb") as f:
            if DISTRIBUTING in f.read():
                return True
        time.sleep(0.1)
    return False




# --- The checks ------------------------------------------------------------------------------


def check_refusal(label, reply, status, message, path):
    """A refusal by the proxy: the status, the node's plain-text error form, and the cross-origin
    headers the node sends on `path` (none on paths that are not its routes)."""
    methods = CORS.get(path)
    cors = ({"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Methods": methods,
             "Access-Control-Allow-Headers": "Content-Type"} if methods else {})
    wrong = []
    if reply.status != status:
        wrong.append(f"status {reply.status}, not {status}")
    if reply.body != (message + "\n").encode():
        wrong.append(f"body {reply.body!r}, not {message!r} and a line feed")
    if (reply.header("Content-Type"), reply.header("X-Content-Type-Options")) != \
            ("text/plain; charset=utf-8", "nosniff"):
        wrong.append("not plain text with nosniff")
    if {n: v for n, v in reply.headers if n.lower().startswith("access-control-")} != cors:
        wrong.append("cross-origin headers other than " + (path + "'s" if methods else "none"))
    return check(not wrong, f"{label}: {status} {message!r}, "
                 + (f"cross-origin headers of {path}" if methods else "no cross-origin headers"),
                 "; ".join(wrong) + f"\n     {reply!r}")


def check_sizes():
    big = b'{"address":"x"}' + b" " * 5000
    at_limit = b'{"address":"nobody","amount":1}'
    at_limit += b" " * (4096 - len(at_limit))
    for label, raw, path in [
        ("body of 5000 bytes to /stake", request("POST", "/stake", big), "/stake"),
        ("body of 5000 bytes to /claim-rewards",
         request("POST", "/claim-rewards", big), "/claim-rewards"),
        ("body of 5000 bytes to a path that is no route", request("POST", "/other", big), None),
    ]:
        client = Client(PLAIN_PORT)
        check_refusal(label, client.request(raw), 413, "request body too large", path)
        client.close()
    # A chunked body is counted as it arrives.
    client = Client(PLAIN_PORT)
    chunked = (b"POST /unstake HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
               + b"".join(b"400\r\n" + b" " * 0x400 + b"\r\n" for _ in range(5)) + b"0\r\n\r\n")
    check_refusal("chunked body of 5120 bytes to /unstake", client.request(chunked), 413,
                  "request body too large", "/unstake")
    client.close()
    client = Client(PLAIN_PORT)
    reply = client.request(request("POST", "/unstake", at_limit))
    check(reply.status == 400 and reply.body == b"insufficient stake\n",
          "body of 4096 bytes reaches the node", repr(reply))
    long_header = f"X-Pad: {'a' * 5000}"
    check_refusal("header line of 5000 bytes", client.request(
        request("GET", "/claim-rewards?address=x", headers=[long_header])), 431,
        "request header too large", "/claim-rewards")
    client.close()
    client = Client(PLAIN_PORT)
    reply = client.request(request("GET", "/claim-rewards?address=x",
                                   headers=[f"X-Pad: {'a' * 3000}"]))
    check(reply.status == 400 and reply.body == b"no rewards available\n",
          "header line of 3000 bytes reaches the node", repr(reply))
    client.close()
    # Malformed requests are answered in plain text and without cross-origin headers, as the node
    # answers them.
    for label, raw, status, message in [
        ("malformed request line", b"GET /claim-rewards?address=x HTTP/1.1 extra\r\n\r\n", 400,
         "bad request"),
        ("request line of 5000 bytes", request("GET", "/claim-rewards?address=" + "a" * 5000),
         414, "request line too long"),
        ("request without Host", b"GET /claim-rewards?address=x HTTP/1.1\r\n\r\n", 400,
         "bad request"),
        ("unknown transfer coding", request("POST", "/stake", headers=[
            "Transfer-Encoding: gzip"]), 501, "transfer coding not supported"),
        ("HTTP/2.0 in the request line", request("OPTIONS", "/stake", http="HTTP/2.0"), 505,
         "HTTP version not supported"),
    ]:
        client = Client(PLAIN_PORT)
        check_refusal(label, client.request(raw), status, message, None)
        client.close()


def logged(work, text):
    with open(os.path.join(work, "error.log")) as f:
        return text in f.read()


def check_connection_limit(work, stalled):
    # The stalled body is one request in progress; fifteen more held in their bodies make the
    # sixteen allowed, and a seventeenth is refused until one of them ends. The held bodies never
    # reach the node, which sees a request only whole.
    check(stalled.cut_at is None, "the stalled body is still in progress (one of sixteen)")
    held = []
    for _ in range(15):
        sock = socket.create_connection(("127.0.0.1", PLAIN_PORT))
        sock.sendall(request("POST", "/claim-rewards", b"x" * 100)[:-90])
        held.append(sock)
    time.sleep(0.3)
    check(not any(readable(sock, 0) for sock in held), "16 requests in progress are let be")
    client = Client(PLAIN_PORT)
    check_refusal("17th request in progress from one client",
                  client.request(request("GET", "/claim-rewards?address=x")), 429,
                  "too many requests", "/claim-rewards")
    client.close()
    check(logged(work, 'limiting connections by zone "vedur_idovo_connections"'),
          "the 17th was refused by the limit on requests in progress")
    for sock in held:
        sock.close()
    # nginx frees a held request's place once it has seen the connection close.
    for _ in range(5):
        time.sleep(0.3)
        client = Client(PLAIN_PORT)
        reply = client.request(request("GET", "/claim-rewards?address=x"))
        client.close()
        if reply.status != 429:
            break
    check(reply.status == 400, "a request once the held ones ended reaches the node", repr(reply))


def check_burst(work):
    client = Client(PLAIN_PORT)
    replies = [client.request(request("GET", "/claim-rewards?address=x")) for _ in range(60)]
    client.close()
    statuses = [r.status for r in replies]
    say(f"info burst of 60 on one connection: {statuses.count(400)} reached the node, "
        f"{statuses.count(429)} refused with 429")
    check(all(s == 400 for s in statuses[:21]),
          "burst: the first 21 requests (one plus the burst of 20) reach the node", statuses)
    limited = [r for r in replies if r.status == 429]
    if check(limited, "burst: later requests are refused", statuses):
        check_refusal("burst", limited[0], 429, "too many requests", "/claim-rewards")
        check(logged(work, 'limiting requests, excess: 20.'),
              "the burst was refused by the rate limit past its 20")
        first = comparable(limited[0], True)
        check(all(comparable(r, True) == first for r in limited), "burst: every refusal alike")
    return statuses.count(400)


def upstream_connections():
    """The client ends of every TCP connection to the node's port in this namespace, whatever
    their state (a closed one lingers in TIME-WAIT for a minute, longer than this test)."""
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, remote = line.split()[1:3]
                if int(remote.split(":")[1], 16) == NODE_PORT:
                    ports.add(int(local.split(":")[1], 16))
    return ports


def direct_walk(node_bin, work):
    """In its own namespace: a node of its own and the walkthrough sent to it directly."""
    log = os.path.join(work, "node-direct.log")
    node = start_node(node_bin, log)
    try:
        before = walk(NODE_PORT, BEFORE)
        if not wait_distribution(log):
            sys.exit("proxy_test: the direct node never distributed")
        after = walk(NODE_PORT, AFTER)
    finally:
        node.kill()
        node.wait()
    json.dump([[n, r.to_json()] for n, r in before + after], sys.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node", required=True)
    parser.add_argument("--work")
    parser.add_argument("--direct", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    node_bin = os.path.abspath(args.node)
    if args.direct:
        return direct_walk(node_bin, args.work)

    work = tempfile.mkdtemp(prefix="vedur-proxy-")
    started = time.monotonic()
    check_debian_layout(work)
    cert, key = self_signed(work)
    conf = nginx_conf(work, cert, key)
    subprocess.run(["nginx", "-t", "-q", "-p", work, "-c", conf], check=True)

    node_log = os.path.join(work, "node.log")
    node = start_node(node_bin, node_log)
    nginx = subprocess.Popen(["nginx", "-p", work, "-c", conf, "-g", "daemon off;"])
    direct = subprocess.Popen(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable,
         os.path.abspath(__file__), "--direct", "--node", node_bin, "--work", work],
        stdout=subprocess.PIPE)
    try:
        if not (wait_port(PLAIN_PORT) and wait_port(TLS_PORT)):
            sys.exit(f"proxy_test: nginx did not listen; see {work}/error.log")
        run(work, node, node_log, direct)
    finally:
        for proc in (node, nginx, direct):
            if proc.poll() is None:
                proc.terminate()
                proc.wait()
    say(f"info {time.monotonic() - started:.1f} s in all; nginx and node logs in {work}")
    if failures:
        say(f"{len(failures)} check(s) failed")
        with open(os.path.join(work, "error.log")) as f:
            say("nginx error log (last lines):\n" + "".join(f.readlines()[-20:]))
        return 1
    shutil.rmtree(work)
    return 0


def run(work, node, node_log, direct):
    probes = upstream_connections()  # start_node's own connection to see the node listening
    # Clients that are slow in their head, slow in their body, and idle, alongside everything
    # that follows.
    slow_head = SlowClient(PLAIN_PORT,
                           b"GET /claim-rewards?address=slow HTTP/1.1\r\nHost: localhost\r\n",
                           b"X-Slow: " + b"a" * 40)
    slow_body = SlowClient(PLAIN_PORT,
                           request("POST", "/stake", b"x" * 30)[:-30] + b'{"address"', b"")
    idle = IdleClient(PLAIN_PORT)
    for t in (slow_head, slow_body, idle):
        t.start()

    proxied_before = walk(PLAIN_PORT, BEFORE)
    check(slow_head.cut_after is None and slow_body.cut_after is None,
          "the walkthrough was served while a slow head and a stalled body were in progress")

    time.sleep(2.1)  # the rate budget refills (20 at 10 a second)
    check_sizes()
    check_connection_limit(work, slow_body)
    time.sleep(2.1)
    burst_served = check_burst(work)

    time.sleep(2.1)
    check(wait_distribution(node_log), "the node behind the proxy distributed")
    proxied_after = walk(PLAIN_PORT, AFTER)
    proxied = proxied_before + proxied_after

    tls = ssl.create_default_context(cafile=os.path.join(work, "cert.pem"))
    tls_steps = [s for s in BEFORE if s[1].startswith((b"OPTIONS", b"GET /stake", b"POST /Stake",
                                                       b"GET /a/", b"HEAD"))]
    tls_replies = walk(TLS_PORT, tls_steps, tls)
    plain = dict(proxied)
    for name, reply in tls_replies:
        check(comparable(reply, True) == comparable(plain[name], True),
              f"TLS: {name}: same reply as over plain HTTP", f"{reply!r}\n     {plain[name]!r}")
    client = Client(TLS_PORT, tls)
    check_refusal("TLS: body of 5000 bytes", client.request(
        request("POST", "/stake", b" " * 5000)), 413, "request body too large", "/stake")
    client.close()

    used = upstream_connections() - probes
    served = len(proxied) + len(tls_replies) + burst_served
    say(f"info {len(used)} connection(s) from nginx to the node carried at least {served} "
        "requests")
    check(0 < len(used) <= 3, "keep-alive to the node: a few connections carry every request",
          f"{len(used)} connections")

    for t in (slow_head, slow_body, idle):
        t.join(45)
    check(slow_head.cut_after is not None and slow_head.sent < 40,
          "a head sent one byte a second is cut off before it is complete",
          f"sent {slow_head.sent} bytes, cut after {slow_head.cut_after}")
    if slow_head.cut_after is not None:
        say(f"info slow head cut after {slow_head.cut_after:.1f} s, {slow_head.sent} bytes "
            f"sent, answer {slow_head.answer!r}")
    check(slow_body.cut_after is not None, "a stalled body is cut off",
          f"answer {slow_body.answer!r}")
    if slow_body.cut_after is not None:
        say(f"info stalled body cut after {slow_body.cut_after:.1f} s, answer "
            f"{slow_body.answer!r}")
    check(idle.reply is not None and idle.reply.status == 200 and idle.closed_after is not None,
          "an idle keep-alive connection is closed by the proxy")
    if idle.closed_after is not None:
        say(f"info idle keep-alive connection closed after {idle.closed_after:.1f} s")

    out, _ = direct.communicate(timeout=60)
    if check(direct.returncode == 0, "the walkthrough against the node directly ran"):
        direct_replies = [(n, Reply.from_json(r)) for n, r in json.loads(out)]
        check([n for n, _ in direct_replies] == [n for n, _ in proxied], "same steps both ways")
        compare_walk("walkthrough", direct_replies, proxied)
        chunked = [n for n, r in direct_replies if r.chunked]
        check(chunked == ["chunked claim of eight rewards"],
              "the walkthrough includes a chunked reply", chunked)

    # A node that is gone, then one that accepts and never answers.
    node.terminate()
    node.wait()
    client = Client(PLAIN_PORT)
    check_refusal("node down", client.request(request("OPTIONS", "/stake")), 502,
                  "node unavailable", "/stake")
    client.close()
    silent = socket.socket()
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind(("127.0.0.1", NODE_PORT))
    silent.listen(16)
    client = Client(PLAIN_PORT, timeout=30)
    check_refusal("node silent", client.request(request("GET", "/claim-rewards?address=x")), 504,
                  "node timed out", "/claim-rewards")
    client.close()
    silent.close()


if __name__ == "__main__":
    sys.exit(main())
