"""Memory phases under a cgroup limit: a flood of new addresses until the node refuses them,
and texts that one address replaces again and again."""
import json
import selectors
import socket
import time

from .common import check, PORT
from .model import expected_rewards, FLOOD_AMOUNT, FLOOD_SIZES, KNOWN
from .node import cgroup_or_fail, Node, rss_kib, vm_kib
from .wire import Client, is_budget_refusal, Replies, stake_body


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
