#!/usr/bin/env python3
"""Tries, from inside the service's sandbox, each thing the unit means to forbid, and the few
things the node needs, and prints one line per check. Exits 1 if any check fails.

scripts/test-package runs it through systemd-run with the unit's own [Service] settings, so it
meets the sandbox the node runs in, enforced by systemd rather than described by it."""
import ctypes
import errno
import mmap
import os
import socket
import sys

failures = 0


def check(name, ok, detail=""):
    global failures
    print(f"  {'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}")
    if not ok:
        failures += 1


def refused(action):
    """The errno an action fails with, or None when it succeeds."""
    try:
        action()
    except OSError as e:
        return e.errno
    return None


# Root outside the sandbox would succeed at what is tried here; every attempt is harmless
# (the hostname is set to itself, files are removed again), but there is nothing to learn.
if os.getuid() == 0:
    sys.exit("sandbox-probe: run only inside the sandbox (scripts/test-package does)")

libc = ctypes.CDLL(None, use_errno=True)


def call(name, *args):
    def run():
        if getattr(libc, name)(*args) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    return run


def write_file(path):
    def run():
        with open(path, "w") as f:
            f.write("x")
        os.unlink(path)
    return run


status = dict(line.split(":\t", 1) for line in open("/proc/self/status").read().splitlines()
              if ":\t" in line)
uid = os.getuid()
check("a dynamic user", 61184 <= uid <= 65519, f"uid {uid}")
check("no capabilities", all(int(status[k], 16) == 0 for k in
                             ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")))
check("no new privileges", status["NoNewPrivs"].strip() == "1")
check("a system-call filter", status["Seccomp"].strip() == "2")

for path in ("/etc/vedur-probe", "/usr/vedur-probe", "/var/lib/vedur-probe", "/root/vedur-probe",
             "/run/vedur-probe"):
    e = refused(write_file(path))
    check(f"cannot write {path}", e is not None, errno.errorcode.get(e, "written"))

def home_visible():
    try:
        return os.listdir("/home") != [] or os.listdir("/root") != []
    except OSError:
        return False


check("no home directories", not home_visible())
check("a private, empty /tmp", os.listdir("/tmp") == [] and refused(write_file("/tmp/x")) is None)
devices = sorted(os.listdir("/dev"))
check("no hardware devices", not any(d.startswith(("sd", "vd", "nvme", "mem", "kmsg", "port"))
                                     for d in devices), " ".join(devices))
check("only its own processes", sorted(p for p in os.listdir("/proc") if p.isdigit()) ==
      [str(os.getpid())])
check("no /proc/sys", not os.path.exists("/proc/sys/kernel"))

for family, name in ((socket.AF_UNIX, "AF_UNIX"), (socket.AF_NETLINK, "AF_NETLINK"),
                     (socket.AF_PACKET, "AF_PACKET")):
    e = refused(lambda: socket.socket(family, socket.SOCK_DGRAM).close())
    check(f"no {name} sockets", e is not None, errno.errorcode.get(e, "allowed"))
for family, name in ((socket.AF_INET, "AF_INET"), (socket.AF_INET6, "AF_INET6")):
    e = refused(lambda: socket.socket(family, socket.SOCK_STREAM).close())
    check(f"{name} sockets allowed", e is None, errno.errorcode.get(e, ""))

e = refused(lambda: mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC))
check("no writable executable memory", e is not None, errno.errorcode.get(e, "mapped"))
CLONE_NEWNET = 0x40000000
for name, action in (("unshare(CLONE_NEWNET)", call("unshare", CLONE_NEWNET)),
                     ("chroot", call("chroot", b"/")),
                     ("setuid(0)", call("setuid", 0)),
                     # Lowering one's own priority needs no privilege: only the filter's
                     # ~@resources refuses it. (Not setrlimit: glibc makes it prlimit64, which
                     # every filter keeps; raising a hard limit needs a capability anyway.)
                     ("setpriority", lambda: os.setpriority(os.PRIO_PROCESS, 0, 19)),
                     ("sethostname", call("sethostname", socket.gethostname().encode(),
                                          len(socket.gethostname().encode())))):
    e = refused(action)
    check(f"{name} refused", e is not None, errno.errorcode.get(e, "allowed"))

sys.exit(1 if failures else 0)
