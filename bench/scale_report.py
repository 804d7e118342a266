#!/usr/bin/env python3
"""The table bench/scale.sh prints, from its runs: medians of the rounds for each workload, N and
server, the node's and the base's figures beside nginx's, the goals as verdicts, and the medians
as a TSV file for other tools.

    scale_report.py RESULTS CLK_TCK TSV RUN_LINE BASE_LABEL

RESULTS holds one line a run: "workload N server round cpu-ticks others'-ticks wrk-busy-ticks
wrk's output on one line": the server's CPU time, the user time other processes took on the
server's CPUs, and how busy wrk's CPUs were.
"""
import re
import statistics
import sys

TITLES = {
    "new": "new validator each request",
    "restake": "re-stake of one address per connection",
    "claim_none": 'claim, "no rewards"',
}
# A run in which other processes took this much of the server's CPUs is named as disturbed.
DISTURBED = 0.05
# wrk's CPUs this busy: the load generator may be the limit rather than the server.
WRK_BOUND = 0.90
# Every stake is answered 200; every claim of an address never paid 400 "no rewards available".
EXPECT_REFUSED = {"new": False, "restake": False, "claim_none": True}


def micros(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]


def parse_run(out, ticks, others, load_busy, n, hz, load_cpus):
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    duration = float(re.search(r"requests in ([\d.]+)s", out)[1])
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p99": micros(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "cpu": ticks / hz * 1e6 / requests if requests else float("nan"),
        "requests": requests,
        "refused": int((re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out) or [0, 0])[1]),
        "errors": sum(map(int, errors.groups())) if errors else 0,
        # Shares of the CPUs' time over the run (wrk's duration).
        "others": max(0, others) / hz / (n * duration),
        "load_busy": load_busy / hz / (load_cpus * duration),
    }


def load(path, hz, load_cpus):
    runs = {}
    for line in open(path):
        workload, n, server, round_, ticks, others, load_busy, out = line.split(" ", 7)
        run = parse_run(out, int(ticks), int(others), int(load_busy), int(n), hz, load_cpus)
        run["round"] = int(round_)
        runs.setdefault((workload, int(n), server), []).append(run)
    return runs


def kilo(rps):
    return f"{rps / 1000:.1f}k"


