"""The node under test: the launcher, what /proc says about it, a memory cgroup to hold it,
and the node in a cgroup of its own with its early stakers, checked when a phase ends."""
import json
import os
import signal
import socket
import subprocess
import time

from .common import check, PORT, ROOT
from .model import EARLY, expected_rewards
from .wire import Client


BINARY = os.path.join(ROOT, "build", "release", "vedur-idovo")


def vm_kib(pid, field):
    """A KiB figure of the process from /proc (VmRSS, VmHWM), 0 where it gives none."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return vm_kib(pid, "VmRSS")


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


def reset_peak(pid):
    """From now on the node's VmHWM is the peak of what follows."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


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


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pinned(cpus):
    """A Node wrapper that runs the node on `cpus` alone (a list of CPU numbers); the node
    starts as many serving threads as it may use CPUs."""
    return lambda cmd: ["taskset", "-c", ",".join(map(str, cpus))] + cmd
