"""What the proxy test reports: one line a check, "ok" or "FAIL", and the failed ones kept for
the summary. Threads of the test report side by side, a line at a time."""

import threading

failures = []
print_lock = threading.Lock()


def say(line):
    with print_lock:
        print(line, flush=True)


def check(ok, what, detail=""):
    if ok:
        say(f"ok   {what}")
    else:
        failures.append(what)
        say(f"FAIL {what}" + (f"\n     {detail}" if detail else ""))
    return ok