def main():
    results, hz, tsv_path, run_line, base_label, load_cpus = sys.argv[1:7]
    runs = load(results, int(hz), int(load_cpus))
    workloads = [w for w in TITLES if any(k[0] == w for k in runs)]
    ns = sorted({k[1] for k in runs})
    servers = [s for s in ("node", "nginx", "base") if any(k[2] == s for k in runs)]
    has_base = "base" in servers
    med = {key: {m: statistics.median(r[m] for r in rs) for m in ("rps", "p99", "cpu")}
           for key, rs in runs.items()}

    def fig(w, n, s, m):
        return med[(w, n, s)][m]

    def scaling(w, n, s):
        return fig(w, n, s, "rps") / fig(w, ns[0], s, "rps")

    def beside(node, base):  # a node's figure, the base's in brackets beside it
        return f"{node} ({base})" if has_base else node

    shares = sorted(((r["others"], w, n, s, r["round"]) for (w, n, s), rs in runs.items()
                     for r in rs), reverse=True)
    disturbed = [x for x in shares if x[0] >= DISTURBED]
    print(f"Other processes' user time on the servers' CPUs during a run: median "
          f"{statistics.median(x[0] for x in shares):.1%} of those CPUs' time; "
          f"{len(disturbed)} of {len(shares)} runs at {DISTURBED:.0%} or more"
          + (": " + ", ".join(f"{x[0]:.0%} ({x[1]} N={x[2]} {x[3]}, round {x[4]})"
                              for x in disturbed[:12]) if disturbed else "")
          + (", ..." if len(disturbed) > 12 else ""))
    busy = {(n, s): statistics.median(r["load_busy"] for w in workloads for r in runs[(w, n, s)])
            for n in ns for s in servers}
    print("wrk's CPUs busy (user, system, interrupts), median of the runs at each N: " + ", ".join(
        f"N={n} " + " ".join(f"{s} {busy[(n, s)]:.0%}" for s in servers) for n in ns))
    for (n, s), x in busy.items():
        if x >= WRK_BOUND:
            print(f"note: wrk's CPUs were {x:.0%} busy under {s} at N={n}: there the load "
                  f"generator, not {s}, may be what limits its requests a second")
    print()
    print(f"Each node figure has the base's (the node built from {base_label}) beside it in "
          "brackets." if has_base else "base: not measured in this run")
    print(f"| workload | N | node req/s | nginx req/s | node / nginx | CPU a request, node / nginx "
          f"(us) | CPU ÷ nginx's | p99 node / nginx (ms) | scaling over N={ns[0]}, node | nginx |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for w in workloads:
        for i, n in enumerate(ns):
            def cell(value, form):  # value(server) for the node, with the base's beside it
                return beside(form(value("node")), form(value("base")) if has_base else None)
            own = lambda m: lambda s: fig(w, n, s, m)
            ratio = lambda m: lambda s: fig(w, n, s, m) / fig(w, n, "nginx", m)
            two = "{:.2f}".format
            ms = lambda v: f"{v / 1000:.2f}"
            print(f"| {TITLES[w] if i == 0 else ''} | {n} | {cell(own('rps'), kilo)} "
                  f"| {kilo(fig(w, n, 'nginx', 'rps'))} | {cell(ratio('rps'), two)} "
                  f"| {cell(own('cpu'), two)} / {two(fig(w, n, 'nginx', 'cpu'))} "
                  f"| {cell(ratio('cpu'), two)} "
                  f"| {cell(own('p99'), ms)} / {ms(fig(w, n, 'nginx', 'p99'))} "
                  f"| {cell(lambda s: scaling(w, n, s), two)} | {two(scaling(w, n, 'nginx'))} |")

    # The goals: (what, test of one server's figures against nginx's at one workload and N).
    goals = [
        ("req/s >= 0.95x nginx's", "rps", lambda v, ref: v / ref, lambda x: x >= 0.95, "{:.2f}x"),
        ("CPU a request <= 1.10x nginx's", "cpu", lambda v, ref: v / ref, lambda x: x <= 1.10,
         "{:.2f}x"),
        ("p99 <= nginx's + 0.3 ms", "p99", lambda v, ref: (v - ref) / 1000, lambda x: x <= 0.3,
         "{:+.2f} ms"),
    ]
    nodes = ["node"] + (["base"] if has_base else [])
    print()
    print("Goals, every workload at every N (reported only: the exit status stays 0, since a "
          "loaded machine's figures are no fault of the code):")
    for title, metric, measure, meets, form in goals:
        for s in nodes:
            missed = [f"{w} N={n} {form.format(measure(fig(w, n, s, metric), fig(w, n, 'nginx', metric)))}"
                      for w in workloads for n in ns
                      if not meets(measure(fig(w, n, s, metric), fig(w, n, "nginx", metric)))]
            total = len(workloads) * len(ns)
            verdict = (f"met at all {total}" if not missed else
                       f"MISSED at {len(missed)} of {total}: " + ", ".join(missed))
            print(f"  {title:<36}{s:<6}{verdict}")
    if "new" in workloads and "restake" in workloads:
        top = ns[-1]
        for s in nodes:
            x = fig("new", top, s, "rps") / fig("restake", top, s, "rps")
            print(f"  {'new validators >= 0.95x re-stakes':<36}{s:<6}"
                  f"{'met' if x >= 0.95 else 'MISSED'} at N={top}: {x:.2f}x")

    for (w, n, s), rs in sorted(runs.items()):
        refused = sum(r["refused"] for r in rs)
        requests = sum(r["requests"] for r in rs)
        errors = sum(r["errors"] for r in rs)
        wrong = requests - refused if EXPECT_REFUSED[w] else refused
        if wrong:
            print(f"note: {w} N={n} {s}: {wrong} of {requests} replies had an unexpected status")
        if errors:
            print(f"note: {w} N={n} {s}: {errors} socket errors (wrk)")

    with open(tsv_path, "w") as tsv:
        tsv.write(run_line + "\n")
        tsv.write("workload\tN" + "".join(f"\t{s}_{m}" for m in ("rps", "cpu_us", "p99_us", "scaling")
                                          for s in ("node", "nginx", "base")) + "\n")
        for w in workloads:
            for n in ns:
                cells = []
                for m in ("rps", "cpu", "p99", "scaling"):
                    for s in ("node", "nginx", "base"):
                        if s not in servers:
                            cells.append("")
                        elif m == "scaling":
                            cells.append(f"{scaling(w, n, s):.3f}")
                        else:
                            cells.append(f"{fig(w, n, s, m):.{0 if m == 'rps' else 2}f}")
                tsv.write(f"{w}\t{n}\t" + "\t".join(cells) + "\n")


if __name__ == "__main__":
    main()
